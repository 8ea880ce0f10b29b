// Reference counts of block maps and their text.
#include "qel_util_refcount.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sts_status.h"

namespace {

// The number N of "blockN", when the name is one (at most ten digits).
bool blockNumber(std::string_view name, uint64_t& number) {
    // Five letters and at most ten digits make 15 characters; the largest number, 9999999999,
    // cannot overflow 64 bits.
    if (name.size() <= 5 || name.size() > 15 || name.compare(0, 5, "block") != 0) return false;
    uint64_t value = 0;
    for (size_t i = 5; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        value = value * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    // "block01" is another name than "block1".
    if (name.size() > 6 && name[5] == '0') return false;
    number = value;
    return true;
}

}  // namespace

// Numbers below the limit index a vector, others go to the map by name. With 10 expected names the
// limit is 1064: "block1063" uses the vector, "block1064" the map, so one huge number cannot make
// the vector huge.
BlockPositions::BlockPositions(size_t expected) : numberLimit_(4 * expected + 1024) {}

// Chooses between vector and map by the same test as put; changing it in only one of them would
// lose names. "block01" is no number here and is looked up by its text, apart from "block1".
size_t BlockPositions::find(std::string_view name) const {
    uint64_t number = 0;
    if (blockNumber(name, number) && number < numberLimit_) {
        if (number >= byNumber_.size() || byNumber_[number] == 0) return kNone;
        return byNumber_[number] - 1;
    }
    auto found = byName_.find(std::string(name));
    return found == byName_.end() ? kNone : found->second;
}

void BlockPositions::put(std::string_view name, size_t position) {
    uint64_t number = 0;
    if (blockNumber(name, number) && number < numberLimit_ && position < UINT32_MAX) {
        // Grows at least to double, so blocks arriving in rising order do not cause a copy each
        // time. New places are 0, which means absent; that is why positions are stored plus one.
        if (number >= byNumber_.size()) byNumber_.resize(std::max<size_t>(number + 1, byNumber_.size() * 2), 0);
        byNumber_[number] = static_cast<uint32_t>(position + 1);
        return;
    }
    byName_[std::string(name)] = position;
}

// Adds one per map entry to the count of its block under the image that owns it: a plain name
// belongs to imageName, "#img/block7" to "img". Counts already in the tally are added to. A
// malformed name ends the run with STS_ESOFTWARE, and what was counted before it stays in the
// tally.
int tallyBlockReferences(const std::string& imageName, const block_map_t& blockMap, ref_count_tally_t& tally) {
    // Where each block stands in its image's list, keyed by views into the
    // map's own names (which do not move while this runs): a map of a million
    // entries is counted in one pass, without a search of the list per entry.
    struct Owner {
        // Points into the tally and is kept while further images are inserted, so the tally's type
        // must not move its lists when it grows.
        ref_count_list_t* list = nullptr;
        BlockPositions positions;
        explicit Owner(size_t expected) : positions(expected) {}
    };
    std::unordered_map<std::string_view, Owner> owners;
    Owner* last = nullptr;
    std::string_view lastName;
    for (size_t i = 0; i < blockMap.size(); ++i) {
        const std::string_view name(blockMap[i].name);
        if (name.empty()) return STS_ESOFTWARE;
        std::string_view owner(imageName);
        std::string_view block = name;
        if (name[0] == '#') {
            // The last slash separates, so an image name may hold slashes itself: "#a/b/block7"
            // gives the image "a/b" and the block "block7".
            size_t slash = name.rfind('/');
            if (slash == std::string_view::npos || slash + 1 == name.size()) return STS_ESOFTWARE;
            owner = name.substr(1, slash - 1);
            block = name.substr(slash + 1);
        }
        // Runs of entries of one image skip the hash lookup. The null test is needed for an empty
        // owner, which would equal the initial lastName before any list was chosen.
        if (last == nullptr || owner != lastName) {
            auto found = owners.find(owner);
            if (found == owners.end()) {
                Owner fresh(blockMap.size());
                fresh.list = &tally[std::string(owner)];
                // A tally handed in with lists already in it: their names are
                // kept apart from the views into the map.
                if (!fresh.list->empty()) {
                    fresh.list->reserve(fresh.list->size() + blockMap.size() - i);
                    for (size_t k = 0; k < fresh.list->size(); ++k) fresh.positions.put((*fresh.list)[k].name, k);
                }
                found = owners.emplace(owner, std::move(fresh)).first;
            }
            // Elements of an unordered_map keep their address when it rehashes, so this pointer
            // outlives later insertions.
            last = &found->second;
            lastName = owner;
        }
        const size_t position = last->positions.find(block);
        if (position == BlockPositions::kNone) {
            // Recorded before the push_back, while the list's size is still the index the new
            // entry will get.
            last->positions.put(block, last->list->size());
            block_ref_count_s count;
            count.name = std::string(block);
            count.count = 1;
            last->list->push_back(std::move(count));
        } else {
            ++(*last->list)[position].count;
        }
    }
    return STS_EOK;
}

// Writes the form that parseRefCountList reads, such as "block7:2" and a line feed. An empty list
// gives an empty text, which the parser refuses.
int formatRefCountList(const ref_count_list_t& list, std::string& text) {
    text.clear();
    for (const block_ref_count_s& entry : list) {
        // Plain decimal: no locale may group the digits.
        text += entry.name;
        text += ':';
        text += std::to_string(entry.count);
        text += '\n';
    }
    return STS_EOK;
}

// Searches from the front on each call and gives the first match; for many names an index such as
// BlockPositions is the cheaper way.
int findRefCount(const ref_count_list_t& list, const std::string& blockName) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].name == blockName) return static_cast<int>(i);
    }
    return -1;
}

