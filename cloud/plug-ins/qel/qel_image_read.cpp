// Reading images: the block map turns a range into pieces, each read from a
// block object of the image or of the image that owns a shared block, through
// the read-ahead window when read buffering is on.
#include <cinttypes>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "AtmosRestApi.h"
#include "BlockMap.h"
#include "ImageDefinition.h"
#include "qel.h"
#include "qel_image_handle.h"
#include "qel_log.h"
#include "qel_server_handle.h"
#include "sts_status.h"

using Qstr::Plugin::Common::BlockMap;
using Qstr::Plugin::Common::ImageDefinition;

namespace {

// Most block reads of one window in flight at once.
constexpr size_t kReadsInFlight = 8;

}  // namespace

extern "C" int stspi_read_image(stsp_image_handle_s* handle, void* buffer, uint64_t length, uint64_t offset,
                                uint64_t* bytesRead) {
    static const char* const fn = "stspi_read_image";
    return callGuarded([&]() {
        if (handle == nullptr || buffer == nullptr || bytesRead == nullptr || handle->session == nullptr) {
            return STS_EINVAL;
        }
        stsp_server_handle_s* server = handle->lsu.sl_server_handle;
        logMessage(server, fn, QEL_LOG_DEBUG, "entry");
        *bytesRead = 0;
        int status = readBufFromImage(handle, static_cast<char*>(buffer), offset, length, bytesRead);
        if (status != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "read buffer from image failed. leave.");
            return status;
        }
        logMessage(server, fn, QEL_LOG_DEBUG, "leave");
        return STS_EOK;
    });
}

int readBufFromImage(stsp_image_handle_s* handle, char* buffer, uint64_t offset, uint64_t length,
                     uint64_t* bytesRead) {
    static const char* const fn = "readBufFromImage";
    if (handle == nullptr || buffer == nullptr || bytesRead == nullptr || handle->session == nullptr) {
        return STS_EINVAL;
    }
    stsp_server_handle_s* server = handle->lsu.sl_server_handle;
    if (server == nullptr) return STS_EINVAL;
    server->atmos.setTagFormat(handle->tagFormat);
    logMessage(server, fn, QEL_LOG_DEBUG, "entry");
    logMessage(server, fn, QEL_LOG_DEBUG, "the buffer being read offset=%" PRIu64 " length=%" PRIu64, offset, length);
    *bytesRead = 0;
    const std::string imageName = ImageDefinition::fieldText(handle->definition.img_basename, STS_MAX_IMAGENAME);
    auto& window = handle->readBuffers;
    if (window.isReadEnabled()) {
        uint64_t served = 0;
        if (window.readImg(buffer, offset, length, served) == STS_EOK) {
            *bytesRead = served;
        } else if (served == 0 && length >= window.generateBufSize()) {
            // A read that takes a whole fresh window goes straight into the
            // host's buffer: the same bytes, without a copy through the window.
            const uint64_t size = std::min(window.generateBufSize(), UINT64_MAX - offset);
            int status = readBufFromImageBlocks(handle->session, server, imageName, handle->blockMap,
                                                handle->requestHint, buffer, offset, size, *bytesRead, handle->tagMap,
                                                &handle->foundBlocks);
            if (status != STS_EOK) {
                logMessage(server, fn, QEL_LOG_ERROR, "read buffer from image failed. leave.");
                return status;
            }
            if (*bytesRead < length) {
                logMessage(server, fn, QEL_LOG_DEBUG, "read image data from buffer manager incompletely(%d).",
                           STS_ENOENT);
            }
        } else {
            const uint64_t windowOffset = offset + served;
            uint64_t windowSize = window.generateBufSize();
            if (served > 0) windowSize += length - served;
            // No image byte lies at or beyond 2^64: the window ends there.
            windowSize = std::min(windowSize, UINT64_MAX - windowOffset);
            int status = window.initializeBuffer(windowSize, windowOffset);
            if (status != STS_EOK) {
                logMessage(server, fn, QEL_LOG_ERROR, "initialize buffer manager failed. leave.");
                return status;
            }
            char* memory = window.getBuffer(0, windowSize);
            uint64_t filled = 0;
            status = readBufFromImageBlocks(handle->session, server, imageName, handle->blockMap, handle->requestHint,
                                            memory, windowOffset, windowSize, filled, handle->tagMap,
                                            &handle->foundBlocks);
            if (status != STS_EOK) {
                window.returnBuffer(windowSize);
                logMessage(server, fn, QEL_LOG_ERROR, "read buffer from image failed. leave.");
                return status;
            }
            if (filled < windowSize) window.returnBuffer(windowSize - filled);
            uint64_t servedAfter = 0;
            int rest = window.readImg(buffer + served, offset + served, length - served, servedAfter);
            if (rest != STS_EOK) {
                logMessage(server, fn, QEL_LOG_DEBUG, "read image data from buffer manager incompletely(%d).", rest);
            }
            *bytesRead = served + servedAfter;
        }
    } else {
        int status = readBufFromImageBlocks(handle->session, server, imageName, handle->blockMap, handle->requestHint,
                                            buffer, offset, length, *bytesRead, handle->tagMap, &handle->foundBlocks);
        if (status != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "read buffer from image failed. leave.");
            return status;
        }
    }
    logMessage(server, fn, QEL_LOG_DEBUG, "the buffer's read length=%" PRIu64, *bytesRead);
    logMessage(server, fn, QEL_LOG_DEBUG, "leave.");
    return STS_EOK;
}

