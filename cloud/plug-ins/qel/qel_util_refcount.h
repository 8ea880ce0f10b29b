// Reference counts: how often one image's block map uses each block of each
// image, and the stored text of one image's list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>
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

// Parses the text of a reference-count list: one "name:count" line per entry,
// each ended by a line feed; what follows the last line feed is not read.
// 2060001 for no text, a size of 0, a line without ":" and a count, or a count
// that is not a signed 32-bit decimal number (entries before it stay).
int parseRefCountList(const char* text, size_t size, ref_count_list_t& list);

// Adds each entry of list to the entry of the same name in totals, or appends
// it there. Always 0.
int mergeRefCountList(const ref_count_list_t& list, ref_count_list_t& totals);

// Where each block name stands in a list: own block names ("block" and a
// number) by their number in a table, other names by hash, so that lists of a
// million blocks are looked up without a search or a string hash per name.
class BlockPositions {
public:
    static constexpr size_t kNone = static_cast<size_t>(-1);
    // expected: about how many names will be put in (bounds the table).
    explicit BlockPositions(size_t expected = 0);
    size_t find(std::string_view name) const;
    void put(std::string_view name, size_t position);

private:
    std::vector<uint32_t> byNumber_;  // position + 1, 0 for none
    size_t numberLimit_;
    std::unordered_map<std::string, size_t> byName_;
};

// Per block the larger of the two counts; names in the order they first
// appear in a, then in b.
ref_count_list_t maxRefCountLists(const ref_count_list_t& a, const ref_count_list_t& b);

// Whether name is an own block's name, "block" and a decimal number (of at
// most ten digits); the number in *number when it is not null.
bool isOwnBlockName(const std::string& name, uint64_t* number);

// Whether a reference-count text is one that a close writes, and so can be
// taken as evidence of which blocks an image uses: every line an own block
// name, ":", a count of at least 1 in plain decimal and a line feed, the last
// line included, and no name twice. A deletion keeps the blocks of an image
// whose reference texts are not all of that form.
bool isWellFormedRefCountText(const char* text, size_t size);
