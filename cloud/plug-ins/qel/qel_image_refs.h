// Shared blocks and who uses them. Every image counts, in reference objects
// (one per referred image, the image itself included), how often its block
// map uses each block of that image; an inclusion counts what it adds in a
// claim of its own before the target's map names it. A block object is
// deleted only when no live image counts it: the rules of that census, the
// close's steps (raise the counts, store the map, lower them, free what no
// one uses), the claims of inclusions and the names of new blocks all live
// here.
//
// How several processes stay safe on a store without conditional writes:
// whoever may free a block first removes its own use and marks what it
// removes (a deletion makes a delete marker of the image's name, and sets the
// image object's "map_token" to "deleting"; a close that ends uses stores its
// lowered counts and gives the image object a new "map_token"), and only then
// counts the others' uses. An inclusion
// first stores its claim, then checks that the source image still carries
// the "map_token" its handle read with the map and has no delete marker; if
// not, it removes the claim and fails. So of a claim and a count that race,
// one always sees the other. A reference object counts only while the image
// object it names in "image_id" exists and is not being deleted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "AtmosObject.h"
#include "image_block_desc.h"
#include "qel_util_refcount.h"

struct stsp_image_handle_s;
struct stsp_server_handle_s;

// The "map_token" of an image whose deletion has begun.
extern const char* const kDeletingToken;
// The tag of the delete markers of an image's name: a deletion makes one
// before it counts anything and removes it with the image object.
std::string deleteMarkerTag(const std::string& image);

// What an image handle knows of the uses it changes while it is open.
struct ImageRefs {
    // What the stored block map counted of each image's blocks when the handle
    // was opened, taken before the first change (openedTallyTaken).
    bool openedTallyTaken = false;
    ref_count_tally_t openedTally;
    // Counts that inclusions stored in claims while the handle is open, by
    // referred image: they keep the included blocks alive until the close.
    std::map<std::string, ref_count_list_t> claimed;
    // Reference objects found or made through this handle, by referred image.
    std::map<std::string, ObjectId> references;
    // Referred images for which the store held no reference object of the pair
    // when the handle was made, and none has been made since.
    std::set<std::string> noReference;
    // Own blocks made through this handle, in order and by id.
    std::vector<std::string> createdBlocks;
    std::set<std::string> createdIds;
    // Block objects that a write may still reach late (an attempt that failed
    // after it may have reached the store was sent again): their bytes are
    // not rewritten in place, where the late write could undo a later one.
    std::set<std::string> unsettledBlocks;
    // Block names looked up ahead of their use: whether an object carries one.
    std::map<std::string, bool> checkedNames;
    int64_t namesAhead = 1;  // how many the next check looks up
};

// ---- names of new blocks --------------------------------------------------------

// Makes sure the handle knows, for the block names from `first` on, whether an
// object of the store carries them; those it does not know yet are looked up
// together.
int checkBlockNames(stsp_image_handle_s* handle, int64_t first, int64_t count);
// Whether an object carries the name (checked before); the answer is used up.
int blockNameTaken(stsp_image_handle_s* handle, const std::string& name, bool& taken);
// Takes the next block name that no object of the store carries; names that
// objects carry are skipped for good. Most names checked at once is
// kNamesAhead.
int takeBlockName(stsp_image_handle_s* handle, std::string& name, std::string& objectName);
constexpr int64_t kNamesAhead = 32;
// Raises the number of names the next check looks up ahead.
void growNamesAhead(stsp_image_handle_s* handle);

// ---- uses the handle changes ---------------------------------------------------

// Takes what the stored map counts before the handle's map first changes;
// every operation that changes the map calls it first.
void noteMapChange(stsp_image_handle_s* handle);
// A block object made through the handle; inDoubt: a write to it may land late.
void noteCreatedBlock(stsp_image_handle_s* handle, const std::string& name, const std::string& id, bool inDoubt);
// Whether length bytes from blockOffset of the own block of entry index are
// read through another entry of the map or by another image, or may still be
// reached by a late write: such bytes are never rewritten in place.
// others: the other images' counts of this image's blocks, read on first need
// and kept by the caller for the rest of one overwrite.
int ownBytesShared(stsp_image_handle_s* handle, size_t index, uint64_t blockOffset, uint64_t length, bool& shared,
                   std::optional<ref_count_list_t>& others);

