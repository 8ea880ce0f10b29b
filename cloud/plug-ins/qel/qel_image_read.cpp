// Reading images: the block map turns a range into pieces, each read from a
// block object of the image or of the image that owns a shared block, through
// the read-ahead window when read buffering is on.
#include <cinttypes>
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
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

// Most block reads of one range in flight at once.
constexpr size_t kReadsInFlight = 8;
// Bytes of a block object between two of its pieces that one read spans
// rather than sending a request for each: about what a round trip costs.
constexpr uint64_t kJoinGap = 64 * 1024;
// A read whose pieces do not lie side by side in both the block and the
// host's buffer lands in memory of its own and is then spread: at most this
// many bytes and pieces each, so that the reads in flight bound the memory.
constexpr uint64_t kMaxSpreadBytes = 4 * 1024 * 1024;
constexpr size_t kMaxSpreadPieces = 8192;
// Reads that still take pieces while the range is walked.
constexpr size_t kOpenReads = 8;

// The image and block names of a piece: an own block of the image, or a
// shared one of the image that owns it. False for a shared name without "/"
// or with nothing after its last "/".
bool pieceOwner(const std::string& name, const std::string& imageName, std::string& owner, std::string& block) {
    if (name[0] != '#') {
        owner = imageName;
        block = name;
        return true;
    }
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos || slash + 1 == name.size()) return false;
    owner = name.substr(1, slash - 1);
    block = name.substr(slash + 1);
    return true;
}

// Where the bytes of one piece go: length bytes of the block object from
// blockOffset on, into the buffer at bufferAt.
struct Target {
    uint64_t bufferAt = 0;
    uint64_t blockOffset = 0;
    uint64_t length = 0;
};

// One ranged read of a block object, serving one piece or more.
struct BlockRead {
    RangedRead read;
    std::string key;  // the block object's id
    uint64_t low = 0;
    uint64_t high = 0;
    std::vector<Target> targets;  // in image order; pieces side by side in both are one
    std::unique_ptr<char[]> spread;
    uint64_t lastUse = 0;

    // The bytes go straight into the host's buffer.
    bool direct() const {
        return targets.size() == 1 && targets[0].blockOffset == low && targets[0].length == high - low;
    }
    uint64_t firstAt() const { return targets.front().bufferAt; }

    // Takes the piece when it belongs to this block object and lies close to
    // what the read spans already.
    bool join(const std::string& id, const Target& t) {
        if (id != key) return false;
        const uint64_t end = t.blockOffset + t.length;
        const bool near =
            t.blockOffset >= high ? t.blockOffset - high <= kJoinGap : end > low || low - end <= kJoinGap;
        if (!near) return false;
        Target& last = targets.back();
        const bool continues =
            last.bufferAt + last.length == t.bufferAt && last.blockOffset + last.length == t.blockOffset;
        if (!(continues && direct())) {
            const uint64_t spanned = std::max(high, end) - std::min(low, t.blockOffset);
            if (spanned > kMaxSpreadBytes || (!continues && targets.size() >= kMaxSpreadPieces)) return false;
        }
        if (continues) {
            last.length += t.length;
        } else {
            targets.push_back(t);
        }
        low = std::min(low, t.blockOffset);
        high = std::max(high, end);
        return true;
    }
};

// The reads of a range, made as the pieces are walked: pieces of one block
// object that lie side by side (or close) go into one read, and only a few
// reads are open at a time, so that nothing is kept per piece of the map.
class ReadPlan {
public:
    ReadPlan(const std::string& imageName, const block_map_t& blockMap, int& hint, char* buffer, uint64_t offset,
             uint64_t length, const std::unordered_map<std::string, ObjectId>& found)
        : imageName_(imageName), cursor_(offset, length, blockMap, hint), buffer_(buffer), offset_(offset),
          found_(found) {}

