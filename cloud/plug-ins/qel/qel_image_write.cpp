// Writing images: host writes go through the write buffers (or straight
// through) into block data objects and block-map entries; the close stores
// the buffers, the reference lists and the block map, and the image's size
// and status.
#include <algorithm>
#include <cinttypes>
#include <memory>
#include <string>
#include <vector>

#include "AtmosRestApi.h"
#include "BlockMap.h"
#include "ImageDefinition.h"
#include "qel.h"
#include "qel_image_handle.h"
#include "qel_log.h"
#include "qel_server_handle.h"
#include "qel_util_refcount.h"
#include "sts_status.h"

using Qstr::Plugin::Common::BlockMap;
using Qstr::Plugin::Common::ImageDefinition;
using Qstr::Plugin::Common::piBuffer_t;

namespace {

const char* const kImageVersion = "1.0";
const uint32_t kNewObjectStatus = 33;

stsp_server_handle_s* serverOf(stsp_image_handle_s* handle) { return handle->lsu.sl_server_handle; }

std::string lsuNameOf(const stsp_image_handle_s* handle) {
    return ImageDefinition::fieldText(handle->lsu.sl_lsu_name, STS_MAX_LSUNAME);
}

std::string textOf(const char* field, size_t width) { return ImageDefinition::fieldText(field, width); }

// A block object that was created but not filled must not stay under a name
// that the next block gets: it is deleted, and when that fails its name is
// skipped from now on (the raised count is stored with the block map).
void discardUnfilledBlock(stsp_image_handle_s* handle, ObjectId& block, const std::string& objectName,
                          const std::string& blockName) {
    static const char* const fn = "generateBlock";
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

MetadataList imageObjectMetadata(const stsp_image_handle_s* handle, ObjectKind kind, const std::string& taggedName) {
    MetadataList metadata;
    metadata.setImageVersion(kImageVersion);
    metadata.addLsuTags(lsuNameOf(handle), kind, imageNameOf(handle));
    metadata.addImageTags(taggedName, kind);
    metadata.setDate(textOf(handle->definition.img_date, STS_MAX_DATE));
    metadata.setPolicy(textOf(handle->definition.img_policy, STS_MAX_POLICYNAME));
    metadata.setSaveAs(handle->definition.img_saveas);
    metadata.setFlags(handle->definition.img_flags);
    metadata.setStatus(kNewObjectStatus);
    return metadata;
}

// ---- writing ------------------------------------------------------------------

extern "C" int stspi_write_image(stsp_image_handle_s* handle, void*, const void* data, uint64_t length,
                                 uint64_t offset, uint64_t* bytesWritten) {
    static const char* const fn = "stspi_write_image";
    return callGuarded([&]() {
        if (handle == nullptr || data == nullptr || bytesWritten == nullptr || handle->session == nullptr) {
            return STS_EINVAL;
        }
        stsp_server_handle_s* server = serverOf(handle);
        logMessage(server, fn, QEL_LOG_DEBUG, "entry");
        *bytesWritten = 0;
        logMessage(server, fn, QEL_LOG_DEBUG, "the being written buffer offset=%" PRIu64 " length=%" PRIu64, offset,
                   length);
        const char* bytes = static_cast<const char*>(data);
        if (handle->writeBuffers.isWriteEnabled()) {
            const char* cursor = bytes;
            uint64_t at = offset;
            uint64_t remaining = length;
            while (remaining > 0) {
                if (!handle->writeBuffers.bufsFull()) {
                    uint64_t taken = 0;
                    int status = handle->writeBuffers.pushImg(cursor, at, remaining, taken);
                    if (status != STS_EOK) {
                        logMessage(server, fn, QEL_LOG_ERROR, "failed to push image into buffers");
                        logMessage(server, fn, QEL_LOG_DEBUG, "leave");
                        return status;
                    }
                    // A manager that neither takes bytes nor asks to be stored
                    // would keep this loop going for ever.
                    if (taken == 0 && !handle->writeBuffers.bufsFull()) {
                        logMessage(server, fn, QEL_LOG_ERROR, "failed to push image into buffers");
                        logMessage(server, fn, QEL_LOG_DEBUG, "leave");
                        return STS_ESOFTWARE;
                    }
                    cursor += taken;
                    at += taken;
                    remaining -= taken;
                    *bytesWritten += taken;
                }
                if (handle->writeBuffers.bufsFull()) {
                    std::vector<piBuffer_t> buffers = handle->writeBuffers.getBufList();
                    for (size_t i = 0; i < buffers.size(); ++i) {
                        int status = writeBufToImage(handle, buffers[i].data, buffers[i].offset, buffers[i].length);
                        if (status != STS_EOK) {
                            logMessage(server, fn, QEL_LOG_ERROR, "atmos.writeBufToImage failed. leave.");
                            return status;
                        }
                        logMessage(server, fn, QEL_LOG_DEBUG,
                                   "writeBufToImage to qel server, buffer no=%u, image offset=%" PRIu64,
                                   static_cast<unsigned>(i + 1), buffers[i].offset);
                    }
                    handle->writeBuffers.freeBufs();
                }
            }
        } else {
            int status = writeBufToImage(handle, bytes, offset, length);
            if (status != STS_EOK) {
                logMessage(server, fn, QEL_LOG_ERROR, "atmos.writeBufToImage failed. leave.");
                return status;
            }
            *bytesWritten = length;
        }
        logMessage(server, fn, QEL_LOG_DEBUG, "offset:%" PRIu64 ", length:%" PRIu64 ", bytesWritten:%" PRIu64, offset,
                   length, *bytesWritten);
        logMessage(server, fn, QEL_LOG_DEBUG, "leave");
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
    if (length == 0) {
        logMessage(server, fn, QEL_LOG_ERROR, "the buffer length is zero. leave.");
        return STS_EOK;
    }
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

int appendBufToImage(stsp_image_handle_s* handle, uint64_t offset, const char* data, uint64_t length) {
    static const char* const fn = "appendBufToImage";
    if (handle == nullptr || handle->session == nullptr || data == nullptr) return STS_EINVAL;
    stsp_server_handle_s* server = serverOf(handle);
    logMessage(server, fn, QEL_LOG_DEBUG, "entry.");
    if (length == 0) {
        logMessage(server, fn, QEL_LOG_ERROR, "the buffer length is zero. leave.");
        return STS_EOK;
    }
    std::string blockName;
    int status = generateBlock(handle, data, length, blockName);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "failed to generate block data file. leave.");
        return status;
    }
    image_block_desc_s entry;
    entry.name = blockName;
    entry.imageOffset = offset;
    entry.blockOffset = 0;
    entry.length = length;
    handle->blockMap.push_back(entry);
    handle->modified = 1;
    ++handle->blockCount;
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
    static const char* const fn = "generateBlock";
    if (handle == nullptr || handle->session == nullptr || data == nullptr) return STS_EINVAL;
    stsp_server_handle_s* server = serverOf(handle);
    logMessage(server, fn, QEL_LOG_DEBUG, "entry");
    std::string name;
    getNextBlockPostfix(handle->blockMap, handle->blockCount, name);
    const std::string imageName = imageNameOf(handle);
    const std::string objectName = imageName + ":" + name;

    ObjectId block;
    int status = server->atmos.createObject(imageObjectMetadata(handle, KIND_BLOCK_DATA, objectName), block);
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
    std::string id = block.getId();
    logMessage(server, fn, QEL_LOG_DEBUG, "create block: name=%s, id=%s", objectName.c_str(), id.c_str());
    logMessage(server, fn, QEL_LOG_DEBUG, "leave.");
    return STS_EOK;
}

int overwriteBufInImage(stsp_image_handle_s* handle, const char* data, uint64_t start, uint64_t length) {
    static const char* const fn = "overwriteBufInImage";
    if (handle == nullptr || handle->session == nullptr || data == nullptr) return STS_EINVAL;
    stsp_server_handle_s* server = serverOf(handle);
    logMessage(server, fn, QEL_LOG_DEBUG, "entry");
    if (length == 0) {
        logMessage(server, fn, QEL_LOG_ERROR, "the buffer length is zero. leave.");
        return STS_EOK;
    }
    const uint64_t end = start + length;
    uint64_t cursor = start;
    block_map_t& map = handle->blockMap;
    size_t i = 0;
    while (i < map.size()) {
        const image_block_desc_s entry = map[i];
        const uint64_t entryEnd = entry.imageOffset + entry.length;
        if (cursor >= entryEnd) {
            ++i;
            continue;
        }
        if (cursor < entry.imageOffset) {
            // Bytes that no entry holds yet get a block of their own.
            const uint64_t gapEnd = std::min(entry.imageOffset, end);
            std::string blockName;
            int status = generateBlock(handle, data + (cursor - start), gapEnd - cursor, blockName);
            if (status != STS_EOK) {
                logMessage(server, fn, QEL_LOG_ERROR, "failed to generate block data file. leave.");
                return status;
            }
            image_block_desc_s gap;
            gap.name = blockName;
            gap.imageOffset = cursor;
            gap.blockOffset = 0;
            gap.length = gapEnd - cursor;
            map.insert(map.begin() + static_cast<std::ptrdiff_t>(i), gap);
            handle->modified = 1;
            ++handle->blockCount;
            cursor = gapEnd;
            if (cursor == end) break;
            ++i;  // the entry now stands one place further on
            continue;
        }
        if (entry.name.empty()) {
            logMessage(server, fn, QEL_LOG_ERROR, "block map content is invalid. leave.");
            return STS_ESOFTWARE;
        }
        const uint64_t from = std::max(entry.imageOffset, cursor);
        const uint64_t to = std::min(entryEnd, end);
        if (entry.name[0] == '#') {
            logMessage(server, fn, QEL_LOG_ERROR, "a referred block won't be overwritten. leave.");
            return STS_ESOFTWARE;
        }
        int status = writeMyownBlock(handle, data + (from - start), entry.blockOffset + (from - entry.imageOffset),
                                     to - from, i);
        if (status != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "failed to write the current image block data. leave.");
            return status;
        }
        cursor = to;
        if (cursor == end) break;
        ++i;
    }
    logMessage(server, fn, QEL_LOG_DEBUG, "leave.");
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
    const std::string objectName = imageNameOf(handle) + ":" + handle->blockMap[index].name;
    // Either format: blocks added to an old-form image carry the new form, and
    // the client's current format may be either.
    ObjectId block;
    int format = 0;
    int status = server->atmos.openObjectWithUnknownTagFormat(objectName.c_str(), block, KIND_BLOCK_DATA, &format);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.openOjbect failed. leave.");
        return status;
    }
    uint64_t written = 0;
    status = server->atmos.updateObject(block, data, blockOffset, length, &written);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.updateObject failed. leave.");
        return status;
    }
    logMessage(server, fn, QEL_LOG_DEBUG, "leave.");
    return STS_EOK;
}

