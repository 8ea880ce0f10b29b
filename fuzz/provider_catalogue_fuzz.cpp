// The provider catalogue "CloudProvider.xml": whatever it holds, a prefix
// handed out can name files and begin keys.
#include <string>

#include "CldProviderManager.h"
#include "fuzz_support.h"

using Qstr::Plugin::Common::CldProviderManager;

namespace {

// Refuses the empty text and, for example, "a/b" or "a.b", since separators and dots could lead a
// file name elsewhere. Explicit ASCII ranges keep the answer independent of the locale.
bool isUsablePrefix(const std::string& prefix) {
    if (prefix.empty() || prefix.size() > CldProviderManager::kMaxPrefixLength) return false;
    for (char c : prefix) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::writeScratchFile("CloudProvider.xml", data, size);
    CldProviderManager catalogue;
    // Lookups follow whatever loading made of the file, so a malformed catalogue is tested as
    // well.
    catalogue.LoadProviders(path);
    for (const char* type : {"qel", "QEL", "atmos", ""}) {
        // Starts empty for each type, so a lookup that answers 0 without setting a prefix fails
        // the check.
        std::string prefix;
        if (catalogue.GetPropPrefix(type, prefix) == 0 && !isUsablePrefix(prefix)) {
            fuzz::fail("a prefix handed out is 1 to 32 letters, digits, \"_\" or \"-\"");
        }
    }
    return 0;
}