// Counts the entries an inclusion adds to the target in claims of their own,
// then checks that the source still is the image whose map the entries came
// from. 0; 2060018 when the source is gone or being deleted, 2060005 when its
// map changed since its handle read it (the claims are removed again); or the
// failure of a request.
int claimIncludedBlocks(stsp_image_handle_s* target, const stsp_image_handle_s* source, const block_map_t& entries);

// ---- the close --------------------------------------------------------------------

// Stores a changed map so that at no moment a stored map names a block that
// no reference object counts: raise every reference object to count what the
// old and the new map use, store the map, lower the counts to what the new map
// uses, then free the blocks whose last use ended.
int storeChangedMap(stsp_image_handle_s* handle);

// The reference objects of the handle's image for every image its map uses,
// made when missing, each holding what the map uses.
int createImageRefFiles(stsp_image_handle_s* handle);
// Stores each list as the body of the handle's reference object for its
// referred image, making the object (with the list) when there is none; the
// requests of all pairs go together. statuses, when given, receives each
// one's. The first failure.
int storeReferenceLists(stsp_image_handle_s* handle, const std::map<std::string, ref_count_list_t>& lists,
                        std::map<std::string, int>* statuses);
// Deletes every reference object of the pairs (handle's image, referred) of
// several referred images at once.
int deleteReferenceObjects(stsp_image_handle_s* handle, const std::set<std::string>& referred,
                           std::map<std::string, int>* statuses);

// ---- the census and the release of blocks ---------------------------------------

// Parses a reference text read whole; only a text of the form a close writes
// (isWellFormedRefCountText) is evidence of which blocks are used: 0, or
// 2060001 with the list empty. An empty text is an empty list.
int parseReferenceText(stsp_server_handle_s* server, const std::string& text, ref_count_list_t& list);

// The uses of one referred image's blocks that count against freeing them.
struct ReferredUses {
    int status = 0;                   // 0, or why nothing of this image may be freed
    ref_count_list_t others;          // uses by live images other than the one whose uses end
    std::vector<ObjectId> dead;       // reference objects of images that no longer exist
    // The referred image's image object, when it exists and is not being
    // deleted: its id, its stored map's own blocks and its block count.
    bool ownerLive = false;
    std::string ownerId;
    ObjectId ownerObject;
    bool ownerRead = false;
    uint64_t ownerBlockCount = 0;
    std::set<std::string> ownerUses;
};

// Counts, for each referred image, the live uses of its blocks by every image
// but `ending` (whose uses end). The reference objects are listed in both
// tagging formats and read whole; the referring image of each is looked up.
// The status of a referred image whose evidence cannot be read is set in its
// entry; the answer is the first such status.
int countOtherUses(stsp_server_handle_s* server, const std::string& ending, const std::set<std::string>& referred,
                   std::map<std::string, ReferredUses>& uses);

// Deletes every block of `ending`'s ended uses (referred image to blocks) that
// no live image uses any more, its own blocks and other images' (those whose
// owner is gone, or gave them up). knownObjects are block objects found
// already (by the image's part listing), so that they need no lookup by name.
// endingBlockCount is the ending image's own block count (names below it were
// handed out). A referred image whose evidence cannot be read keeps its
// blocks and is named in unsettled with the failure. The answer is the first
// failure that the ending image's counts must outlive: of its own blocks, of
// an image gone or being deleted, or of a delete.
int releaseBlocks(stsp_server_handle_s* server, const std::string& ending, uint64_t endingBlockCount,
                  const std::map<std::string, ref_count_list_t>& ended, const std::vector<ObjectId>& knownObjects,
                  std::map<std::string, int>* unsettled = nullptr);

// Everything stored for an image beside its image object and its metadata
// object, of every write pass, closed or not, and of earlier images of the
// same name: its blocks that no other live image uses, and all its reference
// objects and claims, once the blocks they counted are settled. mapUses is
// what the image's stored map uses (none when it has no image object), and
// blockCount the map's block count. When
// the evidence cannot be read whole, the reference objects stay for a later
// attempt and the first failure is answered. fn names the caller in the log.
int releaseImageParts(stsp_server_handle_s* server, const char* fn, const std::string& image,
                      const ref_count_tally_t& mapUses, uint64_t blockCount, const std::vector<ObjectId>& parts);

// Deletes the image of that name with everything stored for it that no live
// image uses: the steps and the answers of stspi_delete_image_v9 after its
// argument checks.
int deleteStoredImage(stsp_server_handle_s* server, const std::string& image);

// The objects that carry the image's part tag.
int findImageParts(stsp_server_handle_s* server, const std::string& image, std::vector<ObjectId>& parts);
