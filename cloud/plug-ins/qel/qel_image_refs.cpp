// Shared blocks and who uses them: the names of new blocks, the counts that
// an open handle changes, the claims of inclusions, the close's steps, and
// the census that decides which block objects no live image uses any more.
#include "qel_image_refs.h"

#include <algorithm>
#include <cinttypes>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "AtmosRestApi.h"
#include "BlockMap.h"
#include "platform.h"
#include "qel_image_handle.h"
#include "qel_log.h"
#include "qel_server_handle.h"
#include "qel_util_refcount.h"
#include "sts_status.h"

using Qstr::Plugin::Common::BlockMap;

const char* const kDeletingToken = "deleting";

namespace {

stsp_server_handle_s* serverOf(const stsp_image_handle_s* handle) { return handle->lsu.sl_server_handle; }

// A census whose reference objects change under it (a close folds a claim
// into its pair's object and removes the claim) is taken again, this often.
constexpr int kCensusRounds = 4;

const ref_count_list_t kNoUses;

const ref_count_list_t& usesOf(const ref_count_tally_t& tally, const std::string& image) {
    auto found = tally.find(image);
    return found == tally.end() ? kNoUses : found->second;
}

bool sameCounts(const ref_count_list_t& a, const ref_count_list_t& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].count != b[i].count) return false;
    }
    return true;
}

// The entries of `before` whose blocks `after` no longer uses.
ref_count_list_t endedUses(const ref_count_list_t& before, const ref_count_list_t& after) {
    BlockPositions still(after.size());
    for (size_t i = 0; i < after.size(); ++i) still.put(after[i].name, i);
    ref_count_list_t ended;
    for (const block_ref_count_s& entry : before) {
        if (entry.count > 0 && still.find(entry.name) == BlockPositions::kNone) ended.push_back(entry);
    }
    return ended;
}

// Whether an object made for an image belongs to the image object of that id:
// objects made before generations were recorded belong to whichever exists.
bool ofGeneration(const ObjectId& object, const std::string& imageId) {
    return object.getImageId().empty() || object.getImageId() == imageId;
}

// The metadata of a reference object or claim of the handle's image for the
// referred image.
MetadataList referenceMetadata(const stsp_image_handle_s* handle, const std::string& referred) {
    const std::string image = imageNameOf(handle);
    // Reference objects carry no per-name tag of their own: the reference
    // tags are how they are found.
    MetadataList metadata = imageObjectMetadata(handle, KIND_REFERENCE, image, false);
    metadata.addReferenceTags(image, referred, KIND_REFERENCE);
    metadata.addImagePartTags(image, handle->object.getId());
    metadata.add("referring_image", image, false);
    return metadata;
}

// The image objects of a name in either tagging format, each id once.
std::vector<std::string> imageTags(const std::string& image) {
    return {AtmosRestApi::objectTagIn(TAG_NEW, KIND_BLOCK_MAP, image),
            AtmosRestApi::objectTagIn(TAG_OLD, KIND_BLOCK_MAP, image)};
}

std::vector<ObjectId> mergedObjects(const std::vector<std::vector<ObjectId>>& lists, size_t from, size_t count) {
    std::vector<ObjectId> merged;
    std::set<std::string> seen;
    for (size_t i = from; i < from + count && i < lists.size(); ++i) {
        for (const ObjectId& object : lists[i]) {
            if (!object.isIdEmpty() && seen.insert(object.getId()).second) merged.push_back(object);
        }
    }
    return merged;
}

}  // namespace

// ---- names of new blocks --------------------------------------------------------

int checkBlockNames(stsp_image_handle_s* handle, int64_t first, int64_t count) {
    const std::string image = imageNameOf(handle);
    std::vector<TagProbe> probes;
    std::vector<std::string> names;
    for (int64_t k = 0; k < count && first + k < std::numeric_limits<int32_t>::max(); ++k) {
        const std::string name = "block" + std::to_string(first + k);
        if (handle->refs.checkedNames.count(name) != 0) continue;
        TagProbe probe;
        probe.tag = AtmosRestApi::objectTagIn(TAG_NEW, KIND_BLOCK_DATA, image + ":" + name);
        probes.push_back(probe);
        names.push_back(name);
    }
    if (probes.empty()) return STS_EOK;
    // Only this handle makes blocks of its image, so what it learns stays
    // true while it is open.
    int status = serverOf(handle)->atmos.probeTags(probes, probes.size());
    for (size_t k = 0; k < probes.size(); ++k) {
        if (probes[k].status == STS_EOK) handle->refs.checkedNames[names[k]] = probes[k].carried;
    }
    return status;
}

int blockNameTaken(stsp_image_handle_s* handle, const std::string& name, bool& taken) {
    auto checked = handle->refs.checkedNames.find(name);
    if (checked == handle->refs.checkedNames.end()) return STS_ESOFTWARE;
    taken = checked->second;
    handle->refs.checkedNames.erase(checked);
    return STS_EOK;
}

void growNamesAhead(stsp_image_handle_s* handle) {
    handle->refs.namesAhead = std::min<int64_t>(handle->refs.namesAhead * 2, kNamesAhead);
}

int takeBlockName(stsp_image_handle_s* handle, std::string& name, std::string& objectName) {
    static const char* const fn = "generateBlock";
    stsp_server_handle_s* server = serverOf(handle);
    const std::string imageName = imageNameOf(handle);
    // A name can be left on an object by an earlier write pass whose close
    // failed, by a create whose answer was lost, or by a deleted image of the
    // same name whose block another image still reads.
    for (;;) {
        getNextBlockPostfix(handle->blockMap, handle->blockCount, name);
        objectName = imageName + ":" + name;
        const int64_t next = std::max<int64_t>(handle->blockCount, static_cast<int64_t>(handle->blockMap.size()));
        bool taken = false;
        int status = STS_EOK;
        if (handle->refs.checkedNames.count(name) == 0) {
            status = checkBlockNames(handle, next, handle->refs.namesAhead);
            growNamesAhead(handle);
        }
        if (status == STS_EOK) status = blockNameTaken(handle, name, taken);
        if (status != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "atmos.openObject failed. leave.");
            return status;
        }
        if (!taken) return STS_EOK;
        if (next >= std::numeric_limits<int32_t>::max()) {
            logMessage(server, fn, QEL_LOG_ERROR, "no block name is left. leave.");
            return STS_ESOFTWARE;
        }
        logMessage(server, fn, QEL_LOG_WARN, "block name %s is carried by an object of the store; it is skipped.",
                   objectName.c_str());
        handle->blockCount = static_cast<int32_t>(next + 1);
        handle->modified = 1;
    }
}

