/*
 * Checks both sides of BufferManager: collecting written ranges into a fixed set of buffers, and
 * serving reads from one memory window filled ahead. Write tests push ranges, take the buffer list
 * once the manager reports full, store it and then free the buffers before pushing on. Read tests
 * set up a window, copy bytes into it, give back the part left unfilled and then read.
 * Hand-computed cases pin the edges, and two seeded random loops compare the outcome with a plain
 * model. Expected content mostly comes from a pattern tied to absolute offsets.
 */
#include "BufferManager.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sts_status.h"

using Qstr::Plugin::Common::BufferManager;
using Qstr::Plugin::Common::piBuffer_t;

namespace {

// A byte depends on its absolute offset alone, so a chunk can be checked without the whole image.
// The period 23 does not divide the buffer size 100: offset 100 gives 'i' (100 % 23 = 8), so data
// shifted by one buffer does not match.
std::string pattern(uint64_t offset, uint64_t length) {
    std::string s;
    for (uint64_t i = 0; i < length; ++i) s += static_cast<char>('a' + (offset + i) % 23);
    return s;
}

std::string bytesOf(const piBuffer_t& b) { return std::string(b.data, b.length); }

// ---------------------------------------------------------------- write side

TEST(BufferManagerWrite, FillsBuffersInOrderUntilFull) {
    BufferManager bm;
    // Two buffers of 100 bytes; the last argument is the read window size, and 0 leaves the read
    // side off.
    bm.enable(nullptr, 2, 100, 0);
    ASSERT_TRUE(bm.isWriteEnabled());
    EXPECT_FALSE(bm.isReadEnabled());
    std::string data = pattern(0, 300);
    uint64_t taken = 0;

    EXPECT_EQ(bm.pushImg(data.data(), 0, 30, taken), STS_EOK);
    EXPECT_EQ(taken, 30u);
    EXPECT_FALSE(bm.bufsFull());
    // Runs over into the second buffer within one call.
    EXPECT_EQ(bm.pushImg(data.data() + 30, 30, 100, taken), STS_EOK);
    // 70 bytes complete the first buffer and 30 begin the second, which leaves 70 free for the
    // next push.
    EXPECT_EQ(taken, 100u);
    EXPECT_FALSE(bm.bufsFull());
    // Takes only what still fits.
    EXPECT_EQ(bm.pushImg(data.data() + 130, 130, 170, taken), STS_EOK);
    EXPECT_EQ(taken, 70u);
    EXPECT_TRUE(bm.bufsFull());
    // A push into full buffers still returns STS_EOK, so a caller has to look at taken to learn
    // that nothing was stored.
    EXPECT_EQ(bm.pushImg(data.data() + 200, 200, 100, taken), STS_EOK);
    EXPECT_EQ(taken, 0u);

    std::vector<piBuffer_t> list = bm.getBufList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].offset, 0u);
    EXPECT_EQ(bytesOf(list[0]), data.substr(0, 100));
    EXPECT_EQ(list[1].offset, 100u);
    EXPECT_EQ(bytesOf(list[1]), data.substr(100, 100));

    bm.freeBufs();
    EXPECT_TRUE(bm.getBufList().empty());
    EXPECT_FALSE(bm.bufsFull());
    EXPECT_EQ(bm.pushImg(data.data() + 200, 200, 100, taken), STS_EOK);
    EXPECT_EQ(taken, 100u);
    list = bm.getBufList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].offset, 200u);
    EXPECT_EQ(bytesOf(list[0]), data.substr(200, 100));
}

TEST(BufferManagerWrite, ARangeThatDoesNotContinueOpensTheNextBuffer) {
    BufferManager bm;
    bm.enable(nullptr, 2, 100, 0);
    std::string a = pattern(0, 10), b = pattern(500, 10), c(10, 'Z');
    uint64_t taken = 0;
    ASSERT_EQ(bm.pushImg(a.data(), 0, 10, taken), STS_EOK);
    // Offset 500 does not continue at 10, so the second buffer opens although the first has 90
    // bytes free. The manager is not full yet, as a range continuing at 510 would still fit.
    ASSERT_EQ(bm.pushImg(b.data(), 500, 10, taken), STS_EOK);
    EXPECT_EQ(taken, 10u);
    EXPECT_FALSE(bm.bufsFull());
    // A rewrite of offset 0 needs a third buffer: nothing is taken, and the
    // manager now asks to be stored.
    ASSERT_EQ(bm.pushImg(c.data(), 0, 10, taken), STS_EOK);
    EXPECT_EQ(taken, 0u);
    EXPECT_TRUE(bm.bufsFull());
    std::vector<piBuffer_t> list = bm.getBufList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].offset, 0u);
    EXPECT_EQ(list[1].offset, 500u);
    bm.freeBufs();
    // The refused range is pushed again unchanged once the buffers are free, and is now taken
    // whole.
    ASSERT_EQ(bm.pushImg(c.data(), 0, 10, taken), STS_EOK);
    EXPECT_EQ(taken, 10u);
}

