/*
 * Drives the plug-in through its entry-point tables: it writes an install directory, loads and
 * initialises the library, opens a server session, and then creates, writes, reads, lists and
 * deletes through that session. Everything else depends on open having succeeded, because it fills
 * the function pointers and session_ that the other methods use without testing them. Plug-in
 * statuses either go back to the caller as they are or pass through failed, which turns them into
 * error text. Teardown runs in the opposite order to open.
 */
#include "plugin_client.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace bench {

// True means failure, so calls can be chained with || and stop at the first one that fails. On
// success error is left untouched, so an earlier message survives.
bool failed(int status, const char* call, std::string& error) {
    if (status == STS_EOK) return false;
    error = std::string(call) + " answered " + qelhost::statusText(status);
    return true;
}

PluginClient::~PluginClient() {
    // The session works through host_, so it has to be gone before the plug-in is terminated.
    session_.reset();
    if (initialised_) host_.terminate();
}

bool PluginClient::open(const std::string& pluginPath, const std::string& providerFile,
                        const std::string& installDir, const PluginSettings& settings, const Endpoint& store,
                        std::string& error) {
    namespace fs = std::filesystem;
    // The result of creating the directory is not tested here: if the directory is missing, the
    // streams below fail to open and the flush test reports it. The copies further down set ec
    // anew.
    std::error_code ec;
    fs::create_directories(installDir, ec);
    {
        std::ofstream pref(installDir + "/libstspiqel.pref");
        pref << "qel:WRITE_BUFFER_SIZE=" << settings.writeBufferSize << "\nqel:WRITE_BUFFER_NUM="
             << settings.writeBuffers << "\nqel:READ_BUFFER_SIZE=" << settings.readWindow << "\n";
        std::ofstream secret(installDir + "/secret");
        secret << store.secret << "\n";
        // Flushing forces the buffered text out, so a failed open and a failed write both show up
        // here. The block then closes both files before the plug-in is loaded.
        if (!pref.flush() || !secret.flush()) {
            error = "cannot write into " + installDir;
            return false;
        }
    }
    chmod((installDir + "/secret").c_str(), 0600);
    fs::copy_file(providerFile, installDir + "/CloudProvider.xml", fs::copy_options::overwrite_existing, ec);
    // Runs only if the first copy worked, since a successful copy would clear ec and lose the
    // first error.
    if (!ec) fs::copy_file(store.caFile, installDir + "/cacert.pem", fs::copy_options::overwrite_existing, ec);
    if (ec) {
        error = "cannot copy into " + installDir + ": " + ec.message();
        return false;
    }

    if (!host_.load(pluginPath, error)) {
        error = "cannot load " + pluginPath + ": " + error;
        return false;
    }
    if (failed(host_.init(STS_API_VERSION, installDir + "/"), "stspi_init", error)) return false;
    // Set before init2, so that the destructor still terminates a plug-in whose init worked but
    // whose init2 failed.
    initialised_ = true;
    if (failed(host_.init2(STS_API_VERSION), "stspi_init2", error)) return false;
    createImage = host_.slot<stspi_create_image_v10_fn>(STSPI_SLOT_CREATE_IMAGE_V10);
    openImage = host_.slot<stspi_open_image_v10_fn>(STSPI_SLOT_OPEN_IMAGE_V10);
    write = host_.slot<stspi_write_image_fn>(STSPI_SLOT_WRITE_IMAGE);
    read = host_.slot<stspi_read_image_fn>(STSPI_SLOT_READ_IMAGE);
    closeImage = host_.slot<stspi_close_image_fn>(STSPI_SLOT_CLOSE_IMAGE);
    include = host_.slot<stspi_include_in_image_fn>(STSPI_SLOT_INCLUDE_IN_IMAGE);
    deleteImage = host_.slot<stspi_delete_image_v10_fn>(STSPI_SLOT_DELETE_IMAGE_V10);
    // The slots used later by createLsu, deleteLsu and countImages are tested here too, which is
    // why those methods call through them without a null check.
    if (!createImage || !openImage || !write || !read || !closeImage || !include || !deleteImage ||
        !host_.lsuSlot<stspi_create_lsu_v11_fn>(STSPI_LSU_SLOT_CREATE_LSU_V11) ||
        !host_.lsuSlot<stsp_close_lsu_fn>(STSPI_LSU_SLOT_CLOSE_LSU) ||
        !host_.lsuSlot<stspi_delete_lsu_fn>(STSPI_LSU_SLOT_DELETE_LSU) ||
        !host_.slot<stspi_open_image_list_fn>(STSPI_SLOT_OPEN_IMAGE_LIST) ||
        !host_.slot<stspi_list_image_v10_fn>(STSPI_SLOT_LIST_IMAGE_V10) ||
        !host_.slot<stspi_close_image_list_fn>(STSPI_SLOT_CLOSE_IMAGE_LIST)) {
        error = "the plug-in lacks an image, LSU or image-list operation the bench calls";
        return false;
    }

    qelhost::ServerOptions options;
    options.serverName = "qel:qel:127.0.0.1:" + std::to_string(store.port);
    options.lsuName = "bench-lsu";
    options.withCredentials = true;
    options.uid = kUid;
    options.secretFile = installDir + "/secret";
    // Lookups that find nothing are logged as errors on the way; the answers
    // tell what failed.
    options.quiet = true;
    session_ = std::make_unique<qelhost::ServerSession>(host_);
    // Collects what the session prints, which becomes the error text. Trailing newlines are cut
    // because callers print the error inside a line of their own.
    std::ostringstream said;
    const int status = session_->open(options, said);
    if (status != STS_EOK) {
        error = said.str();
        while (!error.empty() && error.back() == '\n') error.pop_back();
        return false;
    }
    return true;
}