// ---- uses the handle changes ---------------------------------------------------

void noteMapChange(stsp_image_handle_s* handle) {
    ImageRefs& refs = handle->refs;
    if (refs.openedTallyTaken) return;
    refs.openedTallyTaken = true;
    // A map that does not tally is refused at the close before anything is
    // stored; until then it counts nothing.
    if (tallyBlockReferences(imageNameOf(handle), handle->blockMap, refs.openedTally) != STS_EOK) {
        refs.openedTally.clear();
    }
}

void noteCreatedBlock(stsp_image_handle_s* handle, const std::string& name, const std::string& id, bool inDoubt) {
    handle->refs.createdBlocks.push_back(name);
    handle->refs.createdIds.insert(id);
    if (inDoubt) handle->refs.unsettledBlocks.insert(id);
}

int ownBytesShared(stsp_image_handle_s* handle, size_t index, uint64_t blockOffset, uint64_t length, bool& shared,
                   std::optional<ref_count_list_t>& others) {
    shared = false;
    const block_map_t& map = handle->blockMap;
    const ImageRefs& refs = handle->refs;
    // Blocks that the stored map names stay as they are until the close
    // stores the new map: a pass that fails must not have changed the image
    // that was stored before it. And a write to the block that may still land
    // late would undo these bytes.
    const std::string& id = map[index].id;
    if (id.empty() || refs.createdIds.count(id) == 0 || refs.unsettledBlocks.count(id) != 0) {
        shared = true;
        return STS_EOK;
    }
    const std::string& block = map[index].name;
    const std::string image = imageNameOf(handle);
    const std::string selfReference = "#" + image + "/" + block;
    const uint64_t end = blockOffset + length;
    for (size_t j = 0; j < map.size(); ++j) {
        const image_block_desc_s& other = map[j];
        if (j == index || (other.name != block && other.name != selfReference)) continue;
        if (other.blockOffset < end && blockOffset < other.blockOffset + other.length) {
            shared = true;
            return STS_EOK;
        }
    }
    // Other images that count the block, closed or still open (an inclusion
    // counts what it takes at once); counted once per overwrite.
    if (!others) {
        std::map<std::string, ReferredUses> uses;
        int status = countOtherUses(serverOf(handle), image, {image}, uses);
        if (status != STS_EOK) return status;
        others = uses[image].others;
    }
    for (const block_ref_count_s& entry : *others) {
        if (entry.name == block && entry.count > 0) shared = true;
    }
    return STS_EOK;
}

// ---- inclusions -------------------------------------------------------------------

namespace {

// Whether the source is still the image whose map the handle read: 0;
// 2060018 when it is gone or being deleted, 2060005 when its map changed.
int checkSourceUnchanged(const stsp_image_handle_s* target, const stsp_image_handle_s* source) {
    static const char* const fn = "claimIncludedBlocks";
    stsp_server_handle_s* server = serverOf(target);
    const std::string sourceName = imageNameOf(source);
    std::vector<ObjectId> images;
    int status = server->atmos.findObjectsOfTags(imageTags(sourceName), images);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "the source image %s cannot be looked up(%d). leave.",
                   sourceName.c_str(), status);
        return status;
    }
    for (const ObjectId& image : images) {
        if (image.getId() != source->object.getId()) continue;
        if (image.getMapToken() == kDeletingToken) {
            logMessage(server, fn, QEL_LOG_ERROR, "the source image %s is being deleted. leave.", sourceName.c_str());
            return STS_ENOOBJ;
        }
        if (image.getMapToken() != source->object.getMapToken()) {
            logMessage(server, fn, QEL_LOG_ERROR,
                       "the blocks of the source image %s changed since it was opened; open it again. leave.",
                       sourceName.c_str());
            return STS_EBUSY;
        }
        return STS_EOK;
    }
    logMessage(server, fn, QEL_LOG_ERROR, "the source image %s is gone. leave.", sourceName.c_str());
    return STS_ENOOBJ;
}

void removeClaims(stsp_server_handle_s* server, std::vector<ObjectId>& claims) {
    static const char* const fn = "claimIncludedBlocks";
    for (ObjectId& claim : claims) {
        int rc = server->atmos.deleteObject(claim);
        if (rc != STS_EOK && rc != STS_ENOOBJ) {
            // It counts for the target until the target is deleted.
            logMessage(server, fn, QEL_LOG_WARN, "the claim %s stays with its image(%d). continue.",
                       claim.getId().c_str(), rc);
        }
    }
}

}  // namespace

int claimIncludedBlocks(stsp_image_handle_s* target, const stsp_image_handle_s* source, const block_map_t& entries) {
    static const char* const fn = "claimIncludedBlocks";
    stsp_server_handle_s* server = serverOf(target);
    const std::string image = imageNameOf(target);
    ref_count_tally_t added;
    int status = tallyBlockReferences(image, entries, added);
    if (status != STS_EOK) return status;
    // Each inclusion stores only what it adds, in an object of its own beside
    // the pair's reference object (a census counts every object of a pair),
    // so that many inclusions cost no more than one each; the close folds
    // them into one object that counts what the stored map uses.
    std::vector<ObjectId> made;
    for (const auto& referred : added) {
        MetadataList metadata = referenceMetadata(target, referred.first);
        // A tag that only this claim carries: a create whose answer was lost
        // finds it by that tag, and not the pair's other objects.
        CreateIdentity identity;
        identity.tag = imagePartTag(image) + "/claim" + platform::uniqueToken();
        metadata.add(identity.tag, "image_name", true);
        ObjectId claim;
        status = server->atmos.createObject(metadata, claim, identity);
        if (status == STS_EOK) {
            made.push_back(claim);
            status = saveRefCountListToObject(server, made.back(), referred.second);
        }
        if (status != STS_EOK) {
            removeClaims(server, made);
            return status;
        }
        logMessage(server, fn, QEL_LOG_DEBUG, "blocks of %s included: counted in %s.", referred.first.c_str(),
                   claim.getId().c_str());
    }
    // A deletion or a close that frees the source's blocks changes the
    // source's "map_token" before it counts the uses; a claim stored before
    // the change is counted, one stored after it sees the change here.
    status = checkSourceUnchanged(target, source);
    if (status != STS_EOK) {
        removeClaims(server, made);
        return status;
    }
    for (const auto& referred : added) {
        mergeRefCountList(referred.second, target->refs.claimed[referred.first]);
        target->refs.references.erase(referred.first);
        target->refs.noReference.erase(referred.first);
    }
    return STS_EOK;
}

