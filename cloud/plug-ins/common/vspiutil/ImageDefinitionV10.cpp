/*
 * Fills the inherited fields and the image-set identity from one API-10 record.
 */
#include "ImageDefinitionV10.h"

namespace Qstr {
namespace Plugin {
namespace Common {

ImageDefinitionV10::ImageDefinitionV10(const sts_image_def_v10_t& def) : version_(def.img_version), isid_(def) {
    // Assigned in the body because a derived constructor cannot initialise members of its base in
    // its own initialiser list.
    baseName_ = fieldText(def.img_basename, sizeof def.img_basename);
    date_ = fieldText(def.img_date, sizeof def.img_date);
    fullDate_ = fieldText(def.img_fulldate, sizeof def.img_fulldate);
    policy_ = fieldText(def.img_policy, sizeof def.img_policy);
    format_ = fieldText(def.img_format, sizeof def.img_format);
    saveAs_ = def.img_saveas;
    flags_ = def.img_flags;
}

}  // namespace Common
}  // namespace Plugin
}  // namespace Qstr