    // The next read to send, null when there is none left.
    std::unique_ptr<BlockRead> take() {
        while (ready_.empty() && !walked_) walk();
        if (ready_.empty()) return nullptr;
        std::unique_ptr<BlockRead> next = std::move(ready_.front());
        ready_.pop_front();
        return next;
    }

    // Where in the buffer the bytes that no read handed out holds begin:
    // where the pieces end once all went out.
    uint64_t unsentFrom() const {
        uint64_t from = walkedTo_;
        for (const auto& read : open_) from = std::min(from, read->firstAt());
        for (const auto& read : ready_) from = std::min(from, read->firstAt());
        return from;
    }
    bool allSent() const { return walked_ && ready_.empty(); }

private:
    void walk() {
        BlockMap::Piece piece;
        if (!cursor_.next(piece)) {
            walked_ = true;
            for (auto& read : open_) ready_.push_back(std::move(read));
            open_.clear();
            return;
        }
        const uint64_t at = piece.imageOffset - offset_;
        walkedTo_ = at + piece.length;
        if (piece.entry == nullptr) {
            memset(buffer_ + at, 0, piece.length);
            return;
        }
        const Target target{at, piece.blockOffset, piece.length};
        const ObjectId* looked = nullptr;
        if (piece.entry->id.empty()) {
            std::string owner, block;
            pieceOwner(piece.entry->name, imageName_, owner, block);
            looked = &found_.at(owner + ":" + block);
        }
        const std::string& id = looked != nullptr ? looked->getId() : piece.entry->id;
        ++uses_;
        for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
            if ((*it)->join(id, target)) {
                (*it)->lastUse = uses_;
                return;
            }
        }
        auto read = std::make_unique<BlockRead>();
        read->read.object = looked != nullptr ? *looked : ObjectId(id);
        read->key = id;
        read->low = piece.blockOffset;
        read->high = piece.blockOffset + piece.length;
        read->targets.push_back(target);
        read->lastUse = uses_;
        if (open_.size() == kOpenReads) {
            // The read that took no piece for longest goes out.
            auto oldest = std::min_element(open_.begin(), open_.end(),
                                           [](const auto& x, const auto& y) { return x->lastUse < y->lastUse; });
            ready_.push_back(std::move(*oldest));
            open_.erase(oldest);
        }
        open_.push_back(std::move(read));
    }

    const std::string& imageName_;
    BlockMap::PieceCursor cursor_;
    char* buffer_;
    uint64_t offset_;
    const std::unordered_map<std::string, ObjectId>& found_;
    std::vector<std::unique_ptr<BlockRead>> open_;
    std::deque<std::unique_ptr<BlockRead>> ready_;
    bool walked_ = false;
    uint64_t walkedTo_ = 0;
    uint64_t uses_ = 0;
};

const char* const kReadFn = "readBufFromImage";
const char* const kBlockReadFn = "readBlockData";

// Finds the block object of every piece whose entry names none by its id (an
// entry of a map stored without ids), once per handle: the others name the
// very object their bytes were written to. lookedTo is where the pieces end
// that can be read: the range's length, or the start of the piece whose
// lookup failed; the answer is that failure.
int lookUpBlocksWithoutId(sts_session_def_v7_t* session, stsp_server_handle_s* server, const std::string& imageName,
                          const block_map_t& blockMap, int32_t hint, uint64_t offset, uint64_t length,
                          std::map<std::string, int>& tagMap, std::unordered_map<std::string, ObjectId>& blocks,
                          uint64_t& lookedTo) {
    lookedTo = length;
    int status = STS_EOK;
    int from = hint;
    BlockMap::PieceCursor cursor(offset, length, blockMap, from);
    BlockMap::Piece piece;
    std::string owner, block;
    while (status == STS_EOK && cursor.next(piece)) {
        if (piece.entry == nullptr) continue;
        if (!pieceOwner(piece.entry->name, imageName, owner, block)) {
            status = STS_ESOFTWARE;
        } else if (piece.entry->id.empty() && blocks.count(owner + ":" + block) == 0) {
            ObjectId object;
            status = getBlockDataImageObjectID(session, server, owner, block, tagMap, object);
            if (status != STS_EOK) {
                logMessage(server, kReadFn, QEL_LOG_ERROR, "getBlockDataImageObjectID  failed. leave.");
            } else {
                blocks.emplace(owner + ":" + block, object);
            }
        }
        if (status != STS_EOK) lookedTo = piece.imageOffset - offset;
    }
    return status;
}