// ---- reference objects ------------------------------------------------------------

int saveRefCountListToObject(stsp_server_handle_s* server, ObjectId& object, const ref_count_list_t& list) {
    static const char* const fn = "saveRefCountListToObject";
    logMessage(server, fn, QEL_LOG_DEBUG, "entry");
    std::string text;
    formatRefCountList(list, text);
    // One request replaces the whole body: a list that was emptied first and
    // then failed to arrive would free blocks that this image still uses.
    uint64_t written = 0;
    int status = server->atmos.replaceObject(object, text.data(), text.size(), &written);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.replaceObject failed. leave.");
        return status;
    }
    if (written != text.size()) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.replaceObject failed. leave.");
        return STS_ESOFTWARE;
    }
    object.setSize(text.size());
    logMessage(server, fn, QEL_LOG_DEBUG, "the reference file content is:\n%s", text.c_str());
    logMessage(server, fn, QEL_LOG_DEBUG, "leave");
    return STS_EOK;
}

int storeReferenceList(stsp_image_handle_s* handle, const std::string& referred, const ref_count_list_t& list) {
    static const char* const fn = "createImageRefFiles";
    stsp_server_handle_s* server = serverOf(handle);
    const std::string image = imageNameOf(handle);
    ImageRefs& refs = handle->refs;
    auto known = refs.references.find(referred);
    ObjectId reference;
    // Other objects of the pair (inclusions' claims, a create applied twice,
    // objects of an earlier image of the name) go once the list is stored in
    // the one that stays.
    std::vector<ObjectId> extras;
    size_t keep = 0;
    if (known != refs.references.end()) {
        reference = known->second;
        logMessage(server, fn, QEL_LOG_DEBUG, "file referring/referred: %s/%s already exists.", image.c_str(),
                   referred.c_str());
    } else {
        std::vector<ObjectId> found;
        int status = STS_EOK;
        if (refs.noReference.count(referred) == 0) {
            status = server->atmos.findReferenceObjects(image, referred, found);
        }
        if (status != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "atmos.openObject failed. leave.");
            return status;
        }
        // Only an object of this image counts for it: one that an earlier
        // image of the name left counts for nothing, whatever it is given.
        std::vector<ObjectId> own;
        for (const ObjectId& object : found) {
            if (ofGeneration(object, handle->object.getId())) own.push_back(object);
        }
        const size_t best = preferredObject(own);
        if (best < own.size()) {
            logMessage(server, fn, QEL_LOG_DEBUG, "file referring/referred: %s/%s already exists.", image.c_str(),
                       referred.c_str());
            reference = own[best];
        } else {
            logMessage(server, fn, QEL_LOG_DEBUG, "file referring/referred: %s/%s doesn't exist. create it...",
                       image.c_str(), referred.c_str());
            CreateIdentity identity;
            identity.tag = AtmosRestApi::pairTagIn(TAG_NEW, image, referred);
            status = server->atmos.createObject(referenceMetadata(handle, referred), reference, identity);
            if (status != STS_EOK) {
                logMessage(server, fn, QEL_LOG_ERROR, "atmos.createObject failed. leave.");
                return status;
            }
            std::string id = reference.getId();
            logMessage(server, fn, QEL_LOG_DEBUG, "create reference file: name=%s/%s, id=%s", image.c_str(),
                       referred.c_str(), id.c_str());
        }
        extras.push_back(reference);
        for (const ObjectId& object : found) {
            if (object.getId() != reference.getId()) extras.push_back(object);
        }
        refs.references[referred] = reference;
        refs.noReference.erase(referred);
    }
    int status = saveRefCountListToObject(server, reference, list);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "save reference file failed(error code=%d). leave.", status);
        return status;
    }
    refs.references[referred] = reference;
    if (extras.size() > 1) server->atmos.removeExtraObjects(fn, extras, keep);
    return STS_EOK;
}

int deleteReferenceObjects(stsp_image_handle_s* handle, const std::string& referred) {
    static const char* const fn = "createImageRefFiles";
    stsp_server_handle_s* server = serverOf(handle);
    const std::string image = imageNameOf(handle);
    std::vector<ObjectId> found;
    int status = server->atmos.findReferenceObjects(image, referred, found);
    if (status != STS_EOK) return status;
    for (ObjectId& reference : found) {
        logMessage(server, fn, QEL_LOG_DEBUG, "delete reference file: name=%s/%s, id=%s", image.c_str(),
                   referred.c_str(), reference.getId().c_str());
        int rc = server->atmos.deleteObject(reference);
        if (rc != STS_EOK && rc != STS_ENOOBJ) status = rc;
    }
    handle->refs.references.erase(referred);
    return status;
}

int createImageRefFiles(stsp_image_handle_s* handle) {
    static const char* const fn = "createImageRefFiles";
    if (handle == nullptr || handle->session == nullptr) return STS_EINVAL;
    stsp_server_handle_s* server = serverOf(handle);
    logMessage(server, fn, QEL_LOG_DEBUG, "entry");
    ref_count_tally_t tally;
    int status = tallyBlockReferences(imageNameOf(handle), handle->blockMap, tally);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "parse reference count from block map failed. leave.");
        return status;
    }
    for (const auto& referred : tally) {
        status = storeReferenceList(handle, referred.first, referred.second);
        if (status != STS_EOK) return status;
    }
    logMessage(server, fn, QEL_LOG_DEBUG, "leave");
    return STS_EOK;
}

// ---- the close --------------------------------------------------------------------