namespace {

// A signed 32-bit decimal after optional blanks; what follows the digits is
// not looked at. A count that cannot be read refuses the whole list: reading
// it as 0 could let a deletion free a block that is still in use.
bool parseCount(const char* from, const char* end, int32_t& count) {
    while (from < end && (*from == ' ' || *from == '\t')) ++from;
    bool negative = false;
    // Steps past either sign, but only a minus sets the flag.
    if (from < end && (*from == '-' || *from == '+')) negative = *from++ == '-';
    if (from == end || *from < '0' || *from > '9') return false;
    int64_t value = 0;
    for (; from < end && *from >= '0' && *from <= '9'; ++from) {
        value = value * 10 + (*from - '0');
        // Tested after each digit, so value cannot overflow. 2147483648 is let through because the
        // sign is applied later: with a minus it is INT32_MIN, without one the range test below
        // refuses it.
        if (value > INT64_C(2147483648)) return false;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return false;
    count = static_cast<int32_t>(value);
    return true;
}

}  // namespace

// Fills list in the order of the text without merging repeated names. After STS_EINVAL from a bad
// line, list still holds the lines before it and must not be used as a whole.
int parseRefCountList(const char* text, size_t size, ref_count_list_t& list) {
    if (text == nullptr || size == 0) return STS_EINVAL;
    list.clear();
    const std::string body(text, size);
    size_t position = 0;
    for (;;) {
        const size_t lineEnd = body.find('\n', position);
        if (lineEnd == std::string::npos) return STS_EOK;
        const size_t colon = body.find(':', position);
        // The colon is searched for beyond the line, so it may belong to the next one: in
        // "block1", line feed, "block2:3" the line ends at 6 and the colon is at 13, which is
        // refused. So is "block1:" with nothing after it.
        if (colon == std::string::npos || colon + 1 >= lineEnd) return STS_EINVAL;
        block_ref_count_s entry;
        entry.name = body.substr(position, colon - position);
        if (!parseCount(body.data() + colon + 1, body.data() + lineEnd, entry.count)) return STS_EINVAL;
        list.push_back(entry);
        position = lineEnd + 1;
        if (position >= size - 1) return STS_EOK;
    }
}

// Adds the counts by name: totals of block1:2 with a list of block1:3 and block2:1 become block1:5
// and block2:1. New names are indexed as they are appended, so a repeat within list adds to the
// same entry.
int mergeRefCountList(const ref_count_list_t& list, ref_count_list_t& totals) {
    BlockPositions index(totals.size() + list.size());
    for (size_t i = 0; i < totals.size(); ++i) index.put(totals[i].name, i);
    for (const block_ref_count_s& entry : list) {
        const size_t found = index.find(entry.name);
        if (found == BlockPositions::kNone) {
            index.put(entry.name, totals.size());
            totals.push_back(entry);
        } else {
            totals[found].count += entry.count;
        }
    }
    return STS_EOK;
}

// Takes the larger count of each name instead of the sum: block1:2, block2:5 and block1:4,
// block3:1 give block1:4, block2:5, block3:1. The order of a is kept and new names of b follow.
ref_count_list_t maxRefCountLists(const ref_count_list_t& a, const ref_count_list_t& b) {
    ref_count_list_t result = a;
    BlockPositions index(a.size() + b.size());
    for (size_t i = 0; i < result.size(); ++i) index.put(result[i].name, i);
    for (const block_ref_count_s& entry : b) {
        const size_t found = index.find(entry.name);
        if (found == BlockPositions::kNone) {
            index.put(entry.name, result.size());
            result.push_back(entry);
        } else if (result[found].count < entry.count) {
            result[found].count = entry.count;
        }
    }
    return result;
}

// Unlike blockNumber this accepts leading zeros, so "block01" passes with the number 1. *number is
// written only on success.
bool isOwnBlockName(const std::string& name, uint64_t* number) {
    static const char kPrefix[] = "block";
    const size_t prefix = sizeof kPrefix - 1;
    if (name.size() <= prefix || name.size() > prefix + 10 || name.compare(0, prefix, kPrefix) != 0) return false;
    uint64_t value = 0;
    for (size_t i = prefix; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        value = value * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    if (number != nullptr) *number = value;
    return true;
}

bool isWellFormedRefCountText(const char* text, size_t size) {
    // The final line feed is required here so that the memchr for it in the loop always finds one
    // and end is never null.
    if (text == nullptr || size == 0 || text[size - 1] != '\n') return false;
    std::unordered_map<std::string, int> seen;
    size_t position = 0;
    while (position < size) {
        const char* line = text + position;
        const char* end = static_cast<const char*>(memchr(line, '\n', size - position));
        const char* colon = static_cast<const char*>(memchr(line, ':', static_cast<size_t>(end - line)));
        if (colon == nullptr) return false;
        const std::string name(line, static_cast<size_t>(colon - line));
        // A name that appears twice refuses the text, even with equal counts.
        if (!isOwnBlockName(name, nullptr) || !seen.emplace(name, 1).second) return false;
        const char* digits = colon + 1;
        // A first digit of 0 refuses "0" as well as "02", so counts start at 1. The limit of ten
        // digits keeps the sum far within 64 bits before it is compared with INT32_MAX.
        if (digits == end || *digits == '0' || end - digits > 10) return false;
        int64_t count = 0;
        for (const char* c = digits; c < end; ++c) {
            if (*c < '0' || *c > '9') return false;
            count = count * 10 + (*c - '0');
        }
        if (count > INT32_MAX) return false;
        position = static_cast<size_t>(end - text) + 1;
    }
    return true;
}
