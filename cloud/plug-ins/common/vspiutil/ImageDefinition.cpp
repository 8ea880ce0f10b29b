/*
 * Copies the fixed-width texts and the numbers of a host image definition into owned members, so
 * the object does not depend on the host's record afterwards.
 */
#include "ImageDefinition.h"

#include <cstring>

namespace Qstr {
namespace Plugin {
namespace Common {

ImageDefinition::ImageDefinition() = default;

ImageDefinition::ImageDefinition(const sts_image_def_v7_t& def)
    : baseName_(fieldText(def.img_basename, sizeof def.img_basename)),
      date_(fieldText(def.img_date, sizeof def.img_date)),
      fullDate_(fieldText(def.img_fulldate, sizeof def.img_fulldate)),
      policy_(fieldText(def.img_policy, sizeof def.img_policy)),
      format_(fieldText(def.img_format, sizeof def.img_format)),
      saveAs_(def.img_saveas),
      flags_(def.img_flags) {}

ImageDefinition::~ImageDefinition() = default;

std::string ImageDefinition::fieldText(const char* field, size_t width) {
    // The search is bounded by the width because a full field may have no NUL: of four bytes,
    // "ab", NUL, "x" gives "ab", while "abcd" gives all four.
    const void* nul = std::memchr(field, '\0', width);
    size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : width;
    return std::string(field, n);
}

}  // namespace Common
}  // namespace Plugin
}  // namespace Qstr