namespace {

// What a close of a changed map works from.
struct ClosePlan {
    std::string image;
    ref_count_tally_t now;  // what the new map uses
    std::string text;       // the new map's text
    // Every image whose counts the close may change.
    std::set<std::string> referred;
    // What each reference object holds, as far as the handle knows, and every
    // use it has counted since the open (their end may free blocks).
    std::map<std::string, ref_count_list_t> stored;
    std::map<std::string, ref_count_list_t> held;
};

// The new map's counts and text, checked before anything is stored.
int planClose(stsp_image_handle_s* handle, ClosePlan& plan) {
    static const char* const fn = "stspi_close_image";
    stsp_server_handle_s* server = serverOf(handle);
    const ImageRefs& refs = handle->refs;
    plan.image = imageNameOf(handle);
    int status = tallyBlockReferences(plan.image, handle->blockMap, plan.now);
    if (status != STS_EOK) {
        logMessage(server, "createImageRefFiles", QEL_LOG_ERROR, "parse reference count from block map failed. leave.");
        return status;
    }
    if (!handle->blockMap.empty()) {
        BlockMap::sortBlockMap(handle->blockMap);
        status = BlockMap::isBlockMapNormalized(handle->blockMap);
        if (status != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "block map is not normalized. leave.");
            return status;
        }
    }
    if (!handle->blockMap.empty() || handle->blockCount > 0) {
        // With no entry the count alone is stored, so a reopen skips the
        // names already used.
        status = BlockMap::buildBlockMapBuf(handle->blockMap, plan.text, static_cast<uint32_t>(handle->blockCount));
        if (status != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "build block map buffer failed. leave.");
            return status;
        }
    }
    // A map that no operation changed (only its count grew, or its entries
    // were put in order) still uses what it used.
    const ref_count_tally_t& opened = refs.openedTallyTaken ? refs.openedTally : plan.now;
    for (const auto& entry : opened) plan.referred.insert(entry.first);
    for (const auto& entry : plan.now) plan.referred.insert(entry.first);
    for (const auto& entry : refs.claimed) plan.referred.insert(entry.first);
    // Own blocks made while the handle was open may all be covered by now.
    if (!refs.createdBlocks.empty()) plan.referred.insert(plan.image);
    for (const std::string& name : plan.referred) {
        plan.stored[name] = usesOf(opened, name);
        auto claim = refs.claimed.find(name);
        if (claim != refs.claimed.end()) mergeRefCountList(claim->second, plan.stored[name]);
        plan.held[name] = plan.stored[name];
    }
    return STS_EOK;
}

// Every reference object counts what the old and the new map use.
int raiseReferences(stsp_image_handle_s* handle, ClosePlan& plan) {
    const ImageRefs& refs = handle->refs;
    const ref_count_tally_t& opened = refs.openedTallyTaken ? refs.openedTally : plan.now;
    logMessage(serverOf(handle), "createImageRefFiles", QEL_LOG_DEBUG, "entry");
    for (const std::string& name : plan.referred) {
        const ref_count_list_t raised = maxRefCountLists(usesOf(opened, name), usesOf(plan.now, name));
        if (raised.empty()) continue;
        // A fresh pair may still have an object from an earlier image of the
        // name; inclusions leave claims of their own to fold in.
        const bool fresh = usesOf(opened, name).empty();
        const bool claims = refs.claimed.find(name) != refs.claimed.end();
        if (!fresh && !claims && sameCounts(raised, plan.stored[name])) continue;
        int status = storeReferenceList(handle, name, raised);
        if (status != STS_EOK) return status;
        plan.stored[name] = raised;
        plan.held[name] = maxRefCountLists(plan.held[name], raised);
    }
    logMessage(serverOf(handle), "createImageRefFiles", QEL_LOG_DEBUG, "leave");
    return STS_EOK;
}

int storeBlockMap(stsp_image_handle_s* handle, const ClosePlan& plan) {
    static const char* const fn = "stspi_close_image";
    stsp_server_handle_s* server = serverOf(handle);
    // One request replaces the whole body, so a failure leaves the stored
    // map as it was instead of an emptied one.
    uint64_t written = 0;
    int status = server->atmos.replaceObject(handle->object, plan.text.data(), plan.text.size(), &written);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.replaceObject failed. leave.");
        return status;
    }
    if (written != plan.text.size()) {
        logMessage(server, fn, QEL_LOG_ERROR, "the block map file wasn't written completely. leave.");
        return STS_ESOFTWARE;
    }
    handle->object.setSize(plan.text.size());
    return STS_EOK;
}

// The reference objects count what the new map uses; answers the uses that
// ended, by referred image. A pair that failed to be lowered keeps its counts,
// and its ended uses are not freed.
std::map<std::string, ref_count_list_t> lowerReferences(stsp_image_handle_s* handle, const ClosePlan& plan) {
    static const char* const fn = "stspi_close_image";
    std::map<std::string, ref_count_list_t> ended;
    for (const std::string& name : plan.referred) {
        const ref_count_list_t& uses = usesOf(plan.now, name);
        ref_count_list_t before = plan.held.at(name);
        if (name == plan.image) {
            // Own blocks made and dropped while the handle was open.
            ref_count_list_t made;
            for (const std::string& block : handle->refs.createdBlocks) made.push_back({block, 1});
            before = maxRefCountLists(before, made);
        }
        int rc = STS_EOK;
        if (uses.empty()) {
            if (!plan.stored.at(name).empty()) rc = deleteReferenceObjects(handle, name);
        } else if (!sameCounts(uses, plan.stored.at(name))) {
            rc = storeReferenceList(handle, name, uses);
        }
        if (rc != STS_EOK) {
            logMessage(serverOf(handle), fn, QEL_LOG_WARN,
                       "the reference file %s/%s keeps counts no longer used(error code=%d). continue.",
                       plan.image.c_str(), name.c_str(), rc);
            continue;
        }
        ref_count_list_t gone = endedUses(before, uses);
        if (!gone.empty()) ended[name] = std::move(gone);
    }
    return ended;
}

// Frees the blocks whose last use ended at this close. Another handle may
// have read the stored map before this close and be about to claim what it
// uses: the new "map_token" makes its check fail, or its claim is counted.
void releaseEndedUses(stsp_image_handle_s* handle, const ClosePlan& plan,
                      const std::map<std::string, ref_count_list_t>& ended) {
    static const char* const fn = "stspi_close_image";
    if (ended.empty()) return;
    stsp_server_handle_s* server = serverOf(handle);
    const std::string token = platform::uniqueToken();
    int status = server->atmos.updateUserMetadata(handle->object, "map_token", token);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_WARN, "blocks of %s no longer used are kept(error code=%d). continue.",
                   plan.image.c_str(), status);
        return;
    }
    handle->object.setMapToken(token);
    const uint64_t count = static_cast<uint64_t>(std::max<int32_t>(handle->blockCount, 0));
    if (releaseBlocks(server, plan.image, count, ended, {}) != STS_EOK) {
        logMessage(server, fn, QEL_LOG_WARN, "blocks no longer used by %s are kept. continue.", plan.image.c_str());
    }
}

}  // namespace

int storeChangedMap(stsp_image_handle_s* handle) {
    ClosePlan plan;
    int status = planClose(handle, plan);
    if (status == STS_EOK) status = raiseReferences(handle, plan);
    // A failure up to here leaves the stored map in place; one after it only
    // leaves counts too high (blocks kept longer).
    if (status == STS_EOK) status = storeBlockMap(handle, plan);
    if (status != STS_EOK) return status;
    releaseEndedUses(handle, plan, lowerReferences(handle, plan));
    ImageRefs& refs = handle->refs;
    refs.claimed.clear();
    refs.createdBlocks.clear();
    refs.openedTally = plan.now;
    return STS_EOK;
}

