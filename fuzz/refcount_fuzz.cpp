// The reference-count text of a reference object: what reads as a list must
// be written back into a text that reads as the same list.
#include <string>

#include "fuzz_support.h"
#include "qel_util_refcount.h"

namespace {

bool sameList(const ref_count_list_t& a, const ref_count_list_t& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].count != b[i].count) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Not terminated: the reader must keep within size.
    ref_count_list_t list;
    if (parseRefCountList(reinterpret_cast<const char*>(data), size, list) != 0 || list.empty()) return 0;

    std::string text;
    formatRefCountList(list, text);
    ref_count_list_t again;
    if (parseRefCountList(text.data(), text.size(), again) != 0) fuzz::fail("a written list reads back");
    if (!sameList(again, list)) fuzz::fail("a written list reads back into the same entries");
    return 0;
}