int readBufFromImageBlocks(sts_session_def_v7_t* session, stsp_server_handle_s* server,
                           const std::string& imageName, const block_map_t& blockMap, int32_t& hint,
                           char* buffer, uint64_t offset, uint64_t length, uint64_t& bytesRead,
                           std::map<std::string, int>& tagMap, std::unordered_map<std::string, ObjectId>* found) {
    static const char* const fn = "readBufFromImage";
    if (buffer == nullptr || session == nullptr || server == nullptr) return STS_EINVAL;
    logMessage(server, fn, QEL_LOG_DEBUG, "entry");
    int cursor = hint;
    block_map_t pieces = BlockMap::buildRequestList(offset, length, blockMap, cursor);
    hint = cursor;

    // The block object of every piece first: the entry names the very object
    // its bytes were written to, and only an entry of a map stored before ids
    // were kept is looked up, once per handle.
    std::vector<ObjectId> blocks(pieces.size());
    size_t resolved = 0;
    int lookupStatus = STS_EOK;
    for (; resolved < pieces.size(); ++resolved) {
        const image_block_desc_s& piece = pieces[resolved];
        if (BlockMap::isGap(piece)) continue;
        std::string owner = imageName;
        std::string blockName = piece.name;
        if (piece.name[0] == '#') {
            size_t slash = piece.name.rfind('/');
            if (slash == std::string::npos || slash + 1 == piece.name.size()) {
                lookupStatus = STS_ESOFTWARE;
                break;
            }
            owner = piece.name.substr(1, slash - 1);
            blockName = piece.name.substr(slash + 1);
        }
        blocks[resolved] = ObjectId(piece.id);
        if (!piece.id.empty()) continue;
        const std::string key = owner + ":" + blockName;
        if (found != nullptr) {
            auto hit = found->find(key);
            if (hit != found->end()) {
                blocks[resolved] = hit->second;
                continue;
            }
        }
        lookupStatus = getBlockDataImageObjectID(session, server, owner, blockName, tagMap, blocks[resolved]);
        if (lookupStatus != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "getBlockDataImageObjectID  failed. leave.");
            break;
        }
        if (found != nullptr) found->emplace(key, blocks[resolved]);
    }

    // Then the bytes of the pieces before any failed lookup, several blocks
    // with requests in flight; gaps read as zeros.
    std::vector<RangedRead> reads;
    char* at = buffer;
    for (size_t i = 0; i < resolved; ++i) {
        const image_block_desc_s& piece = pieces[i];
        if (BlockMap::isGap(piece)) {
            memset(at, 0, piece.length);
        } else {
            RangedRead read;
            read.object = blocks[i];
            read.buffer = at;
            read.offset = piece.blockOffset;
            read.length = piece.length;
            reads.push_back(read);
        }
        at += piece.length;
    }
    if (reads.size() == 1) {
        reads[0].status = readBlockData(session, server, reads[0].object, reads[0].buffer, reads[0].offset,
                                        reads[0].length);
    } else if (reads.size() > 1) {
        for (size_t k = 0; k < reads.size(); ++k) logMessage(server, "readBlockData", QEL_LOG_DEBUG, "entry");
        server->atmos.readObjects(reads, std::min<size_t>(reads.size(), kReadsInFlight));
        for (RangedRead& read : reads) {
            if (read.status != STS_EOK) {
                logMessage(server, "readBlockData", QEL_LOG_ERROR, "atmos.readObject failed. leave.");
            } else if (read.received != read.length) {
                logMessage(server, "readBlockData", QEL_LOG_ERROR,
                           "the buffer's read length is not equal to the requested length, requested length=%" PRIu64
                           " read length=%" PRIu64,
                           read.length, read.received);
                read.status = STS_ESOFTWARE;
            } else {
                logMessage(server, "readBlockData", QEL_LOG_DEBUG, "leave");
            }
        }
    }
    size_t next = 0;
    for (size_t i = 0; i < resolved; ++i) {
        if (!BlockMap::isGap(pieces[i])) {
            const int status = reads[next++].status;
            if (status != STS_EOK) {
                logMessage(server, fn, QEL_LOG_ERROR, "read block data failed. leave.");
                return status;
            }
        }
        bytesRead += pieces[i].length;
    }
    if (lookupStatus != STS_EOK) return lookupStatus;
    logMessage(server, fn, QEL_LOG_DEBUG, "leave");
    return STS_EOK;
}

