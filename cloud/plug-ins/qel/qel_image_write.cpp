// Writing images: host writes go through the write buffers (or straight
// through) into block data objects and block-map entries; the close stores
// the buffers, the reference lists and the block map, and the image's size
// and status.
#include <algorithm>
#include <cinttypes>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

#include "AtmosRestApi.h"
#include "BlockMap.h"
#include "ImageDefinition.h"
#include "qel.h"
#include "qel_image_handle.h"
#include "qel_log.h"
#include "qel_server_handle.h"
#include "qel_image_delete.h"
#include "qel_util_refcount.h"
#include "sts_status.h"

using Qstr::Plugin::Common::BlockMap;
using Qstr::Plugin::Common::ImageDefinition;
using Qstr::Plugin::Common::piBuffer_t;

namespace {

// The log name of everything that makes a block object.
const char* const kBlockFn = "generateBlock";

stsp_server_handle_s* serverOf(stsp_image_handle_s* handle) { return handle->lsu.sl_server_handle; }

// Whether a step that stores bytes was given none, which ends it: logged
// under fn.
bool nothingToStore(stsp_server_handle_s* server, const char* fn, uint64_t length) {
    if (length != 0) return false;
    logMessage(server, fn, QEL_LOG_ERROR, "the buffer length is zero. leave.");
    return true;
}

std::string lsuNameOf(const stsp_image_handle_s* handle) {
    return ImageDefinition::fieldText(handle->lsu.sl_lsu_name, STS_MAX_LSUNAME);
}

std::string textOf(const char* field, size_t width) { return ImageDefinition::fieldText(field, width); }

// A block object that was created but not filled must not stay under a name
// that the next block gets: it is deleted, and when that fails its name is
// skipped from now on (the raised count is stored with the block map).
void discardUnfilledBlock(stsp_image_handle_s* handle, ObjectId& block, const std::string& objectName,
                          const std::string& blockName) {
    const char* const fn = kBlockFn;
    stsp_server_handle_s* server = serverOf(handle);
    int status = server->atmos.deleteObject(block);
    if (status == STS_EOK) {
        logMessage(server, fn, QEL_LOG_DEBUG, "deleted the unfilled block %s", objectName.c_str());
        return;
    }
    logMessage(server, fn, QEL_LOG_ERROR, "atmos.deleteObject failed(%d); block name %s is not used again.", status,
               blockName.c_str());
    int32_t used = std::max(handle->blockCount, static_cast<int32_t>(handle->blockMap.size()));
    handle->blockCount = used + 1;
    handle->modified = 1;
}

}  // namespace

std::string imageNameOf(const stsp_image_handle_s* handle) {
    return ImageDefinition::fieldText(handle->definition.img_basename, STS_MAX_IMAGENAME);
}

uint64_t imageSizeOf(const block_map_t& blockMap) { return BlockMap::sortedImageSize(blockMap); }

int readWholeObject(AtmosRestApi& atmos, ObjectId& object, uint64_t bound, const char* fn, std::string& body,
                    const std::function<int(const std::string& head)>& checkHead) {
    // Pieces of this size are read one after another, so memory follows
    // what arrives, never what the listing claims.
    static const uint64_t kPiece = 16ull * 1024 * 1024;
    body.clear();
    stsp_server_handle_s* owner = atmos.logOwner();
    const uint64_t size = object.getSize();
    if (!object.isSizeListed()) {
        logMessage(owner, fn, QEL_LOG_ERROR, "the store gave no size of object %s. leave.", object.getId().c_str());
        return STS_ESOFTWARE;
    }
    if (size > bound) {
        logMessage(owner, fn, QEL_LOG_ERROR, "object %s is larger than %" PRIu64 " bytes. leave.",
                   object.getId().c_str(), bound);
        return STS_ESOFTWARE;
    }
    while (body.size() < size) {
        const uint64_t at = body.size();
        const uint64_t want = std::min(kPiece, size - at);
        body.resize(static_cast<size_t>(at + want));
        uint64_t received = 0;
        int status = atmos.readObject(object, &body[static_cast<size_t>(at)], at, want, &received);
        if (status != STS_EOK) {
            body.clear();
            return status;
        }
        if (received < want) {
            body.clear();
            return STS_ENOENT;
        }
        // What the first piece says of the whole may spare reading the rest.
        if (at == 0 && checkHead) {
            status = checkHead(body);
            if (status != STS_EOK) {
                body.clear();
                return status;
            }
            body.reserve(static_cast<size_t>(size));
        }
    }
    return STS_EOK;
}

