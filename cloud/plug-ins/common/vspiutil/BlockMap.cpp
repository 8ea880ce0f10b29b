#include "BlockMap.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "sts_status.h"

namespace Qstr {
namespace Plugin {
namespace Common {

namespace {

const char kMagic[] = "qel-block-map ";
const uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
// Block counts travel as signed 32-bit numbers in the image handle.
const uint64_t kMaxBlockCount = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

uint64_t endOf(const image_block_desc_s& e) {
    return e.length > kMaxU64 - e.imageOffset ? kMaxU64 : e.imageOffset + e.length;
}

bool byImageOffset(const image_block_desc_s& a, const image_block_desc_s& b) {
    return a.imageOffset < b.imageOffset;
}

// b holds the bytes of the same block object that follow a's, at the image
// bytes that follow a's: the two can be one entry.
bool continues(const image_block_desc_s& a, const image_block_desc_s& b) {
    return a.name == b.name && a.id == b.id && a.length <= kMaxU64 - a.imageOffset &&
           a.length <= kMaxU64 - a.blockOffset && a.imageOffset + a.length == b.imageOffset &&
           a.blockOffset + a.length == b.blockOffset;
}

bool isSorted(const block_map_t& map) {
    return std::is_sorted(map.begin(), map.end(), byImageOffset);
}

// First entry whose end lies beyond offset; in a normalised map the ends ascend.
size_t firstEndingAfter(const block_map_t& map, uint64_t offset) {
    auto it = std::upper_bound(map.begin(), map.end(), offset,
                               [](uint64_t v, const image_block_desc_s& e) { return v < endOf(e); });
    return static_cast<size_t>(it - map.begin());
}

// The number N of an own block "blockN", or false for any other name.
bool ownBlockNumber(const std::string& name, uint64_t& number) {
    static const char kPrefix[] = "block";
    const size_t prefixLength = sizeof(kPrefix) - 1;
    if (name.size() <= prefixLength || name.compare(0, prefixLength, kPrefix) != 0) return false;
    uint64_t n = 0;
    for (size_t i = prefixLength; i < name.size(); ++i) {
        char c = name[i];
        if (c < '0' || c > '9') return false;
        n = n > kMaxBlockCount ? n : n * 10 + static_cast<uint64_t>(c - '0');
    }
    number = n;
    return true;
}

// The block count that the entries themselves need: names must not repeat one of
// their own blocks, and the plug-in names the next block after the larger of its
// count and the number of entries.
uint64_t neededBlockCount(const block_map_t& map) {
    uint64_t count = map.size();
    for (const image_block_desc_s& e : map) {
        uint64_t n = 0;
        if (ownBlockNumber(e.name, n)) count = std::max(count, std::min(n, kMaxBlockCount - 1) + 1);
    }
    return std::min(count, kMaxBlockCount);
}

bool isValidName(const std::string& name) {
    if (name.empty()) return false;
    if (name[0] != '#') return true;
    size_t slash = name.rfind('/');
    return slash != std::string::npos && slash > 1 && slash + 1 < name.size();
}

// A strict reader of the block-map text: decimal numbers without sign, single
// separators, nothing left over.
class TextReader {
public:
    TextReader(const char* text, uint64_t size) : text_(text), size_(size) {}

