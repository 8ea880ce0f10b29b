// Deleting images: the image object, its metadata object and reference
// objects, and the block objects, its own or other images', that no remaining
// image uses. Each image's reference objects count how often its block map
// uses each block of each image; a block goes only when the deleted image
// accounts for all of its uses.
#include <algorithm>
#include <cinttypes>
#include <map>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

#include "AtmosRestApi.h"
#include "ImageDefinition.h"
#include "qel.h"
#include "qel_image_delete.h"
#include "qel_image_handle.h"
#include "qel_image_refs.h"
#include "qel_log.h"
#include "qel_names.h"
#include "qel_server_handle.h"
#include "qel_util_refcount.h"
#include "sts_status.h"

using Qstr::Plugin::Common::ImageDefinition;

int loadRefCountListFromObject(stsp_server_handle_s* server, ObjectId& reference, ref_count_list_t& list) {
    static const char* const fn = "loadRefCountListFromObject";
    logMessage(server, fn, QEL_LOG_DEBUG, "entry");
    list.clear();
    if (reference.isSizeListed() && reference.getSize() == 0) {
        logMessage(server, fn, QEL_LOG_WARN, "reference object is empty. leave.");
        return STS_EOK;
    }
    std::string text;
    int status = readWholeObject(server->atmos, reference, kMaxRefCountTextBytes, fn, text);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.readObject failed. leave.");
        return status;
    }
    return parseReferenceText(server, text, list);
}

namespace {

// Every image object of the name gets the "map_token" that says its deletion
// has begun, before anything is counted: from then on its counts keep
// nothing, inclusions from it fail, and it cannot be opened.
int markDeleting(stsp_server_handle_s* server, std::vector<ObjectId>& images) {
    static const char* const fn = "stspi_delete_image_v9";
    for (ObjectId& image : images) {
        if (image.getMapToken() == kDeletingToken) continue;
        int status = server->atmos.updateUserMetadata(image, "map_token", kDeletingToken);
        if (status != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "atmos.updateUserMetadata for map_token failed. leave.");
            return status;
        }
    }
    return STS_EOK;
}

int deleteImage(stsp_server_handle_s* server, const std::string& image) {
    static const char* const fn = "stspi_delete_image_v9";
    AtmosRestApi& atmos = server->atmos;
    ObjectId object;
    int format = 0;
    int status = atmos.openObjectWithUnknownTagFormat(image.c_str(), object, KIND_BLOCK_MAP, &format);
    if (status == STS_ENOOBJ) {
        logMessage(server, fn, QEL_LOG_WARN, "cannot find object to open, may have been deleted!");
        return STS_ENOENT;
    }
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.openObjectWithUnknownTagFormat failed, leave.");
        return status;
    }
    atmos.setTagFormat(format);

    block_map_t blockMap;
    int32_t blockCount = 0;
    int32_t modified = 0;
    status = loadBlockMapFromObject(atmos, object, blockMap, blockCount, modified);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "parse block list from object failed( error code=%d). leave.", status);
        return status;
    }
    ref_count_tally_t tally;
    status = tallyBlockReferences(image, blockMap, tally);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "parse reference count from block map failed. leave.");
        return status;
    }

    // A create that the store applied twice leaves a second image object.
    std::vector<ObjectId> images;
    status = atmos.findNamedObjects(KIND_BLOCK_MAP, image, images);
    if (status == STS_EOK) status = markDeleting(server, images);
    if (status != STS_EOK) return status;

    // Everything the image's write passes made, closed or not, and whatever
    // it counted; what cannot be settled now stays, with the image object,
    // for the deletion to be made again.
    std::vector<ObjectId> parts;
    status = findImageParts(server, image, parts);
    if (status == STS_EOK) status = releaseImageParts(server, fn, image, tally, static_cast<uint64_t>(std::max<int32_t>(blockCount, 0)), parts);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR,
                   "image %s keeps what a new deletion needs to finish(error code=%d). leave.", image.c_str(), status);
        return status;
    }

    // The metadata object goes before the image object: a metadata object
    // left behind by a deletion that answered 0 would be read by the next
    // image of this name; while the image object stays, the deletion can be
    // made again.
    status = deleteImageMetaObj(server->session, atmos, image.c_str(), server);
    if (status == STS_ENOOBJ) {
        logMessage(server, fn, QEL_LOG_DEBUG, "can't find metadata object to delete.");
    } else if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "delete image metadata object failed.");
        return status;
    }

    const std::string id = object.getId();
    logMessage(server, fn, QEL_LOG_DEBUG, "delete block map: id=%s", id.c_str());
    status = atmos.deleteObject(object);
    if (status == STS_ENOOBJ) {
        logMessage(server, fn, QEL_LOG_WARN, "cannot find object to delete, may have been deleted!");
        return STS_ENOENT;
    }
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.deleteObject failed");
        return status;
    }
    for (ObjectId& twin : images) {
        if (twin.getId() == id) continue;
        logMessage(server, fn, QEL_LOG_DEBUG, "delete block map: id=%s", twin.getId().c_str());
        int rc = atmos.deleteObject(twin);
        if (rc != STS_EOK && rc != STS_ENOOBJ) logMessage(server, fn, QEL_LOG_ERROR, "atmos.deleteObject failed");
    }
    logMessage(server, fn, QEL_LOG_DEBUG, "leave");
    return STS_EOK;
}

}  // namespace

extern "C" int stspi_delete_image_v9(const stsp_lsu* lsu, const sts_image_def_v7_t* definition, int32_t) {
    static const char* const fn = "stspi_delete_image_v9";
    return callGuarded([&]() {
        if (lsu == nullptr || definition == nullptr || lsu->sl_server_handle == nullptr) return STS_EINVAL;
        stsp_server_handle_s* server = lsu->sl_server_handle;
        logMessage(server, fn, QEL_LOG_DEBUG, "entry");
        const std::string image = ImageDefinition::fieldText(definition->img_basename, STS_MAX_IMAGENAME);
        // An empty name names no image: its lookup tag would be a parent of
        // the images' own tags.
        if (image.empty()) {
            logMessage(server, fn, QEL_LOG_ERROR, "image name is empty. leave.");
            return STS_EINVAL;
        }
        if (int refused = checkStoredTexts(server, fn, {{"image name", image, StoredTextKind::Name}})) return refused;
        return deleteImage(server, image);
    });
}

extern "C" int stspi_delete_image_v10(const stsp_lsu* lsu, const sts_image_def_v10_t* definition, int32_t flags) {
    return callGuarded([&]() {
        if (lsu == nullptr || definition == nullptr || lsu->sl_server_handle == nullptr ||
            lsu->sl_server_handle->session == nullptr) {
            return STS_EINVAL;
        }
        logMessage(lsu->sl_server_handle, "stspi_delete_image_v10", QEL_LOG_DEBUG, "will call to v9");
        sts_image_def_v7_t older;
        convertImageDefV10ToV7(definition, &older);
        return stspi_delete_image_v9(lsu, &older, flags);
    });
}
