// Block maps: their stored text, their order and the rule a map must meet before
// it is stored, and turning an image range into the pieces that hold its bytes.
//
// A normalised map (the form every operation here keeps and the only form that is
// stored): every entry has a name (at most kMaxNameBytes, its id at most
// kMaxIdBytes) and at least one byte, no offset plus length
// passes 2^64, a shared name is "#", a non-empty image name, "/" and a non-empty
// block name, and the entries stand in ascending image offset without overlapping.
// Gaps between entries are allowed; they read as zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image_block_desc.h"

namespace Qstr {
namespace Plugin {
namespace Common {

class BlockMap {
public:
    // Version of the block-map text that buildBlockMapBuf writes; version 1
    // (without block ids) is still read.
    static const uint32_t kTextVersion = 2;
    // The longest name and block id of an entry (an image name of the host
    // is at most 1023 bytes, a store id 44), and so the longest entry line.
    static const uint64_t kMaxNameBytes = 2048;
    static const uint64_t kMaxIdBytes = 128;
    static const uint64_t kMaxLineBytes = 3 * 21 + 5 + kMaxNameBytes + 4 + kMaxIdBytes + 1;

    // The text of a map: a header line "qel-block-map <version> <entries> <blocks>",
    // then one line per entry "<image offset> <block offset> <length> <name bytes>
    // <name> <id bytes> <id>", numbers in decimal, each line ended by a line feed
    // (version 1 lines end after the name). Name and id are counted, so blanks,
    // "#", "/" and even line feeds in them survive; an unknown id has 0 bytes.
    // blockCount is kept in the header so that names handed out once are not
    // handed out again after a reopen; the text records the larger of it and what
    // the entries need. 0, or 2060022 for a map that isBlockMapNormalized refuses
    // (the text would not read back into the same entries).
    static int buildBlockMapBuf(const block_map_t& map, std::string& text, uint32_t blockCount = 0);

    // Reads a text of buildBlockMapBuf back into map. An empty text is an empty map.
    // blockCount: at least one above the highest own block number and at least the
    // number of entries, never below the count the text records. modified: always 0
    // (a text that is not in order is refused, as buildBlockMapBuf never writes one).
    // 0 on success; 2060008 for a text version this library does not read; 2060022
    // for any other text that is not a normalised map as it stands. On failure map
    // is empty.
    static int buildBlockMap(const char* text, uint64_t size, block_map_t& map, uint32_t& blockCount,
                             int& modified);

    // Whether a text of textSize bytes that begins with head (its first
    // headSize bytes, the whole header line among them) can be a map text:
    // 0 when its header reads and its entries can fill that many bytes, so
    // that a reader need not take the rest of a text that its own header
    // refutes; else 2060022 (2060008 for a version this library does not read).
    static int checkTextSize(const char* head, uint64_t headSize, uint64_t textSize);

    // Stable sort by image offset: the order in which maps are stored. Always 0.
    static int sortBlockMap(block_map_t& map);

    // 0 when the map is normalised and may be stored, else 2060022.
    static int isBlockMapNormalized(const block_map_t& map);

    // Index of the entry that ends the image (the largest offset plus length; of
    // equals, the last), -1 for an empty map.
    static int findLastBlock(const block_map_t& map);

    // The image size: offset plus length of the last entry, 0 for an empty map.
    static uint64_t imageSize(const block_map_t& map);
    // The same for a map kept sorted by image offset without overlaps (every
    // map the plug-in holds): the last entry ends the image, no scan needed.
    static uint64_t sortedImageSize(const block_map_t& map) {
        return map.empty() ? 0 : map.back().imageOffset + map.back().length;
    }
    // Index of the first entry of a sorted map that ends after offset.
    static size_t firstEntryEndingAfter(const block_map_t& map, uint64_t offset);

    // The pieces that hold the bytes [offset, offset + length) of a normalised map,
    // in image order: the first starts at offset, each continues where the one
    // before ends, and none reaches beyond the image size (a range past the end
    // is cut there; one wholly beyond it gives no piece). A piece of an entry
    // carries the entry's name and block id, its own image offset, the matching
    // offset inside the block object and its length. A gap comes as a piece with an empty name
    // and block offset 0: its bytes are zeros, there is no block object to read
    // and nothing to share. hint: the caller's cursor into the map, kept between
    // calls (start it at 0); it makes ranges that follow each other cheap to find
    // and any value is safe.
    static block_map_t buildRequestList(uint64_t offset, uint64_t length, const block_map_t& map,
                                        int& hint);

    // One piece of buildRequestList, pointing into the map: length bytes of
    // the image from imageOffset on, held by entry from blockOffset on in its
    // block object, or a gap when entry is null.
    struct Piece {
        const image_block_desc_s* entry = nullptr;
        uint64_t imageOffset = 0;
        uint64_t blockOffset = 0;
        uint64_t length = 0;
    };
    // The pieces of buildRequestList one at a time, without a list, so that a
    // range over a map of millions of entries costs no memory per piece. The
    // map must stay as it is while the cursor is used; hint is kept as
    // buildRequestList keeps it.
    class PieceCursor {
    public:
        PieceCursor(uint64_t offset, uint64_t length, const block_map_t& map, int& hint);
        // The next piece in image order; false when the range has no more.
        bool next(Piece& piece);

    private:
        const block_map_t& map_;
        int& hint_;
        size_t index_ = 0;
        uint64_t cursor_ = 0;
        uint64_t end_ = 0;
    };

    // Merges entries into map, in their order: each takes over the bytes it covers,
    // the entries it overlaps are cut or split around it (a split keeps its block
    // offsets matching), and it is placed by image offset. An entry and a
    // neighbour that hold the following bytes of the same block object (same
    // name and id, the next image byte at the next block byte) become one entry.
    // Entries without bytes are skipped. The map stays normalised. Always 0.
    static int addBlocks(block_map_t& map, const block_map_t& entries);

    // Whether a piece of buildRequestList is a gap.
    static bool isGap(const image_block_desc_s& piece) { return piece.name.empty(); }
};

}  // namespace Common
}  // namespace Plugin
}  // namespace Qstr
