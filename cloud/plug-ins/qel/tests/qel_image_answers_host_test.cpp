// Store answers that an image open must not trust, through the loaded
// plug-in's tables: a listed size that is missing, unreadable or far larger
// than any block map fails the open without allocating by it, and a reader's
// close leaves the stored size and status alone.
#include <gtest/gtest.h>

#include <string>

#include "support/host_images.h"

namespace hosttest {
namespace {

class ImageAnswersHostTest : public OneLsuHostTest {
protected:

    void backup(const std::string& name, const std::string& data) {
        stsp_image_handle_s* image = nullptr;
        ASSERT_EQ(createImage(lsu_.get(), name, &image), STS_EOK);
        ASSERT_EQ(writeImage(image, data, 0), STS_EOK);
        ASSERT_EQ(closeImage(image), STS_EOK);
    }
    // The next listings of the image object's name tag give this size.
    void listSizeAs(const std::string& image, const std::string& text, int count) {
        atmossim::Fault fault;
        fault.kind = atmossim::FaultKind::ListedSize;
        fault.tag = AtmosRestApi::objectTagIn(TAG_NEW, KIND_BLOCK_MAP, image);
        fault.sizeText = text;
        fault.count = count;
        server().injectFault(fault);
    }

};

TEST_F(ImageAnswersHostTest, UnusableListedSizeFailsTheOpenAndChangesNothing) {
    const std::string data = pattern(5000, 1);
    backup("img", data);
    const struct {
        const char* what;
        const char* size;
    } cases[] = {
        {"no size", ""},
        {"not a number", "12ab"},
        {"larger than any block map", "3000000000"},
        {"the largest signed 64-bit number", "9223372036854775807"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int mode : {1, 2}) {
            listSizeAs("img", c.size, 1);
            stsp_image_handle_s* image = nullptr;
            EXPECT_EQ(openImage(lsu_.get(), "img", mode, &image), 2060022);
            EXPECT_EQ(image, nullptr);
        }
        std::unique_ptr<sts_image_info_v10_t> info(new sts_image_info_v10_t());
        ASSERT_EQ(describeImage(lsu_.get(), "img", info.get()), STS_EOK);
        EXPECT_EQ(info->ii_size, data.size());
        std::string restored;
        ASSERT_EQ(restoreImage(lsu_.get(), "img", restored), STS_EOK);
        EXPECT_TRUE(restored == data);
    }
}

TEST_F(ImageAnswersHostTest, ReadersCloseLeavesSizeAndStatusAsTheWriterLeftThem) {
    backup("img", pattern(300, 2));
    stsp_image_handle_s* reader = nullptr;
    ASSERT_EQ(openImage(lsu_.get(), "img", 1, &reader), STS_EOK);
    std::string piece;
    ASSERT_EQ(readImage(reader, piece, 0, 300), STS_EOK);
    server().resetCounters();
    EXPECT_EQ(closeImage(reader, 1), STS_EOK);
    EXPECT_EQ(server().requestCount("POST"), 0u);
    EXPECT_EQ(server().requestCount("PUT"), 0u);
}

}  // namespace
}  // namespace hosttest
