// The "TDC:" entries of the configuration text: a record filled from them,
// the storage server they name, and the configurations, local cache drives
// and removals they store in a scratch configuration directory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "platform.h"
#include "tdconfig.h"

namespace {

// The scratch directory, with its trailing separator, once it is made.
std::string scratch;

// Stands in for the check of the drives, which would make identity files in
// whatever directories the text names.
int acceptDrives(transferdrive_config*, char*, size_t) { return 0; }

void expectTerminated(const tderrmsg message) {
    if (std::memchr(message, '\0', sizeof(tderrmsg)) == nullptr) fuzz::fail("a message is terminated");
}

}  // namespace

// A removal entry names a drive directory whose identity file "td_id" goes.
// Here such a file goes only inside the scratch directory; anywhere else its
// removal fails as for a file that cannot be removed.
extern "C" int unlink(const char* path) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::weakly_canonical(path, error);
    if (target.filename() == "td_id" &&
        (error || scratch.empty() || target.string().compare(0, scratch.size(), scratch) != 0)) {
        errno = EACCES;
        return -1;
    }
    return unlinkat(AT_FDCWD, path, 0);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A busy lock is tried again after a wait; no need to sleep it here.
    platform::setSleepHook([](uint32_t) {});
    scratch = fuzz::scratchDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The host's text is terminated.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string dir = scratch.substr(0, scratch.size() - 1);

    transferdrive_config config{};
    std::strcpy(config.stype, "qel");
    std::strcpy(config.sserver, "srv");
    std::strcpy(config.LSU, "lsu");
    fill_td_var_from_buf(text.c_str(), &config);
    reset_td_config(&config);

    char stype[1024] = "";
    char sserver[1024] = "";
    get_storage_server(stype, sserver, text.c_str());

    tderrmsg message = "";
    write_td_config_from_buf(text.c_str(), dir.c_str(), nullptr, acceptDrives, message);
    expectTerminated(message);
    localcachedrive* drives = nullptr;
    write_local_cache_drives_from_buf(text.c_str(), dir.c_str(), &drives, message);
    free_localcache_list(drives);
    write_local_cache_drives_from_buf(text.c_str(), dir.c_str(), nullptr, message);
    expectTerminated(message);

    // What was stored is read back as a text.
    static char stored[10240];
    stored[0] = '\0';
    read_td_config_files_to_buf(stored, sizeof stored, "", dir.c_str(), message);
    read_local_cache_drives_into_buf(stored, sizeof stored, dir.c_str(), message);
    expectTerminated(message);

    for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(entry.path());
    return 0;
}