// Whole buffers the next bytes fill: only those left empty behind a full one.
TEST(BufferManagerWrite, WholeBuffersLeftCountsEmptyBuffersBehindAFullOne) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint64_t, uint64_t>> pushes;  // offset, length
        uint32_t left;
    };
    // A begun buffer at the end brings the count to 0 even with empty ones behind it: 150 bytes
    // fill one buffer, put 50 in the second, and the untouched third is not counted. Two full
    // buffers at 0 and 100 bytes from 500 leave 3 - 2 = 1.
    const Case cases[] = {
        {"none filled", {}, 3},
        {"one full", {{0, 100}}, 2},
        {"one full, one begun", {{0, 150}}, 0},
        {"two full apart", {{0, 100}, {500, 100}}, 1},
        {"all full", {{0, 300}}, 0},
        {"no buffer left for a range apart", {{0, 10}, {100, 10}, {300, 10}, {900, 10}}, 0},
    };
    const std::string data = pattern(0, 300);
    for (const Case& c : cases) {
        BufferManager bm;
        bm.enable(nullptr, 3, 100, 0);
        for (const auto& push : c.pushes) {
            uint64_t taken = 0;
            // Offsets and lengths decide the result here, so the same source bytes serve for every
            // push. taken is not checked because the push at 900 finds three begun buffers and
            // takes nothing.
            ASSERT_EQ(bm.pushImg(data.data(), push.first, push.second, taken), STS_EOK) << c.what;
        }
        EXPECT_EQ(bm.wholeBuffersLeft(), c.left) << c.what;
    }
    BufferManager off;
    EXPECT_EQ(off.wholeBuffersLeft(), 0u);
}

TEST(BufferManagerWrite, OffWithoutCountOrSize) {
    struct Case { uint32_t count; uint64_t size; };
    for (Case c : {Case{0, 100}, Case{2, 0}}) {
        BufferManager bm;
        bm.enable(nullptr, c.count, c.size, 0);
        EXPECT_FALSE(bm.isWriteEnabled());
        EXPECT_FALSE(bm.bufsFull());
        // The nonzero start value shows that pushImg resets taken even when it fails.
        uint64_t taken = 9;
        EXPECT_EQ(bm.pushImg("x", 0, 1, taken), STS_EINVAL);
        EXPECT_EQ(taken, 0u);
    }
    BufferManager never;
    EXPECT_FALSE(never.isWriteEnabled());
    EXPECT_FALSE(never.isReadEnabled());
    EXPECT_TRUE(never.getBufList().empty());
}

TEST(BufferManagerWrite, RefusesMissingDataButTakesNothingQuietly) {
    BufferManager bm;
    bm.enable(nullptr, 1, 10, 0);
    uint64_t taken = 5;
    EXPECT_EQ(bm.pushImg(nullptr, 0, 1, taken), STS_EINVAL);
    // A null pointer is accepted when the length is 0, and such a push opens no buffer.
    EXPECT_EQ(bm.pushImg(nullptr, 0, 0, taken), STS_EOK);
    EXPECT_EQ(taken, 0u);
    EXPECT_TRUE(bm.getBufList().empty());
}

// The write loop of the image handle: push while not full, store every buffer in
// order when full, store the rest at close. The store applies each buffer over
// what is there.
void applyTo(std::string& image, const piBuffer_t& b) {
    // A gap before the new range is filled with zero bytes, in the model and in the stored image
    // alike, so jumps past the end compare equal.
    if (image.size() < b.offset + b.length) image.resize(b.offset + b.length, '\0');
    image.replace(b.offset, b.length, b.data, b.length);
}