// ---- the census ---------------------------------------------------------------------

// Parses a reference text read whole, with the lines of a reference object's
// load; only a text of the form a close writes is evidence of which blocks
// are used.
int parseReferenceText(stsp_server_handle_s* server, const std::string& text, ref_count_list_t& list) {
    static const char* const fn = "loadRefCountListFromObject";
    list.clear();
    if (text.empty()) {
        logMessage(server, fn, QEL_LOG_WARN, "reference object is empty. leave.");
        return STS_EOK;
    }
    logMessage(server, fn, QEL_LOG_DEBUG, "the reference file content is:\n%s", text.c_str());
    // A count that is zero, negative or unreadable, a name that is no
    // block's, or a last line cut short could hide a use.
    int status = isWellFormedRefCountText(text.data(), text.size()) ? parseRefCountList(text.data(), text.size(), list)
                                                                     : STS_EINVAL;
    if (status != STS_EOK) {
        list.clear();
        logMessage(server, fn, QEL_LOG_ERROR, "build ref count map failed. leave.");
        return status;
    }
    logMessage(server, fn, QEL_LOG_DEBUG, "leave");
    return STS_EOK;
}


namespace {

// A reference object that names a referred image, with what it counts.
struct Listed {
    ObjectId object;
    std::string referred;
    std::string body;
    int readStatus = STS_EOK;
};

// Reads the bodies of the listed objects together; each keeps its status.
void readBodies(stsp_server_handle_s* server, std::vector<Listed*>& listed) {
    std::vector<RangedRead> reads;
    std::vector<Listed*> readFor;
    for (Listed* item : listed) {
        item->body.clear();
        item->readStatus = STS_EOK;
        const ObjectId& object = item->object;
        if (!object.isSizeListed()) {
            logMessage(server, "loadRefCountListFromObject", QEL_LOG_ERROR, "the store gave no size of object %s. leave.",
                       object.getId().c_str());
            item->readStatus = STS_ESOFTWARE;
            continue;
        }
        if (object.getSize() > kMaxRefCountTextBytes) {
            logMessage(server, "loadRefCountListFromObject", QEL_LOG_ERROR,
                       "object %s is larger than %" PRIu64 " bytes. leave.", object.getId().c_str(),
                       kMaxRefCountTextBytes);
            item->readStatus = STS_ESOFTWARE;
            continue;
        }
        if (object.getSize() == 0) continue;
        item->body.resize(static_cast<size_t>(object.getSize()));
        RangedRead read;
        read.object = object;
        read.buffer = &item->body[0];
        read.offset = 0;
        read.length = object.getSize();
        reads.push_back(read);
        readFor.push_back(item);
    }
    if (reads.empty()) return;
    size_t handed = 0;
    server->atmos.readEach([&]() { return handed < reads.size() ? &reads[handed++] : nullptr; },
                           [](RangedRead&) {}, 8);
    for (size_t i = 0; i < reads.size(); ++i) {
        Listed* item = readFor[i];
        item->readStatus = reads[i].status;
        if (reads[i].status == STS_EOK && reads[i].received < reads[i].length) item->readStatus = STS_ENOENT;
        if (item->readStatus != STS_EOK) {
            item->body.clear();
            logMessage(server, "loadRefCountListFromObject", QEL_LOG_ERROR, "atmos.readObject failed. leave.");
        }
    }
}

// Whether the reference object counts, by its referring image's objects:
// live (it counts), marked (its image is being deleted: it counts for
// nothing, but stays with its image) or dead (its image is gone).
enum class Standing { Live, Marked, Dead };

Standing standingOf(const ObjectId& reference, const std::vector<ObjectId>& referringImages) {
    for (const ObjectId& image : referringImages) {
        if (!ofGeneration(reference, image.getId())) continue;
        return image.getMapToken() == kDeletingToken ? Standing::Marked : Standing::Live;
    }
    return Standing::Dead;
}

// One census over all referred images; vanished is set when a listed object
// could not be read (it may have been folded into another meanwhile).
int censusRound(stsp_server_handle_s* server, const std::string& ending, const std::set<std::string>& referred,
                std::map<std::string, ReferredUses>& uses, bool& vanished) {
    static const char* const fn = "deleteReferredImageUsedBlocks";
    AtmosRestApi& atmos = server->atmos;
    vanished = false;
    uses.clear();
    // The reference listings of every referred image in both formats, and the
    // lookups of the owners, all at once.
    std::vector<std::string> tags;
    std::vector<std::string> order(referred.begin(), referred.end());
    for (const std::string& name : order) {
        tags.push_back(AtmosRestApi::referenceTagIn(TAG_NEW, name));
        tags.push_back(AtmosRestApi::referenceTagIn(TAG_OLD, name));
        for (const std::string& tag : imageTags(name)) tags.push_back(tag);
    }
    std::vector<std::vector<ObjectId>> found;
    std::vector<int> statuses;
    atmos.findObjectsOfEachTag(tags, found, statuses);

    std::vector<Listed> listed;
    std::set<std::string> legacy;  // referred images with reference objects of no known referring image
    for (size_t r = 0; r < order.size(); ++r) {
        const std::string& name = order[r];
        ReferredUses& entry = uses[name];
        const size_t at = 4 * r;
        // Both listings must succeed: a use that is not counted would free a
        // block that another image still reads.
        entry.status = statuses[at] != STS_EOK ? statuses[at] : statuses[at + 1];
        if (entry.status != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "get reference file list failed. leave.");
            continue;
        }
        const int ownerStatus = statuses[at + 2] != STS_EOK ? statuses[at + 2] : statuses[at + 3];
        if (ownerStatus != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "cannot read what image %s uses(%d). leave.", name.c_str(),
                       ownerStatus);
            entry.status = ownerStatus;
            continue;
        }
        const std::vector<ObjectId> owners = mergedObjects(found, at + 2, 2);
        const size_t best = preferredObject(owners);
        if (best < owners.size() && owners[best].getMapToken() != kDeletingToken) {
            entry.ownerLive = true;
            entry.ownerId = owners[best].getId();
            entry.ownerObject = owners[best];
        }
        const std::vector<ObjectId> references = mergedObjects(found, at, 2);
        logMessage(server, fn, QEL_LOG_DEBUG, "referred image %s reference file number is: %d.", name.c_str(),
                   static_cast<int>(references.size()));
        for (const ObjectId& reference : references) {
            // The ending image's own reference objects count for nothing here,
            // whether they are gone already, out of date or still there.
            if (reference.getReferringImage() == ending) continue;
            if (reference.getReferringImage().empty()) legacy.insert(name);
            listed.push_back({reference, name, "", STS_EOK});
        }
    }

    // Objects made before the referring image was recorded in them: those of
    // the ending image's pair are its own.
    if (!legacy.empty()) {
        std::vector<std::string> pairTags;
        std::vector<std::string> pairOf;
        for (const std::string& name : legacy) {
            pairTags.push_back(AtmosRestApi::pairTagIn(TAG_NEW, ending, name));
            pairTags.push_back(AtmosRestApi::pairTagIn(TAG_OLD, ending, name));
            pairOf.push_back(name);
            pairOf.push_back(name);
        }
        std::vector<std::vector<ObjectId>> pairs;
        std::vector<int> pairStatuses;
        atmos.findObjectsOfEachTag(pairTags, pairs, pairStatuses);
        std::set<std::string> own;
        for (size_t i = 0; i < pairTags.size(); ++i) {
            if (pairStatuses[i] != STS_EOK) {
                logMessage(server, fn, QEL_LOG_ERROR, "atmos.openReferenceImage failed. leave.");
                uses[pairOf[i]].status = pairStatuses[i];
            }
            for (const ObjectId& object : pairs[i]) own.insert(object.getId());
        }
        listed.erase(std::remove_if(listed.begin(), listed.end(),
                                    [&](const Listed& item) {
                                        return item.object.getReferringImage().empty() &&
                                               own.count(item.object.getId()) != 0;
                                    }),
                     listed.end());
    }

    // The bodies, and the referring images that say whether each counts.
    std::vector<Listed*> toRead;
    std::set<std::string> referring;
    for (Listed& item : listed) {
        if (uses[item.referred].status != STS_EOK) continue;
        toRead.push_back(&item);
        if (!item.object.getReferringImage().empty()) referring.insert(item.object.getReferringImage());
    }
    std::vector<std::string> referringOrder(referring.begin(), referring.end());
    std::vector<std::string> lookups;
    for (const std::string& name : referringOrder) {
        for (const std::string& tag : imageTags(name)) lookups.push_back(tag);
    }
    std::vector<std::vector<ObjectId>> images;
    std::vector<int> imageStatuses;
    if (!lookups.empty()) atmos.findObjectsOfEachTag(lookups, images, imageStatuses);
    readBodies(server, toRead);

    std::map<std::string, std::vector<ObjectId>> imagesOf;
    std::map<std::string, int> lookupStatus;
    for (size_t i = 0; i < referringOrder.size(); ++i) {
        imagesOf[referringOrder[i]] = mergedObjects(images, 2 * i, 2);
        lookupStatus[referringOrder[i]] = imageStatuses[2 * i] != STS_EOK ? imageStatuses[2 * i] : imageStatuses[2 * i + 1];
    }

    for (Listed* item : toRead) {
        ReferredUses& entry = uses[item->referred];
        if (entry.status != STS_EOK) continue;
        if (item->readStatus != STS_EOK) {
            vanished = true;
            entry.status = item->readStatus;
            logMessage(server, "calculateImageRefCountList", QEL_LOG_ERROR, "load reference file content failed. leave.");
            logMessage(server, fn, QEL_LOG_ERROR, "calculate image reference count list failed. leave");
            continue;
        }
        const std::string& by = item->object.getReferringImage();
        if (!by.empty()) {
            if (lookupStatus[by] != STS_EOK) {
                logMessage(server, fn, QEL_LOG_ERROR, "cannot look up image %s that counts blocks of %s(%d). leave.",
                           by.c_str(), item->referred.c_str(), lookupStatus[by]);
                entry.status = lookupStatus[by];
                continue;
            }
            const Standing standing = standingOf(item->object, imagesOf[by]);
            if (standing == Standing::Dead) {
                logMessage(server, fn, QEL_LOG_DEBUG, "the reference file %s of %s counts for no image. continue.",
                           item->object.getId().c_str(), by.c_str());
                entry.dead.push_back(item->object);
                continue;
            }
            if (standing == Standing::Marked) continue;
        }
        ref_count_list_t list;
        int status = parseReferenceText(server, item->body, list);
        if (status != STS_EOK) {
            logMessage(server, "calculateImageRefCountList", QEL_LOG_ERROR, "load reference file content failed. leave.");
            logMessage(server, fn, QEL_LOG_ERROR, "calculate image reference count list failed. leave");
            entry.status = status;
            continue;
        }
        mergeRefCountList(list, entry.others);
    }
    int first = STS_EOK;
    for (const std::string& name : order) {
        if (first == STS_EOK) first = uses[name].status;
    }
    return first;
}

