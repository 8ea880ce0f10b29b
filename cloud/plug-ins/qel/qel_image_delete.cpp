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

// Leaves out every reference object of the pair (referring, referred): the
// referring image's uses are the ones that end, so only the others count.
int dropReferencesOf(AtmosRestApi& atmos, const std::string& referring, const std::string& referred,
                     std::vector<ObjectId>& references) {
    std::vector<ObjectId> own;
    int status = atmos.findReferenceObjects(referring, referred, own);
    if (status != STS_EOK) return status;
    references.erase(std::remove_if(references.begin(), references.end(),
                                    [&own](const ObjectId& reference) {
                                        for (const ObjectId& o : own) {
                                            if (o.getId() == reference.getId()) return true;
                                        }
                                        return false;
                                    }),
                     references.end());
    return STS_EOK;
}

// What the stored state of an existing image says of its own blocks: the
// block count of its stored map and the own block names the map uses. A name
// below the count that the map no longer uses was given up by the image at a
// close; a name at or above it may belong to a block the image made since
// (still open, not closed yet), which must stay.
struct OwnerState {
    bool exists = false;
    uint64_t blockCount = 0;
    std::set<std::string> used;
};

int readOwnerState(stsp_server_handle_s* server, const std::string& owner, OwnerState& state) {
    AtmosRestApi& atmos = server->atmos;
    ObjectId object;
    int format = 0;
    int status = atmos.openObjectWithUnknownTagFormat(owner.c_str(), object, KIND_BLOCK_MAP, &format);
    if (status == STS_ENOOBJ) return STS_EOK;
    if (status != STS_EOK) return status;
    state.exists = true;
    block_map_t map;
    int32_t count = 0;
    int32_t modified = 0;
    status = loadBlockMapFromObject(atmos, object, map, count, modified);
    if (status != STS_EOK) return status;
    state.blockCount = static_cast<uint64_t>(count);
    ref_count_tally_t tally;
    status = tallyBlockReferences(owner, map, tally);
    if (status != STS_EOK) return status;
    auto own = tally.find(owner);
    if (own != tally.end()) {
        for (const block_ref_count_s& entry : own->second) state.used.insert(entry.name);
    }
    return STS_EOK;
}

// Deletes every object that carries the block's name, in either format: a
// create that the store applied twice leaves two.
void deleteBlockObjects(stsp_server_handle_s* server, const std::string& owner, const std::string& block) {
    static const char* const fn = "deleteReferredImageUsedBlocks";
    std::vector<ObjectId> objects;
    int status = server->atmos.findNamedObjects(KIND_BLOCK_DATA, owner + ":" + block, objects);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.openObject failed. continue.");
        return;
    }
    if (objects.empty()) {
        logMessage(server, fn, QEL_LOG_WARN, "no object for %s:%s.", owner.c_str(), block.c_str());
        return;
    }
    for (ObjectId& object : objects) {
        const std::string id = object.getId();
        logMessage(server, fn, QEL_LOG_DEBUG, "delete block data: id=%s", id.c_str());
        int rc = server->atmos.deleteObject(object);
        if (rc != STS_EOK && rc != STS_ENOOBJ) {
            logMessage(server, fn, QEL_LOG_ERROR, "atmos.delete object failed. continue.");
        }
    }
}

}  // namespace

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
    logMessage(server, fn, QEL_LOG_DEBUG, "the reference file content is:\n%s", text.c_str());
    // Only a text of the form a close writes is evidence of which blocks are
    // used; a count that is zero, negative or unreadable, a name that is no
    // block's, or a last line cut short could hide a use.
    status = isWellFormedRefCountText(text.data(), text.size()) ? parseRefCountList(text.data(), text.size(), list)
                                                                 : STS_EINVAL;
    if (status != STS_EOK) {
        list.clear();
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

int otherImagesUses(sts_session_def_v7_t* session, stsp_server_handle_s* server, const std::string& referring,
                    const std::string& referred, ref_count_list_t& others) {
    static const char* const fn = "deleteReferredImageUsedBlocks";
    AtmosRestApi& atmos = server->atmos;
    others.clear();
    std::vector<ObjectId> references;
    // Both listings must succeed: a use that is not counted would free a block
    // that another image still reads.
    int status = listReferences(atmos, referred, references);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "get reference file list failed. leave.");
        return status;
    }
    logMessage(server, fn, QEL_LOG_DEBUG, "referred image %s reference file number is: %d.", referred.c_str(),
               static_cast<int>(references.size()));
    // The referring image's own reference objects for the referred image
    // count for nothing here, whether they are gone already, out of date or
    // still there.
    status = dropReferencesOf(atmos, referring, referred, references);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.openReferenceImage failed. leave.");
        return status;
    }
    status = calculateImageRefCountList(session, server, references, others);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "calculate image reference count list failed. leave");
        return status;
    }
    return STS_EOK;
}

int deleteReferredImageUsedBlocks(sts_session_def_v7_t* session, stsp_server_handle_s* server,
                                  const std::string& deletedImage, const std::string& referredImage,
                                  const ref_count_list_t& refCounts) {
    return deleteReferredImageUsedBlocks(session, server, deletedImage, referredImage, refCounts, nullptr);
}