int readBlockData(sts_session_def_v7_t* session, stsp_server_handle_s* server, ObjectId& block, char* buffer,
                  uint64_t blockOffset, uint64_t length) {
    static const char* const fn = "readBlockData";
    if (session == nullptr || buffer == nullptr || server == nullptr) return STS_EINVAL;
    logMessage(server, fn, QEL_LOG_DEBUG, "entry");
    // A block named by its id in the map has no listed size to compare with.
    if (block.isSizeListed() && blockOffset + length > block.getSize()) {
        logMessage(server, fn, QEL_LOG_ERROR,
                   "the requested reading range exceeds the object size.object size=%" PRIu64
                   " requested offset=%" PRIu64 " requested length=%" PRIu64,
                   block.getSize(), blockOffset, length);
    }
    uint64_t received = 0;
    int status = server->atmos.readObject(block, buffer, blockOffset, length, &received);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.readObject failed. leave.");
        return status;
    }
    if (received != length) {
        logMessage(server, fn, QEL_LOG_ERROR,
                   "the buffer's read length is not equal to the requested length, requested length=%" PRIu64
                   " read length=%" PRIu64,
                   length, received);
        return STS_ESOFTWARE;
    }
    logMessage(server, fn, QEL_LOG_DEBUG, "leave");
    return STS_EOK;
}

int getBlockDataImageObjectID(sts_session_def_v7_t*, stsp_server_handle_s* server, const std::string& imageName,
                              const std::string& blockName, std::map<std::string, int>& tagMap, ObjectId& block) {
    static const char* const fn = "getBlockDataImageObjectID";
    if (server == nullptr) return STS_EINVAL;
    AtmosRestApi& atmos = server->atmos;
    const std::string objectName = imageName + ":" + blockName;
    logMessage(server, fn, QEL_LOG_DEBUG, "enter %s %s", imageName.c_str(), blockName.c_str());
    int status;
    int format = 0;
    if (atmos.getTagFormat() == TAG_OLD) {
        logMessage(server, fn, QEL_LOG_DEBUG, "AtmosRestApi::TAG_OLD");
        // Blocks added to an old-form image carry the new form: after a miss in
        // the old format the lookup tries the new one.
        status = atmos.openObjectWithUnknownTagFormat(objectName.c_str(), block, KIND_BLOCK_DATA, &format);
    } else {
        auto known = tagMap.find(imageName);
        if (known == tagMap.end()) {
            logMessage(server, fn, QEL_LOG_DEBUG, "tagMap.end()");
            status = atmos.openObjectWithUnknownTagFormat(objectName.c_str(), block, KIND_BLOCK_DATA, &format);
            if (status == STS_EOK) {
                logMessage(server, fn, QEL_LOG_DEBUG, "insetring into map");
                tagMap[imageName] = format;
                logMessage(server, fn, QEL_LOG_DEBUG, "msp size is %d", static_cast<int>(tagMap.size()));
            }
        } else {
            logMessage(server, fn, QEL_LOG_DEBUG, "map contains image");
            const int current = atmos.getTagFormat();
            atmos.setTagFormat(known->second);
            // An image of either form may hold blocks of the other: the format
            // found first is tried first, the other after a miss.
            status = atmos.openObjectWithUnknownTagFormat(objectName.c_str(), block, KIND_BLOCK_DATA, &format);
            atmos.setTagFormat(current);
        }
    }
    logMessage(server, fn, QEL_LOG_DEBUG, "leave");
    return status;
}