// Needs an open session. The result borrows the session's server handle, so it must not be used
// after this client is destroyed. A name too long for the field is cut short.
stsp_lsu PluginClient::lsu(const std::string& name) const {
    stsp_lsu lsu;
    std::memset(&lsu, 0, sizeof lsu);
    lsu.sl_server_handle = session_->server();
    std::snprintf(lsu.sl_lsu_name, sizeof lsu.sl_lsu_name, "%s", name.c_str());
    return lsu;
}

int PluginClient::createLsu(const std::string& name) {
    sts_lsu_def_v11_t definition;
    std::memset(&definition, 0, sizeof definition);
    definition.sld_version = 11;
    std::snprintf(definition.sld_name, sizeof definition.sld_name, "%s", name.c_str());
    stsp_lsu_handle_s* handle = nullptr;
    const int status =
        host_.lsuSlot<stspi_create_lsu_v11_fn>(STSPI_LSU_SLOT_CREATE_LSU_V11)(session_->server(), &definition, &handle);
    // Only the creation matters to the caller, so the new handle is closed at once and the status
    // of that close is dropped.
    if (status == STS_EOK && handle != nullptr) host_.lsuSlot<stsp_close_lsu_fn>(STSPI_LSU_SLOT_CLOSE_LSU)(handle);
    return status;
}

int PluginClient::deleteLsu(const std::string& name) {
    const stsp_lsu target = lsu(name);
    return host_.lsuSlot<stspi_delete_lsu_fn>(STSPI_LSU_SLOT_DELETE_LSU)(&target);
}

sts_image_def_v10_t PluginClient::imageDefinition(const std::string& name) {
    sts_image_def_v10_t definition;
    qelhost::nameImage(definition, name);
    // The date is the current time in seconds, so two definitions of one name made at different
    // moments can differ in img_date.
    std::snprintf(definition.img_date, sizeof definition.img_date, "%lld",
                  static_cast<long long>(std::time(nullptr)));
    std::snprintf(definition.img_policy, sizeof definition.img_policy, "bench");
    return definition;
}