int openReference(AtmosRestApi& atmos, const std::string& referring, const std::string& referred,
                  ObjectId& object) {
    int status = atmos.openReferenceImage(referring.c_str(), referred.c_str(), object);
    if (status != STS_ENOOBJ) return status;
    const int current = atmos.getTagFormat();
    atmos.setTagFormat(current == TAG_NEW ? TAG_OLD : TAG_NEW);
    status = atmos.openReferenceImage(referring.c_str(), referred.c_str(), object);
    atmos.setTagFormat(current);
    return status;
}

MetadataList imageObjectMetadata(const stsp_image_handle_s* handle, ObjectKind kind, const std::string& taggedName,
                                 bool partTags) {
    MetadataList metadata;
    metadata.setImageVersion(kImageVersion);
    metadata.addLsuTags(lsuNameOf(handle), kind, imageNameOf(handle));
    metadata.addImageTags(taggedName, kind);
    metadata.setDate(textOf(handle->definition.img_date, STS_MAX_DATE));
    metadata.setPolicy(textOf(handle->definition.img_policy, STS_MAX_POLICYNAME));
    metadata.setSaveAs(handle->definition.img_saveas);
    metadata.setFlags(handle->definition.img_flags);
    metadata.setStatus(kCreatedStatus);
    if (partTags) metadata.addImagePartTags(imageNameOf(handle), handle->object.getId());
    return metadata;
}

// ---- writing ------------------------------------------------------------------

namespace {

// Most new blocks of one flush stored with requests in flight at once.
constexpr size_t kBlocksInFlight = 8;

// A run of buffers stored as new blocks with requests in flight: per block
// its names, its create and the result of storing it.
struct BlockRun {
    size_t from = 0;   // the run's first buffer
    int64_t base = 0;  // the number of its first block
    std::vector<std::string> names;
    std::vector<std::string> objectNames;
    std::vector<ObjectCreate> creates;
    std::vector<RangedWrite> writes;  // of the blocks created, in block order
    std::vector<size_t> written;      // the block of each write
    std::vector<int> results;

