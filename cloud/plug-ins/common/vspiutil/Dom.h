// The process's one handle on the Xerces-C platform: started once, on first
// use, and kept until the process ends, so that parsers on any thread may
// build their documents without starting or stopping it themselves.
#pragma once

#include <mutex>
#include <string>

#include <xercesc/util/XercesDefs.hpp>

namespace Qstr {
namespace Plugin {
namespace Common {

class Dom {
public:
    static Dom& instance();

    // Starts the XML platform on the first call; later calls answer the
    // first call's result. 0 when the platform is ready.
    int initialize();

    // UTF-16 text of the DOM as an 8-bit (UTF-8) text; "" for a null value.
    static std::string xmlChToString(const XMLCh* text);
    // The same for length units of text, which need not end in a zero.
    static std::string xmlChToString(const XMLCh* text, size_t length);

    Dom(const Dom&) = delete;
    Dom& operator=(const Dom&) = delete;

private:
    Dom();
    ~Dom();

    std::once_flag started;
    int result;
};

}  // namespace Common
}  // namespace Plugin
}  // namespace Qstr