// The stored map of a live owner: its own blocks in use and its block count.
int readOwner(stsp_server_handle_s* server, const std::string& owner, ReferredUses& uses) {
    if (!uses.ownerLive || uses.ownerRead) return STS_EOK;
    block_map_t map;
    int32_t count = 0;
    int32_t modified = 0;
    ObjectId object = uses.ownerObject;
    int status = loadBlockMapFromObject(server->atmos, object, map, count, modified);
    if (status != STS_EOK) return status;
    ref_count_tally_t tally;
    status = tallyBlockReferences(owner, map, tally);
    if (status != STS_EOK) return status;
    uses.ownerBlockCount = static_cast<uint64_t>(count);
    for (const block_ref_count_s& entry : usesOf(tally, owner)) uses.ownerUses.insert(entry.name);
    uses.ownerRead = true;
    return STS_EOK;
}

}  // namespace

int countOtherUses(stsp_server_handle_s* server, const std::string& ending, const std::set<std::string>& referred,
                   std::map<std::string, ReferredUses>& uses) {
    int status = STS_EOK;
    for (int round = 0; round < kCensusRounds; ++round) {
        bool vanished = false;
        status = censusRound(server, ending, referred, uses, vanished);
        if (!vanished) break;
    }
    return status;
}

// ---- the release of blocks ------------------------------------------------------------

