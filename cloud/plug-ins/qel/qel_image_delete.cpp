// Deleting images: the image object, its metadata object and reference
// objects, and the block objects, its own or other images', that no remaining
// image uses. Each image's reference objects count how often its block map
// uses each block of each image; a block goes only when the deleted image
// accounts for all of its uses.
#include <algorithm>
#include <cinttypes>
#include <map>
#include <string>
#include <vector>

#include "AtmosRestApi.h"
#include "ImageDefinition.h"
#include "qel.h"
#include "qel_image_delete.h"
#include "qel_image_handle.h"
#include "qel_log.h"
#include "qel_names.h"
#include "qel_server_handle.h"
#include "qel_util_refcount.h"
#include "sts_status.h"

using Qstr::Plugin::Common::ImageDefinition;

namespace {

int otherTagFormat(int format) { return format == TAG_NEW ? TAG_OLD : TAG_NEW; }

// The reference objects that name the referred image, in the current tagging
// format and then in the other (the current one is restored).
int listReferences(AtmosRestApi& atmos, const std::string& referred, std::vector<ObjectId>& references) {
    int status = atmos.getReferenceImageList(references, referred.c_str(), 0);
    if (status != STS_EOK) return status;
    const int current = atmos.getTagFormat();
    atmos.setTagFormat(otherTagFormat(current));
    status = atmos.getReferenceImageList(references, referred.c_str(), 0);
    atmos.setTagFormat(current);
    return status;
}

// Leaves out the deleted image's own reference object for the referred image:
// its uses are counted from its block map instead, so that a reference object
// that is already gone (an earlier attempt that stopped after deleting it) or
// out of date cannot make a block look unused by the others.
int dropOwnReference(AtmosRestApi& atmos, const std::string& deletedImage, const std::string& referredImage,
                     std::vector<ObjectId>& references) {
    ObjectId own;
    int status = openReference(atmos, deletedImage, referredImage, own);
    if (status == STS_ENOOBJ) return STS_EOK;
    if (status != STS_EOK) return status;
    const std::string id = own.getId();
    references.erase(std::remove_if(references.begin(), references.end(),
                                    [&id](const ObjectId& reference) { return reference.getId() == id; }),
                     references.end());
    return STS_EOK;
}

}  // namespace

int loadRefCountListFromObject(stsp_server_handle_s* server, ObjectId& reference, ref_count_list_t& list) {
    static const char* const fn = "loadRefCountListFromObject";
    logMessage(server, fn, QEL_LOG_DEBUG, "entry");
    list.clear();
    const uint64_t size = reference.getSize();
    if (size == 0) {
        logMessage(server, fn, QEL_LOG_WARN, "reference object is empty. leave.");
        return STS_EOK;
    }
    std::string text(size, '\0');
    uint64_t received = 0;
    int status = server->atmos.readObject(reference, &text[0], 0, size, &received);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.readObject failed. leave.");
        return status;
    }
    if (received < size) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.readObject failed. leave.");
        return STS_ENOENT;
    }
    logMessage(server, fn, QEL_LOG_DEBUG, "the reference file content is:\n%s", text.c_str());
    status = parseRefCountList(text.data(), text.size(), list);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "build ref count map failed. leave.");
        return status;
    }
    logMessage(server, fn, QEL_LOG_DEBUG, "leave");
    return STS_EOK;
}

int calculateImageRefCountList(sts_session_def_v7_t*, stsp_server_handle_s* server,
                               std::vector<ObjectId>& references, ref_count_list_t& totals) {
    static const char* const fn = "calculateImageRefCountList";
    logMessage(server, fn, QEL_LOG_DEBUG, "entry");
    for (ObjectId& reference : references) {
        ref_count_list_t list;
        int status = loadRefCountListFromObject(server, reference, list);
        if (status != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "load reference file content failed. leave.");
            return status;
        }
        mergeRefCountList(list, totals);
    }
    logMessage(server, fn, QEL_LOG_DEBUG, "leave");
    return STS_EOK;
}

