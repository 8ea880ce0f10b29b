/*
 * Gives the fuzz targets a scratch directory, files in it, a host session, a small-stack thread
 * and a fatal exit. The directory is made on the first scratchDir() call and shared by later ones,
 * so a file written for one input replaces that of the input before. installInScratchDir() points
 * the global installPath there and must run before code that looks for its files under that path.
 * Setup steps that are checked end in fail(), just as a broken property does.
 */
#include "fuzz_support.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform.h"
#include "qel_globals.h"

namespace fuzz {

const std::string& scratchDir() {
    static const std::string dir = [] {
        std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("qel-fuzz-" + std::to_string(platform::processId()));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        // canonical() needs an existing path, hence the creation first; with links resolved, the
        // result can be compared as a prefix of other resolved paths.
        return std::filesystem::canonical(path).string() + platform::kPathSeparator;
    }();
    return dir;
}

std::string writeScratchFile(const std::string& name, const uint8_t* data, size_t size) {
    const std::string path = scratchDir() + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) fail("the scratch file could not be written");
    return path;
}

void installInScratchDir() {
    static const char catalogue[] = "<CloudProviders><Provider type=\"qel\" prefix=\"qel\"/></CloudProviders>";
    // Equality is refused too, because strcpy also writes the terminator.
    if (scratchDir().size() >= kInstallPathSize) fail("the scratch directory fits the install path");
    std::strcpy(installPath, scratchDir().c_str());
    writeScratchFile("CloudProvider.xml", reinterpret_cast<const uint8_t*>(catalogue), sizeof catalogue - 1);
}

void onSmallStack(const std::function<void()>& work) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 1 << 20);
    pthread_t thread;
    auto run = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    if (pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)) != 0) {
        fail("no thread could be started");
    }
    // The thread holds only a pointer to work, so the join must come before this function returns.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

sts_session_def_v7_t* quietSession() {
    static sts_session_def_v7_t session = [] {
        sts_session_def_v7_t s{};
        s.sd_log_func = [](void*, const char*, int32_t) { return 0; };
        s.sd_log_mask = STS_LOGMASK_DEBUG | STS_LOGMASK_INFO | STS_LOGMASK_WARN | STS_LOGMASK_ERROR;
        return s;
    }();
    return &session;
}

void fail(const char* property) {
    // Written before abort(), which does not return and lets the fuzzer keep the input as a crash.
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
}

}  // namespace fuzz