// ---- closing ------------------------------------------------------------------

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

int createImageRefFiles(stsp_image_handle_s* handle) {
    static const char* const fn = "createImageRefFiles";
    if (handle == nullptr || handle->session == nullptr) return STS_EINVAL;
    stsp_server_handle_s* server = serverOf(handle);
    logMessage(server, fn, QEL_LOG_DEBUG, "entry");
    const std::string image = imageNameOf(handle);
    ref_count_tally_t tally;
    int status = tallyBlockReferences(image, handle->blockMap, tally);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "parse reference count from block map failed. leave.");
        return status;
    }
    for (const auto& referred : tally) {
        const std::string& name = referred.first;
        ObjectId reference;
        status = openReference(server->atmos, image, name, reference);
        if (status == STS_EOK) {
            logMessage(server, fn, QEL_LOG_DEBUG, "file referring/referred: %s/%s already exists.", image.c_str(),
                       name.c_str());
        } else if (status == STS_ENOOBJ) {
            logMessage(server, fn, QEL_LOG_DEBUG, "file referring/referred: %s/%s doesn't exist. create it...",
                       image.c_str(), name.c_str());
            // Reference objects carry no per-name tag of their own: the
            // reference tags below are how they are found.
            MetadataList metadata = imageObjectMetadata(handle, KIND_REFERENCE, image);
            metadata.addReferenceTags(image, name, KIND_REFERENCE);
            reference = ObjectId();
            status = server->atmos.createObject(metadata, reference);
            if (status != STS_EOK) {
                logMessage(server, fn, QEL_LOG_ERROR, "atmos.createObject failed. leave.");
                return status;
            }
            std::string id = reference.getId();
            logMessage(server, fn, QEL_LOG_DEBUG, "create reference file: name=%s/%s, id=%s", image.c_str(),
                       name.c_str(), id.c_str());
        } else {
            logMessage(server, fn, QEL_LOG_ERROR, "atmos.openObject failed. leave.");
            return status;
        }
        status = saveRefCountListToObject(server, reference, referred.second);
        if (status != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "save reference file failed(error code=%d). leave.", status);
            return status;
        }
    }
    logMessage(server, fn, QEL_LOG_DEBUG, "leave");
    return STS_EOK;
}

