// Reference counts of block maps and their text.
#include "qel_util_refcount.h"

#include <cstdint>
#include <string>

#include "sts_status.h"

int tallyBlockReferences(const std::string& imageName, const block_map_t& blockMap, ref_count_tally_t& tally) {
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
        int index = findRefCount(list, block);
        if (index < 0) {
            block_ref_count_s count;
            count.name = block;
            count.count = 1;
            list.push_back(count);
        } else {
            ++list[index].count;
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
    for (const block_ref_count_s& entry : list) {
        int index = findRefCount(totals, entry.name);
        if (index < 0) {
            totals.push_back(entry);
        } else {
            totals[index].count += entry.count;
        }
    }
    return STS_EOK;
}
