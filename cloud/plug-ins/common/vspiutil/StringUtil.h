// Small text tests shared by the settings code of the plug-ins.
#pragma once

#include <string>

namespace Qstr {
namespace Plugin {
namespace Common {

class StringUtil {
public:
    // Non-zero when the text is "YES" (exactly; the settings files store the
    // yes/no words in upper case).
    static int isYes(const std::string& text);
    // True for "YES" and "NO" exactly.
    static bool isYesNo(const std::string& text);
    // Compares two texts without regard to ASCII letter case: 0 when equal,
    // otherwise negative or positive as strcmp would answer on lower-cased texts.
    static int compareIgnoreCase(const std::string& a, const std::string& b);
};

}  // namespace Common
}  // namespace Plugin
}  // namespace Qstr
