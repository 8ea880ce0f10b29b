// Guards libcurl's process-wide state: started at the plug-in's first
// initialisation, released at its last termination.
#pragma once

namespace Qstr {
namespace Plugin {
namespace Common {

class CurlSentry {
public:
    static CurlSentry* instance();

    // Starts libcurl's global state. 0 on success, non-zero on failure.
    int initialize();
    // Releases what initialize started. 0 on success; non-zero when nothing was
    // started.
    int cleanup();

    CurlSentry(const CurlSentry&) = delete;
    CurlSentry& operator=(const CurlSentry&) = delete;

private:
    CurlSentry() = default;
    bool started_ = false;
};

}  // namespace Common
}  // namespace Plugin
}  // namespace Qstr
