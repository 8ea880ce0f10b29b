// The provider catalogue "CloudProvider.xml": which property prefix belongs
// to which provider type. The file reads:
//
//   <CloudProviders>
//     <Provider type="qel" prefix="qel"/>
//   </CloudProviders>
//
// Types match without regard to letter case; the first entry of a type
// counts. A prefix names configuration files and begins configuration keys,
// so an entry whose prefix is not 1 to 32 ASCII letters, digits, "_" or "-"
// is left out.
#pragma once

#include <map>
#include <string>

namespace Qstr {
namespace Plugin {
namespace Common {

class CldProviderManager {
public:
    // Largest catalogue file read.
    static constexpr size_t kMaxCatalogueSize = 1024 * 1024;
    static constexpr size_t kMaxPrefixLength = 32;

    // Reads the catalogue at path, replacing what an earlier call read.
    // 0 when it was read; STS_ESYS when the file cannot be opened or read, is
    // no regular file (or a link) or is larger than kMaxCatalogueSize; STS_ESOFTWARE when it is not a
    // well-formed catalogue.
    int LoadProviders(const std::string& path);
    // Why the last LoadProviders did not read a file that is there ("is no
    // regular file", "holds more than ... bytes"); empty when it read it or
    // found none.
    const std::string& refusal() const { return refusal_; }

    // The prefix of a provider type: 0 and the prefix, or STS_ENOOBJ and an
    // empty prefix when the catalogue has no entry for it.
    int GetPropPrefix(const std::string& provider, std::string& prefix) const;

private:
    std::map<std::string, std::string> prefixes_;  // by lower-case type
    std::string refusal_;
};

}  // namespace Common
}  // namespace Plugin
}  // namespace Qstr