// The block reads of a planned range as they go out and come back: each read
// lands in the host's buffer, straight or spread from memory of its own, and
// the first failure in the buffer is kept.
class BlockReads {
public:
    BlockReads(stsp_server_handle_s* server, ReadPlan& plan, char* buffer)
        : server_(server), plan_(plan), buffer_(buffer) {}

    // The next read to send, null when there is none or the range fails anyway.
    RangedRead* next() {
        if (failedStatus_ != STS_EOK) return nullptr;
        std::unique_ptr<BlockRead> next = plan_.take();
        if (next == nullptr) return nullptr;
        RangedRead& read = next->read;
        read.offset = next->low;
        read.length = next->high - next->low;
        if (next->direct()) {
            read.buffer = buffer_ + next->firstAt();
        } else {
            next->spread.reset(new char[static_cast<size_t>(read.length)]);
            read.buffer = next->spread.get();
        }
        logMessage(server_, kBlockReadFn, QEL_LOG_DEBUG, "entry");
        // A block named by its id in the map has no listed size to compare with.
        if (read.object.isSizeListed() && next->high > read.object.getSize()) {
            logMessage(server_, kBlockReadFn, QEL_LOG_ERROR,
                       "the requested reading range exceeds the object size.object size=%" PRIu64
                       " requested offset=%" PRIu64 " requested length=%" PRIu64,
                       read.object.getSize(), read.offset, read.length);
        }
        sent_.emplace(&read, std::move(next));
        return &read;
    }

    // A read that came back: its bytes checked and put in place.
    void ended(RangedRead& read) {
        auto entry = sent_.find(&read);
        std::unique_ptr<BlockRead> done = std::move(entry->second);
        sent_.erase(entry);
        int status = read.status;
        if (status != STS_EOK) {
            logMessage(server_, kBlockReadFn, QEL_LOG_ERROR, "atmos.readObject failed. leave.");
        } else if (read.received != read.length) {
            logMessage(server_, kBlockReadFn, QEL_LOG_ERROR,
                       "the buffer's read length is not equal to the requested length, requested length=%" PRIu64
                       " read length=%" PRIu64,
                       read.length, read.received);
            status = STS_ESOFTWARE;
        } else {
            logMessage(server_, kBlockReadFn, QEL_LOG_DEBUG, "leave");
            if (!done->direct()) {
                for (const Target& t : done->targets) {
                    memcpy(buffer_ + t.bufferAt, done->spread.get() + (t.blockOffset - done->low), t.length);
                }
            }
        }
        if (status != STS_EOK && done->firstAt() < failedAt_) {
            failedAt_ = done->firstAt();
            failedStatus_ = status;
        }
    }

    // Where in the buffer the first failed read begins (UINT64_MAX for none),
    // and its failure.
    uint64_t failedAt() const { return failedAt_; }
    int failedStatus() const { return failedStatus_; }

private:
    stsp_server_handle_s* server_;
    ReadPlan& plan_;
    char* buffer_;
    std::unordered_map<const RangedRead*, std::unique_ptr<BlockRead>> sent_;
    uint64_t failedAt_ = UINT64_MAX;
    int failedStatus_ = STS_EOK;
};

