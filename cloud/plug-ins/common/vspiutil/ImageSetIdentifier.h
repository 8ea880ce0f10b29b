// The image-set identity of an API-10 image definition: the DPA id and version and
// the host's image-set information.
#pragma once

#include <string>

#include "sts_image.h"

namespace Qstr {
namespace Plugin {
namespace Common {

class ImageSetIdentifier {
public:
    ImageSetIdentifier();
    explicit ImageSetIdentifier(const sts_image_def_v10_t& def);

    const std::string& getDpaId() const { return dpaId_; }
    const std::string& getDpaVersion() const { return dpaVersion_; }
    // A copy of the record; its texts are as the host left them.
    const stsshv_isinfo_v701_t& getInfo() const { return info_; }

private:
    std::string dpaId_;
    std::string dpaVersion_;
    stsshv_isinfo_v701_t info_;
};

}  // namespace Common
}  // namespace Plugin
}  // namespace Qstr
