// An API-10 image definition: the fields of the API-7 form, the version and the
// image-set identity.
#pragma once

#include <cstdint>

#include "ImageDefinition.h"
#include "ImageSetIdentifier.h"
#include "sts_image.h"

namespace Qstr {
namespace Plugin {
namespace Common {

class ImageDefinitionV10 : public ImageDefinition {
public:
    explicit ImageDefinitionV10(const sts_image_def_v10_t& def);

    uint64_t getVersion() const { return version_; }
    const ImageSetIdentifier& getIsid() const { return isid_; }

private:
    uint64_t version_ = 0;
    ImageSetIdentifier isid_;
};

}  // namespace Common
}  // namespace Plugin
}  // namespace Qstr
