// Reference counts of block maps and their text.
#include "qel_util_refcount.h"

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