namespace {

// The block objects of one name, in both formats: a create that the store
// applied twice leaves two.
struct BlockToFree {
    std::string owner;
    std::string block;
    std::vector<ObjectId> objects;
    bool looked = false;
};

std::string blockObjectName(const std::string& owner, const std::string& block) { return owner + ":" + block; }

// Looks up by name the objects of the blocks that the parts did not show.
int lookUpBlocks(stsp_server_handle_s* server, std::vector<BlockToFree*>& blocks) {
    std::vector<std::string> tags;
    std::vector<BlockToFree*> of;
    for (BlockToFree* block : blocks) {
        if (block->looked) continue;
        const std::string name = blockObjectName(block->owner, block->block);
        tags.push_back(AtmosRestApi::objectTagIn(TAG_NEW, KIND_BLOCK_DATA, name));
        tags.push_back(AtmosRestApi::objectTagIn(TAG_OLD, KIND_BLOCK_DATA, name));
        of.push_back(block);
    }
    if (tags.empty()) return STS_EOK;
    std::vector<std::vector<ObjectId>> found;
    std::vector<int> statuses;
    int status = server->atmos.findObjectsOfEachTag(tags, found, statuses);
    for (size_t i = 0; i < of.size(); ++i) {
        if (statuses[2 * i] != STS_EOK || statuses[2 * i + 1] != STS_EOK) continue;
        of[i]->objects = mergedObjects(found, 2 * i, 2);
        of[i]->looked = true;
    }
    return status;
}

// Deletes each object of each block; a failed delete is logged and answered.
int deleteBlocks(stsp_server_handle_s* server, std::vector<BlockToFree*>& blocks) {
    static const char* const fn = "deleteReferredImageUsedBlocks";
    int first = STS_EOK;
    for (BlockToFree* block : blocks) {
        if (block->objects.empty()) {
            logMessage(server, fn, QEL_LOG_WARN, "no object for %s:%s.", block->owner.c_str(), block->block.c_str());
            continue;
        }
        for (ObjectId& object : block->objects) {
            const std::string id = object.getId();
            logMessage(server, fn, QEL_LOG_DEBUG, "delete block data: id=%s", id.c_str());
            int rc = server->atmos.deleteObject(object);
            if (rc != STS_EOK && rc != STS_ENOOBJ) {
                logMessage(server, fn, QEL_LOG_ERROR, "atmos.delete object failed. continue.");
                if (first == STS_EOK) first = rc;
            }
        }
    }
    return first;
}

void deleteDeadReferences(stsp_server_handle_s* server, std::map<std::string, ReferredUses>& uses) {
    static const char* const fn = "deleteReferredImageUsedBlocks";
    for (auto& entry : uses) {
        for (ObjectId& reference : entry.second.dead) {
            int rc = server->atmos.deleteObject(reference);
            if (rc != STS_EOK && rc != STS_ENOOBJ) {
                logMessage(server, fn, QEL_LOG_WARN, "the reference file %s stays(%d). continue.",
                           reference.getId().c_str(), rc);
            }
        }
    }
}

// Counts of a block that the referred image never handed out and that no
// object carries are not what a close wrote, so they cannot tell which
// blocks are unused.
int checkCountsOfKnownBlocks(stsp_server_handle_s* server, const std::string& owner, const ReferredUses& uses,
                             uint64_t blockCount) {
    static const char* const fn = "deleteReferredImageUsedBlocks";
    std::vector<BlockToFree> unknown;
    for (const block_ref_count_s& entry : uses.others) {
        uint64_t number = 0;
        if (!isOwnBlockName(entry.name, &number) || number < blockCount) continue;
        unknown.push_back({owner, entry.name, {}, false});
    }
    if (unknown.empty()) return STS_EOK;
    std::vector<BlockToFree*> all;
    for (BlockToFree& block : unknown) all.push_back(&block);
    int status = lookUpBlocks(server, all);
    if (status != STS_EOK) return status;
    for (const BlockToFree& block : unknown) {
        if (block.objects.empty()) {
            logMessage(server, fn, QEL_LOG_ERROR, "the reference files of %s count %s, which it never had. leave.",
                       owner.c_str(), block.block.c_str());
            return STS_ESOFTWARE;
        }
    }
    return STS_EOK;
}

}  // namespace

int releaseBlocks(stsp_server_handle_s* server, const std::string& ending, uint64_t endingBlockCount,
                  const std::map<std::string, ref_count_list_t>& ended, const std::vector<ObjectId>& knownObjects,
                  std::map<std::string, int>* unsettled) {
    static const char* const fn = "deleteReferredImageUsedBlocks";
    std::set<std::string> referred;
    for (const auto& entry : ended) {
        if (!entry.second.empty()) referred.insert(entry.first);
    }
    if (referred.empty()) return STS_EOK;
    std::map<std::string, ReferredUses> uses;
    countOtherUses(server, ending, referred, uses);

    // Block objects the caller found already, by object name.
    std::map<std::string, std::vector<ObjectId>> known;
    for (const ObjectId& object : knownObjects) known[object.getImageName()].push_back(object);

    std::vector<BlockToFree> candidates;
    for (const std::string& name : referred) {
        ReferredUses& census = uses[name];
        if (census.status != STS_EOK) continue;
        {
            int status = STS_EOK;
            if (name == ending) {
                status = checkCountsOfKnownBlocks(server, name, census, endingBlockCount);
            } else {
                status = readOwner(server, name, census);
                if (status == STS_EOK && census.ownerLive) {
                    status = checkCountsOfKnownBlocks(server, name, census, census.ownerBlockCount);
                }
            }
            if (status != STS_EOK) {
                logMessage(server, fn, QEL_LOG_ERROR, "cannot read what image %s uses(%d). leave.", name.c_str(),
                           status);
                census.status = status;
                continue;
            }
        }
        // The others' count of each block, looked up once per block.
        BlockPositions otherUses(census.others.size());
        for (size_t i = 0; i < census.others.size(); ++i) otherUses.put(census.others[i].name, i);
        for (const block_ref_count_s& use : ended.at(name)) {
            const size_t counted = otherUses.find(use.name);
            const int64_t byOthers = counted == BlockPositions::kNone ? 0 : census.others[counted].count;
            const int64_t total = byOthers + use.count;
            logMessage(server, fn, QEL_LOG_DEBUG,
                       "referring image: %s, referred image block: %s:%s.this block is referred by the referring "
                       "image for %" PRIu64 " times, and this block total reference count is %" PRIu64
                       "( including the referred image itself)",
                       ending.c_str(), name.c_str(), use.name.c_str(),
                       static_cast<uint64_t>(static_cast<int64_t>(use.count)), static_cast<uint64_t>(total));
            if (byOthers > 0) continue;  // another image still uses it
            BlockToFree block{name, use.name, {}, false};
            auto have = known.find(blockObjectName(name, use.name));
            if (have != known.end()) {
                block.objects = have->second;
                block.looked = true;
            }
            candidates.push_back(std::move(block));
        }
    }

    std::vector<BlockToFree*> pending;
    for (BlockToFree& block : candidates) pending.push_back(&block);
    int status = lookUpBlocks(server, pending);
    if (status != STS_EOK) logMessage(server, fn, QEL_LOG_ERROR, "atmos.openObject failed. continue.");
    for (BlockToFree& block : candidates) {
        if (!block.looked && uses[block.owner].status == STS_EOK) uses[block.owner].status = status;
    }
    std::vector<BlockToFree*> chosen;
    for (BlockToFree& block : candidates) {
        if (!block.looked) continue;
        if (block.owner != ending) {
            const ReferredUses& census = uses[block.owner];
            // A block of another image that still exists may still be read by
            // it, unless it is a block of an earlier image of that name, or the
            // image gave it up: its stored map no longer uses it and its number
            // is below the stored count (blocks the owner made since its last
            // close stay).
            bool earlier = !block.objects.empty();
            for (const ObjectId& object : block.objects) earlier = earlier && !ofGeneration(object, census.ownerId);
            uint64_t number = 0;
            const bool givenUp = isOwnBlockName(block.block, &number) && number < census.ownerBlockCount &&
                                 census.ownerUses.count(block.block) == 0;
            if (census.ownerLive && !earlier && !givenUp) continue;
        }
        logMessage(server, fn, QEL_LOG_DEBUG, "delete referred image block: %s:%s.", block.owner.c_str(),
                   block.block.c_str());
        chosen.push_back(&block);
    }
    status = deleteBlocks(server, chosen);
    deleteDeadReferences(server, uses);
    // Blocks of an image that still exists are found again by its own
    // deletion, which considers every block object made for it; those of the
    // ending image, or of an image gone or going, only through the ending
    // image's counts, which must stay until they are settled.
    int first = status;
    for (const std::string& name : referred) {
        const ReferredUses& census = uses[name];
        if (census.status == STS_EOK) continue;
        if (unsettled != nullptr) (*unsettled)[name] = census.status;
        if ((name == ending || !census.ownerLive) && first == STS_EOK) first = census.status;
    }
    return first;
}