bool PluginClient::writeImage(const stsp_lsu& lsu, const std::string& name, Pattern& pattern, uint64_t size,
                              uint64_t hostChunk, std::string& error) {
    const sts_image_def_v10_t definition = imageDefinition(name);
    stsp_image_handle_s* image = nullptr;
    if (failed(createImage(&lsu, &definition, 0, &image), "stspi_create_image_v10", error)) return false;
    bool written = true;
    // hostChunk must be above zero or the loop never advances. With 8,000,000 bytes and chunks of
    // 1 MiB there are eight writes, the last of 659,968 bytes. A size of 0 writes nothing and
    // leaves just the create and the close.
    for (uint64_t offset = 0, index = 0; offset < size && written; offset += hostChunk, ++index) {
        const uint64_t length = std::min(hostChunk, size - offset);
        uint64_t done = 0;
        written = !failed(write(image, nullptr, pattern.chunk(index), length, offset, &done), "stspi_write_image",
                          error);
        // A short write counts as a failure even when the status is good.
        if (written && done != length) {
            error = "stspi_write_image took " + std::to_string(done) + " of " + std::to_string(length) + " bytes";
            written = false;
        }
    }
    // The close also runs after a failed write, so the handle is released. Its status is judged
    // only if all writes worked, which keeps the first error.
    const int status = closeImage(image, 0, nullptr);
    return written && !failed(status, "stspi_close_image after writing", error);
}

// hostChunk must equal the one used for writing, because the chunk's index selects the expected
// bytes.
bool PluginClient::readImage(const stsp_lsu& lsu, const std::string& name, Pattern& pattern, uint64_t size,
                             uint64_t hostChunk, std::string& error) {
    const sts_image_def_v10_t definition = imageDefinition(name);
    stsp_image_handle_s* image = nullptr;
    if (failed(openImage(&lsu, &definition, kImageModeRead, &image), "stspi_open_image_v10", error)) return false;
    std::vector<unsigned char> buffer(hostChunk);
    bool ok = true;
    for (uint64_t offset = 0, index = 0; offset < size && ok; offset += hostChunk, ++index) {
        const uint64_t length = std::min(hostChunk, size - offset);
        uint64_t got = 0;
        ok = !failed(read(image, buffer.data(), length, offset, &got), "stspi_read_image", error);
        // The length is compared first, so a short read never has stale buffer bytes matched
        // against the pattern.
        if (ok && (got != length || !pattern.matches(index, buffer.data(), length))) {
            error = "the bytes read at offset " + std::to_string(offset) + " differ";
            ok = false;
        }
    }
    const int status = closeImage(image, 0, nullptr);
    return ok && !failed(status, "stspi_close_image after reading", error);
}

bool PluginClient::countImages(const stsp_lsu& lsu, uint64_t& count, std::string& error) {
    count = 0;
    stsp_image_list_handle_s* list = nullptr;
    if (failed(host_.slot<stspi_open_image_list_fn>(STSPI_SLOT_OPEN_IMAGE_LIST)(&lsu, 0, &list),
               "stspi_open_image_list", error))
        return false;
    auto next = host_.slot<stspi_list_image_v10_fn>(STSPI_SLOT_LIST_IMAGE_V10);
    sts_image_def_v10_t definition;
    int status;
    while ((status = next(list, &definition)) == STS_EOK) ++count;
    // Closed before the status is judged, so the list is released on the error path as well.
    host_.slot<stspi_close_image_list_fn>(STSPI_SLOT_CLOSE_IMAGE_LIST)(list);
    // STS_ENOENT is the normal end of the list, and an empty list gives it at once with count 0.
    // After another status, count holds the images seen until then.
    return status == STS_ENOENT || !failed(status, "stspi_list_image_v10", error);
}

}  // namespace bench