int deleteReferredImageUsedBlocks(sts_session_def_v7_t* session, stsp_server_handle_s* server,
                                  const std::string& deletedImage, const std::string& referredImage,
                                  const ref_count_list_t& refCounts) {
    static const char* const fn = "deleteReferredImageUsedBlocks";
    AtmosRestApi& atmos = server->atmos;
    std::vector<ObjectId> references;
    // Both listings must succeed: a use that is not counted would free a block
    // that another image still reads.
    int status = listReferences(atmos, referredImage, references);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "get reference file list failed. leave.");
        return status;
    }
    logMessage(server, fn, QEL_LOG_DEBUG, "referred image %s reference file number is: %d.", referredImage.c_str(),
               static_cast<int>(references.size()));

    status = dropOwnReference(atmos, deletedImage, referredImage, references);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.openReferenceImage failed. leave.");
        return status;
    }
    ref_count_list_t totals;
    status = calculateImageRefCountList(session, server, references, totals);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "calculate image reference count list failed. leave");
        return status;
    }
    mergeRefCountList(refCounts, totals);

    std::map<std::string, int> tagMap;
    for (const block_ref_count_s& uses : refCounts) {
        const char* block = uses.name.c_str();
        int index = findRefCount(totals, uses.name);
        if (index < 0) {
            logMessage(server, fn, QEL_LOG_ERROR, "reference file for referred block: %s:%s doesn't exist.continue.",
                       referredImage.c_str(), block);
            continue;
        }
        const int32_t total = totals[index].count;
        logMessage(server, fn, QEL_LOG_DEBUG,
                   "referring image: %s, referred image block: %s:%s.this block is referred by the referring image "
                   "for %" PRIu64 " times, and this block total reference count is %" PRIu64
                   "( including the referred image itself)",
                   deletedImage.c_str(), referredImage.c_str(), block,
                   static_cast<uint64_t>(static_cast<int64_t>(uses.count)),
                   static_cast<uint64_t>(static_cast<int64_t>(total)));
        if (uses.count < total) continue;  // other images, or the referred image itself, still use it
        logMessage(server, fn, QEL_LOG_DEBUG, "delete referred image block: %s:%s.", referredImage.c_str(), block);
        ObjectId object;
        status = getBlockDataImageObjectID(session, server, referredImage, uses.name, tagMap, object);
        if (status == STS_ENOOBJ) {
            logMessage(server, fn, QEL_LOG_WARN, "no object for %s:%s.", referredImage.c_str(), block);
            continue;
        }
        if (status != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "atmos.openObject failed. continue.");
            continue;
        }
        const std::string id = object.getId();
        logMessage(server, fn, QEL_LOG_DEBUG, "delete block data: id=%s", id.c_str());
        if (atmos.deleteObject(object) != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "atmos.delete object failed. continue.");
        }
    }
    return STS_EOK;
}

namespace {

// Deletes the image's reference object for one referred image; every outcome
// is logged and the deletion goes on.
void deleteReferenceObject(stsp_server_handle_s* server, const std::string& image, const std::string& referred) {
    static const char* const fn = "stspi_delete_image_v9";
    logMessage(server, fn, QEL_LOG_DEBUG, "delete reference file: name=%s/%s", referred.c_str(), image.c_str());
    ObjectId reference;
    int status = openReference(server->atmos, image, referred, reference);
    if (status == STS_ENOOBJ) {
        logMessage(server, fn, QEL_LOG_WARN, "no object found. continue.");
        return;
    }
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.openReferenceImage failed. continue.");
        return;
    }
    const std::string id = reference.getId();
    logMessage(server, fn, QEL_LOG_DEBUG, "delete reference file: id=%s", id.c_str());
    if (server->atmos.deleteObject(reference) != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "delete the reference file failed. continue.");
    }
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
    for (const auto& referred : tally) {
        if (deleteReferredImageUsedBlocks(server->session, server, image, referred.first, referred.second) !=
            STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "delete used blocks from the referred image failed. continue.");
        }
        deleteReferenceObject(server, image, referred.first);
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
    status = deleteImageMetaObj(server->session, atmos, image.c_str(), server);
    if (status == STS_ENOOBJ) {
        logMessage(server, fn, QEL_LOG_DEBUG, "can't find metadata object to delete.");
    } else if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_WARN, "delete image metadata object failed.");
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