// What a range read from the blocks comes to: the bytes up to the first piece
// that failed or was not read, and that piece's failure as the answer.
int readOutcome(stsp_server_handle_s* server, int lookupStatus, uint64_t lookedTo, const BlockReads& reads,
                const ReadPlan& plan, int streamStatus, uint64_t& bytesRead) {
    uint64_t readTo = lookedTo;
    int status = lookupStatus;
    if (reads.failedAt() < readTo || (reads.failedStatus() != STS_EOK && status == STS_EOK)) {
        readTo = std::min(readTo, reads.failedAt());
        status = reads.failedStatus();
        logMessage(server, kReadFn, QEL_LOG_ERROR, "read block data failed. leave.");
    }
    const uint64_t unsent = plan.unsentFrom();
    if (unsent < readTo) {
        readTo = unsent;
        // A range past the image's end simply ends there.
        if (!plan.allSent() && status == STS_EOK) status = streamStatus != STS_EOK ? streamStatus : STS_ESYS;
    }
    bytesRead += readTo;
    return status;
}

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

namespace {

// The answer of a read whose bytes could not be read.
int readFailed(stsp_server_handle_s* server, int status) {
    logMessage(server, kReadFn, QEL_LOG_ERROR, "read buffer from image failed. leave.");
    return status;
}

// Reads a range of the handle's image from its blocks, adding to bytesRead.
int readHandleBlocks(stsp_image_handle_s* handle, const std::string& imageName, char* buffer, uint64_t offset,
                     uint64_t length, uint64_t& bytesRead) {
    return readBufFromImageBlocks(handle->session, handle->lsu.sl_server_handle, imageName, handle->blockMap,
                                  handle->requestHint, buffer, offset, length, bytesRead, handle->tagMap,
                                  &handle->foundBlocks);
}

// A read that the window misses wholly and that takes a whole fresh window
// goes straight into the host's buffer: the same bytes, without a copy
// through the window.
int readPastWindow(stsp_image_handle_s* handle, const std::string& imageName, char* buffer, uint64_t offset,
                   uint64_t length, uint64_t& bytesRead) {
    stsp_server_handle_s* server = handle->lsu.sl_server_handle;
    const uint64_t size = std::min(handle->readBuffers.generateBufSize(), UINT64_MAX - offset);
    int status = readHandleBlocks(handle, imageName, buffer, offset, size, bytesRead);
    if (status != STS_EOK) return readFailed(server, status);
    if (bytesRead < length) {
        logMessage(server, kReadFn, QEL_LOG_DEBUG, "read image data from buffer manager incompletely(%d).",
                   STS_ENOENT);
    }
    return STS_EOK;
}

// Refills the window from where the part it served ends, then serves the
// rest of the read from it.
int refillWindow(stsp_image_handle_s* handle, const std::string& imageName, char* buffer, uint64_t offset,
                 uint64_t length, uint64_t served, uint64_t& bytesRead) {
    stsp_server_handle_s* server = handle->lsu.sl_server_handle;
    auto& window = handle->readBuffers;
    const uint64_t windowOffset = offset + served;
    uint64_t windowSize = window.generateBufSize();
    if (served > 0) windowSize += length - served;
    // No image byte lies at or beyond 2^64: the window ends there.
    windowSize = std::min(windowSize, UINT64_MAX - windowOffset);
    int status = window.initializeBuffer(windowSize, windowOffset);
    if (status != STS_EOK) {
        logMessage(server, kReadFn, QEL_LOG_ERROR, "initialize buffer manager failed. leave.");
        return status;
    }
    char* memory = window.getBuffer(0, windowSize);
    uint64_t filled = 0;
    status = readHandleBlocks(handle, imageName, memory, windowOffset, windowSize, filled);
    if (status != STS_EOK) {
        window.returnBuffer(windowSize);
        return readFailed(server, status);
    }
    if (filled < windowSize) window.returnBuffer(windowSize - filled);
    uint64_t servedAfter = 0;
    int rest = window.readImg(buffer + served, offset + served, length - served, servedAfter);
    if (rest != STS_EOK) {
        logMessage(server, kReadFn, QEL_LOG_DEBUG, "read image data from buffer manager incompletely(%d).", rest);
    }
    bytesRead = served + servedAfter;
    return STS_EOK;
}

// A read through the read-ahead window: served from it, refilled first when
// it does not hold the whole range.
int readThroughWindow(stsp_image_handle_s* handle, const std::string& imageName, char* buffer, uint64_t offset,
                      uint64_t length, uint64_t& bytesRead) {
    auto& window = handle->readBuffers;
    uint64_t served = 0;
    if (window.readImg(buffer, offset, length, served) == STS_EOK) {
        bytesRead = served;
        return STS_EOK;
    }
    if (served == 0 && length >= window.generateBufSize()) {
        return readPastWindow(handle, imageName, buffer, offset, length, bytesRead);
    }
    return refillWindow(handle, imageName, buffer, offset, length, served, bytesRead);
}

}  // namespace

