// The plug-in as the backup host drives it: the library loaded with dlopen
// from an install directory of its own (settings, provider catalogue, CA),
// the server opened with the bench user's credentials, and the image, LSU and
// list operations reached through the entry-point tables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bench_support.h"
#include "host_calls.h"
#include "plugin_host.h"
#include "server_session.h"

namespace bench {

// What goes into the plug-in's settings file.
struct PluginSettings {
    uint64_t writeBufferSize = 10 * kMiB;
    uint32_t writeBuffers = 1;
    uint64_t readWindow = 0;  // 0: no read window
    uint64_t configuredBytes() const { return writeBufferSize * writeBuffers + readWindow; }
};

typedef int (*stspi_include_in_image_fn)(stsp_image_handle_s* target, uint64_t targetOffset,
                                         stsp_image_handle_s* source, uint64_t sourceOffset, uint64_t length,
                                         uint64_t* included);
typedef int (*stspi_delete_image_v10_fn)(const stsp_lsu* lsu, const sts_image_def_v10_t* definition, int32_t flags);

class PluginClient {
public:
    PluginClient() = default;
    ~PluginClient();
    PluginClient(const PluginClient&) = delete;
    PluginClient& operator=(const PluginClient&) = delete;

    // Lays out installDir, loads and initialises the plug-in and opens the
    // server on store.port; false with the reason in error.
    bool open(const std::string& pluginPath, const std::string& providerFile, const std::string& installDir,
              const PluginSettings& settings, const Endpoint& store, std::string& error);

    stsp_lsu lsu(const std::string& name) const;
    // stspi_create_lsu_v11 and the close of the handle it gives; the status.
    int createLsu(const std::string& name);
    int deleteLsu(const std::string& name);

    // An image definition with a name, a date and a policy.
    static sts_image_def_v10_t imageDefinition(const std::string& name);
    // Create, write in chunks of hostChunk, close.
    bool writeImage(const stsp_lsu& lsu, const std::string& name, Pattern& pattern, uint64_t size,
                    uint64_t hostChunk, std::string& error);
    // Open, read back in chunks of hostChunk with every byte checked, close.
    bool readImage(const stsp_lsu& lsu, const std::string& name, Pattern& pattern, uint64_t size,
                   uint64_t hostChunk, std::string& error);
    // Opens a list of the LSU's images and counts them.
    bool countImages(const stsp_lsu& lsu, uint64_t& count, std::string& error);

    // The table entries the parts call themselves.
    stspi_create_image_v10_fn createImage = nullptr;
    stspi_open_image_v10_fn openImage = nullptr;
    stspi_write_image_fn write = nullptr;
    stspi_read_image_fn read = nullptr;
    stspi_close_image_fn closeImage = nullptr;
    stspi_include_in_image_fn include = nullptr;
    stspi_delete_image_v10_fn deleteImage = nullptr;

private:
    qelhost::PluginHost host_;
    std::unique_ptr<qelhost::ServerSession> session_;
    bool initialised_ = false;
};

// "stspi_x answered 2060001 (invalid arguments)" unless status is 0.
bool failed(int status, const char* call, std::string& error);

}  // namespace bench