    bool literal(const char* s) {
        size_t n = std::strlen(s);
        if (size_ - pos_ < n || std::memcmp(text_ + pos_, s, n) != 0) return false;
        pos_ += n;
        return true;
    }
    bool number(uint64_t& value) {
        uint64_t v = 0;
        uint64_t start = pos_;
        while (pos_ < size_ && text_[pos_] >= '0' && text_[pos_] <= '9') {
            uint64_t digit = static_cast<uint64_t>(text_[pos_] - '0');
            if (v > (kMaxU64 - digit) / 10) return false;
            v = v * 10 + digit;
            ++pos_;
        }
        if (pos_ == start) return false;
        value = v;
        return true;
    }
    bool bytes(uint64_t n, std::string& out) {
        if (size_ - pos_ < n) return false;
        out.assign(text_ + pos_, static_cast<size_t>(n));
        pos_ += n;
        return true;
    }
    bool atEnd() const { return pos_ == size_; }
    uint64_t remaining() const { return size_ - pos_; }

private:
    const char* text_;
    uint64_t size_;
    uint64_t pos_ = 0;
};

}  // namespace

int BlockMap::buildBlockMapBuf(const block_map_t& map, std::string& text, uint32_t blockCount) {
    text.clear();
    int rc = isBlockMapNormalized(map);
    if (rc != 0) return rc;
    uint64_t blocks = std::max<uint64_t>(blockCount, neededBlockCount(map));
    size_t bytes = 64;
    for (const image_block_desc_s& e : map) bytes += 4 * 21 + e.name.size() + e.id.size() + 8;
    text.reserve(bytes);
    char number[24];
    auto put = [&](uint64_t value, char after) {
        char* end = std::to_chars(number, number + sizeof number, value).ptr;
        text.append(number, static_cast<size_t>(end - number));
        text += after;
    };
    text += kMagic;
    put(kTextVersion, ' ');
    put(map.size(), ' ');
    put(std::min(blocks, kMaxBlockCount), '\n');
    for (const image_block_desc_s& e : map) {
        put(e.imageOffset, ' ');
        put(e.blockOffset, ' ');
        put(e.length, ' ');
        put(e.name.size(), ' ');
        text += e.name;
        text += ' ';
        put(e.id.size(), ' ');
        text += e.id;
        text += '\n';
    }
    return STS_EOK;
}

namespace {

// The header line: 0 with its numbers, or the answer of a text that is none.
int readHeader(TextReader& in, uint64_t& version, uint64_t& entries, uint64_t& blocks) {
    if (!in.literal(kMagic) || !in.number(version)) return STS_ESOFTWARE;
    // Later versions may lay out their lines differently: refuse them whole.
    if (version != 1 && version != BlockMap::kTextVersion) return STS_EVERSION;
    if (!in.literal(" ") || !in.number(entries) || !in.literal(" ") || !in.number(blocks) || !in.literal("\n") ||
        blocks > kMaxBlockCount) {
        return STS_ESOFTWARE;
    }
    return STS_EOK;
}

// Every entry line has at least ten bytes and at most kMaxLineBytes.
bool entriesFill(uint64_t entries, uint64_t bytes) {
    return entries <= bytes / 10 && bytes / BlockMap::kMaxLineBytes <= entries;
}

}  // namespace

int BlockMap::checkTextSize(const char* head, uint64_t headSize, uint64_t textSize) {
    if (textSize == 0) return STS_EOK;
    if (head == nullptr || headSize > textSize) return STS_EINVAL;
    TextReader in(head, headSize);
    uint64_t version = 0, entries = 0, blocks = 0;
    const int status = readHeader(in, version, entries, blocks);
    if (status != STS_EOK) return status;
    return entriesFill(entries, textSize - (headSize - in.remaining())) ? STS_EOK : STS_ESOFTWARE;
}

int BlockMap::buildBlockMap(const char* text, uint64_t size, block_map_t& map, uint32_t& blockCount,
                            int& modified) {
    map.clear();
    blockCount = 0;
    modified = 0;
    if (size == 0) return STS_EOK;
    if (text == nullptr) return STS_EINVAL;

    TextReader in(text, size);
    uint64_t version = 0, entries = 0, blocks = 0;
    if (int status = readHeader(in, version, entries, blocks)) return status;
    const bool withIds = version >= 2;
    // A wrong count cannot make us reserve more than the text could hold.
    if (!entriesFill(entries, in.remaining())) return STS_ESOFTWARE;

    block_map_t parsed;
    parsed.reserve(static_cast<size_t>(entries));
    for (uint64_t i = 0; i < entries; ++i) {
        image_block_desc_s e;
        uint64_t nameLength = 0;
        uint64_t idLength = 0;
        if (!in.number(e.imageOffset) || !in.literal(" ") || !in.number(e.blockOffset) ||
            !in.literal(" ") || !in.number(e.length) || !in.literal(" ") || !in.number(nameLength) ||
            nameLength > kMaxNameBytes || !in.literal(" ") || !in.bytes(nameLength, e.name) ||
            (withIds && (!in.literal(" ") || !in.number(idLength) || idLength > kMaxIdBytes || !in.literal(" ") ||
                         !in.bytes(idLength, e.id))) ||
            !in.literal("\n")) {
            return STS_ESOFTWARE;
        }
        parsed.push_back(std::move(e));
    }
    if (!in.atEnd()) return STS_ESOFTWARE;

    // The rule a map must meet to be stored, on the entries as they stand: a
    // text out of order is none that buildBlockMapBuf writes.
    if (isBlockMapNormalized(parsed) != 0) return STS_ESOFTWARE;

    blockCount = static_cast<uint32_t>(std::max(blocks, neededBlockCount(parsed)));
    map.swap(parsed);
    return STS_EOK;
}

size_t BlockMap::firstEntryEndingAfter(const block_map_t& map, uint64_t offset) {
    return firstEndingAfter(map, offset);
}

int BlockMap::sortBlockMap(block_map_t& map) {
    // Maps are kept in order; a stable sort of a million entries that are
    // would copy them all for nothing.
    if (!isSorted(map)) std::stable_sort(map.begin(), map.end(), byImageOffset);
    return STS_EOK;
}

int BlockMap::isBlockMapNormalized(const block_map_t& map) {
    uint64_t previousEnd = 0;
    for (size_t i = 0; i < map.size(); ++i) {
        const image_block_desc_s& e = map[i];
        if (!isValidName(e.name) || e.name.size() > kMaxNameBytes || e.id.size() > kMaxIdBytes || e.length == 0 ||
            e.length > kMaxU64 - e.imageOffset || e.length > kMaxU64 - e.blockOffset) {
            return STS_ESOFTWARE;
        }
        if (i > 0 && e.imageOffset < previousEnd) return STS_ESOFTWARE;
        previousEnd = e.imageOffset + e.length;
    }
    return STS_EOK;
}

int BlockMap::findLastBlock(const block_map_t& map) {
    int last = -1;
    uint64_t lastEnd = 0;
    for (size_t i = 0; i < map.size(); ++i) {
        uint64_t end = endOf(map[i]);
        if (last < 0 || end >= lastEnd) {
            last = static_cast<int>(i);
            lastEnd = end;
        }
    }
    return last;
}

uint64_t BlockMap::imageSize(const block_map_t& map) {
    int last = findLastBlock(map);
    return last < 0 ? 0 : endOf(map[static_cast<size_t>(last)]);
}

BlockMap::PieceCursor::PieceCursor(uint64_t offset, uint64_t length, const block_map_t& map, int& hint)
    : map_(map), hint_(hint), cursor_(offset) {
    const size_t n = map.size();
    if (length == 0 || n == 0) return;
    const uint64_t requestEnd = length > kMaxU64 - offset ? kMaxU64 : offset + length;
    // Entries stand in image order, so the last one ends the image.
    end_ = std::min(requestEnd, endOf(map.back()));
    if (offset >= end_) return;

    // Find the first entry that ends after offset: the hint's entry or its
    // successor for reads that follow each other, a binary search otherwise.
    size_t i = n;
    if (hint >= 0 && static_cast<size_t>(hint) < n) {
        size_t h = static_cast<size_t>(hint);
        if (endOf(map[h]) > offset && (h == 0 || endOf(map[h - 1]) <= offset)) {
            i = h;
        } else if (h + 1 < n && endOf(map[h]) <= offset && endOf(map[h + 1]) > offset) {
            i = h + 1;
        }
    }
    if (i == n) i = firstEndingAfter(map, offset);
    index_ = i;
    hint_ = static_cast<int>(std::min(i, n - 1));
}

bool BlockMap::PieceCursor::next(Piece& piece) {
    // Each piece starts at the cursor and moves it on, so the pieces stay
    // contiguous and inside the range whatever the map holds.
    const size_t n = map_.size();
    while (cursor_ < end_) {
        if (index_ < n && endOf(map_[index_]) <= cursor_) {
            ++index_;
            continue;
        }
        piece.imageOffset = cursor_;
        if (index_ >= n || map_[index_].imageOffset > cursor_) {
            const uint64_t gapEnd = index_ < n ? std::min(end_, map_[index_].imageOffset) : end_;
            piece.entry = nullptr;
            piece.blockOffset = 0;
            piece.length = gapEnd - cursor_;
            cursor_ = gapEnd;
            return true;
        }
        const image_block_desc_s& e = map_[index_];
        const uint64_t pieceEnd = std::min(end_, endOf(e));
        piece.entry = &e;
        piece.blockOffset = e.blockOffset + (cursor_ - e.imageOffset);
        piece.length = pieceEnd - cursor_;
        cursor_ = pieceEnd;
        hint_ = static_cast<int>(index_);
        if (pieceEnd == endOf(e)) ++index_;
        return true;
    }
    return false;
}

block_map_t BlockMap::buildRequestList(uint64_t offset, uint64_t length, const block_map_t& map,
                                       int& hint) {
    block_map_t pieces;
    PieceCursor cursor(offset, length, map, hint);
    Piece piece;
    while (cursor.next(piece)) {
        if (piece.entry == nullptr) {
            pieces.push_back(image_block_desc_s{std::string(), piece.imageOffset, 0, piece.length});
        } else {
            pieces.push_back(image_block_desc_s{piece.entry->name, piece.imageOffset, piece.blockOffset, piece.length,
                                                piece.entry->id});
        }
    }
    return pieces;
}

int BlockMap::addBlocks(block_map_t& map, const block_map_t& entries) {
    if (!isSorted(map)) sortBlockMap(map);
    for (const image_block_desc_s& added : entries) {
        image_block_desc_s entry = added;
        if (entry.length > kMaxU64 - entry.imageOffset) entry.length = kMaxU64 - entry.imageOffset;
        if (entry.length == 0) continue;
        const uint64_t a = entry.imageOffset;
        const uint64_t b = entry.imageOffset + entry.length;

        size_t first = firstEndingAfter(map, a);
        size_t last = first;  // one past the last entry that [a, b) overlaps
        while (last < map.size() && map[last].imageOffset < b) ++last;

        block_map_t replacement;
        const bool cutLeft = first < last && map[first].imageOffset < a;
        if (cutLeft) {
            image_block_desc_s left = map[first];
            left.length = a - left.imageOffset;
            replacement.push_back(std::move(left));
        }
        replacement.push_back(entry);
        if (first < last && endOf(map[last - 1]) > b) {
            image_block_desc_s right = map[last - 1];
            uint64_t cut = b - right.imageOffset;
            right.imageOffset = b;
            right.blockOffset += cut;
            right.length -= cut;
            replacement.push_back(std::move(right));
        }
        auto pos = map.erase(map.begin() + static_cast<std::ptrdiff_t>(first),
                             map.begin() + static_cast<std::ptrdiff_t>(last));
        map.insert(pos, replacement.begin(), replacement.end());
        // Inclusions of one block's bytes one after the other stay one entry.
        size_t at = first + (cutLeft ? 1 : 0);
        if (at + 1 < map.size() && continues(map[at], map[at + 1])) {
            map[at].length += map[at + 1].length;
            map.erase(map.begin() + static_cast<std::ptrdiff_t>(at + 1));
        }
        if (at > 0 && continues(map[at - 1], map[at])) {
            map[at - 1].length += map[at].length;
            map.erase(map.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    return STS_EOK;
}

}  // namespace Common
}  // namespace Plugin
}  // namespace Qstr
