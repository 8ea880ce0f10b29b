// Store answers that an image open must not trust, through the loaded
// plug-in's tables: a listed size that is missing, unreadable or far larger
// than any block map fails the open without allocating by it, and a reader's
// close leaves the stored size alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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


// A stored map that a close could not have written, or that ends before the
// image's "image_size", fails the open: the image cannot be read exactly.
// Object ids of the map go into no request unless they have the store's form.
class StoredMapHostTest : public ImageAnswersHostTest {
protected:
    void settings() override { configureBuffers(1, kMiB); }
};

TEST_F(StoredMapHostTest, AMapThatDisagreesWithTheImageFailsTheOpen) {
    const std::string data = pattern(3 * kMiB, 3);
    backup("img", data);
    const std::string tag = AtmosRestApi::objectTagIn(TAG_NEW, KIND_BLOCK_MAP, "img");
    std::string id;
    for (const auto& object : server().dump()) {
        for (const auto& entry : object.metadata) id = entry.listable && entry.name == tag ? object.id : id;
    }
    std::string stored;
    ASSERT_TRUE(server().objectData(id, &stored));
    // The header line and the three entry lines, each with its line feed.
    std::vector<std::string> lines;
    for (size_t at = 0; at < stored.size();) {
        const size_t end = stored.find('\n', at) + 1;
        lines.push_back(stored.substr(at, end - at));
        at = end;
    }
    ASSERT_EQ(lines.size(), 4u) << stored;
    // An entry line with its id replaced.
    auto withId = [&](size_t line, const std::string& newId) {
        const std::string& l = lines[line];
        const size_t idStart = l.rfind(' ', l.size() - 47) + 1;  // the id's length field
        return l.substr(0, idStart) + std::to_string(newId.size()) + " " + newId + "\n";
    };
    auto replaced = [&](size_t line, const std::string& text) {
        std::string body;
        for (size_t k = 0; k < lines.size(); ++k) body += k == line ? text : lines[k];
        return body;
    };
    const std::string firstEntry = lines[1];
    const struct {
        const char* what;
        std::string body;
        std::string imageSize;
        const char* badPath;
    } cases[] = {
        {"no entries while the image has 3 MiB", "qel-block-map 2 0 3\n", "3145728", nullptr},
        {"the last entry missing", lines[0].substr(0, 14) + "2 2 3\n" + lines[1] + lines[2], "3145728", nullptr},
        {"a size of the image past the map's end", stored, "3145729", nullptr},
        {"entries out of order", lines[0] + lines[2] + lines[1] + lines[3], "3145728", nullptr},
        {"entries that overlap",
         replaced(2, "1000" + lines[2].substr(lines[2].find(' '))), "3145728", nullptr},
        {"an id with a query", replaced(1, withId(1, "x?metadata/user")), "3145728", "/rest/objects/x"},
        {"an id that leaves the path", replaced(1, withId(1, "../service")), "3145728", "/rest/service"},
        {"an id of upper-case hex", replaced(1, withId(1, std::string(44, 'A'))), "3145728", nullptr},
    };
    Seeder seeder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(seeder.replace(id, c.body), STS_EOK);
        ASSERT_EQ(seeder.setMetadata(id, "image_size", c.imageSize), STS_EOK);
        for (int mode : {1, 2}) {
            session.clear();
            server().resetCounters();
            stsp_image_handle_s* image = nullptr;
            EXPECT_EQ(openImage(lsu_.get(), "img", mode, &image), 2060022);
            EXPECT_EQ(image, nullptr);
            if (image != nullptr) {
                std::string piece;
                readImage(image, piece, 0, 10);
                closeImage(image);
            }
            EXPECT_GE(session.count("leave.", 4), 1u) << session.dump();
            if (c.badPath != nullptr) {
                EXPECT_EQ(server().requestCount("", c.badPath), 0u);
            }
        }
    }
    // A map past the size is what a close leaves that stored the map and
    // failed on the size: the image opens and reads as far as its size.
    ASSERT_EQ(seeder.replace(id, stored), STS_EOK);
    ASSERT_EQ(seeder.setMetadata(id, "image_size", "1000"), STS_EOK);
    std::string shorter;
    ASSERT_EQ(restoreImage(lsu_.get(), "img", shorter), STS_EOK) << session.dump();
    EXPECT_TRUE(shorter == data.substr(0, 1000));

    // The listed size of the image object is 0: the map would be empty.
    ASSERT_EQ(seeder.setMetadata(id, "image_size", "3145728"), STS_EOK);
    listSizeAs("img", "0", 1);
    stsp_image_handle_s* image = nullptr;
    EXPECT_EQ(openImage(lsu_.get(), "img", 1, &image), 2060022);
    EXPECT_EQ(image, nullptr);
    std::string restored;
    ASSERT_EQ(restoreImage(lsu_.get(), "img", restored), STS_EOK) << session.dump();
    EXPECT_TRUE(restored == data);
}

}  // namespace
}  // namespace hosttest
