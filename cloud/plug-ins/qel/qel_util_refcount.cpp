// Reference counts of block maps and their text.
#include "qel_util_refcount.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

#include "sts_status.h"

int tallyBlockReferences(const std::string& imageName, const block_map_t& blockMap, ref_count_tally_t& tally) {
    // Where each block stands in its image's list: a map of a million entries
    // is counted in one pass, not by a search of the list per entry.
    std::unordered_map<std::string, std::unordered_map<std::string, size_t>> index;
    for (const image_block_desc_s& entry : blockMap) {
        if (entry.name.empty()) return STS_ESOFTWARE;
        std::string owner;
        std::string block;
        if (entry.name[0] == '#') {
            size_t slash = entry.name.rfind('/');
            if (slash == std::string::npos || slash + 1 == entry.name.size()) return STS_ESOFTWARE;
            owner = entry.name.substr(1, slash - 1);
            block = entry.name.substr(slash + 1);
        } else {
            owner = imageName;
            block = entry.name;
        }
        ref_count_list_t& list = tally[owner];
        auto& positions = index[owner];
        if (positions.empty() && !list.empty()) {
            // A tally handed in with lists already in it.
            for (size_t i = 0; i < list.size(); ++i) positions.emplace(list[i].name, i);
        }
        auto found = positions.find(block);
        if (found == positions.end()) {
            positions.emplace(block, list.size());
            block_ref_count_s count;
            count.name = block;
            count.count = 1;
            list.push_back(count);
        } else {
            ++list[found->second].count;
        }
    }
    return STS_EOK;
}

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
    if (from < end && (*from == '-' || *from == '+')) negative = *from++ == '-';
    if (from == end || *from < '0' || *from > '9') return false;
    int64_t value = 0;
    for (; from < end && *from >= '0' && *from <= '9'; ++from) {
        value = value * 10 + (*from - '0');
        if (value > INT64_C(2147483648)) return false;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return false;
    count = static_cast<int32_t>(value);
    return true;
}

}  // namespace

int parseRefCountList(const char* text, size_t size, ref_count_list_t& list) {
    if (text == nullptr || size == 0) return STS_EINVAL;
    list.clear();
    const std::string body(text, size);
    size_t position = 0;
    for (;;) {
        const size_t lineEnd = body.find('\n', position);
        if (lineEnd == std::string::npos) return STS_EOK;
        const size_t colon = body.find(':', position);
        if (colon == std::string::npos || colon + 1 >= lineEnd) return STS_EINVAL;
        block_ref_count_s entry;
        entry.name = body.substr(position, colon - position);
        if (!parseCount(body.data() + colon + 1, body.data() + lineEnd, entry.count)) return STS_EINVAL;
        list.push_back(entry);
        position = lineEnd + 1;
        if (position >= size - 1) return STS_EOK;
    }
}

int mergeRefCountList(const ref_count_list_t& list, ref_count_list_t& totals) {
    std::unordered_map<std::string, size_t> index;
    index.reserve(totals.size() + list.size());
    for (size_t i = 0; i < totals.size(); ++i) index.emplace(totals[i].name, i);
    for (const block_ref_count_s& entry : list) {
        auto found = index.find(entry.name);
        if (found == index.end()) {
            index.emplace(entry.name, totals.size());
            totals.push_back(entry);
        } else {
            totals[found->second].count += entry.count;
        }
    }
    return STS_EOK;
}

ref_count_list_t maxRefCountLists(const ref_count_list_t& a, const ref_count_list_t& b) {
    ref_count_list_t result = a;
    std::unordered_map<std::string, size_t> index;
    index.reserve(a.size() + b.size());
    for (size_t i = 0; i < result.size(); ++i) index.emplace(result[i].name, i);
    for (const block_ref_count_s& entry : b) {
        auto found = index.find(entry.name);
        if (found == index.end()) {
            index.emplace(entry.name, result.size());
            result.push_back(entry);
        } else if (result[found->second].count < entry.count) {
            result[found->second].count = entry.count;
        }
    }
    return result;
}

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
    if (text == nullptr || size == 0 || text[size - 1] != '\n') return false;
    std::unordered_map<std::string, int> seen;
    size_t position = 0;
    while (position < size) {
        const char* line = text + position;
        const char* end = static_cast<const char*>(memchr(line, '\n', size - position));
        const char* colon = static_cast<const char*>(memchr(line, ':', static_cast<size_t>(end - line)));
        if (colon == nullptr) return false;
        const std::string name(line, static_cast<size_t>(colon - line));
        if (!isOwnBlockName(name, nullptr) || !seen.emplace(name, 1).second) return false;
        const char* digits = colon + 1;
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
