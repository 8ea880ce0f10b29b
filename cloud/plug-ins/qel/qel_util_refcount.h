// Reference counts: how often one image's block map uses each block of each
// image, and the stored text of one image's list.
#pragma once

#include <map>
#include <string>

#include "image_block_desc.h"

// Image name to the list of its blocks that a block map uses; walked in
// ascending byte-wise order of image name.
typedef std::map<std::string, ref_count_list_t> ref_count_tally_t;

// Counts the entries of blockMap per image and block; own entries count for
// imageName. 0, or 2060022 for an entry without a name or a shared entry
// without "/" or with nothing after its last "/" (what was counted stays).
int tallyBlockReferences(const std::string& imageName, const block_map_t& blockMap, ref_count_tally_t& tally);

// One line "name:count" per entry, each ended by a line feed. Always 0.
int formatRefCountList(const ref_count_list_t& list, std::string& text);

// Index of the entry named exactly blockName, or -1.
int findRefCount(const ref_count_list_t& list, const std::string& blockName);