    size_t size() const { return names.size(); }
};

// Gives the run of count blocks its names once the store is known to hold no
// object of any of them. handled false leaves the run to the single path: its
// numbers would pass the largest block count, or an object carries one of the
// names, which the single path skips.
int nameBlockRun(stsp_image_handle_s* handle, size_t count, BlockRun& run, bool& handled) {
    handled = false;
    run.base = std::max<int64_t>(handle->blockCount, static_cast<int64_t>(handle->blockMap.size()));
    if (run.base + static_cast<int64_t>(count) >= std::numeric_limits<int32_t>::max()) return STS_EOK;
    const std::string image = imageNameOf(handle);
    run.names.resize(count);
    run.objectNames.resize(count);
    for (size_t k = 0; k < count; ++k) {
        run.names[k] = "block" + std::to_string(run.base + static_cast<int64_t>(k));
        run.objectNames[k] = image + ":" + run.names[k];
    }
    int status =
        checkBlockNames(handle, run.base, std::max<int64_t>(static_cast<int64_t>(count), handle->refs.namesAhead));
    growNamesAhead(handle);
    if (status != STS_EOK) {
        logMessage(serverOf(handle), kBlockFn, QEL_LOG_ERROR, "atmos.openObject failed. leave.");
        handled = true;
        return status;
    }
    for (const std::string& name : run.names) {
        if (handle->refs.checkedNames[name]) return STS_EOK;
    }
    for (const std::string& name : run.names) handle->refs.checkedNames.erase(name);
    handled = true;
    return STS_EOK;
}

// Creates the run's block objects; every name is used from then on, whether
// its create arrived or not.
void createBlockRun(stsp_image_handle_s* handle, BlockRun& run) {
    stsp_server_handle_s* server = serverOf(handle);
    const size_t count = run.size();
    for (size_t k = 0; k < count; ++k) logMessage(server, kBlockFn, QEL_LOG_DEBUG, "entry");
    run.creates.resize(count);
    for (size_t k = 0; k < count; ++k) {
        run.creates[k].metadata = imageObjectMetadata(handle, KIND_BLOCK_DATA, run.objectNames[k]);
        run.creates[k].identity.tag = AtmosRestApi::objectTagIn(TAG_NEW, KIND_BLOCK_DATA, run.objectNames[k]);
    }
    server->atmos.createObjects(run.creates, std::min(count, kBlocksInFlight));
    handle->blockCount = static_cast<int32_t>(run.base + static_cast<int64_t>(count));
    handle->modified = 1;
}

// Writes the bytes of every block created; a block whose bytes did not
// arrive is deleted as a single append's would be.
void fillBlockRun(stsp_image_handle_s* handle, const std::vector<piBuffer_t>& buffers, BlockRun& run) {
    stsp_server_handle_s* server = serverOf(handle);
    const size_t count = run.size();
    for (size_t k = 0; k < count; ++k) {
        if (run.creates[k].status != STS_EOK) {
            logMessage(server, kBlockFn, QEL_LOG_ERROR, "atmos.createObject failed. leave.");
            continue;
        }
        RangedWrite write;
        write.object = &run.creates[k].object;
        write.data = buffers[run.from + k].data;
        write.offset = 0;
        write.length = buffers[run.from + k].length;
        run.writes.push_back(write);
        run.written.push_back(k);
    }
    if (!run.writes.empty()) server->atmos.updateObjects(run.writes, std::min(run.writes.size(), kBlocksInFlight));
    run.results.assign(count, STS_EOK);
    for (size_t k = 0; k < count; ++k) run.results[k] = run.creates[k].status;
    for (size_t w = 0; w < run.writes.size(); ++w) {
        const size_t k = run.written[w];
        if (run.writes[w].status != STS_EOK) {
            logMessage(server, kBlockFn, QEL_LOG_ERROR, "atmos.appendObject failed. leave.");
            discardUnfilledBlock(handle, run.creates[k].object, run.objectNames[k], run.names[k]);
            run.results[k] = run.writes[w].status;
        }
    }
}

// Puts every block of the run that was stored into the map, whatever the
// others did: the first failure in buffer order, else 0.
int mapBlockRun(stsp_image_handle_s* handle, const std::vector<piBuffer_t>& buffers, const BlockRun& run) {
    stsp_server_handle_s* server = serverOf(handle);
    int first = STS_EOK;
    noteMapChange(handle);
    for (size_t k = 0; k < run.size(); ++k) {
        if (run.results[k] != STS_EOK) {
            if (first == STS_EOK) first = run.results[k];
            continue;
        }
        const std::string id = run.creates[k].object.getId();
        logMessage(server, kBlockFn, QEL_LOG_DEBUG, "create block: name=%s, id=%s", run.objectNames[k].c_str(),
                   id.c_str());
        logMessage(server, kBlockFn, QEL_LOG_DEBUG, "leave.");
        bool inDoubt = false;
        for (size_t w = 0; w < run.writes.size(); ++w) {
            inDoubt = inDoubt || (run.written[w] == k && run.writes[w].inDoubt);
        }
        noteCreatedBlock(handle, run.names[k], id, inDoubt);
        const piBuffer_t& buffer = buffers[run.from + k];
        handle->blockMap.push_back(image_block_desc_s{run.names[k], buffer.offset, 0, buffer.length, id});
    }
    return first;
}

// Stores buffers that each begin at or beyond the image's end as new blocks
// with requests in flight: first the names (no object may carry them), then
// the creates, then the bytes. Each request keeps its own retry rules. Names
// the store already holds send the whole run through the single path, which
// skips them (handled false).
int appendBuffers(stsp_image_handle_s* handle, const std::vector<piBuffer_t>& buffers, size_t from, size_t to,
                  bool& handled) {
    BlockRun run;
    run.from = from;
    int status = nameBlockRun(handle, to - from, run, handled);
    if (status != STS_EOK || !handled) return status;
    createBlockRun(handle, run);
    fillBlockRun(handle, buffers, run);
    return mapBlockRun(handle, buffers, run);
}

}  // namespace

int storeBuffers(stsp_image_handle_s* handle, const std::vector<piBuffer_t>& buffers,
                 const std::function<void(size_t)>& stored) {
    size_t i = 0;
    while (i < buffers.size()) {
        // A run of buffers that each start at or past the end the one before
        // leaves: new blocks only.
        uint64_t end = imageSizeOf(handle->blockMap);
        size_t j = i;
        while (j < buffers.size() && j - i < kBlocksInFlight && buffers[j].length > 0 && buffers[j].offset >= end &&
               buffers[j].length <= UINT64_MAX - buffers[j].offset) {
            end = buffers[j].offset + buffers[j].length;
            ++j;
        }
        if (j - i >= 2) {
            bool handled = false;
            int status = appendBuffers(handle, buffers, i, j, handled);
            if (status != STS_EOK) return status;
            if (handled) {
                for (size_t k = i; k < j; ++k) stored(k);
                i = j;
                continue;
            }
        }
        int status = writeBufToImage(handle, buffers[i].data, buffers[i].offset, buffers[i].length);
        if (status != STS_EOK) return status;
        stored(i);
        ++i;
    }
    return STS_EOK;
}

