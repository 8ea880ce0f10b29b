/*
 * Gathers written image bytes in a fixed number of equal buffers until the caller stores them, and
 * serves reads from one window of bytes the caller has loaded. On the write side, bytes go in
 * through pushImg until bufsFull answers true; the caller then stores what getBufList returns and
 * calls freeBufs, and cutRange may drop ranges in between. On the read side, initializeBuffer sets
 * the window, the caller fills it through getBuffer, returnBuffer trims a short fill, and readImg
 * copies from it. Nothing here locks, so calls on one manager must not overlap.
 */
#include "BufferManager.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "sts_status.h"

namespace Qstr {
namespace Plugin {
namespace Common {

namespace {
const uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Memory for n bytes, or null when it cannot be had (or n does not fit size_t).
std::unique_ptr<char[]> allocate(uint64_t n) {
    if (n > std::numeric_limits<size_t>::max()) return nullptr;
    return std::unique_ptr<char[]>(new (std::nothrow) char[static_cast<size_t>(n)]);
}
}  // namespace

BufferManager::BufferManager() = default;
BufferManager::~BufferManager() = default;

// Frees the memory as well as the contents, unlike freeBufs and dropWindow, which keep it for
// reuse.
void BufferManager::releaseAll() {
    writeBuffers_.clear();
    used_ = 0;
    sealed_ = false;
    window_.reset();
    windowCapacity_ = 0;
    windowOffset_ = 0;
    windowLength_ = 0;
}

int BufferManager::enable(sts_session_def_v7_t* session, uint32_t count, uint64_t writeSize,
                          uint64_t readSize) {
    releaseAll();
    session_ = session;
    count_ = count;
    writeSize_ = writeSize;
    readSize_ = readSize;
    if (isWriteEnabled()) writeBuffers_.resize(count_);
    return STS_EOK;
}

bool BufferManager::isWriteEnabled() const { return count_ > 0 && writeSize_ > 0; }

bool BufferManager::bufsFull() const {
    if (!isWriteEnabled()) return false;
    if (sealed_) return true;
    // Enabled writes mean at least one slot, so used_ equal to the slot count is above 0 and the
    // index cannot wrap.
    return used_ == writeBuffers_.size() && writeBuffers_[used_ - 1].length == writeSize_;
}

uint32_t BufferManager::wholeBuffersLeft() const {
    if (!isWriteEnabled() || sealed_) return 0;
    if (used_ > 0 && writeBuffers_[used_ - 1].length < writeSize_) return 0;
    return static_cast<uint32_t>(writeBuffers_.size() - used_);
}

int BufferManager::pushImg(const char* data, uint64_t offset, uint64_t length, uint64_t& taken) {
    taken = 0;
    if (!isWriteEnabled()) return STS_EINVAL;
    if (length == 0) return STS_EOK;
    // Tested by subtraction because offset + length could wrap; past this point no buffer's end
    // can overflow.
    if (data == nullptr || length > kMaxU64 - offset) return STS_EINVAL;

    while (taken < length && !bufsFull()) {
        const uint64_t at = offset + taken;
        WriteBuffer* current = used_ > 0 ? &writeBuffers_[used_ - 1] : nullptr;
        // With a write size of 4 and 3 bytes held from offset 100, pushing 5 bytes at 103 puts one
        // here and the other 4 in a new buffer at 104.
        bool continues = current != nullptr && current->length < writeSize_ &&
                         current->offset + current->length == at;
        if (!continues) {
            if (used_ == writeBuffers_.size()) {
                // The last buffer holds another range: it must be stored first.
                sealed_ = true;
                break;
            }
            WriteBuffer& next = writeBuffers_[used_];
            if (!next.memory) {
                next.memory = allocate(writeSize_);
                // Bytes copied by earlier rounds stay buffered and counted in taken; used_ has not
                // been raised, so getBufList never meets a slot without memory.
                if (!next.memory) return STS_ENOMEM;
            }
            next.length = 0;
            next.offset = at;
            next.holes.clear();
            ++used_;
            current = &next;
        }
        uint64_t n = std::min(length - taken, writeSize_ - current->length);
        std::memcpy(current->memory.get() + current->length, data + taken, static_cast<size_t>(n));
        current->length += n;
        taken += n;
    }
    return STS_EOK;
}

// The entries point into the buffers' own memory, so they must be used before freeBufs is followed
// by another push, or before enable.
std::vector<piBuffer_t> BufferManager::getBufList() const {
    std::vector<piBuffer_t> list;
    list.reserve(used_);
    for (size_t i = 0; i < used_; ++i) {
        const WriteBuffer& b = writeBuffers_[i];
        uint64_t from = 0;
        // Adds the kept bytes from `from` up to `to`. For 10 bytes at offset 100 with hole {3, 5},
        // the list gets 3 bytes at 100 and 5 at 105; a hole at either edge leaves an empty piece,
        // which is skipped.
        auto piece = [&](uint64_t to) {
            if (to <= from) return;
            piBuffer_t entry;
            entry.data = b.memory.get() + from;
            entry.length = to - from;
            entry.offset = b.offset + from;
            list.push_back(entry);
        };
        for (const auto& hole : b.holes) {
            piece(hole.first);
            from = hole.second;
        }
        piece(b.length);
    }
    return list;
}

void BufferManager::freeBufs() {
    for (WriteBuffer& b : writeBuffers_) {
        b.length = 0;
        b.offset = 0;
        b.holes.clear();
    }
    used_ = 0;
    sealed_ = false;
}

void BufferManager::cutRange(uint64_t offset, uint64_t length) {
    if (length == 0) return;
    // A range that would pass 2^64 is clamped instead of wrapping to a small end.
    const uint64_t end = length > kMaxU64 - offset ? kMaxU64 : offset + length;
    for (size_t i = 0; i < used_; ++i) {
        WriteBuffer& b = writeBuffers_[i];
        const uint64_t bufferEnd = b.offset + b.length;
        if (end <= b.offset || offset >= bufferEnd) continue;
        uint64_t from = std::max(offset, b.offset) - b.offset;
        uint64_t to = std::min(end, bufferEnd) - b.offset;
        // Merge with the holes it touches, keeping them ascending and apart.
        std::vector<std::pair<uint64_t, uint64_t>> merged;
        for (const auto& hole : b.holes) {
            // Strict comparisons let holes that merely touch join: {2, 4} and a cut of 4 to 6
            // become {2, 6}. Widening cannot reach a hole already kept, since the holes were
            // apart.
            if (hole.second < from || hole.first > to) {
                merged.push_back(hole);
            } else {
                from = std::min(from, hole.first);
                to = std::max(to, hole.second);
            }
        }
        merged.push_back({from, to});
        std::sort(merged.begin(), merged.end());
        b.holes.swap(merged);
    }
}

bool BufferManager::isReadEnabled() const { return readSize_ > 0; }

// A partial hit still copies its bytes: with 100 bytes held from 1000, a read of 80 at 1050 serves
// 50 and returns STS_ENOENT, leaving the caller to fetch the rest.
int BufferManager::readImg(char* target, uint64_t offset, uint64_t length, uint64_t& served) {
    served = 0;
    if (length == 0) return STS_EOK;
    if (target == nullptr) return STS_EINVAL;
    if (windowLength_ > 0 && offset >= windowOffset_ && offset - windowOffset_ < windowLength_) {
        uint64_t inWindow = offset - windowOffset_;
        uint64_t n = std::min(length, windowLength_ - inWindow);
        std::memcpy(target, window_.get() + inWindow, static_cast<size_t>(n));
        served = n;
    }
    return served == length ? STS_EOK : STS_ENOENT;
}

uint64_t BufferManager::generateBufSize() const { return readSize_; }

int BufferManager::initializeBuffer(uint64_t size, uint64_t offset) {
    // Emptied first, so every failure below leaves a window that serves nothing.
    windowLength_ = 0;
    windowOffset_ = offset;
    if (!isReadEnabled() || size > kMaxU64 - offset) return STS_EINVAL;
    // Grow for a larger window; give an oversized one back once a smaller will do.
    bool shrink = windowCapacity_ > readSize_ && size < windowCapacity_;
    if (size > windowCapacity_ || shrink) {
        // Released before the new allocation, so the two windows never take up memory together.
        window_.reset();
        windowCapacity_ = 0;
        window_ = allocate(size);
        if (!window_) return STS_ENOMEM;
        windowCapacity_ = size;
    }
    windowLength_ = size;
    return STS_EOK;
}

char* BufferManager::getBuffer(uint64_t at, uint64_t size) {
    // Checking `at` first keeps the subtraction from wrapping. In a window of 100, 40 bytes at 60
    // fit and 41 give null.
    if (!window_ || at > windowLength_ || size > windowLength_ - at) return nullptr;
    return window_.get() + at;
}

void BufferManager::dropWindow() { windowLength_ = 0; }

int BufferManager::returnBuffer(uint64_t n) {
    if (n > windowLength_) {
        windowLength_ = 0;
        return STS_EINVAL;
    }
    windowLength_ -= n;
    return STS_EOK;
}

}  // namespace Common
}  // namespace Plugin
}  // namespace Qstr
