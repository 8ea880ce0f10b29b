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

std::string deleteMarkerTag(const std::string& image) {
    return AtmosRestApi::objectTagIn(TAG_NEW, KIND_DELMARKER, image);
}

namespace {
// The largest block map a deletion reads together with its other requests.
constexpr uint64_t kMapReadTogether = 16ull << 20;
}  // namespace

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
// one that names no image object (older software stored none) belongs to
// whichever exists.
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

// Requests of one round trip.
class Round {
public:
    size_t add(StoreRequest request) {
        requests_.push_back(std::move(request));
        return requests_.size() - 1;
    }
    const StoreRequest& at(size_t i) const { return requests_[i]; }
    bool empty() const { return requests_.empty(); }
    void run(stsp_server_handle_s* server) {
        if (!requests_.empty()) server->atmos.performAll(requests_, kRequestsInFlight);
    }

private:
    static constexpr size_t kRequestsInFlight = 8;
    std::vector<StoreRequest> requests_;
};

std::string markerTag(const std::string& image) { return deleteMarkerTag(image); }

std::vector<ObjectId> mergedResults(const Round& round, size_t at, size_t count) {
    std::vector<ObjectId> merged;
    std::set<std::string> seen;
    for (size_t i = at; i < at + count; ++i) {
        for (const ObjectId& object : round.at(i).objects) {
            if (!object.isIdEmpty() && seen.insert(object.getId()).second) merged.push_back(object);
        }
    }
    return merged;
}

int firstStatus(const Round& round, size_t at, size_t count) {
    for (size_t i = at; i < at + count; ++i) {
        if (round.at(i).status != STS_EOK) return round.at(i).status;
    }
    return STS_EOK;
}

// The image objects of a name in both tagging formats and its delete
// markers, looked up in one round.
struct ImageLookup {
    size_t at = 0;
    void add(Round& round, const std::string& image) {
        at = round.add(StoreRequest::lookup(AtmosRestApi::objectTagIn(TAG_NEW, KIND_BLOCK_MAP, image)));
        round.add(StoreRequest::lookup(AtmosRestApi::objectTagIn(TAG_OLD, KIND_BLOCK_MAP, image)));
        round.add(StoreRequest::lookup(markerTag(image)));
    }
    int status(const Round& round) const { return firstStatus(round, at, 3); }
    std::vector<ObjectId> images(const Round& round) const { return mergedResults(round, at, 2); }
    bool marked(const Round& round) const { return !round.at(at + 2).objects.empty(); }
};

// Deletes objects together, each logged as deleted; a failed delete is logged
// as failed and answered (an object already gone is deleted).
class Deletions {
public:
    void add(const ObjectId& object, const char* fn, std::string deletedText, const char* failedText) {
        round_.add(StoreRequest::remove(object));
        what_.push_back({fn, std::move(deletedText), failedText});
    }
    bool empty() const { return round_.empty(); }
    Round& round() { return round_; }
    // Logs each outcome; the first failure.
    int take(stsp_server_handle_s* server) const {
        int first = STS_EOK;
        for (size_t i = 0; i < what_.size(); ++i) {
            const What& what = what_[i];
            if (!what.deletedText.empty()) logMessage(server, what.fn, QEL_LOG_DEBUG, "%s", what.deletedText.c_str());
            const int status = round_.at(i).status;
            if (status == STS_EOK || status == STS_ENOOBJ) continue;
            if (what.failedText != nullptr) logMessage(server, what.fn, QEL_LOG_ERROR, "%s", what.failedText);
            if (first == STS_EOK) first = status;
        }
        return first;
    }

private:
    struct What {
        const char* fn;
        std::string deletedText;
        const char* failedText;
    };
    Round round_;
    std::vector<What> what_;
};