namespace {

const char* const kWriteFn = "stspi_write_image";

// How far a buffered write has come through the host's bytes.
struct WriteCursor {
    const char* data;
    uint64_t at;  // the image offset of data
    uint64_t remaining;

    void advance(uint64_t n) {
        data += n;
        at += n;
        remaining -= n;
    }
};

// The answer of a write whose bytes could not be stored.
int storeFailed(stsp_server_handle_s* server, int status) {
    logMessage(server, kWriteFn, QEL_LOG_ERROR, "atmos.writeBufToImage failed. leave.");
    return status;
}

// Stores the buffers of one flush, logging each buffer stored; the write
// buffers are emptied only when all are stored, so that a failed flush
// leaves them for the next write or the close.
int flushBuffers(stsp_image_handle_s* handle, const std::vector<piBuffer_t>& buffers) {
    stsp_server_handle_s* server = serverOf(handle);
    int status = storeBuffers(handle, buffers, [server, &buffers](size_t i) {
        logMessage(server, kWriteFn, QEL_LOG_DEBUG,
                   "writeBufToImage to qel server, buffer no=%u, image offset=%" PRIu64, static_cast<unsigned>(i + 1),
                   buffers[i].offset);
    });
    if (status == STS_EOK) handle->writeBuffers.freeBufs();
    return status;
}

// How many whole buffers of the host's bytes go to a flush lent rather than
// copied: every buffer left when the bytes fill them all, else none.
uint64_t buffersToLend(const stsp_image_handle_s* handle, const WriteCursor& cursor) {
    const uint64_t whole = handle->writeBuffers.writeBufferSize();
    const uint64_t lend = handle->writeBuffers.wholeBuffersLeft();
    if (lend > 0 && whole > 0 && cursor.remaining / whole >= lend && whole * lend <= UINT64_MAX - cursor.at) {
        return lend;
    }
    return 0;
}

// Lends lend whole buffers of the host's bytes to one flush with the buffers
// held: they go out as the copies would, with their requests in flight, and
// nothing of the host's memory is kept once the call returns. When the flush
// fails they are taken into the buffers after all, as a failed flush leaves
// them, so that the next write or the close stores them again.
int lendWholeBuffers(stsp_image_handle_s* handle, WriteCursor& cursor, uint64_t lend, uint64_t& bytesWritten) {
    const uint64_t whole = handle->writeBuffers.writeBufferSize();
    std::vector<piBuffer_t> buffers = handle->writeBuffers.getBufList();
    for (uint64_t k = 0; k < lend; ++k) {
        piBuffer_t chunk;
        chunk.data = const_cast<char*>(cursor.data + k * whole);
        chunk.length = whole;
        chunk.offset = cursor.at + k * whole;
        buffers.push_back(chunk);
    }
    const uint64_t span = whole * lend;
    int status = flushBuffers(handle, buffers);
    if (status != STS_EOK) {
        uint64_t taken = 0;
        handle->writeBuffers.pushImg(cursor.data, cursor.at, span, taken);
        bytesWritten += taken;
        return status;
    }
    cursor.advance(span);
    bytesWritten += span;
    return STS_EOK;
}

// Copies into the buffers what they take of the host's bytes.
int copyIntoBuffers(stsp_image_handle_s* handle, WriteCursor& cursor, uint64_t& bytesWritten) {
    uint64_t taken = 0;
    int status = handle->writeBuffers.pushImg(cursor.data, cursor.at, cursor.remaining, taken);
    // A manager that neither takes bytes nor asks to be stored would keep the
    // write going for ever.
    if (status == STS_EOK && taken == 0 && !handle->writeBuffers.bufsFull()) status = STS_ESOFTWARE;
    if (status != STS_EOK) {
        stsp_server_handle_s* server = serverOf(handle);
        logMessage(server, kWriteFn, QEL_LOG_ERROR, "failed to push image into buffers");
        logMessage(server, kWriteFn, QEL_LOG_DEBUG, "leave");
        return status;
    }
    cursor.advance(taken);
    bytesWritten += taken;
    return STS_EOK;
}

// A write through the buffers: bytes that fill every buffer left are lent to
// a flush whole, the others copied in, and full buffers flushed. Bytes in
// buffers that are not full stay there for later writes or the close.
int writeThroughBuffers(stsp_image_handle_s* handle, const char* data, uint64_t offset, uint64_t length,
                        uint64_t& bytesWritten) {
    stsp_server_handle_s* server = serverOf(handle);
    WriteCursor cursor{data, offset, length};
    while (cursor.remaining > 0) {
        const uint64_t lend = buffersToLend(handle, cursor);
        if (lend > 0) {
            int status = lendWholeBuffers(handle, cursor, lend, bytesWritten);
            if (status != STS_EOK) return storeFailed(server, status);
            continue;
        }
        if (!handle->writeBuffers.bufsFull()) {
            int status = copyIntoBuffers(handle, cursor, bytesWritten);
            if (status != STS_EOK) return status;
        }
        if (handle->writeBuffers.bufsFull()) {
            int status = flushBuffers(handle, handle->writeBuffers.getBufList());
            if (status != STS_EOK) return storeFailed(server, status);
        }
    }
    return STS_EOK;
}

// A write with write buffering off: the host's bytes are stored as they come.
int writeStraight(stsp_image_handle_s* handle, const char* data, uint64_t offset, uint64_t length,
                  uint64_t& bytesWritten) {
    int status = writeBufToImage(handle, data, offset, length);
    if (status != STS_EOK) return storeFailed(serverOf(handle), status);
    bytesWritten = length;
    return STS_EOK;
}

}  // namespace

