// Image handles and image list handles, and the image operations that the
// entry points of the catalogue, the writer and the reader share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "AtmosObject.h"
#include "BufferManager.h"
#include "image_block_desc.h"
#include "qel_image_refs.h"
#include "qel_util_refcount.h"
#include "sts_image.h"
#include "sts_plugin.h"

class AtmosRestApi;

// The modes in which an image is open: which buffers it uses.
constexpr int32_t kReadMode = 1;
constexpr int32_t kWriteMode = 2;

// One open image. The image object's id comes first so that the handle can
// stand for that object wherever the store client takes an ObjectId.
struct stsp_image_handle_s {
    ObjectId object;
    Qstr::Plugin::Common::BufferManager writeBuffers;
    Qstr::Plugin::Common::BufferManager readBuffers;
    stsp_lsu lsu{};
    sts_image_def_v7_t definition{};
    int32_t mode = 0;                          // kReadMode, kWriteMode, or what else an open was given
    sts_session_def_v7_t* session = nullptr;  // the server handle's, not owned
    block_map_t blockMap;
    int32_t modified = 0;     // 1: the close stores the block map and the reference lists
    int32_t blockCount = 0;   // with the number of entries, names the next block
    int32_t requestHint = 0;  // BlockMap::buildRequestList's cursor
    int32_t tagFormat = TAG_NEW;
    // Tagging format by image name, learnt by reads as they find block objects.
    std::map<std::string, int> tagMap;

    // The uses of blocks that the handle changes, and its block names.
    ImageRefs refs;
    // Block objects found by name for entries that carry no id, by
    // "image:block", so that each is looked up once per handle.
    std::unordered_map<std::string, ObjectId> foundBlocks;
};

// A snapshot of an LSU's image listing, handed out one image at a time.
struct stsp_image_list_handle_s {
    stsp_server_handle_s* server = nullptr;  // not owned
    std::vector<ObjectId> images;
    uint64_t cursor = 0;
};

// ---- catalogue ------------------------------------------------------------

// Whether an image object of that name exists, in either tagging format: 0
// found, 2060018 not found, or the lookup's failure.
int OpenObject(const stsp_lsu* lsu, const char* imageName);
// What the lookups before a create also learn: whether the store holds no
// reference object of the image for itself (an earlier image of the name may
// have left one), and whether objects carry the names of its first blocks.
constexpr int kFirstBlockNames = 2;
struct CreateHints {
    bool noOwnReference = false;
    bool leftovers = false;  // objects carry the image's part tag
    std::map<std::string, bool> blockNames;
};
// The same, with the hints for a create.
int OpenObject(const stsp_lsu* lsu, const char* imageName, CreateHints* hints);

// Makes a handle ready for writing and the image object with its metadata.
int CreateObject(const stsp_lsu* lsu, stsp_image_handle_s** handle, const MetadataList& metadata,
                 const sts_image_def_v7_t* definition);

// Reads an image object's whole body and parses it into a block map.
int loadBlockMapFromObject(AtmosRestApi& atmos, ObjectId& object, block_map_t& blockMap, int32_t& blockCount,
                           int32_t& modified);

// The block map of an image object's body read whole, as loadBlockMapFromObject
// parses it.
int blockMapFromText(AtmosRestApi& atmos, const ObjectId& object, const std::string& text, block_map_t& blockMap,
                     int32_t& blockCount, int32_t* modified = nullptr);

void convertImageDefV10ToV7(const sts_image_def_v10_t* from, sts_image_def_v7_t* to);
void convertImageDefV7ToV10(const sts_image_def_v7_t* from, sts_image_def_v10_t* to);

// Releases a handle with its buffers, block map and caches.
void releaseImageHandle(stsp_image_handle_s* handle);

// Reads an object's whole body, at most bound bytes, allocating as the bytes
// arrive rather than by the size the store lists: 0; 2060022 when the size is
// not listed or passes the bound; 2060013 when fewer bytes arrive than the
// size; or the read's failure. fn names the caller in the log. checkHead,
// when given, sees the first piece (all of a body up to 16 MiB) before more
// is read; its non-zero answer ends the reading with that answer.
int readWholeObject(AtmosRestApi& atmos, ObjectId& object, uint64_t bound, const char* fn, std::string& body,
                    const std::function<int(const std::string& head)>& checkHead = nullptr);

// Largest block map and reference-count text read whole: a map of a million
// entries takes about 100 MiB.
constexpr uint64_t kMaxBlockMapBytes = 1024ull * 1024 * 1024;
constexpr uint64_t kMaxRefCountTextBytes = 256ull * 1024 * 1024;

// The image's size: where the entry that ends the image ends, 0 when empty.
uint64_t imageSizeOf(const block_map_t& blockMap);

// The image name of the handle's definition.
std::string imageNameOf(const stsp_image_handle_s* handle);

// The user metadata of an object that belongs to the handle's image, in the
// order the store keeps it: version, LSU tags, the per-name tag of taggedName
// for that kind, the definition's date, policy, save-as and flags, status 33,
// and unless partTags is false the image's part tag and the id of its image
// object.
MetadataList imageObjectMetadata(const stsp_image_handle_s* handle, ObjectKind kind, const std::string& taggedName,
                                 bool partTags = true);

// The reference object of a pair, in the client's current tagging format and
// then in the other (the client's format is restored): a read may have left
// the client at TAG_OLD while new reference objects carry the new form.
int openReference(AtmosRestApi& atmos, const std::string& referring, const std::string& referred,
                  ObjectId& object);

// ---- writing and closing ---------------------------------------------------

int writeBufToImage(stsp_image_handle_s* handle, const char* data, uint64_t offset, uint64_t length);
// Stores the buffers in order, as writeBufToImage each, with runs of new
// blocks stored with requests in flight; stored(i) follows each buffer stored.
int storeBuffers(stsp_image_handle_s* handle, const std::vector<Qstr::Plugin::Common::piBuffer_t>& buffers,
                 const std::function<void(size_t)>& stored);
int appendBufToImage(stsp_image_handle_s* handle, uint64_t offset, const char* data, uint64_t length);
int generateBlock(stsp_image_handle_s* handle, const char* data, uint64_t length, std::string& blockName);
// generateBlock that also hands out the new block object's id.
int generateBlockWithId(stsp_image_handle_s* handle, const char* data, uint64_t length, std::string& blockName,
                        std::string& blockId);
int getNextBlockPostfix(const block_map_t& blockMap, int32_t blockCount, std::string& text);
int overwriteBufInImage(stsp_image_handle_s* handle, const char* data, uint64_t start, uint64_t length);
int writeMyownBlock(stsp_image_handle_s* handle, const char* data, uint64_t blockOffset, uint64_t length,
                    size_t index);
// ---- reading ---------------------------------------------------------------

int readBufFromImage(stsp_image_handle_s* handle, char* buffer, uint64_t offset, uint64_t length,
                     uint64_t* bytesRead);
int readBufFromImageBlocks(sts_session_def_v7_t* session, stsp_server_handle_s* server,
                           const std::string& imageName, const block_map_t& blockMap, int32_t& hint,
                           char* buffer, uint64_t offset, uint64_t length, uint64_t& bytesRead,
                           std::map<std::string, int>& tagMap,
                           std::unordered_map<std::string, ObjectId>* found = nullptr);
int getBlockDataImageObjectID(sts_session_def_v7_t* session, stsp_server_handle_s* server,
                              const std::string& imageName, const std::string& blockName,
                              std::map<std::string, int>& tagMap, ObjectId& block);
