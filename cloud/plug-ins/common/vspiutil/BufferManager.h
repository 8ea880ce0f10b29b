// The buffers of one image handle: write-behind buffers that gather the host's
// writes until they are stored, and a read-ahead window that serves small reads
// from one larger read of the store. A handle has one manager for each side and
// enables the one its open mode needs.
//
// Memory: at most `count` write buffers of the write size, each allocated when it
// is first filled and kept for reuse until the manager goes, and one read window,
// as large as the last initializeBuffer asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sts_session.h"

namespace Qstr {
namespace Plugin {
namespace Common {

// One filled write buffer: `length` bytes at `data` that belong at image offset
// `offset`.
struct piBuffer_t {
    char* data = nullptr;
    uint64_t length = 0;
    uint64_t offset = 0;
};

class BufferManager {
public:
    BufferManager();
    ~BufferManager();
    BufferManager(const BufferManager&) = delete;
    BufferManager& operator=(const BufferManager&) = delete;

    // Turns buffering on: writes are buffered when count and writeSize are both
    // above 0, reads when readSize is. Drops whatever the buffers held. 0.
    int enable(sts_session_def_v7_t* session, uint32_t count, uint64_t writeSize, uint64_t readSize);

    // --- write side ---
    bool isWriteEnabled() const;

    // Non-zero when the buffers must be stored before more bytes are taken.
    bool bufsFull() const;

    // Copies up to length bytes of the image from offset on into the buffers and
    // sets taken. A buffer holds one contiguous range; bytes that do not continue
    // the current buffer open the next one. While bufsFull answers false it takes
    // at least one byte, with one exception: bytes that do not continue the last
    // buffer when no buffer is left are not taken, and bufsFull answers true from
    // then on, so the caller stores the buffers and pushes again. 0 on success,
    // 2060001 for missing data or when writes are not buffered, 2060002 when a
    // buffer cannot be allocated.
    int pushImg(const char* data, uint64_t offset, uint64_t length, uint64_t& taken);

    // The buffers that hold bytes, in the order they were filled.
    std::vector<piBuffer_t> getBufList() const;

    // Size of one write buffer.
    uint64_t writeBufferSize() const { return writeSize_; }
    // How many whole buffers the next bytes fill before the buffers must be
    // stored: those left empty, when the last one filled is full (the next
    // bytes then open a buffer of their own whatever their offset); 0 while
    // the last one can still take bytes, or when none is left.
    uint32_t wholeBuffersLeft() const;

    // Empties the buffers (their memory is kept for the next fill).
    void freeBufs();

    // Takes the image range [offset, offset + length) out of the buffers: its
    // bytes are no longer stored (another image's bytes took their place).
    // getBufList then answers the rest of a cut buffer as the pieces before and
    // after the cut.
    void cutRange(uint64_t offset, uint64_t length);

    // --- read side ---
    bool isReadEnabled() const;

    // Copies into target the bytes of [offset, offset + length) that the window
    // holds from offset on and sets served to their number. 0 only when the whole
    // range was served; 2060013 when the window holds less (or nothing) of it.
    int readImg(char* target, uint64_t offset, uint64_t length, uint64_t& served);

    // Size of a fresh window: the read size.
    uint64_t generateBufSize() const;

    // Makes the window [offset, offset + size), to be filled through getBuffer;
    // until returnBuffer says otherwise all of it counts as filled. 0, 2060001 when
    // reads are not buffered or the range passes 2^64, 2060002 when the memory
    // cannot be allocated (the window is then empty).
    int initializeBuffer(uint64_t size, uint64_t offset);

    // The window's memory from `at` on, writable for size bytes; null when that
    // lies outside the window.
    char* getBuffer(uint64_t at, uint64_t size);

    // The window's last n bytes were not filled: the window ends before them.
    // 0, or 2060001 when n is more than the window holds (the window is then empty).
    int returnBuffer(uint64_t n);

    // Forgets what the window holds (the image changed under it).
    void dropWindow();

private:
    struct WriteBuffer {
        std::unique_ptr<char[]> memory;
        uint64_t length = 0;
        uint64_t offset = 0;
        // Ranges cut out, relative to offset, ascending and apart.
        std::vector<std::pair<uint64_t, uint64_t>> holes;
    };

    void releaseAll();

    sts_session_def_v7_t* session_ = nullptr;
    uint32_t count_ = 0;
    uint64_t writeSize_ = 0;
    uint64_t readSize_ = 0;

    std::vector<WriteBuffer> writeBuffers_;  // count_ slots, filled in order
    size_t used_ = 0;                        // slots that hold bytes
    bool sealed_ = false;                    // no slot left for a range that does not continue

    std::unique_ptr<char[]> window_;
    uint64_t windowCapacity_ = 0;
    uint64_t windowOffset_ = 0;
    uint64_t windowLength_ = 0;
};

}  // namespace Common
}  // namespace Plugin
}  // namespace Qstr