extern "C" int stspi_write_image(stsp_image_handle_s* handle, void*, const void* data, uint64_t length,
                                 uint64_t offset, uint64_t* bytesWritten) {
    return callGuarded([&]() {
        if (handle == nullptr || data == nullptr || bytesWritten == nullptr || handle->session == nullptr) {
            return STS_EINVAL;
        }
        stsp_server_handle_s* server = serverOf(handle);
        logMessage(server, kWriteFn, QEL_LOG_DEBUG, "entry");
        *bytesWritten = 0;
        // The read window must not serve bytes from before this write.
        handle->readBuffers.dropWindow();
        logMessage(server, kWriteFn, QEL_LOG_DEBUG, "the being written buffer offset=%" PRIu64 " length=%" PRIu64,
                   offset, length);
        const char* bytes = static_cast<const char*>(data);
        int status = handle->writeBuffers.isWriteEnabled()
                         ? writeThroughBuffers(handle, bytes, offset, length, *bytesWritten)
                         : writeStraight(handle, bytes, offset, length, *bytesWritten);
        if (status != STS_EOK) return status;
        logMessage(server, kWriteFn, QEL_LOG_DEBUG, "offset:%" PRIu64 ", length:%" PRIu64 ", bytesWritten:%" PRIu64,
                   offset, length, *bytesWritten);
        logMessage(server, kWriteFn, QEL_LOG_DEBUG, "leave");
        return STS_EOK;
    });
}

int writeBufToImage(stsp_image_handle_s* handle, const char* data, uint64_t offset, uint64_t length) {
    static const char* const fn = "writeBufToImage";
    if (handle == nullptr || handle->session == nullptr || data == nullptr) return STS_EINVAL;
    stsp_server_handle_s* server = serverOf(handle);
    logMessage(server, fn, QEL_LOG_DEBUG, "entry");
    logMessage(server, fn, QEL_LOG_DEBUG, "the being written buffer offset=%" PRIu64 " length=%" PRIu64, offset,
               length);
    if (nothingToStore(server, fn, length)) return STS_EOK;
    if (length > UINT64_MAX - offset) {
        logMessage(server, fn, QEL_LOG_ERROR, "the buffer passes the largest image offset. leave.");
        return STS_EINVAL;
    }
    const uint64_t size = imageSizeOf(handle->blockMap);
    const uint64_t end = offset + length;
    int status = STS_EOK;
    const char* failure = nullptr;
    if (offset > size) {
        logMessage(server, fn, QEL_LOG_DEBUG,
                   "there'll be a gap between the new block and the end of image. image size=%" PRIu64 ".", size);
        status = appendBufToImage(handle, offset, data, length);
        failure = "appendBufToImage failed. leave.";
    } else if (offset == size) {
        logMessage(server, fn, QEL_LOG_DEBUG, "append a buffer to the end of the image.");
        status = appendBufToImage(handle, offset, data, length);
        failure = "appendBufToImage failed. leave.";
    } else if (end > size) {
        logMessage(server, fn, QEL_LOG_DEBUG,
                   "write a buffer between the two sides of the end of the image. image size=%" PRIu64 ".", size);
        status = overwriteBufInImage(handle, data, offset, size - offset);
        if (status != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "overwrite buffer in image failed. leave.");
            return status;
        }
        status = appendBufToImage(handle, size, data + (size - offset), end - size);
        failure = "append a buffer to the image failed. leave.";
    } else {
        logMessage(server, fn, QEL_LOG_DEBUG, "write a buffer within the image. image size=%" PRIu64 ".", size);
        status = overwriteBufInImage(handle, data, offset, length);
        failure = "writeWithinImage failed. leave.";
    }
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "%s", failure);
        return status;
    }
    logMessage(server, fn, QEL_LOG_DEBUG, "leave.");
    return STS_EOK;
}