// An image whose deletion has begun: a delete marker of its name, or the
// map token its deletion gives its image object.
bool beingDeleted(const ObjectId& image, bool marker) { return marker || image.getMapToken() == kDeletingToken; }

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
    Round round;
    ImageLookup lookup;
    lookup.add(round, sourceName);
    round.run(server);
    const int status = lookup.status(round);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "the source image %s cannot be looked up(%d). leave.",
                   sourceName.c_str(), status);
        return status;
    }
    for (const ObjectId& image : lookup.images(round)) {
        if (image.getId() != source->object.getId()) continue;
        if (beingDeleted(image, lookup.marked(round))) {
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
    Round deletes;
    for (const ObjectId& claim : claims) deletes.add(StoreRequest::remove(claim));
    deletes.run(server);
    for (size_t i = 0; i < claims.size(); ++i) {
        const int rc = deletes.at(i).status;
        if (rc != STS_EOK && rc != STS_ENOOBJ) {
            // It counts for the target until the target is deleted.
            logMessage(server, fn, QEL_LOG_WARN, "the claim %s stays with its image(%d). continue.",
                       claims[i].getId().c_str(), rc);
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
    Round creates;
    for (const auto& referred : added) {
        MetadataList metadata = referenceMetadata(target, referred.first);
        // A tag that only this claim carries: a create whose answer was lost
        // finds it by that tag, and not the pair's other objects.
        CreateIdentity identity;
        identity.tag = imagePartTag(image) + "/claim" + platform::uniqueToken();
        metadata.add(identity.tag, "image_name", true);
        std::string text;
        formatRefCountList(referred.second, text);
        // Made with its counts: there is no moment at which it counts none.
        creates.add(StoreRequest::create(metadata, identity, text));
    }
    creates.run(server);
    std::vector<ObjectId> made;
    size_t at = 0;
    for (const auto& referred : added) {
        const StoreRequest& create = creates.at(at++);
        if (create.status != STS_EOK) {
            if (status == STS_EOK) status = create.status;
            continue;
        }
        made.push_back(create.object);
        logMessage(server, fn, QEL_LOG_DEBUG, "blocks of %s included: counted in %s.", referred.first.c_str(),
                   create.object.getId().c_str());
    }
    if (status != STS_EOK) {
        removeClaims(server, made);
        return status;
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

int storeReferenceLists(stsp_image_handle_s* handle, const std::map<std::string, ref_count_list_t>& lists,
                        std::map<std::string, int>* statuses) {
    static const char* const fn = "createImageRefFiles";
    stsp_server_handle_s* server = serverOf(handle);
    const std::string image = imageNameOf(handle);
    ImageRefs& refs = handle->refs;
    struct Pair {
        const ref_count_list_t* list = nullptr;
        std::string text;
        ObjectId reference;
        bool known = false;
        size_t lookupAt = 0;
        bool lookedUp = false;
        size_t storeAt = 0;
        // Other objects of the pair (inclusions' claims, a create applied
        // twice, objects of an earlier image of the name) go once the list
        // is stored in the one that stays.
        std::vector<ObjectId> extras;
        int status = STS_EOK;
    };
    std::map<std::string, Pair> pairs;
    // The pairs the handle does not know yet, looked up together.
    Round lookups;
    for (const auto& entry : lists) {
        Pair& pair = pairs[entry.first];
        pair.list = &entry.second;
        formatRefCountList(entry.second, pair.text);
        auto known = refs.references.find(entry.first);
        if (known != refs.references.end()) {
            pair.reference = known->second;
            pair.known = true;
        } else if (refs.noReference.count(entry.first) == 0) {
            pair.lookupAt = lookups.add(StoreRequest::lookup(AtmosRestApi::pairTagIn(TAG_NEW, image, entry.first)));
            lookups.add(StoreRequest::lookup(AtmosRestApi::pairTagIn(TAG_OLD, image, entry.first)));
            pair.lookedUp = true;
        }
    }
    lookups.run(server);
    // Then every list at once: into the pair's object, or with a new one.
    Round stores;
    for (auto& entry : pairs) {
        const std::string& referred = entry.first;
        Pair& pair = entry.second;
        if (pair.lookedUp) {
            pair.status = firstStatus(lookups, pair.lookupAt, 2);
            if (pair.status != STS_EOK) {
                logMessage(server, fn, QEL_LOG_ERROR, "atmos.openObject failed. leave.");
                continue;
            }
            const std::vector<ObjectId> found = mergedResults(lookups, pair.lookupAt, 2);
            // Only an object of this image counts for it: one that an earlier
            // image of the name left counts for nothing, whatever it is given.
            std::vector<ObjectId> own;
            for (const ObjectId& object : found) {
                if (ofGeneration(object, handle->object.getId())) own.push_back(object);
            }
            const size_t best = preferredObject(own);
            if (best < own.size()) {
                pair.reference = own[best];
                pair.known = true;
            }
            for (const ObjectId& object : found) {
                if (!pair.known || object.getId() != pair.reference.getId()) pair.extras.push_back(object);
            }
        }
        if (pair.known) {
            logMessage(server, fn, QEL_LOG_DEBUG, "file referring/referred: %s/%s already exists.", image.c_str(),
                       referred.c_str());
            pair.storeAt = stores.add(StoreRequest::replace(pair.reference, pair.text));
        } else {
            logMessage(server, fn, QEL_LOG_DEBUG, "file referring/referred: %s/%s doesn't exist. create it...",
                       image.c_str(), referred.c_str());
            CreateIdentity identity;
            identity.tag = AtmosRestApi::pairTagIn(TAG_NEW, image, referred);
            // Made with its counts: there is no moment at which it counts none.
            pair.storeAt = stores.add(StoreRequest::create(referenceMetadata(handle, referred), identity, pair.text));
        }
    }
    stores.run(server);
    Deletions extras;
    int first = STS_EOK;
    for (auto& entry : pairs) {
        const std::string& referred = entry.first;
        Pair& pair = entry.second;
        if (pair.status == STS_EOK) {
            const StoreRequest& store = stores.at(pair.storeAt);
            pair.status = store.status;
            if (pair.status != STS_EOK) {
                logMessage(server, fn, QEL_LOG_ERROR,
                           pair.known ? "save reference file failed(error code=%d). leave." : "atmos.createObject failed. leave.",
                           pair.status);
            } else {
                pair.reference = store.object;
                if (!pair.known) {
                    logMessage(server, fn, QEL_LOG_DEBUG, "create reference file: name=%s/%s, id=%s", image.c_str(),
                               referred.c_str(), pair.reference.getId().c_str());
                }
                logMessage(server, "saveRefCountListToObject", QEL_LOG_DEBUG, "the reference file content is:\n%s",
                           pair.text.c_str());
                refs.references[referred] = pair.reference;
                refs.noReference.erase(referred);
                for (const ObjectId& extra : pair.extras) {
                    extras.add(extra, fn, "", nullptr);
                    logMessage(server, fn, QEL_LOG_WARN, "removing %s, a second object of the name of %s.",
                               extra.getId().c_str(), pair.reference.getId().c_str());
                }
            }
        }
        if (statuses != nullptr) (*statuses)[referred] = pair.status;
        if (first == STS_EOK) first = pair.status;
    }
    extras.round().run(server);
    return first;
}

int deleteReferenceObjects(stsp_image_handle_s* handle, const std::set<std::string>& referred,
                           std::map<std::string, int>* statuses) {
    static const char* const fn = "createImageRefFiles";
    stsp_server_handle_s* server = serverOf(handle);
    const std::string image = imageNameOf(handle);
    Round lookups;
    std::map<std::string, size_t> at;
    for (const std::string& name : referred) {
        at[name] = lookups.add(StoreRequest::lookup(AtmosRestApi::pairTagIn(TAG_NEW, image, name)));
        lookups.add(StoreRequest::lookup(AtmosRestApi::pairTagIn(TAG_OLD, image, name)));
    }
    lookups.run(server);
    Deletions deletions;
    std::map<std::string, std::pair<size_t, size_t>> deletesOf;  // referred: first delete and count
    int first = STS_EOK;
    for (const std::string& name : referred) {
        int status = firstStatus(lookups, at[name], 2);
        if (status != STS_EOK) {
            if (statuses != nullptr) (*statuses)[name] = status;
            if (first == STS_EOK) first = status;
            continue;
        }
        const std::vector<ObjectId> found = mergedResults(lookups, at[name], 2);
        for (const ObjectId& reference : found) {
            deletions.add(reference, fn,
                          "delete reference file: name=" + image + "/" + name + ", id=" + reference.getId(), nullptr);
        }
        handle->refs.references.erase(name);
        if (statuses != nullptr) (*statuses)[name] = STS_EOK;
    }
    deletions.round().run(server);
    const int deleted = deletions.take(server);
    if (deleted != STS_EOK && statuses != nullptr) {
        // Which pair's delete failed is not told apart: each keeps its counts.
        for (const std::string& name : referred) (*statuses)[name] = deleted;
    }
    return first != STS_EOK ? first : deleted;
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
    status = storeReferenceLists(handle, tally, nullptr);
    if (status != STS_EOK) return status;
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
    std::map<std::string, ref_count_list_t> raise;
    for (const std::string& name : plan.referred) {
        ref_count_list_t raised = maxRefCountLists(usesOf(opened, name), usesOf(plan.now, name));
        if (raised.empty()) continue;
        // A fresh pair may still have an object from an earlier image of the
        // name; inclusions leave claims of their own to fold in.
        const bool fresh = usesOf(opened, name).empty();
        const bool claims = refs.claimed.find(name) != refs.claimed.end();
        if (!fresh && !claims && sameCounts(raised, plan.stored[name])) continue;
        raise[name] = std::move(raised);
    }
    int status = storeReferenceLists(handle, raise, nullptr);
    if (status != STS_EOK) return status;
    for (const auto& entry : raise) {
        plan.stored[entry.first] = entry.second;
        plan.held[entry.first] = maxRefCountLists(plan.held[entry.first], entry.second);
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
    std::set<std::string> unused;
    std::map<std::string, ref_count_list_t> lower;
    for (const std::string& name : plan.referred) {
        const ref_count_list_t& uses = usesOf(plan.now, name);
        if (uses.empty()) {
            if (!plan.stored.at(name).empty()) unused.insert(name);
        } else if (!sameCounts(uses, plan.stored.at(name))) {
            lower[name] = uses;
        }
    }
    std::map<std::string, int> statuses;
    if (!lower.empty()) storeReferenceLists(handle, lower, &statuses);
    if (!unused.empty()) deleteReferenceObjects(handle, unused, &statuses);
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
        auto failed = statuses.find(name);
        if (failed != statuses.end() && failed->second != STS_EOK) {
            logMessage(serverOf(handle), fn, QEL_LOG_WARN,
                       "the reference file %s/%s keeps counts no longer used(error code=%d). continue.",
                       plan.image.c_str(), name.c_str(), failed->second);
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

// Whether a reference object counts, by its referring image's objects: live
// (it counts), marked (its image is being deleted: it counts for nothing,
// but stays with its image) or dead (its image is gone).
enum class Standing { Live, Marked, Dead };

Standing standingOf(const ObjectId& reference, const std::vector<ObjectId>& referringImages, bool marker) {
    for (const ObjectId& image : referringImages) {
        if (!ofGeneration(reference, image.getId())) continue;
        return beingDeleted(image, marker) ? Standing::Marked : Standing::Live;
    }
    return Standing::Dead;
}

// The census of the uses of the blocks of some referred images by every image
// but `ending`, in two rounds that a caller may send together with requests of
// its own: the listing of the reference objects (once the caller has made
// whatever must come before), then the reading of what they count.
class Census {
public:
    Census(stsp_server_handle_s* server, std::string ending) : server_(server), ending_(std::move(ending)) {}

    void refer(const std::string& referred) {
        if (entries_.count(referred) != 0) return;
        entries_[referred];
        pending_.insert(referred);
    }
    bool listingPending() const { return !pending_.empty(); }

    // The reference objects that name each referred image, in both formats,
    // and the referred images' own objects and markers.
    void addListings(Round& round) {
        for (const std::string& name : pending_) {
            Entry& entry = entries_[name];
            entry = Entry();
            entry.listAt = round.add(StoreRequest::lookup(AtmosRestApi::referenceTagIn(TAG_NEW, name)));
            round.add(StoreRequest::lookup(AtmosRestApi::referenceTagIn(TAG_OLD, name)));
            entry.owner.add(round, name);
        }
        listing_ = pending_;
        pending_.clear();
    }

    void takeListings(const Round& round) {
        static const char* const fn = "deleteReferredImageUsedBlocks";
        for (const std::string& name : listing_) {
            Entry& entry = entries_[name];
            ReferredUses& uses = entry.uses;
            // Both listings must succeed: a use that is not counted would free
            // a block that another image still reads.
            uses.status = firstStatus(round, entry.listAt, 2);
            if (uses.status != STS_EOK) {
                logMessage(server_, fn, QEL_LOG_ERROR, "get reference file list failed. leave.");
                continue;
            }
            const int ownerStatus = entry.owner.status(round);
            if (ownerStatus != STS_EOK) {
                logMessage(server_, fn, QEL_LOG_ERROR, "cannot read what image %s uses(%d). leave.", name.c_str(),
                           ownerStatus);
                uses.status = ownerStatus;
                continue;
            }
            const std::vector<ObjectId> owners = entry.owner.images(round);
            const size_t best = preferredObject(owners);
            if (best < owners.size() && !beingDeleted(owners[best], entry.owner.marked(round))) {
                uses.ownerLive = true;
                uses.ownerId = owners[best].getId();
                uses.ownerObject = owners[best];
            }
            entry.listed = true;
            const std::vector<ObjectId> references = mergedResults(round, entry.listAt, 2);
            logMessage(server_, fn, QEL_LOG_DEBUG, "referred image %s reference file number is: %d.", name.c_str(),
                       static_cast<int>(references.size()));
            for (const ObjectId& reference : references) {
                // The ending image's own reference objects count for nothing
                // here, whether they are gone already, out of date or there.
                if (reference.getReferringImage() == ending_) continue;
                if (reference.getReferringImage().empty()) entry.legacy = true;
                entry.references.push_back({reference, 0});
            }
        }
        listing_.clear();
    }

    // What each other image's reference object counts, whose image it is,
    // and for objects that name no referring image (older software stored
    // none), which are the ending image's own.
    void addReadings(Round& round) {
        for (auto& named : entries_) {
            Entry& entry = named.second;
            if (!entry.listed || entry.read || entry.uses.status != STS_EOK) continue;
            if (entry.legacy) {
                entry.pairsAt = round.add(StoreRequest::lookup(AtmosRestApi::pairTagIn(TAG_NEW, ending_, named.first)));
                round.add(StoreRequest::lookup(AtmosRestApi::pairTagIn(TAG_OLD, ending_, named.first)));
            }
            for (Reference& reference : entry.references) {
                reference.bodyAt = round.add(StoreRequest::read(reference.object, kMaxRefCountTextBytes));
                const std::string& by = reference.object.getReferringImage();
                if (!by.empty() && referring_.count(by) == 0) referring_[by].add(round, by);
            }
            entry.read = true;
            entry.readNow = true;
        }
    }

    void takeReadings(const Round& round) {
        static const char* const fn = "deleteReferredImageUsedBlocks";
        for (auto& named : entries_) {
            Entry& entry = named.second;
            if (!entry.readNow) continue;
            entry.readNow = false;
            ReferredUses& uses = entry.uses;
            std::set<std::string> own;
            if (entry.legacy) {
                const int status = firstStatus(round, entry.pairsAt, 2);
                if (status != STS_EOK) {
                    logMessage(server_, fn, QEL_LOG_ERROR, "atmos.openReferenceImage failed. leave.");
                    uses.status = status;
                    continue;
                }
                for (const ObjectId& object : mergedResults(round, entry.pairsAt, 2)) own.insert(object.getId());
            }
            for (const Reference& reference : entry.references) {
                if (uses.status != STS_EOK) break;
                const ObjectId& object = reference.object;
                if (object.getReferringImage().empty() && own.count(object.getId()) != 0) continue;
                const StoreRequest& body = round.at(reference.bodyAt);
                if (body.status != STS_EOK) {
                    // Gone, most likely folded into its pair's object by a
                    // close meanwhile: the census starts again.
                    vanished_ = true;
                    uses.status = body.status;
                    logMessage(server_, "loadRefCountListFromObject", QEL_LOG_ERROR, "atmos.readObject failed. leave.");
                    break;
                }
                const std::string& by = object.getReferringImage();
                if (!by.empty()) {
                    const ImageLookup& images = referring_[by];
                    const int status = images.status(round);
                    if (status != STS_EOK) {
                        logMessage(server_, fn, QEL_LOG_ERROR,
                                   "cannot look up image %s that counts blocks of %s(%d). leave.", by.c_str(),
                                   named.first.c_str(), status);
                        uses.status = status;
                        break;
                    }
                    const Standing standing = standingOf(object, images.images(round), images.marked(round));
                    if (standing == Standing::Dead) {
                        logMessage(server_, fn, QEL_LOG_DEBUG, "the reference file %s of %s counts for no image. continue.",
                                   object.getId().c_str(), by.c_str());
                        uses.dead.push_back(object);
                        continue;
                    }
                    if (standing == Standing::Marked) continue;
                }
                ref_count_list_t list;
                const int status = parseReferenceText(server_, body.body, list);
                if (status != STS_EOK) {
                    logMessage(server_, "calculateImageRefCountList", QEL_LOG_ERROR,
                               "load reference file content failed. leave.");
                    logMessage(server_, fn, QEL_LOG_ERROR, "calculate image reference count list failed. leave");
                    uses.status = status;
                    break;
                }
                mergeRefCountList(list, uses.others);
            }
        }
    }

    // Whether every referred image is listed and read (or failed).
    bool done() const {
        if (!pending_.empty()) return false;
        for (const auto& named : entries_) {
            const Entry& entry = named.second;
            if (entry.uses.status == STS_EOK && !entry.read) return false;
        }
        return true;
    }

    // A listed object vanished before it was read: everything is listed and
    // read again.
    bool vanished() const { return vanished_; }
    void again() {
        vanished_ = false;
        referring_.clear();
        for (auto& named : entries_) {
            named.second = Entry();
            pending_.insert(named.first);
        }
    }

    std::map<std::string, ReferredUses> uses() const {
        std::map<std::string, ReferredUses> all;
        for (const auto& named : entries_) all[named.first] = named.second.uses;
        return all;
    }

private:
    struct Reference {
        ObjectId object;
        size_t bodyAt = 0;
    };
    struct Entry {
        ReferredUses uses;
        bool listed = false;
        bool read = false;
        bool readNow = false;
        size_t listAt = 0;
        ImageLookup owner;
        std::vector<Reference> references;
        bool legacy = false;
        size_t pairsAt = 0;
    };

    stsp_server_handle_s* server_;
    std::string ending_;
    std::map<std::string, Entry> entries_;
    std::set<std::string> pending_;
    std::set<std::string> listing_;
    std::map<std::string, ImageLookup> referring_;
    bool vanished_ = false;
};

// Runs the census's rounds still due, again while objects vanish under it;
// more(round) adds requests of the caller's own to the first round.
void takeCensus(stsp_server_handle_s* server, Census& census,
                const std::function<void(Round&)>& more = nullptr,
                const std::function<void(const Round&)>& takeMore = nullptr) {
    bool first = true;
    for (int round = 0; round < 2 * kCensusRounds && !(census.done() && !first); ++round) {
        Round next;
        if (census.listingPending()) census.addListings(next);
        census.addReadings(next);
        if (first && more) more(next);
        next.run(server);
        census.takeListings(next);
        census.takeReadings(next);
        if (first && takeMore) takeMore(next);
        first = false;
        if (census.vanished()) census.again();
    }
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
    Census census(server, ending);
    for (const std::string& name : referred) census.refer(name);
    takeCensus(server, census);
    uses = census.uses();
    for (const std::string& name : referred) {
        if (uses[name].status != STS_EOK) return uses[name].status;
    }
    return STS_EOK;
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

// Looks up by name the objects of the blocks not found already.
int lookUpBlocks(stsp_server_handle_s* server, std::vector<BlockToFree*>& blocks) {
    Round round;
    std::vector<std::pair<BlockToFree*, size_t>> of;
    for (BlockToFree* block : blocks) {
        if (block->looked) continue;
        const std::string name = blockObjectName(block->owner, block->block);
        const size_t at = round.add(StoreRequest::lookup(AtmosRestApi::objectTagIn(TAG_NEW, KIND_BLOCK_DATA, name)));
        round.add(StoreRequest::lookup(AtmosRestApi::objectTagIn(TAG_OLD, KIND_BLOCK_DATA, name)));
        of.emplace_back(block, at);
    }
    round.run(server);
    int first = STS_EOK;
    for (const auto& entry : of) {
        const int status = firstStatus(round, entry.second, 2);
        if (status != STS_EOK) {
            if (first == STS_EOK) first = status;
            continue;
        }
        entry.first->objects = mergedResults(round, entry.second, 2);
        entry.first->looked = true;
    }
    return first;
}

// Counts of a block that the referred image never handed out and that no
// object carries are not what a close wrote, so they cannot tell which
// blocks are unused. known: objects found already by name.
int checkCountsOfKnownBlocks(stsp_server_handle_s* server, const std::string& owner, const ReferredUses& uses,
                             uint64_t blockCount, const std::map<std::string, std::vector<ObjectId>>& known) {
    static const char* const fn = "deleteReferredImageUsedBlocks";
    std::vector<BlockToFree> unknown;
    for (const block_ref_count_s& entry : uses.others) {
        uint64_t number = 0;
        if (!isOwnBlockName(entry.name, &number) || number < blockCount) continue;
        if (known.count(blockObjectName(owner, entry.name)) != 0) continue;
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

// Which ended uses free their block, from a census taken: the blocks no live
// image uses that are the ending image's own, or whose owner is gone, or
// that are of an earlier image of the owner's name, or that their owner gave
// up. Blocks whose objects the caller does not know are looked up.
class Release {
public:
    Release(stsp_server_handle_s* server, std::string ending, uint64_t endingBlockCount,
            const std::map<std::string, ref_count_list_t>& ended, const std::vector<ObjectId>& knownObjects)
        : server_(server), ending_(std::move(ending)), endingBlockCount_(endingBlockCount), ended_(ended) {
        for (const ObjectId& object : knownObjects) known_[object.getImageName()].push_back(object);
    }

    std::set<std::string> referred() const {
        std::set<std::string> names;
        for (const auto& entry : ended_) {
            if (!entry.second.empty()) names.insert(entry.first);
        }
        return names;
    }

    // The blocks to delete, once the census is taken; a failure of the
    // evidence of one referred image is set in its uses.
    void choose(std::map<std::string, ReferredUses>& uses) {
        static const char* const fn = "deleteReferredImageUsedBlocks";
        uses_ = &uses;
        std::vector<BlockToFree> candidates;
        for (const std::string& name : referred()) {
            ReferredUses& census = uses[name];
            if (census.status != STS_EOK) continue;
            int status = STS_EOK;
            if (name == ending_) {
                status = checkCountsOfKnownBlocks(server_, name, census, endingBlockCount_, known_);
            } else {
                status = readOwner(server_, name, census);
                if (status == STS_EOK && census.ownerLive) {
                    status = checkCountsOfKnownBlocks(server_, name, census, census.ownerBlockCount, known_);
                }
            }
            if (status != STS_EOK) {
                logMessage(server_, fn, QEL_LOG_ERROR, "cannot read what image %s uses(%d). leave.", name.c_str(),
                           status);
                census.status = status;
                continue;
            }
            // The others' count of each block, looked up once per block.
            BlockPositions otherUses(census.others.size());
            for (size_t i = 0; i < census.others.size(); ++i) otherUses.put(census.others[i].name, i);
            for (const block_ref_count_s& use : ended_.at(name)) {
                const size_t counted = otherUses.find(use.name);
                const int64_t byOthers = counted == BlockPositions::kNone ? 0 : census.others[counted].count;
                const int64_t total = byOthers + use.count;
                logMessage(server_, fn, QEL_LOG_DEBUG,
                           "referring image: %s, referred image block: %s:%s.this block is referred by the referring "
                           "image for %" PRIu64 " times, and this block total reference count is %" PRIu64
                           "( including the referred image itself)",
                           ending_.c_str(), name.c_str(), use.name.c_str(),
                           static_cast<uint64_t>(static_cast<int64_t>(use.count)), static_cast<uint64_t>(total));
                if (byOthers > 0) continue;  // another image still uses it
                BlockToFree block{name, use.name, {}, false};
                auto have = known_.find(blockObjectName(name, use.name));
                if (have != known_.end()) {
                    block.objects = have->second;
                    block.looked = true;
                }
                candidates.push_back(std::move(block));
            }
        }
        std::vector<BlockToFree*> pending;
        for (BlockToFree& block : candidates) pending.push_back(&block);
        int status = lookUpBlocks(server_, pending);
        if (status != STS_EOK) logMessage(server_, fn, QEL_LOG_ERROR, "atmos.openObject failed. continue.");
        for (BlockToFree& block : candidates) {
            if (!block.looked) {
                if (uses[block.owner].status == STS_EOK) uses[block.owner].status = status;
                continue;
            }
            if (block.owner != ending_) {
                const ReferredUses& census = uses[block.owner];
                // A block of another image that still exists may still be read
                // by it, unless it is a block of an earlier image of that name,
                // or the image gave it up: its stored map no longer uses it and
                // its number is below the stored count (blocks the owner made
                // since its last close stay).
                bool earlier = !block.objects.empty();
                for (const ObjectId& object : block.objects) earlier = earlier && !ofGeneration(object, census.ownerId);
                uint64_t number = 0;
                const bool givenUp = isOwnBlockName(block.block, &number) && number < census.ownerBlockCount &&
                                     census.ownerUses.count(block.block) == 0;
                if (census.ownerLive && !earlier && !givenUp) continue;
            }
            logMessage(server_, fn, QEL_LOG_DEBUG, "delete referred image block: %s:%s.", block.owner.c_str(),
                       block.block.c_str());
            if (block.objects.empty()) {
                logMessage(server_, fn, QEL_LOG_WARN, "no object for %s:%s.", block.owner.c_str(), block.block.c_str());
            }
            chosen_.push_back(std::move(block));
        }
    }

    // The deletes of the chosen blocks, and of the reference objects the
    // census found dead.
    void addDeletes(Deletions& deletions) const {
        static const char* const fn = "deleteReferredImageUsedBlocks";
        for (const BlockToFree& block : chosen_) {
            for (const ObjectId& object : block.objects) {
                deletions.add(object, fn, "delete block data: id=" + object.getId(),
                              "atmos.delete object failed. continue.");
            }
        }
        for (const auto& entry : *uses_) {
            for (const ObjectId& reference : entry.second.dead) deletions.add(reference, fn, "", nullptr);
        }
    }

    // The first failure that the ending image's counts must outlive: of its
    // own blocks, or of an image gone or being deleted. Blocks of an image
    // that still exists are found again by its own deletion, which considers
    // every block object made for it. unsettled names every referred image
    // whose blocks were not all settled.
    int outcome(std::map<std::string, int>* unsettled) const {
        int first = STS_EOK;
        for (const std::string& name : referred()) {
            const ReferredUses& census = uses_->at(name);
            if (census.status == STS_EOK) continue;
            if (unsettled != nullptr) (*unsettled)[name] = census.status;
            if ((name == ending_ || !census.ownerLive) && first == STS_EOK) first = census.status;
        }
        return first;
    }

private:
    stsp_server_handle_s* server_;
    std::string ending_;
    uint64_t endingBlockCount_;
    const std::map<std::string, ref_count_list_t>& ended_;
    std::map<std::string, std::vector<ObjectId>> known_;
    std::map<std::string, ReferredUses>* uses_ = nullptr;
    std::vector<BlockToFree> chosen_;
};

}  // namespace

int releaseBlocks(stsp_server_handle_s* server, const std::string& ending, uint64_t endingBlockCount,
                  const std::map<std::string, ref_count_list_t>& ended, const std::vector<ObjectId>& knownObjects,
                  std::map<std::string, int>* unsettled) {
    Release release(server, ending, endingBlockCount, ended, knownObjects);
    const std::set<std::string> referred = release.referred();
    if (referred.empty()) return STS_EOK;
    std::map<std::string, ReferredUses> uses;
    countOtherUses(server, ending, referred, uses);
    release.choose(uses);
    Deletions deletions;
    release.addDeletes(deletions);
    deletions.round().run(server);
    const int deleted = deletions.take(server);
    const int first = release.outcome(unsettled);
    return deleted != STS_EOK ? deleted : first;
}

// ---- everything stored for an image ------------------------------------------------------

int findImageParts(stsp_server_handle_s* server, const std::string& image, std::vector<ObjectId>& parts) {
    parts.clear();
    int status = server->atmos.findObjects("findImageParts", imagePartTag(image), parts);
    return status == STS_ENOOBJ ? STS_EOK : status;
}

namespace {

// What an image's objects used, gathered over the rounds of its deletion:
// what its stored map uses, what each of its reference objects and claims
// counts (passes that never reached their close included), and every block
// object made for it, of every pass and generation.
class ImageParts {
public:
    ImageParts(std::string image, const std::vector<ObjectId>& parts) : image_(std::move(image)) {
        const std::string prefix = image_ + ":";
        for (const ObjectId& part : parts) {
            if (!part.getReferringImage().empty()) {
                references_.push_back({part, 0});
            } else if (part.getImageName().compare(0, prefix.size(), prefix) == 0 &&
                       isOwnBlockName(part.getImageName().substr(prefix.size()), nullptr)) {
                blocks_.push_back(part);
                addUses(image_, {{part.getImageName().substr(prefix.size()), 1}});
            }
        }
    }

    // The images whose blocks the parts name: the image itself when it has
    // blocks, and every image a reference object of it counts.
    std::set<std::string> referred() const {
        std::set<std::string> names;
        for (const auto& entry : ended_) names.insert(entry.first);
        for (const Reference& reference : references_) names.insert(reference.object.getImageName());
        return names;
    }

    void addMapUses(const ref_count_tally_t& mapUses) {
        mapUses_ = mapUses;
        for (const auto& entry : mapUses) addUses(entry.first, entry.second);
    }

    void addReads(Round& round) {
        for (Reference& reference : references_) {
            reference.bodyAt = round.add(StoreRequest::read(reference.object, kMaxRefCountTextBytes));
        }
    }
    // 0, or the first reference text that cannot be read.
    int takeReads(stsp_server_handle_s* server, const Round& round) {
        int first = STS_EOK;
        for (const Reference& reference : references_) {
            const StoreRequest& read = round.at(reference.bodyAt);
            ref_count_list_t list;
            int status = read.status;
            if (status != STS_EOK) {
                logMessage(server, "loadRefCountListFromObject", QEL_LOG_ERROR, "atmos.readObject failed. leave.");
            } else {
                status = parseReferenceText(server, read.body, list);
            }
            if (status != STS_EOK) {
                if (first == STS_EOK) first = status;
                continue;
            }
            // A claim whose pass died before it held its counts names nothing.
            addUses(reference.object.getImageName(), list);
        }
        return first;
    }

    const std::map<std::string, ref_count_list_t>& ended() const { return ended_; }
    const std::vector<ObjectId>& blocks() const { return blocks_; }

    // Reference objects without the image's part tag (older software stored
    // none) are found by the tags of their pairs.
    void addPairLookups(Round& round) {
        for (const auto& entry : mapUses_) {
            if (pairObjects_.count(entry.first) != 0) continue;
            bool tagged = false;
            for (const Reference& reference : references_) tagged = tagged || reference.object.getImageName() == entry.first;
            if (tagged) continue;
            pairsAt_[entry.first] = round.add(StoreRequest::lookup(AtmosRestApi::pairTagIn(TAG_NEW, image_, entry.first)));
            round.add(StoreRequest::lookup(AtmosRestApi::pairTagIn(TAG_OLD, image_, entry.first)));
        }
    }

    void takePairLookups(const Round& round) {
        for (const auto& entry : pairsAt_) {
            pairStatus_[entry.first] = firstStatus(round, entry.second, 2);
            pairObjects_[entry.first] = mergedResults(round, entry.second, 2);
        }
        pairsAt_.clear();
    }

    // The deletes of every reference object and claim of the image, by
    // referred image; 0, or the failure of a pair's lookup.
    int addReferenceDeletes(stsp_server_handle_s* server, const char* fn, Deletions& deletions) const {
        int first = STS_EOK;
        for (const std::string& referred : referred()) {
            logMessage(server, fn, QEL_LOG_DEBUG, "delete reference file: name=%s/%s", referred.c_str(),
                       image_.c_str());
            std::vector<ObjectId> objects;
            for (const Reference& reference : references_) {
                if (reference.object.getImageName() == referred) objects.push_back(reference.object);
            }
            auto paired = pairObjects_.find(referred);
            if (paired != pairObjects_.end()) {
                const int status = pairStatus_.at(referred);
                if (status != STS_EOK) {
                    logMessage(server, fn, QEL_LOG_ERROR, "atmos.openReferenceImage failed. continue.");
                    if (first == STS_EOK) first = status;
                }
                for (const ObjectId& object : paired->second) {
                    bool listed = false;
                    for (const ObjectId& have : objects) listed = listed || have.getId() == object.getId();
                    if (!listed) objects.push_back(object);
                }
            }
            if (objects.empty()) {
                logMessage(server, fn, QEL_LOG_WARN, "no object found. continue.");
                continue;
            }
            for (const ObjectId& object : objects) {
                deletions.add(object, fn, "delete reference file: id=" + object.getId(),
                              "delete the reference file failed. continue.");
            }
        }
        return first;
    }

private:
    struct Reference {
        ObjectId object;
        size_t bodyAt = 0;
    };
    void addUses(const std::string& referred, const ref_count_list_t& list) {
        ended_[referred] = maxRefCountLists(ended_[referred], list);
    }

    std::string image_;
    std::vector<Reference> references_;
    std::vector<ObjectId> blocks_;
    std::map<std::string, ref_count_list_t> ended_;
    ref_count_tally_t mapUses_;
    std::map<std::string, size_t> pairsAt_;
    std::map<std::string, int> pairStatus_;
    std::map<std::string, std::vector<ObjectId>> pairObjects_;
};

// Takes the census still due (with the pair lookups of objects without the
// part tag), chooses the blocks no live image uses and adds their deletes
// and those of the image's reference objects and claims. 0, or the failure
// that keeps everything for a later attempt (nothing is deleted then).
int chooseDeletes(stsp_server_handle_s* server, const char* fn, const std::string& image, ImageParts& parts,
                  Census& census, uint64_t blockCount, Deletions& deletions) {
    for (const std::string& name : parts.referred()) census.refer(name);
    takeCensus(server, census, [&](Round& round) { parts.addPairLookups(round); },
               [&](const Round& round) { parts.takePairLookups(round); });
    std::map<std::string, ReferredUses> uses = census.uses();
    Release release(server, image, blockCount, parts.ended(), parts.blocks());
    release.choose(uses);
    std::map<std::string, int> unsettled;
    int status = release.outcome(&unsettled);
    for (size_t i = 0; i < unsettled.size(); ++i) {
        logMessage(server, fn, QEL_LOG_ERROR, "delete used blocks from the referred image failed. continue.");
    }
    if (status != STS_EOK) return status;
    release.addDeletes(deletions);
    return parts.addReferenceDeletes(server, fn, deletions);
}

}  // namespace

int releaseImageParts(stsp_server_handle_s* server, const char* fn, const std::string& image,
                      const ref_count_tally_t& mapUses, uint64_t blockCount, const std::vector<ObjectId>& parts) {
    ImageParts found(image, parts);
    found.addMapUses(mapUses);
    Census census(server, image);
    for (const std::string& name : found.referred()) census.refer(name);
    Round first;
    found.addReads(first);
    census.addListings(first);
    first.run(server);
    census.takeListings(first);
    int status = found.takeReads(server, first);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "the reference files of %s cannot be read. leave.", image.c_str());
        return status;
    }
    Deletions deletions;
    status = chooseDeletes(server, fn, image, found, census, blockCount, deletions);
    if (status != STS_EOK) return status;
    deletions.round().run(server);
    return deletions.take(server);
}

namespace {

MetadataList markerMetadata(const std::string& image) {
    MetadataList metadata;
    metadata.setImageVersion(kImageVersion);
    metadata.addImageTags(image, KIND_DELMARKER);
    metadata.setStatus(kCreatedStatus);
    return metadata;
}

}  // namespace

int deleteStoredImage(stsp_server_handle_s* server, const std::string& image) {
    static const char* const fn = "stspi_delete_image_v9";
    AtmosRestApi& atmos = server->atmos;
    const int current = atmos.getTagFormat();
    const int other = current == TAG_NEW ? TAG_OLD : TAG_NEW;

    // First, together: the image objects, the objects made for the image, its
    // metadata objects and delete markers, and a delete marker of this
    // deletion, so that every claim from now on sees that it has begun.
    Round first;
    const size_t currentAt = first.add(StoreRequest::lookup(AtmosRestApi::objectTagIn(current, KIND_BLOCK_MAP, image)));
    const size_t otherAt = first.add(StoreRequest::lookup(AtmosRestApi::objectTagIn(other, KIND_BLOCK_MAP, image)));
    const size_t partsAt = first.add(StoreRequest::lookup(imagePartTag(image)));
    const size_t metaAt = first.add(StoreRequest::lookup(AtmosRestApi::objectTagIn(TAG_NEW, KIND_METADATA, image)));
    first.add(StoreRequest::lookup(AtmosRestApi::objectTagIn(TAG_OLD, KIND_METADATA, image)));
    const size_t markersAt = first.add(StoreRequest::lookup(markerTag(image)));
    CreateIdentity identity;
    identity.tag = markerTag(image);
    const size_t markAt = first.add(StoreRequest::create(markerMetadata(image), identity));
    first.run(server);

    // The lookup of the markers may or may not see this deletion's own.
    const bool marked = first.at(markAt).status == STS_EOK;
    std::vector<ObjectId> markers;
    std::vector<ObjectId> others;
    for (const ObjectId& marker : first.at(markersAt).objects) {
        if (!marked || marker.getId() != first.at(markAt).object.getId()) others.push_back(marker);
    }
    markers = others;
    if (marked) markers.push_back(first.at(markAt).object);
    // A deletion that stops before it deleted anything leaves the image as it
    // was: its marker goes, and the map tokens it set are set back. Markers
    // of a name without an image are left by deletions of earlier images.
    std::vector<ObjectId> tokensSet;
    auto unmark = [&](bool imageExists) {
        Round round;
        if (marked) round.add(StoreRequest::remove(first.at(markAt).object));
        if (!imageExists) {
            for (const ObjectId& marker : others) round.add(StoreRequest::remove(marker));
        }
        for (const ObjectId& each : tokensSet) round.add(StoreRequest::setMetadata(each, "map_token", each.getMapToken()));
        round.run(server);
    };

    int status = firstStatus(first, currentAt, 1);
    if (status == STS_EOK && first.at(currentAt).objects.empty()) {
        logMessage(server, "AtmosRestApi::openObjectWithUnknownTagFormat", QEL_LOG_DEBUG,
                   current == TAG_NEW ? "trying atmos.openObject with old tagging format"
                                      : "trying atmos.openObject with new tagging format");
        status = firstStatus(first, otherAt, 1);
    }
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.openObjectWithUnknownTagFormat failed, leave.");
        unmark(true);
        return status;
    }
    const bool inCurrent = !first.at(currentAt).objects.empty();
    const std::vector<ObjectId> found = first.at(inCurrent ? currentAt : otherAt).objects;
    const size_t best = preferredObject(found);
    if (best == found.size()) {
        logMessage(server, fn, QEL_LOG_WARN, "cannot find object to open, may have been deleted!");
        unmark(false);
        return STS_ENOENT;
    }
    ObjectId object = found[best];
    atmos.setTagFormat(inCurrent ? current : other);
    if (first.at(markAt).status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "the deletion of %s cannot be marked(%d). leave.", image.c_str(),
                   first.at(markAt).status);
        return first.at(markAt).status;
    }
    // Without a listed size the map cannot be read whole.
    if (!object.isSizeListed()) {
        logMessage(server, fn, QEL_LOG_ERROR, "parse block list from object failed( error code=%d). leave.",
                   STS_ESOFTWARE);
        unmark(true);
        return STS_ESOFTWARE;
    }
    for (size_t at : {partsAt, metaAt, metaAt + 1}) {
        if (first.at(at).status != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "the objects of image %s cannot be listed(%d). leave.",
                       image.c_str(), first.at(at).status);
            unmark(true);
            return first.at(at).status;
        }
    }
    // A create that the store applied twice leaves a second image object.
    std::vector<ObjectId> images = mergedResults(first, currentAt, 2);

    // Then, together: the image objects marked for opens, the map, what the
    // image's reference objects count, and the listing of the census.
    ImageParts parts(image, first.at(partsAt).objects);
    Census census(server, image);
    for (const std::string& name : parts.referred()) census.refer(name);
    Round second;
    std::vector<size_t> tokensAt;
    for (const ObjectId& each : images) {
        if (each.getMapToken() != kDeletingToken) {
            tokensAt.push_back(second.add(StoreRequest::setMetadata(each, "map_token", kDeletingToken)));
            tokensSet.push_back(each);
        }
    }
    // A large map is read on its own, in pieces as it arrives.
    const bool smallMap = object.getSize() <= kMapReadTogether;
    const size_t mapAt = smallMap ? second.add(StoreRequest::read(object, kMapReadTogether)) : 0;
    parts.addReads(second);
    census.addListings(second);
    second.run(server);
    census.takeListings(second);
    for (size_t at : tokensAt) {
        if (second.at(at).status != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "atmos.updateUserMetadata for map_token failed. leave.");
            unmark(true);
            return second.at(at).status;
        }
    }
    block_map_t blockMap;
    int32_t blockCount = 0;
    if (smallMap) {
        const std::string& text = second.at(mapAt).body;
        status = second.at(mapAt).status;
        if (status == STS_EOK) status = BlockMap::checkTextSize(text.data(), text.size(), text.size());
        if (status == STS_EOK) status = blockMapFromText(atmos, object, text, blockMap, blockCount);
    } else {
        int32_t modified = 0;
        status = loadBlockMapFromObject(atmos, object, blockMap, blockCount, modified);
    }
    ref_count_tally_t tally;
    if (status == STS_EOK) {
        status = tallyBlockReferences(image, blockMap, tally);
        if (status != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "parse reference count from block map failed. leave.");
            unmark(true);
            return status;
        }
    } else {
        logMessage(server, fn, QEL_LOG_ERROR, "parse block list from object failed( error code=%d). leave.", status);
        unmark(true);
        return status;
    }
    status = parts.takeReads(server, second);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "the reference files of %s cannot be read. leave.", image.c_str());
        unmark(true);
        return status;
    }
    parts.addMapUses(tally);

    // The census's reading; then, together, the blocks no live image uses,
    // the image's reference objects and claims, and its metadata objects.
    Deletions deletions;
    const uint64_t count = static_cast<uint64_t>(std::max<int32_t>(blockCount, 0));
    status = chooseDeletes(server, fn, image, parts, census, count, deletions);
    if (status != STS_EOK) unmark(true);
    if (status == STS_EOK) {
        // The metadata object goes before the image object: one left behind
        // would be read by the next image of this name.
        const std::vector<ObjectId> metadata = mergedResults(first, metaAt, 2);
        if (metadata.empty()) {
            logMessage(server, "deleteImageMetaObj", QEL_LOG_DEBUG, "no metadata object for %s. leave.", image.c_str());
            logMessage(server, fn, QEL_LOG_DEBUG, "can't find metadata object to delete.");
        }
        for (const ObjectId& each : metadata) {
            deletions.add(each, "deleteImageMetaObj", "delete metadata object: id=" + each.getId(),
                          "delete image metadata object failed.");
        }
        deletions.round().run(server);
        status = deletions.take(server);
    }
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR,
                   "image %s keeps what a new deletion needs to finish(error code=%d). leave.", image.c_str(), status);
        return status;
    }

    // Last, the image objects, and the markers with them: from here on the
    // image is gone, and what counted for it counts for nothing.
    logMessage(server, fn, QEL_LOG_DEBUG, "delete block map: id=%s", object.getId().c_str());
    Round last;
    const size_t imageAt = last.add(StoreRequest::remove(object));
    std::vector<size_t> twinsAt;
    for (const ObjectId& twin : images) {
        if (twin.getId() == object.getId()) continue;
        logMessage(server, fn, QEL_LOG_DEBUG, "delete block map: id=%s", twin.getId().c_str());
        twinsAt.push_back(last.add(StoreRequest::remove(twin)));
    }
    std::vector<size_t> markersDone;
    for (const ObjectId& marker : markers) markersDone.push_back(last.add(StoreRequest::remove(marker)));
    last.run(server);
    status = last.at(imageAt).status;
    if (status == STS_ENOOBJ) {
        logMessage(server, fn, QEL_LOG_WARN, "cannot find object to delete, may have been deleted!");
        return STS_ENOENT;
    }
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.deleteObject failed");
        return status;
    }
    for (size_t at : twinsAt) {
        const int rc = last.at(at).status;
        if (rc != STS_EOK && rc != STS_ENOOBJ) logMessage(server, fn, QEL_LOG_ERROR, "atmos.deleteObject failed");
    }
    // A marker left behind would make a later image of the name look as if
    // its deletion had begun; a new deletion of the name removes it.
    for (size_t at : markersDone) {
        const int rc = last.at(at).status;
        if (rc == STS_EOK || rc == STS_ENOOBJ) continue;
        logMessage(server, fn, QEL_LOG_ERROR, "the delete marker of %s stays(%d). leave.", image.c_str(), rc);
        return rc;
    }
    logMessage(server, fn, QEL_LOG_DEBUG, "leave");
    return STS_EOK;
}
