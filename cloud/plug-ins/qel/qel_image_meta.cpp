// The image metadata stream: one metadata object per image, made by the first
// write, written and read at offsets, deleted with the image.
#include <cstdint>
#include <string>
#include <vector>

#include "AtmosRestApi.h"
#include "qel.h"
#include "qel_image_delete.h"
#include "qel_image_handle.h"
#include "qel_log.h"
#include "qel_server_handle.h"
#include "sts_status.h"

namespace {

// The metadata object is found by the image name in either tagging format:
// after a read or deletion of an old-form image the client's format is TAG_OLD,
// while metadata objects are made in the new form, and a lookup in one format
// would miss them (a read would answer "none", a write make a second object).
int openImageMeta(AtmosRestApi& atmos, const std::string& imageName, ObjectId& object) {
    int format = 0;
    return atmos.openObjectWithUnknownTagFormat(imageName.c_str(), object, KIND_METADATA, &format);
}

// A range whose end passes the largest offset cannot be put in a request.
bool passesLargestOffset(uint64_t offset, uint64_t length) { return length > UINT64_MAX - offset; }

// How a write and a read of the metadata begin: the argument checks, the entry
// line, the out value cleared, the range check, then the lookup. false when
// the call ends before the lookup, with its answer in status; otherwise
// status is the lookup's.
bool beginMetaCall(const char* fn, stsp_image_handle_s* handle, const void* buffer, uint64_t offset,
                   uint64_t length, uint64_t* out, ObjectId& object, int& status) {
    if (handle == nullptr || buffer == nullptr || out == nullptr || handle->session == nullptr) {
        status = STS_EINVAL;
        return false;
    }
    stsp_server_handle_s* server = handle->lsu.sl_server_handle;
    logMessage(server, fn, QEL_LOG_DEBUG, "entry");
    *out = 0;
    if (passesLargestOffset(offset, length)) {
        logMessage(server, fn, QEL_LOG_ERROR, "the buffer passes the largest metadata offset. leave.");
        status = STS_EINVAL;
        return false;
    }
    status = openImageMeta(server->atmos, imageNameOf(handle), object);
    return true;
}

}  // namespace

extern "C" int stspi_write_image_meta(stsp_image_handle_s* handle, const void* buffer, uint64_t length,
                                      uint64_t offset, uint64_t* bytesWritten) {
    static const char* const fn = "stspi_write_image_meta";
    return callGuarded([&]() {
        ObjectId object;
        int status = STS_EOK;
        if (!beginMetaCall(fn, handle, buffer, offset, length, bytesWritten, object, status)) return status;
        stsp_server_handle_s* server = handle->lsu.sl_server_handle;
        const std::string image = imageNameOf(handle);
        if (status == STS_EOK) {
            logMessage(server, fn, QEL_LOG_DEBUG, "open metadata for %s OK.", image.c_str());
        } else if (status == STS_ENOOBJ) {
            logMessage(server, fn, QEL_LOG_DEBUG, "create a new metadata file.");
            CreateIdentity identity;
            identity.tag = AtmosRestApi::objectTagIn(TAG_NEW, KIND_METADATA, image);
            status = server->atmos.createObject(imageObjectMetadata(handle, KIND_METADATA, image), object, identity);
            if (status != STS_EOK) {
                logMessage(server, fn, QEL_LOG_ERROR, "atmos.createObject fails:%d, leave.", status);
                return status;
            }
            const std::string id = object.getId();
            logMessage(server, fn, QEL_LOG_DEBUG, "create meta data: name=%s, id=%s", image.c_str(), id.c_str());
        } else {
            logMessage(server, fn, QEL_LOG_ERROR, "atmos.openObject failed:%d! leave.", status);
            return status;
        }
        // An empty range has no form in a ranged request; nothing to store.
        if (length > 0) {
            uint64_t written = 0;
            status = server->atmos.updateObject(object, buffer, offset, length, &written);
            if (status != STS_EOK) {
                logMessage(server, fn, QEL_LOG_ERROR, "atmos.updateObject failed:%d, leave.", status);
                return status;
            }
            *bytesWritten = written;
        }
        logMessage(server, fn, QEL_LOG_DEBUG, "leave");
        return STS_EOK;
    });
}

extern "C" int stspi_read_image_meta(stsp_image_handle_s* handle, void* buffer, uint64_t length, uint64_t offset,
                                     uint64_t* bytesRead) {
    static const char* const fn = "stspi_read_image_meta";
    return callGuarded([&]() {
        ObjectId object;
        int status = STS_EOK;
        if (!beginMetaCall(fn, handle, buffer, offset, length, bytesRead, object, status)) return status;
        stsp_server_handle_s* server = handle->lsu.sl_server_handle;
        if (status == STS_ENOOBJ) {
            logMessage(server, fn, QEL_LOG_DEBUG, "No metadata in server, quit.");
            return STS_ENOOBJ;
        }
        if (status != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "atmos.openObject failed:%d! leave.", status);
            return status;
        }
        logMessage(server, fn, QEL_LOG_DEBUG, "open metadata for %s OK.", imageNameOf(handle).c_str());
        if (length > 0) {
            status = server->atmos.readObject(object, buffer, offset, length, bytesRead);
            if (status != STS_EOK) {
                logMessage(server, fn, QEL_LOG_ERROR, "atmos.readObject failed:%d, leave.", status);
                return status;
            }
        }
        logMessage(server, fn, QEL_LOG_DEBUG, "leave");
        return STS_EOK;
    });
}

int deleteImageMetaObj(sts_session_def_v7_t* session, AtmosRestApi& atmos, const char* imageName,
                       stsp_server_handle_s* server) {
    static const char* const fn = "deleteImageMetaObj";
    if (session == nullptr || imageName == nullptr) return STS_EINVAL;
    logMessage(server, fn, QEL_LOG_DEBUG, "entry");
    // Every metadata object of the name, in either format: a create that the
    // store applied twice leaves two.
    std::vector<ObjectId> objects;
    int status = atmos.findNamedObjects(KIND_METADATA, imageName, objects);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.openObject failed: %d. leave.", status);
        return status;
    }
    if (objects.empty()) {
        logMessage(server, fn, QEL_LOG_DEBUG, "no metadata object for %s. leave.", imageName);
        return STS_ENOOBJ;
    }
    logMessage(server, fn, QEL_LOG_DEBUG, "open metadata for %s OK.", imageName);
    for (ObjectId& object : objects) {
        const std::string id = object.getId();
        logMessage(server, fn, QEL_LOG_DEBUG, "delete meta data: id=%s", id.c_str());
        status = atmos.deleteObject(object);
        if (status != STS_EOK && status != STS_ENOOBJ) {
            logMessage(server, fn, QEL_LOG_ERROR, "atmos.deleteObject failed. leave.");
            return status;
        }
    }
    logMessage(server, fn, QEL_LOG_DEBUG, "leave");
    return STS_EOK;
}
