// Several write buffers stored, and a read window filled, with requests in
// flight, through the loaded plug-in's tables: the same stored bytes and the
// same answers as one request at a time, also when one request of a batch
// fails.
#include <gtest/gtest.h>

#include <string>

#include "support/host_images.h"

namespace hosttest {
namespace {

class ImageBatchHostTest : public OneLsuHostTest {
protected:
    void settings() override {
        // Four buffers of 1 MiB, a window of four 1 MiB blocks.
        configureBuffers(4, kMiB, 4 * kMiB);
    }
    // The create that reaches the store after `skip` others is refused for
    // good (a refusal of the credentials is not tried again).
    static atmossim::Fault createRefusal(int skip) {
        atmossim::Fault fault;
        fault.kind = atmossim::FaultKind::Status;
        fault.method = "POST";
        fault.path = "/rest/objects";
        fault.httpStatus = 401;
        fault.skip = skip;
        return fault;
    }
    size_t blockObjects() const {
        size_t n = 0;
        for (const auto& object : server().dump()) {
            for (const auto& entry : object.metadata) {
                if (entry.listable && entry.name.compare(0, 14, "is_block_data/") == 0) {
                    ++n;
                    break;
                }
            }
        }
        return n;
    }

};

TEST_F(ImageBatchHostTest, FullBuffersAreStoredTogetherAndReadBackTogether) {
    const std::string data = pattern(6 * kMiB + 1000, 1);
    stsp_image_handle_s* image = nullptr;
    ASSERT_EQ(createImage(lsu_.get(), "img", &image), STS_EOK);
    for (uint64_t at = 0; at < data.size(); at += 300000) {
        ASSERT_EQ(writeImage(image, data.substr(at, 300000), at), STS_EOK);
    }
    ASSERT_EQ(closeImage(image), STS_EOK);
    EXPECT_EQ(blockObjects(), 7u);
    // Reads of 64 KiB through the window, and of whole windows.
    for (uint64_t chunk : {uint64_t(64 * 1024), uint64_t(4 * kMiB)}) {
        std::string restored;
        ASSERT_EQ(restoreImage(lsu_.get(), "img", restored, chunk), STS_EOK);
        EXPECT_TRUE(restored == data) << chunk;
    }
}

// One block of a batch that the store refuses to create: the write answers the
// refusal, the blocks that were stored stay in the map, and the close stores
// the buffers again, so the image reads back whole.
TEST_F(ImageBatchHostTest, FailedBlockOfABatchIsStoredAgainByTheClose) {
    const std::string data = pattern(4 * kMiB, 2);
    stsp_image_handle_s* image = nullptr;
    ASSERT_EQ(createImage(lsu_.get(), "img", &image), STS_EOK);
    server().injectFault(createRefusal(1));
    uint64_t written = 0;
    EXPECT_EQ(slot<write_image_fn>(STSPI_SLOT_WRITE_IMAGE)(image, nullptr, data.data(), data.size(), 0, &written),
              2060029);
    EXPECT_EQ(closeImage(image), STS_EOK) << session.dump();
    std::string restored;
    ASSERT_EQ(restoreImage(lsu_.get(), "img", restored), STS_EOK);
    EXPECT_TRUE(restored == data);
    // Three blocks of the batch, and one made by the close for the refused one.
    EXPECT_EQ(blockObjects(), 4u);
}

// Host writes that each fill a whole buffer or more are stored as writes of
// any other size are: four blocks with their requests in flight once four
// buffers' worth is there. Each host buffer is scribbled over as soon as its
// call returns, so nothing of it may be kept that was not copied.
TEST_F(ImageBatchHostTest, WholeBufferHostWritesGoOutFourAtATime) {
    const std::string data = pattern(8 * kMiB + 1000, 4);
    struct Case {
        const char* what;
        uint64_t chunk;
    };
    const Case cases[] = {{"a quarter buffer", kMiB / 4}, {"one buffer", kMiB},      {"a buffer and a half", 3 * kMiB / 2},
                          {"two buffers", 2 * kMiB},      {"three buffers", 3 * kMiB}, {"five buffers", 5 * kMiB}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "img" + std::to_string(n++);
        const size_t blocksBefore = blockObjects();
        stsp_image_handle_s* image = nullptr;
        ASSERT_EQ(createImage(lsu_.get(), name, &image), STS_EOK);
        // The answers of the blocks' creates and bytes take a while, so that
        // those sent together are surely in flight together.
        for (const char* method : {"POST", "PUT"}) {
            atmossim::Fault slow;
            slow.kind = atmossim::FaultKind::Delay;
            slow.method = method;
            slow.path = "/rest/objects*";
            slow.count = 8;
            slow.delayMs = 100;
            server().injectFault(slow);
        }
        server().resetCounters();
        for (uint64_t at = 0; at < data.size(); at += c.chunk) {
            std::string host = data.substr(at, c.chunk);
            ASSERT_EQ(writeImage(image, host, at), STS_EOK);
            host.assign(host.size(), 'X');
        }
        EXPECT_EQ(server().requestCount("POST", "/rest/objects"), 8u);
        EXPECT_EQ(server().peakInFlight("POST"), 4u);
        EXPECT_EQ(server().peakInFlight("PUT"), 4u);
        server().clearFaults();
        ASSERT_EQ(closeImage(image), STS_EOK);
        EXPECT_EQ(blockObjects() - blocksBefore, 9u);
        std::string restored;
        ASSERT_EQ(restoreImage(lsu_.get(), name, restored), STS_EOK);
        EXPECT_TRUE(restored == data);
    }
}

// A flush of held buffers and a host buffer lent to it that fails: the host's
// bytes are taken into the buffers (the write answers the failure with them
// written), and the close stores them again.
TEST_F(ImageBatchHostTest, FailedFlushOfALentBufferKeepsItsBytes) {
    const std::string data = pattern(4 * kMiB, 5);
    stsp_image_handle_s* image = nullptr;
    ASSERT_EQ(createImage(lsu_.get(), "img", &image), STS_EOK);
    for (uint64_t at = 0; at < 3 * kMiB; at += kMiB) ASSERT_EQ(writeImage(image, data.substr(at, kMiB), at), STS_EOK);
    EXPECT_EQ(blockObjects(), 0u);  // three buffers held
    server().injectFault(createRefusal(3));
    std::string host = data.substr(3 * kMiB);
    uint64_t written = 0;
    EXPECT_EQ(slot<write_image_fn>(STSPI_SLOT_WRITE_IMAGE)(image, nullptr, host.data(), host.size(), 3 * kMiB, &written),
              2060029);
    EXPECT_EQ(written, kMiB);
    host.assign(host.size(), 'X');
    EXPECT_EQ(closeImage(image), STS_EOK) << session.dump();
    std::string restored;
    ASSERT_EQ(restoreImage(lsu_.get(), "img", restored), STS_EOK);
    EXPECT_TRUE(restored == data);
    EXPECT_EQ(blockObjects(), 4u);
}

// A window that spans several blocks is filled by reads in flight; one that
// fails is retried alone, and the host gets the bytes.
TEST_F(ImageBatchHostTest, WindowOfSeveralBlocksRetriesTheOneThatFailed) {
    const std::string data = pattern(4 * kMiB, 3);
    stsp_image_handle_s* image = nullptr;
    ASSERT_EQ(createImage(lsu_.get(), "img", &image), STS_EOK);
    ASSERT_EQ(writeImage(image, data, 0), STS_EOK);
    ASSERT_EQ(closeImage(image), STS_EOK);
    atmossim::Fault drop;
    drop.kind = atmossim::FaultKind::Drop;
    drop.method = "GET";
    drop.path = "/rest/objects/*";
    drop.skip = 3;  // the map's read, then two of the window's four
    server().injectFault(drop);
    std::string restored;
    ASSERT_EQ(restoreImage(lsu_.get(), "img", restored, 64 * 1024), STS_EOK);
    EXPECT_TRUE(restored == data);
}

}  // namespace
}  // namespace hosttest