namespace {

// The steps of a close after its argument check; the caller releases the
// handle whatever they answer.
int closeImage(stsp_image_handle_s* handle, int32_t closeFlag) {
    static const char* const fn = "stspi_close_image";
    stsp_server_handle_s* server = serverOf(handle);
    logMessage(server, fn, QEL_LOG_DEBUG, "entry");
    if (handle->writeBuffers.isWriteEnabled()) {
        std::vector<piBuffer_t> buffers = handle->writeBuffers.getBufList();
        for (const piBuffer_t& buffer : buffers) {
            int status = writeBufToImage(handle, buffer.data, buffer.offset, buffer.length);
            if (status != STS_EOK) {
                logMessage(server, fn, QEL_LOG_ERROR, "write buffer to image failed. leave");
                return status;
            }
        }
        handle->writeBuffers.freeBufs();
    }

    if (handle->modified) {
        int status = createImageRefFiles(handle);
        if (status != STS_EOK) return status;
        std::string text;
        if (!handle->blockMap.empty()) {
            BlockMap::sortBlockMap(handle->blockMap);
            status = BlockMap::isBlockMapNormalized(handle->blockMap);
            if (status != STS_EOK) {
                logMessage(server, fn, QEL_LOG_ERROR, "block map is not normalized. leave.");
                return status;
            }
            status = BlockMap::buildBlockMapBuf(handle->blockMap, text, static_cast<uint32_t>(handle->blockCount));
            if (status != STS_EOK) {
                logMessage(server, fn, QEL_LOG_ERROR, "build block map buffer failed. leave.");
                return status;
            }
        } else if (handle->blockCount > 0) {
            // No entry, yet a block name was used up by an object that could
            // not be deleted: the count alone is stored so a reopen skips it.
            status = BlockMap::buildBlockMapBuf(handle->blockMap, text, static_cast<uint32_t>(handle->blockCount));
            if (status != STS_EOK) {
                logMessage(server, fn, QEL_LOG_ERROR, "build block map buffer failed. leave.");
                return status;
            }
        }
        // One request replaces the whole body, so a failure leaves the stored
        // map as it was instead of an emptied one.
        uint64_t written = 0;
        status = server->atmos.replaceObject(handle->object, text.data(), text.size(), &written);
        if (status != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "atmos.replaceObject failed. leave.");
            return status;
        }
        if (written != text.size()) {
            logMessage(server, fn, QEL_LOG_ERROR, "the block map file wasn't written completely. leave.");
            return STS_ESOFTWARE;
        }
        handle->object.setSize(text.size());
    }

    const std::string size = std::to_string(imageSizeOf(handle->blockMap));
    int status = server->atmos.updateUserMetadata(handle->object, "image_size", size);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.updateUserMetadata for image_size failed");
        logMessage(server, fn, QEL_LOG_DEBUG, "leave.");
        return status;
    }
    const uint32_t held = handle->object.getStatus();
    const uint32_t next = closeFlag == 1 ? ((held & ~0x21u) | 0x04u) : (held & ~0x20u);
    status = server->atmos.updateUserMetadata(handle->object, "status",
                                              std::to_string(static_cast<int32_t>(next)));
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.updateUserMetadata failed");
        logMessage(server, fn, QEL_LOG_DEBUG, "leave");
        return status;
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
