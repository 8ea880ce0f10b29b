// A settings file (".conf" or ".pref") of the install directory, as the
// server open reads it: whatever it holds, the settings stay in their ranges.
#include <string>

#include "ConfigUtil.h"
#include "fuzz_support.h"
#include "qel_util.h"

using Qstr::Plugin::Common::ConfigUtil;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::installInScratchDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::writeScratchFile("libstspiqel.conf", data, size);
    const plugin_config settings = read_config_file("libstspiqel.conf", "qel:qel:host", fuzz::quietSession());
    if (settings.curl_connect_timeout < kMinTimeout || settings.curl_connect_timeout > kMaxTimeout ||
        settings.curl_timeout < kMinTimeout || settings.curl_timeout > kMaxTimeout) {
        fuzz::fail("the time-outs stay in their range");
    }
    if (!ConfigUtil::isValidWriteBufferNum(settings.write_buffer_num) ||
        !ConfigUtil::isValidWriteBufferSize(settings.write_buffer_size) ||
        !ConfigUtil::isValidReadBufferSize(settings.read_buffer_size)) {
        fuzz::fail("the buffer settings stay in their range");
    }
    if (settings.log_curl != "YES" && settings.log_curl != "NO") fuzz::fail("LOG_CURL is YES or NO");
    if (settings.lsu_name.size() > kMaxSettingText) fuzz::fail("the LSU name is cut");
    return 0;
}