int deleteReferredImageUsedBlocks(sts_session_def_v7_t* session, stsp_server_handle_s* server,
                                  const std::string& deletedImage, const std::string& referredImage,
                                  const ref_count_list_t& refCounts, const uint64_t* ownBlockCount) {
    static const char* const fn = "deleteReferredImageUsedBlocks";
    // The uses that end are those of refCounts; only the others keep blocks.
    ref_count_list_t others;
    int status = otherImagesUses(session, server, deletedImage, referredImage, others);
    if (status != STS_EOK) return status;
    // What the referred image's stored map uses and the names it handed out;
    // of the image itself only its count matters, and the caller has it.
    OwnerState owner;
    if (ownBlockCount != nullptr && referredImage == deletedImage) {
        owner.exists = true;
        owner.blockCount = *ownBlockCount;
    } else {
        status = readOwnerState(server, referredImage, owner);
    }
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "cannot read what image %s uses(%d). leave.", referredImage.c_str(),
                   status);
        return status;
    }
    // The others' count of each block, looked up once per block.
    BlockPositions otherUses(others.size());
    for (size_t i = 0; i < others.size(); ++i) otherUses.put(others[i].name, i);
    // A close counts only blocks that its map reads, and those stay. Counts of
    // a block that the referred image never handed out and that no object
    // carries are not what a close wrote, so they cannot tell which blocks are
    // unused.
    if (owner.exists) {
        for (const block_ref_count_s& entry : others) {
            uint64_t number = 0;
            if (!isOwnBlockName(entry.name, &number) || number < owner.blockCount) continue;
            std::vector<ObjectId> objects;
            status = server->atmos.findNamedObjects(KIND_BLOCK_DATA, referredImage + ":" + entry.name, objects);
            if (status != STS_EOK) return status;
            if (objects.empty()) {
                logMessage(server, fn, QEL_LOG_ERROR, "the reference files of %s count %s, which it never had. leave.",
                           referredImage.c_str(), entry.name.c_str());
                return STS_ESOFTWARE;
            }
        }
    }

    for (const block_ref_count_s& uses : refCounts) {
        const char* block = uses.name.c_str();
        const size_t counted = otherUses.find(uses.name);
        const int64_t byOthers = counted == BlockPositions::kNone ? 0 : others[counted].count;
        const int64_t total = byOthers + uses.count;
        logMessage(server, fn, QEL_LOG_DEBUG,
                   "referring image: %s, referred image block: %s:%s.this block is referred by the referring image "
                   "for %" PRIu64 " times, and this block total reference count is %" PRIu64
                   "( including the referred image itself)",
                   deletedImage.c_str(), referredImage.c_str(), block,
                   static_cast<uint64_t>(static_cast<int64_t>(uses.count)),
                   static_cast<uint64_t>(static_cast<int64_t>(total)));
        if (byOthers > 0) continue;  // another image still uses it
        // A block of another image that still exists may still be read by it.
        if (owner.exists && referredImage != deletedImage) {
            uint64_t number = 0;
            const bool givenUp = isOwnBlockName(uses.name, &number) && number < owner.blockCount &&
                                 owner.used.find(uses.name) == owner.used.end();
            if (!givenUp) continue;  // its owner still uses it, or may have just made it
        }
        logMessage(server, fn, QEL_LOG_DEBUG, "delete referred image block: %s:%s.", referredImage.c_str(), block);
        deleteBlockObjects(server, referredImage, uses.name);
    }
    return STS_EOK;
}

namespace {

// Deletes the image's reference objects for one referred image (both tagging
// formats, and a second object a create left); every outcome is logged and
// the deletion goes on.
void deleteReferenceObject(stsp_server_handle_s* server, const std::string& image, const std::string& referred) {
    static const char* const fn = "stspi_delete_image_v9";
    logMessage(server, fn, QEL_LOG_DEBUG, "delete reference file: name=%s/%s", referred.c_str(), image.c_str());
    std::vector<ObjectId> references;
    int status = server->atmos.findReferenceObjects(image, referred, references);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.openReferenceImage failed. continue.");
        return;
    }
    if (references.empty()) {
        logMessage(server, fn, QEL_LOG_WARN, "no object found. continue.");
        return;
    }
    for (ObjectId& reference : references) {
        const std::string id = reference.getId();
        logMessage(server, fn, QEL_LOG_DEBUG, "delete reference file: id=%s", id.c_str());
        int rc = server->atmos.deleteObject(reference);
        if (rc != STS_EOK && rc != STS_ENOOBJ) {
            logMessage(server, fn, QEL_LOG_ERROR, "delete the reference file failed. continue.");
        }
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
        const uint64_t count = static_cast<uint64_t>(blockCount);
        if (deleteReferredImageUsedBlocks(server->session, server, image, referred.first, referred.second, &count) !=
            STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "delete used blocks from the referred image failed. continue.");
        }
        deleteReferenceObject(server, image, referred.first);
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
    // A create that the store applied twice leaves a second image object.
    std::vector<ObjectId> twins;
    if (atmos.findNamedObjects(KIND_BLOCK_MAP, image, twins) == STS_EOK) {
        for (ObjectId& twin : twins) {
            if (twin.getId() == id) continue;
            logMessage(server, fn, QEL_LOG_DEBUG, "delete block map: id=%s", twin.getId().c_str());
            int rc = atmos.deleteObject(twin);
            if (rc != STS_EOK && rc != STS_ENOOBJ) logMessage(server, fn, QEL_LOG_ERROR, "atmos.deleteObject failed");
        }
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
