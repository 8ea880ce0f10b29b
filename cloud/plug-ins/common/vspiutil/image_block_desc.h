// Block-map entries and reference counts, shared by the common library and the
// plug-in. Plain records, copied by value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One block-map entry: `length` bytes of the image from `imageOffset` on are the
// bytes of the named block object from `blockOffset` on.
//
// name: "block" and a decimal number for one of the image's own blocks; "#", the
// owning image's name, "/" and that image's block name for a shared block. In a
// block map the name is never empty. In the pieces that BlockMap::buildRequestList
// answers an empty name marks a gap: bytes below the image size that no entry
// covers; they read as zeros and name no block object (blockOffset is 0).
//
// id: the store's id of the block object when the map's text carries it (and
// in the pieces of such entries), else empty: the block object is then found
// by its name.
struct image_block_desc_s {
    std::string name;
    uint64_t imageOffset = 0;
    uint64_t blockOffset = 0;
    uint64_t length = 0;
    std::string id;
};

inline bool operator==(const image_block_desc_s& a, const image_block_desc_s& b) {
    return a.name == b.name && a.imageOffset == b.imageOffset && a.blockOffset == b.blockOffset &&
           a.length == b.length && a.id == b.id;
}
inline bool operator!=(const image_block_desc_s& a, const image_block_desc_s& b) { return !(a == b); }

// A block map: the entries of one image, in ascending image offset without overlaps
// once sorted and normalised.
typedef std::vector<image_block_desc_s> block_map_t;

// How often an image's block map uses one block of one image.
struct block_ref_count_s {
    std::string name;
    int32_t count = 0;
};

// A reference-count list: every block name occurs once.
typedef std::vector<block_ref_count_s> ref_count_list_t;