TEST(BufferManagerWrite, TheHandleWriteLoopStoresWhatWasWritten) {
    // The fixed seed repeats the same sequence on each run, so the round number in a failure
    // message is enough to reproduce it.
    std::mt19937_64 rng(3108);
    for (int round = 0; round < 50; ++round) {
        BufferManager bm;
        uint32_t count = 1 + rng() % 4;
        // Buffers can be far smaller than a write: with one buffer of 10 bytes, a write of 149
        // needs 15 rounds of filling and storing.
        uint64_t size = 1 + rng() % 64;
        bm.enable(nullptr, count, size, 0);
        std::string direct, stored;
        uint64_t next = 0;
        for (int w = 0; w < 40; ++w) {
            // Mostly sequential, sometimes a rewrite or a jump.
            uint64_t off = rng() % 5 == 0 ? rng() % (next + 100) : next;
            uint64_t len = rng() % 150;
            std::string data(len, '\0');
            for (auto& ch : data) ch = static_cast<char>('A' + rng() % 26);
            // An empty write must not reach the model: applyTo would grow it up to off, while the
            // loop below pushes nothing for it.
            if (len > 0) applyTo(direct, piBuffer_t{&data[0], len, off});
            next = std::max(next, off + len);

            uint64_t pos = 0, written = 0;
            int steps = 0;
            while (pos < len) {
                ASSERT_LT(++steps, 10000) << "the write loop makes no progress";
                if (!bm.bufsFull()) {
                    uint64_t taken = 0;
                    ASSERT_EQ(bm.pushImg(data.data() + pos, off + pos, len - pos, taken), STS_EOK);
                    pos += taken;
                    written += taken;
                }
                // Tested again after the push, not as an else branch, because the push itself may
                // have filled the buffers. It may also take 0 bytes for a range that does not
                // continue; storing and freeing here lets the next step take it.
                if (bm.bufsFull()) {
                    std::vector<piBuffer_t> list = bm.getBufList();
                    ASSERT_LE(list.size(), count);
                    // Buffers may overlap after a rewrite, so list order matters: the later data
                    // has to land last.
                    for (const piBuffer_t& b : list) {
                        ASSERT_LE(b.length, size);
                        applyTo(stored, b);
                    }
                    bm.freeBufs();
                }
            }
            ASSERT_EQ(written, len);
        }
        // Partly filled buffers never reported full, so their bytes are still waiting here.
        for (const piBuffer_t& b : bm.getBufList()) applyTo(stored, b);
        bm.freeBufs();
        ASSERT_EQ(stored, direct) << "round " << round;
    }
}

// ---------------------------------------------------------------- read side

void fill(BufferManager& bm, uint64_t offset, uint64_t size, uint64_t filled) {
    // Needs a window of at least this size from initializeBuffer. The position passed is relative
    // to the window, while offset is the place in the image and just selects the pattern.
    char* w = bm.getBuffer(0, size);
    ASSERT_NE(w, nullptr);
    std::string p = pattern(offset, filled);
    std::copy(p.begin(), p.end(), w);
    // With size 1000 and filled 600, the last 400 bytes go back, so a read cannot return bytes
    // that were never written.
    if (filled < size) bm.returnBuffer(size - filled);
}

TEST(BufferManagerRead, ServesFromTheWindowAndCountsWhatItServed) {
    BufferManager bm;
    bm.enable(nullptr, 4, 100, 1000);
    ASSERT_TRUE(bm.isReadEnabled());
    EXPECT_EQ(bm.generateBufSize(), 1000u);
    char out[2000];
    uint64_t served = 9;
    EXPECT_NE(bm.readImg(out, 0, 100, served), STS_EOK);  // empty window
    EXPECT_EQ(served, 0u);

    // The size comes first and the image offset second, the reverse of getBuffer and readImg.
    ASSERT_EQ(bm.initializeBuffer(1000, 0), STS_EOK);
    fill(bm, 0, 1000, 1000);
    EXPECT_EQ(bm.readImg(out, 0, 100, served), STS_EOK);
    EXPECT_EQ(served, 100u);
    EXPECT_EQ(std::string(out, 100), pattern(0, 100));
    EXPECT_EQ(bm.readImg(out, 100, 100, served), STS_EOK);
    EXPECT_EQ(std::string(out, 100), pattern(100, 100));

    // The tail of the window serves what it holds and no more.
    EXPECT_EQ(bm.readImg(out, 990, 100, served), STS_ENOENT);
    EXPECT_EQ(served, 10u);
    EXPECT_EQ(std::string(out, 10), pattern(990, 10));
    // The refill continues there, one fresh window plus the rest of the read.
    ASSERT_EQ(bm.initializeBuffer(1000 + 90, 1000), STS_EOK);
    fill(bm, 1000, 1090, 1090);
    EXPECT_EQ(bm.readImg(out + 10, 1000, 90, served), STS_EOK);
    EXPECT_EQ(std::string(out, 100), pattern(990, 100));
    // Before the window: nothing.
    EXPECT_EQ(bm.readImg(out, 999, 10, served), STS_ENOENT);
    EXPECT_EQ(served, 0u);
    EXPECT_EQ(bm.readImg(out, 5, 0, served), STS_EOK);
}