namespace {

// Stores length bytes as a new block of the image and has place put its entry,
// for the image range from imageOffset on, into the map. fn names the caller
// in the log.
int addNewBlock(stsp_image_handle_s* handle, const char* fn, const char* data, uint64_t imageOffset, uint64_t length,
                const std::function<void(block_map_t& map, const image_block_desc_s& entry)>& place) {
    std::string blockName;
    std::string blockId;
    int status = generateBlockWithId(handle, data, length, blockName, blockId);
    if (status != STS_EOK) {
        logMessage(serverOf(handle), fn, QEL_LOG_ERROR, "failed to generate block data file. leave.");
        return status;
    }
    noteMapChange(handle);
    place(handle->blockMap, image_block_desc_s{blockName, imageOffset, 0, length, blockId});
    handle->modified = 1;
    ++handle->blockCount;
    return STS_EOK;
}

}  // namespace

int appendBufToImage(stsp_image_handle_s* handle, uint64_t offset, const char* data, uint64_t length) {
    static const char* const fn = "appendBufToImage";
    if (handle == nullptr || handle->session == nullptr || data == nullptr) return STS_EINVAL;
    stsp_server_handle_s* server = serverOf(handle);
    logMessage(server, fn, QEL_LOG_DEBUG, "entry.");
    if (nothingToStore(server, fn, length)) return STS_EOK;
    int status = addNewBlock(handle, fn, data, offset, length,
                             [](block_map_t& map, const image_block_desc_s& entry) { map.push_back(entry); });
    if (status != STS_EOK) return status;
    logMessage(server, fn, QEL_LOG_DEBUG, "leave.");
    return STS_EOK;
}

int getNextBlockPostfix(const block_map_t& blockMap, int32_t blockCount, std::string& text) {
    int32_t entries = static_cast<int32_t>(blockMap.size());
    int32_t next = std::max(blockCount, entries);
    text = "block" + std::to_string(next);
    return STS_EOK;
}

int generateBlock(stsp_image_handle_s* handle, const char* data, uint64_t length, std::string& blockName) {
    std::string id;
    return generateBlockWithId(handle, data, length, blockName, id);
}

int generateBlockWithId(stsp_image_handle_s* handle, const char* data, uint64_t length, std::string& blockName,
                        std::string& blockId) {
    const char* const fn = kBlockFn;
    if (handle == nullptr || handle->session == nullptr || data == nullptr) return STS_EINVAL;
    stsp_server_handle_s* server = serverOf(handle);
    logMessage(server, fn, QEL_LOG_DEBUG, "entry");
    std::string name;
    std::string objectName;
    int status = takeBlockName(handle, name, objectName);
    if (status != STS_EOK) return status;

    ObjectId block;
    CreateIdentity identity;
    identity.tag = AtmosRestApi::objectTagIn(TAG_NEW, KIND_BLOCK_DATA, objectName);
    status = server->atmos.createObject(imageObjectMetadata(handle, KIND_BLOCK_DATA, objectName), block, identity);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.createObject failed. leave.");
        return status;
    }
    uint64_t appended = 0;
    status = server->atmos.appendObject(block, data, length, &appended);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.appendObject failed. leave.");
        discardUnfilledBlock(handle, block, objectName, name);
        return status;
    }
    if (appended != length) {
        logMessage(server, fn, QEL_LOG_ERROR,
                   "atmos.appendObject didn't append all the data. expected data length=%" PRIu64
                   ", actual data length=%" PRIu64,
                   length, appended);
        discardUnfilledBlock(handle, block, objectName, name);
        return STS_ESOFTWARE;
    }
    blockName = name;
    blockId = block.getId();
    noteCreatedBlock(handle, name, blockId, server->atmos.lastRequestInDoubt());
    logMessage(server, fn, QEL_LOG_DEBUG, "create block: name=%s, id=%s", objectName.c_str(), blockId.c_str());
    logMessage(server, fn, QEL_LOG_DEBUG, "leave.");
    return STS_EOK;
}

namespace {

const char* const kOverwriteFn = "overwriteBufInImage";

// How far an overwrite has come: the host's bytes for the image range from
// start to end, the image offset reached and the entry the walk stands at.
struct OverwriteWalk {
    const char* data;
    uint64_t start;
    uint64_t end;
    uint64_t cursor;
    size_t index;
    std::optional<ref_count_list_t> others;  // other images' counts, read at the first own block

