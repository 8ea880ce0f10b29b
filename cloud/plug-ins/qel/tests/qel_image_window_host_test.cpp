// The read window through the loaded plug-in's tables gives what a direct
// read gives: near the largest offset, and after a write through the same
// handle.
#include <gtest/gtest.h>

#include <string>

#include "support/host_images.h"

namespace hosttest {
namespace {

class ImageWindowHostTest : public OneLsuHostTest {
protected:
    void settings() override {
        configureBuffers(1, kMiB, kMiB);
    }
    void SetUp() override {
        OneLsuHostTest::SetUp();
        stsp_image_handle_s* image = nullptr;
        ASSERT_EQ(createImage(lsu_.get(), "img", &image), STS_EOK);
        ASSERT_EQ(writeImage(image, data_, 0), STS_EOK);
        ASSERT_EQ(closeImage(image), STS_EOK);
    }

    const std::string data_ = pattern(3000, 1);
};

TEST_F(ImageWindowHostTest, ReadNearTheLargestOffsetAnswersAsADirectRead) {
    for (int mode : {1, 2}) {  // with the window, and straight from the blocks
        SCOPED_TRACE(mode);
        stsp_image_handle_s* image = nullptr;
        ASSERT_EQ(openImage(lsu_.get(), "img", mode, &image), STS_EOK);
        for (uint64_t back : {uint64_t(1), uint64_t(100), uint64_t(kMiB / 2)}) {
            std::string piece;
            EXPECT_EQ(readImage(image, piece, UINT64_MAX - back, 200), STS_EOK) << back;
            EXPECT_TRUE(piece.empty());
        }
        std::string piece;
        ASSERT_EQ(readImage(image, piece, 100, 200), STS_EOK);
        EXPECT_TRUE(piece == data_.substr(100, 200));
        ASSERT_EQ(closeImage(image), STS_EOK);
    }
}

TEST_F(ImageWindowHostTest, WriteThroughAReadingHandleIsSeenByItsNextRead) {
    stsp_image_handle_s* image = nullptr;
    ASSERT_EQ(openImage(lsu_.get(), "img", 1, &image), STS_EOK);
    std::string piece;
    ASSERT_EQ(readImage(image, piece, 0, 100), STS_EOK);  // fills the window
    ASSERT_TRUE(piece == data_.substr(0, 100));
    const std::string fresh = pattern(50, 2);
    ASSERT_EQ(writeImage(image, fresh, 20), STS_EOK);
    ASSERT_EQ(readImage(image, piece, 0, 100), STS_EOK);
    EXPECT_TRUE(piece == data_.substr(0, 20) + fresh + data_.substr(70, 30));
    ASSERT_EQ(closeImage(image), STS_EOK);
}

}  // namespace
}  // namespace hosttest