TEST(BufferManagerRead, ReturnedTailIsNotServed) {
    BufferManager bm;
    bm.enable(nullptr, 0, 0, 1000);
    EXPECT_FALSE(bm.isWriteEnabled());
    char out[1000];
    uint64_t served = 0;
    ASSERT_EQ(bm.initializeBuffer(1000, 5000), STS_EOK);
    fill(bm, 5000, 1000, 600);
    // The window now ends at 5600, which leaves 100 of the 200 bytes asked for.
    EXPECT_EQ(bm.readImg(out, 5500, 200, served), STS_ENOENT);
    EXPECT_EQ(served, 100u);
    EXPECT_EQ(std::string(out, 100), pattern(5500, 100));
    EXPECT_EQ(bm.readImg(out, 5600, 10, served), STS_ENOENT);
    EXPECT_EQ(served, 0u);

    // A failed refill gives the whole window back.
    ASSERT_EQ(bm.initializeBuffer(1000, 0), STS_EOK);
    EXPECT_EQ(bm.returnBuffer(1000), STS_EOK);
    EXPECT_EQ(bm.readImg(out, 0, 1, served), STS_ENOENT);
    ASSERT_EQ(bm.initializeBuffer(10, 0), STS_EOK);
    // Giving back more than the window holds is refused, and the unfilled window still serves
    // nothing afterwards.
    EXPECT_EQ(bm.returnBuffer(11), STS_EINVAL);
    EXPECT_EQ(bm.readImg(out, 0, 1, served), STS_ENOENT);
}

TEST(BufferManagerRead, WindowMemoryStaysInsideTheWindow) {
    BufferManager bm;
    bm.enable(nullptr, 0, 0, 100);
    EXPECT_EQ(bm.getBuffer(0, 1), nullptr);
    ASSERT_EQ(bm.initializeBuffer(100, 0), STS_EOK);
    EXPECT_NE(bm.getBuffer(0, 100), nullptr);
    EXPECT_EQ(bm.getBuffer(0, 101), nullptr);
    EXPECT_EQ(bm.getBuffer(50, 51), nullptr);
    EXPECT_EQ(bm.getBuffer(50, 50), bm.getBuffer(0, 100) + 50);
    // The end of this window would wrap around 64 bits to 4, so the size and offset are refused
    // together.
    EXPECT_EQ(bm.initializeBuffer(10, ~0ull - 5), STS_EINVAL);

    BufferManager off;
    off.enable(nullptr, 2, 100, 0);
    EXPECT_FALSE(off.isReadEnabled());
    EXPECT_EQ(off.initializeBuffer(100, 0), STS_EINVAL);
}

// The read loop of the image handle against an image of a given size, read
// through the window as the reader does it.
TEST(BufferManagerRead, TheHandleReadLoopReturnsTheImage) {
    std::mt19937_64 rng(3109);
    const uint64_t imageSize = 5000;
    auto refillFromStore = [&](char* into, uint64_t offset, uint64_t size) {
        // The comparison comes first because imageSize - offset is unsigned and would wrap past
        // the end. Near the end the fill is short: 700 bytes wanted at 4600 yield 400.
        uint64_t n = offset >= imageSize ? 0 : std::min(size, imageSize - offset);
        std::string p = pattern(offset, n);
        std::copy(p.begin(), p.end(), into);
        return n;
    };
    BufferManager bm;
    bm.enable(nullptr, 0, 0, 700);
    int refills = 0;
    uint64_t next = 0;
    for (int r = 0; r < 300; ++r) {
        uint64_t o = rng() % 4 == 0 ? rng() % imageSize : next;
        uint64_t n = 1 + rng() % 400;
        std::vector<char> out(n);
        uint64_t served = 0, bytesRead = 0;
        if (bm.readImg(out.data(), o, n, served) == STS_EOK) {
            bytesRead = served;
        } else {
            ++refills;
            uint64_t w = o + served;
            uint64_t z = bm.generateBufSize();
            // Adding the rest of the read keeps a full window ahead of it. If the window ends at
            // 700, a read of 200 at 600 gets 100, then refills 700 + 100 bytes from 700. With
            // nothing served, 700 already covers the longest read of 400.
            if (served > 0) z += n - served;
            ASSERT_EQ(bm.initializeBuffer(z, w), STS_EOK);
            uint64_t filled = refillFromStore(bm.getBuffer(0, z), w, z);
            if (filled < z) bm.returnBuffer(z - filled);
            uint64_t served2 = 0;
            // The status is ignored because a read across the image end comes up short by design;
            // the byte count is checked below.
            bm.readImg(out.data() + served, o + served, n - served, served2);
            bytesRead = served + served2;
        }
        uint64_t expect = o >= imageSize ? 0 : std::min(n, imageSize - o);
        ASSERT_EQ(bytesRead, expect) << o << "+" << n;
        ASSERT_EQ(std::string(out.data(), bytesRead), pattern(o, bytesRead));
        next = o + bytesRead;
        if (next >= imageSize) next = 0;
    }
    EXPECT_LT(refills, 200);  // most reads came from the window
}

}  // namespace