    const char* bytesAt(uint64_t offset) const { return data + (offset - start); }
};

// Bytes that no entry holds yet, up to the entry the walk stands at, get a
// block of their own in front of it.
int overwriteGap(stsp_image_handle_s* handle, OverwriteWalk& walk, const image_block_desc_s& entry) {
    const uint64_t gapEnd = std::min(entry.imageOffset, walk.end);
    const size_t at = walk.index;
    int status = addNewBlock(handle, kOverwriteFn, walk.bytesAt(walk.cursor), walk.cursor, gapEnd - walk.cursor,
                             [at](block_map_t& map, const image_block_desc_s& gap) {
                                 map.insert(map.begin() + static_cast<std::ptrdiff_t>(at), gap);
                             });
    if (status != STS_EOK) return status;
    walk.cursor = gapEnd;
    ++walk.index;  // the entry now stands one place further on
    return STS_EOK;
}

// The bytes of the range that the entry the walk stands at holds, which must
// be an own block: rewritten in place, or in a block of their own when
// another entry or image reads them.
int overwriteEntry(stsp_image_handle_s* handle, OverwriteWalk& walk, const image_block_desc_s& entry) {
    stsp_server_handle_s* server = serverOf(handle);
    if (entry.name.empty()) {
        logMessage(server, kOverwriteFn, QEL_LOG_ERROR, "block map content is invalid. leave.");
        return STS_ESOFTWARE;
    }
    const uint64_t from = std::max(entry.imageOffset, walk.cursor);
    const uint64_t to = std::min(entry.imageOffset + entry.length, walk.end);
    if (entry.name[0] == '#') {
        logMessage(server, kOverwriteFn, QEL_LOG_ERROR, "a referred block won't be overwritten. leave.");
        return STS_ESOFTWARE;
    }
    const uint64_t blockFrom = entry.blockOffset + (from - entry.imageOffset);
    bool shared = false;
    int status = ownBytesShared(handle, walk.index, blockFrom, to - from, shared, walk.others);
    if (status != STS_EOK) {
        logMessage(server, kOverwriteFn, QEL_LOG_ERROR, "failed to write the current image block data. leave.");
        return status;
    }
    if (shared) {
        // The old bytes stay for their readers.
        status = addNewBlock(handle, kOverwriteFn, walk.bytesAt(from), from, to - from,
                             [](block_map_t& map, const image_block_desc_s& moved) {
                                 BlockMap::addBlocks(map, {moved});
                             });
        if (status != STS_EOK) return status;
        walk.cursor = to;
        walk.index = BlockMap::firstEntryEndingAfter(handle->blockMap, walk.cursor);
        return STS_EOK;
    }
    status = writeMyownBlock(handle, walk.bytesAt(from), blockFrom, to - from, walk.index);
    if (status != STS_EOK) {
        logMessage(server, kOverwriteFn, QEL_LOG_ERROR, "failed to write the current image block data. leave.");
        return status;
    }
    walk.cursor = to;
    ++walk.index;
    return STS_EOK;
}

}  // namespace

int overwriteBufInImage(stsp_image_handle_s* handle, const char* data, uint64_t start, uint64_t length) {
    if (handle == nullptr || handle->session == nullptr || data == nullptr) return STS_EINVAL;
    stsp_server_handle_s* server = serverOf(handle);
    logMessage(server, kOverwriteFn, QEL_LOG_DEBUG, "entry");
    if (nothingToStore(server, kOverwriteFn, length)) return STS_EOK;
    const block_map_t& map = handle->blockMap;
    // Entries that end before the range cannot hold any of it.
    OverwriteWalk walk{data, start, start + length, start, BlockMap::firstEntryEndingAfter(map, start), {}};
    while (walk.index < map.size()) {
        const image_block_desc_s entry = map[walk.index];
        int status = STS_EOK;
        if (walk.cursor >= entry.imageOffset + entry.length) {
            ++walk.index;
        } else if (walk.cursor < entry.imageOffset) {
            status = overwriteGap(handle, walk, entry);
        } else {
            status = overwriteEntry(handle, walk, entry);
        }
        if (status != STS_EOK) return status;
        if (walk.cursor == walk.end) break;
    }
    logMessage(server, kOverwriteFn, QEL_LOG_DEBUG, "leave.");
    return STS_EOK;
}

