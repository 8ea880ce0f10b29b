// Store answers that an image open must not trust, through the loaded
// plug-in's tables: a listed size that is missing, unreadable or far larger
// than any block map fails the open without allocating by it, and a reader's
// close leaves the stored size alone.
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

// A reader's close writes the status as every close does, from the status
// the open read, but never the size: the map it holds is the stored one.
TEST_F(ImageAnswersHostTest, ReadersCloseWritesTheStatusButNotTheSize) {
    const struct {
        uint32_t held;
        int32_t flag;
        const char* stored;
    } cases[] = {
        {33, 1, "4"}, {33, 0, "1"}, {39, 1, "6"}, {39, 0, "7"}, {4, 2, "4"},
    };
    backup("img", pattern(300, 2));
    const std::string tag = AtmosRestApi::objectTagIn(TAG_NEW, KIND_BLOCK_MAP, "img");
    auto stored = [&](const std::string& name) {
        for (const auto& object : server().dump()) {
            bool image = false;
            for (const auto& entry : object.metadata) image = image || (entry.listable && entry.name == tag);
            if (!image) continue;
            for (const auto& entry : object.metadata) {
                if (!entry.listable && entry.name == name) return std::make_pair(object.id, entry.value);
            }
        }
        return std::make_pair(std::string(), std::string());
    };
    Seeder seeder;
    for (const auto& c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.held) + ", flag " + std::to_string(c.flag));
        ASSERT_EQ(seeder.setMetadata(stored("status").first, "status", std::to_string(c.held)), STS_EOK);
        // A size that no close of this map would write shows whether one is written.
        ASSERT_EQ(seeder.setMetadata(stored("image_size").first, "image_size", "0300"), STS_EOK);
        stsp_image_handle_s* reader = nullptr;
        ASSERT_EQ(openImage(lsu_.get(), "img", 1, &reader), STS_EOK);
        std::string piece;
        ASSERT_EQ(readImage(reader, piece, 0, 300), STS_EOK);
        server().resetCounters();
        EXPECT_EQ(closeImage(reader, c.flag), STS_EOK) << session.dump();
        EXPECT_EQ(stored("status").second, c.stored);
        EXPECT_EQ(stored("image_size").second, "0300");
        EXPECT_EQ(server().requestCount("POST"), 1u);
        EXPECT_EQ(server().requestCount("PUT"), 0u);
    }
}

}  // namespace
}  // namespace hosttest