// ---- everything stored for an image ------------------------------------------------------

int findImageParts(stsp_server_handle_s* server, const std::string& image, std::vector<ObjectId>& parts) {
    parts.clear();
    int status = server->atmos.findObjects("findImageParts", imagePartTag(image), parts);
    return status == STS_ENOOBJ ? STS_EOK : status;
}

int releaseImageParts(stsp_server_handle_s* server, const char* fn, const std::string& image,
                      const ref_count_tally_t& mapUses, uint64_t blockCount, const std::vector<ObjectId>& parts) {
    // What the image used, by referred image: its stored map, what each of
    // its reference objects and claims counts (passes that never reached
    // their close included), and every block object made for it.
    std::map<std::string, ref_count_list_t> ended;
    auto addUses = [&ended](const std::string& referred, const ref_count_list_t& list) {
        ended[referred] = maxRefCountLists(ended[referred], list);
    };
    for (const auto& entry : mapUses) addUses(entry.first, entry.second);
    std::vector<Listed> references;
    std::vector<ObjectId> blocks;
    const std::string blockPrefix = image + ":";
    for (const ObjectId& part : parts) {
        if (!part.getReferringImage().empty()) {
            references.push_back({part, part.getImageName(), "", STS_EOK});
        } else if (part.getImageName().compare(0, blockPrefix.size(), blockPrefix) == 0 &&
                   isOwnBlockName(part.getImageName().substr(blockPrefix.size()), nullptr)) {
            blocks.push_back(part);
            addUses(image, {{part.getImageName().substr(blockPrefix.size()), 1}});
        }
    }
    std::vector<Listed*> toRead;
    for (Listed& reference : references) toRead.push_back(&reference);
    readBodies(server, toRead);
    int first = STS_EOK;
    for (Listed& reference : references) {
        ref_count_list_t list;
        int status = reference.readStatus;
        if (status == STS_EOK) status = parseReferenceText(server, reference.body, list);
        if (status != STS_EOK) {
            if (first == STS_EOK) first = status;
            continue;
        }
        // A claim whose pass died before it held its counts names nothing.
        addUses(reference.referred, list);
    }
    if (first != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "the reference files of %s cannot be read. leave.", image.c_str());
        return first;
    }

    std::map<std::string, int> unsettled;
    int status = releaseBlocks(server, image, blockCount, ended, blocks, &unsettled);
    for (size_t i = 0; i < unsettled.size(); ++i) {
        logMessage(server, fn, QEL_LOG_ERROR, "delete used blocks from the referred image failed. continue.");
    }
    if (status != STS_EOK) return status;

    // Every block the image's objects counted is settled: its reference
    // objects and claims go, found by its part tag and, for objects stored
    // before that tag, by the pair's tags.
    std::set<std::string> removed;
    for (const auto& entry : ended) {
        const std::string& referred = entry.first;
        logMessage(server, fn, QEL_LOG_DEBUG, "delete reference file: name=%s/%s", referred.c_str(), image.c_str());
        std::vector<ObjectId> objects;
        for (const Listed& reference : references) {
            if (reference.referred == referred) objects.push_back(reference.object);
        }
        if (mapUses.count(referred) != 0) {
            std::vector<ObjectId> paired;
            status = server->atmos.findReferenceObjects(image, referred, paired);
            if (status != STS_EOK) {
                logMessage(server, fn, QEL_LOG_ERROR, "atmos.openReferenceImage failed. continue.");
                if (first == STS_EOK) first = status;
            }
            for (const ObjectId& object : paired) {
                bool listed = false;
                for (const ObjectId& have : objects) listed = listed || have.getId() == object.getId();
                if (!listed) objects.push_back(object);
            }
        }
        if (objects.empty()) {
            logMessage(server, fn, QEL_LOG_WARN, "no object found. continue.");
            continue;
        }
        for (ObjectId& reference : objects) {
            const std::string id = reference.getId();
            logMessage(server, fn, QEL_LOG_DEBUG, "delete reference file: id=%s", id.c_str());
            int rc = server->atmos.deleteObject(reference);
            if (rc != STS_EOK && rc != STS_ENOOBJ) {
                logMessage(server, fn, QEL_LOG_ERROR, "delete the reference file failed. continue.");
                if (first == STS_EOK) first = rc;
            }
            removed.insert(id);
        }
    }
    // Reference objects that counted nothing at all.
    for (Listed& reference : references) {
        if (removed.count(reference.object.getId()) != 0) continue;
        int rc = server->atmos.deleteObject(reference.object);
        if (rc != STS_EOK && rc != STS_ENOOBJ) {
            logMessage(server, fn, QEL_LOG_ERROR, "delete the reference file failed. continue.");
            if (first == STS_EOK) first = rc;
        }
    }
    return first;
}
