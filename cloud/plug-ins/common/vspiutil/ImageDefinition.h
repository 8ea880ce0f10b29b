// An image definition as the host gives it, read into owned values. Texts stop at
// their first NUL or at the field's end, whichever comes first.
#pragma once

#include <cstdint>
#include <string>

#include "sts_image.h"

namespace Qstr {
namespace Plugin {
namespace Common {

class ImageDefinition {
public:
    ImageDefinition();
    explicit ImageDefinition(const sts_image_def_v7_t& def);
    virtual ~ImageDefinition();

    const std::string& getBaseName() const { return baseName_; }
    const std::string& getDate() const { return date_; }
    const std::string& getFullDate() const { return fullDate_; }
    const std::string& getPolicy() const { return policy_; }
    const std::string& getFormat() const { return format_; }
    uint32_t getSaveAs() const { return saveAs_; }
    uint32_t getFlags() const { return flags_; }

    // A text field of a host record: up to its first NUL, never past its width.
    static std::string fieldText(const char* field, size_t width);

protected:
    std::string baseName_;
    std::string date_;
    std::string fullDate_;
    std::string policy_;
    std::string format_;
    uint32_t saveAs_ = 0;
    uint32_t flags_ = 0;
};

}  // namespace Common
}  // namespace Plugin
}  // namespace Qstr
