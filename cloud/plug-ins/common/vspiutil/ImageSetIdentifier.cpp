/*
 * Keeps the two DPA texts as owned strings and the host's image-set record as a byte copy.
 */
#include "ImageSetIdentifier.h"

#include <cstring>

#include "ImageDefinition.h"

namespace Qstr {
namespace Plugin {
namespace Common {

// Zeroed because the record would otherwise hold indeterminate bytes that getInfo hands out.
ImageSetIdentifier::ImageSetIdentifier() { std::memset(&info_, 0, sizeof info_); }

ImageSetIdentifier::ImageSetIdentifier(const sts_image_def_v10_t& def)
    : dpaId_(ImageDefinition::fieldText(def.img_dpa_id, sizeof def.img_dpa_id)),
      dpaVersion_(ImageDefinition::fieldText(def.img_dpa_version, sizeof def.img_dpa_version)) {
    std::memcpy(&info_, &def.img_isinfo, sizeof info_);
}

}  // namespace Common
}  // namespace Plugin
}  // namespace Qstr
