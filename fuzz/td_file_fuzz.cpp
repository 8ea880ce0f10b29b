// The files of a transfer-drive configuration directory: a "td_" file and
// "td_local_cache_drives" holding any bytes, read into records and into the
// configuration text.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "platform.h"
#include "tdconfig.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A busy lock is tried again after a wait; no need to sleep it here.
    platform::setSleepHook([](uint32_t) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& scratch = fuzz::scratchDir();
    const std::string dir = scratch.substr(0, scratch.size() - 1);
    const std::string path = fuzz::writeScratchFile("td_srv_lsu", data, size);
    fuzz::writeScratchFile("td_local_cache_drives", data, size);

    tderrmsg message = "";
    transferdrive_config config{};
    read_td_config_file_to_var(path.c_str(), &config, message);
    reset_td_config(&config);
    read_td_config_file_to_var("qel", "srv", "lsu", dir.c_str(), &config, message);
    reset_td_config(&config);

    localcachedrive* drives = nullptr;
    read_local_cache_drives_into_var(&drives, dir.c_str(), message);
    free_localcache_list(drives);

    static char text[10240];
    text[0] = '\0';
    read_td_config_files_to_buf(text, sizeof text, "srv", dir.c_str(), message);
    // The second reader appends after the first: its room is what is left.
    read_local_cache_drives_into_buf(text, sizeof text - std::strlen(text), dir.c_str(), message);
    if (std::memchr(message, '\0', sizeof message) == nullptr) fuzz::fail("a message is terminated");
    if (std::memchr(text, '\0', sizeof text) == nullptr) fuzz::fail("the text is terminated");
    return 0;
}