int readBufFromImage(stsp_image_handle_s* handle, char* buffer, uint64_t offset, uint64_t length,
                     uint64_t* bytesRead) {
    if (handle == nullptr || buffer == nullptr || bytesRead == nullptr || handle->session == nullptr) {
        return STS_EINVAL;
    }
    stsp_server_handle_s* server = handle->lsu.sl_server_handle;
    if (server == nullptr) return STS_EINVAL;
    server->atmos.setTagFormat(handle->tagFormat);
    logMessage(server, kReadFn, QEL_LOG_DEBUG, "entry");
    logMessage(server, kReadFn, QEL_LOG_DEBUG, "the buffer being read offset=%" PRIu64 " length=%" PRIu64, offset,
               length);
    *bytesRead = 0;
    const std::string imageName = ImageDefinition::fieldText(handle->definition.img_basename, STS_MAX_IMAGENAME);
    if (handle->readBuffers.isReadEnabled()) {
        int status = readThroughWindow(handle, imageName, buffer, offset, length, *bytesRead);
        if (status != STS_EOK) return status;
    } else {
        int status = readHandleBlocks(handle, imageName, buffer, offset, length, *bytesRead);
        if (status != STS_EOK) return readFailed(server, status);
    }
    logMessage(server, kReadFn, QEL_LOG_DEBUG, "the buffer's read length=%" PRIu64, *bytesRead);
    logMessage(server, kReadFn, QEL_LOG_DEBUG, "leave.");
    return STS_EOK;
}

int readBufFromImageBlocks(sts_session_def_v7_t* session, stsp_server_handle_s* server,
                           const std::string& imageName, const block_map_t& blockMap, int32_t& hint,
                           char* buffer, uint64_t offset, uint64_t length, uint64_t& bytesRead,
                           std::map<std::string, int>& tagMap, std::unordered_map<std::string, ObjectId>* found) {
    if (buffer == nullptr || session == nullptr || server == nullptr) return STS_EINVAL;
    logMessage(server, kReadFn, QEL_LOG_DEBUG, "entry");
    std::unordered_map<std::string, ObjectId> local;
    std::unordered_map<std::string, ObjectId>& blocks = found != nullptr ? *found : local;

    // The block objects first; the pieces before a failed lookup are still read.
    uint64_t lookedTo = length;
    const int lookupStatus =
        lookUpBlocksWithoutId(session, server, imageName, blockMap, hint, offset, length, tagMap, blocks, lookedTo);

    // Then the bytes, several reads in flight, each made when its turn
    // comes; gaps read as zeros.
    ReadPlan plan(imageName, blockMap, hint, buffer, offset, lookedTo, blocks);
    BlockReads reads(server, plan, buffer);
    const int streamStatus = server->atmos.readEach([&]() { return reads.next(); },
                                                    [&](RangedRead& read) { reads.ended(read); }, kReadsInFlight);
    int status = readOutcome(server, lookupStatus, lookedTo, reads, plan, streamStatus, bytesRead);
    if (status != STS_EOK) return status;
    logMessage(server, kReadFn, QEL_LOG_DEBUG, "leave");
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
