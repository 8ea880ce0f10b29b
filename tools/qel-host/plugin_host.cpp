/*
 * Loads a plug-in library, starts and stops it, and turns its status codes into text. The calls go
 * in the order load, init, init2 when the LSU table is wanted, and terminate last. load finds the
 * two exported functions, init has the plug-in fill the definition record through which the main
 * slots are reached, and init2 stores the LSU table. The slot functions must not be called once
 * the host object is destroyed, since that unloads the library.
 */
#include "plugin_host.h"

#include <dlfcn.h>

#include <cstring>

namespace qelhost {

std::string statusText(int status) {
    const char* meaning = "unknown status";
    switch (status) {
        case STS_EOK: meaning = "success"; break;
        case STS_EINVAL: meaning = "invalid arguments"; break;
        case STS_ENOMEM: meaning = "memory allocation"; break;
        case STS_EBUSY: meaning = "object busy"; break;
        case STS_EEXIST: meaning = "object already exists"; break;
        case STS_EVERSION: meaning = "version mismatch"; break;
        case STS_ECLAIM: meaning = "name not claimed"; break;
        case STS_ENOTINIT: meaning = "not initialised"; break;
        case STS_ENOENT: meaning = "no more entries"; break;
        case STS_EABORT: meaning = "operation aborted"; break;
        case STS_ENOTSUP: meaning = "operation not supported"; break;
        case STS_ESYS: meaning = "system call failed"; break;
        case STS_ENOOBJ: meaning = "object not found"; break;
        case STS_ENET: meaning = "network error"; break;
        case STS_ESOFTWARE: meaning = "software error"; break;
        case STS_EAUTH: meaning = "authorisation failure"; break;
        case STS_ENOSPC: meaning = "out of space"; break;
        case STS_EACCESS: meaning = "access not allowed"; break;
        default: break;
    }
    return std::to_string(status) + " (" + meaning + ")";
}

PluginHost::~PluginHost() {
    if (library_ != nullptr) dlclose(library_);
}

bool PluginHost::load(const std::string& path, std::string& error) {
    // RTLD_NOW resolves undefined symbols here, so a library with a missing dependency fails at
    // load and not in the middle of a later call.
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
        const char* reason = dlerror();
        error = reason ? reason : "dlopen failed";
        return false;
    }
    init_ = reinterpret_cast<stspi_init_fn>(dlsym(library_, "stspi_init"));
    init2_ = reinterpret_cast<stspi_init2_fn>(dlsym(library_, "stspi_init2"));
    // The library stays open on this failure and is closed by the destructor.
    if (init_ == nullptr || init2_ == nullptr) {
        error = "the library does not export stspi_init and stspi_init2";
        return false;
    }
    return true;
}

int PluginHost::init(uint32_t apiVersion, const std::string& installDir) {
    std::memset(&definition_, 0, sizeof definition_);
    return init_(apiVersion, installDir.c_str(), &definition_);
}

int PluginHost::init2(uint32_t apiVersion) {
    // Two 64-bit words come back: the API version, then the address of the LSU table.
    uint64_t result[2] = {0, 0};
    int status = init2_(apiVersion, result);
    if (status == STS_EOK) {
        lsuApiVersion_ = result[0];
        lsuEntryPoints_ = reinterpret_cast<const stspi_lsu_entry_points_v11_t*>(result[1]);
    }
    return status;
}

int PluginHost::terminate() {
    auto terminate = slot<stspi_terminate_fn>(STSPI_SLOT_TERMINATE);
    return terminate ? terminate() : STS_ENOTSUP;
}

}  // namespace qelhost