int writeMyownBlock(stsp_image_handle_s* handle, const char* data, uint64_t blockOffset, uint64_t length,
                    size_t index) {
    static const char* const fn = "writeMyownBlock";
    if (handle == nullptr || handle->session == nullptr || data == nullptr) return STS_EINVAL;
    stsp_server_handle_s* server = serverOf(handle);
    logMessage(server, fn, QEL_LOG_DEBUG, "entry");
    if (index >= handle->blockMap.size()) {
        logMessage(server, fn, QEL_LOG_ERROR, "the block index exceeds the total number. leave.");
        return STS_EINVAL;
    }
    const image_block_desc_s& entry = handle->blockMap[index];
    ObjectId block(entry.id);
    int status = STS_EOK;
    if (entry.id.empty()) {
        // An entry that carries no id: the block is found by its name, in
        // either format (blocks added to an old-form image carry the new
        // form, and the client's current format may be either).
        const std::string objectName = imageNameOf(handle) + ":" + entry.name;
        int format = 0;
        status = server->atmos.openObjectWithUnknownTagFormat(objectName.c_str(), block, KIND_BLOCK_DATA, &format);
        if (status != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "atmos.openOjbect failed. leave.");
            return status;
        }
    }
    uint64_t written = 0;
    status = server->atmos.updateObject(block, data, blockOffset, length, &written);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.updateObject failed. leave.");
        return status;
    }
    if (server->atmos.lastRequestInDoubt()) handle->refs.unsettledBlocks.insert(block.getId());
    logMessage(server, fn, QEL_LOG_DEBUG, "leave.");
    return STS_EOK;
}

// ---- closing ------------------------------------------------------------------

namespace {

// The bits of "status" that a close changes. The host gives them their
// meaning; the names say what the plug-in does with them: an object is created
// with the first two, every close clears kStatusNeverClosed, and a close with
// kCloseFinishing also clears kStatusUnfinished and sets kStatusFinished.
constexpr uint32_t kStatusUnfinished = 0x01;
constexpr uint32_t kStatusFinished = 0x04;
constexpr uint32_t kStatusNeverClosed = 0x20;
static_assert(kCreatedStatus == (kStatusNeverClosed | kStatusUnfinished), "what an object is created with");
constexpr int32_t kCloseFinishing = 1;

// The status a close stores for the one held.
uint32_t closedStatus(uint32_t held, int32_t closeFlag) {
    if (closeFlag == kCloseFinishing) return (held & ~(kStatusNeverClosed | kStatusUnfinished)) | kStatusFinished;
    return held & ~kStatusNeverClosed;
}

// The steps of a close after its argument check; the caller releases the
// handle whatever they answer.
int closeImage(stsp_image_handle_s* handle, int32_t closeFlag) {
    static const char* const fn = "stspi_close_image";
    stsp_server_handle_s* server = serverOf(handle);
    logMessage(server, fn, QEL_LOG_DEBUG, "entry");
    if (handle->writeBuffers.isWriteEnabled()) {
        std::vector<piBuffer_t> buffers = handle->writeBuffers.getBufList();
        int status = storeBuffers(handle, buffers, [](size_t) {});
        if (status != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "write buffer to image failed. leave");
            return status;
        }
        handle->writeBuffers.freeBufs();
    }

    if (handle->modified) {
        int status = storeChangedMap(handle);
        if (status != STS_EOK) return status;
    }

    // A reader's map is the stored one: its size stays as the writer stored
    // it. The status records every close. Both go out together.
    std::vector<StoreRequest> updates;
    const bool sized = handle->modified || handle->mode != kReadMode;
    if (sized) {
        updates.push_back(StoreRequest::setMetadata(handle->object, "image_size",
                                                    std::to_string(imageSizeOf(handle->blockMap))));
    }
    const uint32_t next = closedStatus(handle->object.getStatus(), closeFlag);
    updates.push_back(StoreRequest::setMetadata(handle->object, "status", std::to_string(static_cast<int32_t>(next))));
    server->atmos.performAll(updates, updates.size());
    if (sized && updates.front().status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.updateUserMetadata for image_size failed");
        logMessage(server, fn, QEL_LOG_DEBUG, "leave.");
        return updates.front().status;
    }
    if (updates.back().status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.updateUserMetadata failed");
        logMessage(server, fn, QEL_LOG_DEBUG, "leave");
        return updates.back().status;
    }
    logMessage(server, fn, QEL_LOG_DEBUG, "leave");
    return STS_EOK;
}

}  // namespace

extern "C" int stspi_close_image(stsp_image_handle_s* handle, int32_t closeFlag, void*) {
    if (handle == nullptr || handle->session == nullptr) return STS_EINVAL;
    // The handle ends here on every path, an exception's included.
    std::unique_ptr<stsp_image_handle_s, void (*)(stsp_image_handle_s*)> owned(handle, releaseImageHandle);
    return callGuarded([&]() { return closeImage(handle, closeFlag); });
}
