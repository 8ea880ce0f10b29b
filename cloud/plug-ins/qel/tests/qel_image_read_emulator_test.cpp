// Reading images against the emulator: pieces, shared blocks, tagging
// formats, the read-ahead window, and random ranges against a model.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BlockMap.h"
#include "image_fixture.h"

using Qstr::Plugin::Common::BlockMap;

namespace imagetest {
namespace {

image_block_desc_s entry(const std::string& name, uint64_t imageOffset, uint64_t blockOffset, uint64_t length) {
    image_block_desc_s e;
    e.name = name;
    e.imageOffset = imageOffset;
    e.blockOffset = blockOffset;
    e.length = length;
    return e;
}

class ImageReadTest : public ImageTest {
protected:
    // Ranged reads of objects (lookups by tag not counted).
    uint64_t gets() { return server().requestCount("GET", "/rest/objects/*"); }

    long countLogged(const std::string& suffix) const {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
        });
    }
};

TEST_F(ImageReadTest, DirectReadOfPartOfOneBlock) {
    makeImage("img", {{0, pattern(500, 1)}});
    stsp_image_handle_s* image = open("img", 1);
    ASSERT_NE(nullptr, image);
    server().resetCounters();
    EXPECT_EQ(pattern(500, 1).substr(0, 200), read(image, 0, 200));
    EXPECT_EQ(1u, server().requestCount("GET", "/rest/objects/*"));
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageReadTest, ReadAcrossBlocksAndPastTheEnd) {
    makeImage("img", {{0, pattern(100, 1)}, {100, pattern(100, 2)}, {200, pattern(100, 3)}});
    const std::string all = pattern(100, 1) + pattern(100, 2) + pattern(100, 3);
    stsp_image_handle_s* image = open("img", 1);
    ASSERT_NE(nullptr, image);
    EXPECT_EQ(all.substr(50, 200), read(image, 50, 200));
    EXPECT_EQ(all.substr(250), read(image, 250, 500));
    EXPECT_EQ("", read(image, 400, 10));
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageReadTest, GapReadsAsZeros) {
    makeImage("img", {{0, std::string(100, 'a')}, {300, std::string(100, 'b')}});
    stsp_image_handle_s* image = open("img", 1);
    ASSERT_NE(nullptr, image);
    EXPECT_EQ(std::string(50, 'a') + std::string(200, '\0') + std::string(50, 'b'), read(image, 50, 300));
    EXPECT_EQ(std::string(100, '\0'), read(image, 150, 100));
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageReadTest, SharedPiecesReadTheOwnersBlocksAndFillTagMap) {
    makeImage("A", {{0, pattern(100, 1)}, {100, pattern(100, 2)}});
    stsp_image_handle_s* writer = create("B");
    ASSERT_NE(nullptr, writer);
    ASSERT_EQ(0, write(writer, std::string(30, 'b'), 0));
    writer->blockMap.push_back(entry("#A/block1", 30, 40, 20));
    writer->blockMap.push_back(entry("#A/block0", 50, 0, 10));
    writer->modified = 1;
    ASSERT_EQ(0, stspi_close_image(writer, 0, nullptr));

    stsp_image_handle_s* image = open("B", 1);
    ASSERT_NE(nullptr, image);
    lines.clear();
    EXPECT_EQ(std::string(30, 'b') + pattern(100, 2).substr(40, 20) + pattern(100, 1).substr(0, 10),
              read(image, 0, 60));
    EXPECT_TRUE(logged("getBlockDataImageObjectID", "map contains image"));
    // Entries without ids are looked up by name; B's own block is read by its id.
    EXPECT_EQ((std::map<std::string, int>{{"A", TAG_NEW}}), image->tagMap);
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageReadTest, SharedPieceWithoutBlockNameIsRefused) {
    stsp_image_handle_s* writer = create("B");
    ASSERT_NE(nullptr, writer);
    writer->blockMap.push_back(entry("#A", 0, 0, 10));
    int status = 0;
    read(writer, 0, 10, &status);
    EXPECT_EQ(2060022, status);
    EXPECT_TRUE(logged("stspi_read_image", "read buffer from image failed. leave."));
    writer->modified = 0;
    EXPECT_EQ(0, stspi_close_image(writer, 0, nullptr));
}

TEST_F(ImageReadTest, OldFormImageIsReadInTheOldFormat) {
    makeOldFormImage("old", {pattern(100, 1), pattern(100, 2)});
    stsp_image_handle_s* image = open("old", 1);
    ASSERT_NE(nullptr, image);
    EXPECT_EQ(TAG_OLD, image->tagFormat);
    EXPECT_EQ(TAG_NEW, api().getTagFormat());
    lines.clear();
    EXPECT_EQ(pattern(100, 1) + pattern(100, 2), read(image, 0, 200));
    EXPECT_EQ(2, countLogged("[getBlockDataImageObjectID]AtmosRestApi::TAG_OLD"));
    EXPECT_TRUE(image->tagMap.empty());
    EXPECT_EQ(TAG_OLD, api().getTagFormat());
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageReadTest, BlockAddedToAnOldFormImageReadsBack) {
    makeOldFormImage("old", {pattern(100, 1)});
    stsp_image_handle_s* writer = open("old", 2);
    ASSERT_NE(nullptr, writer);
    ASSERT_EQ(0, write(writer, pattern(50, 2), 100));  // a new-form block
    ASSERT_EQ(0, stspi_close_image(writer, 0, nullptr));
    stsp_image_handle_s* image = open("old", 1);
    ASSERT_NE(nullptr, image);
    EXPECT_EQ(pattern(100, 1) + pattern(50, 2), read(image, 0, 150));
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageReadTest, CreateFindsANewFormNameWhileTheClientIsAtTheOldFormat) {
    makeImage("img", {{0, pattern(10, 1)}});
    api().setTagFormat(TAG_OLD);
    sts_image_def_v10_t def = definition("img");
    stsp_image_handle_s* image = reinterpret_cast<stsp_image_handle_s*>(1);
    EXPECT_EQ(2060006, stspi_create_image_v10(&lsu, &def, 0, &image));
    EXPECT_EQ(nullptr, image);
    EXPECT_EQ(1u, countTagged("is_block_map/"));
    EXPECT_EQ(TAG_OLD, api().getTagFormat());
}

TEST_F(ImageReadTest, WindowServesSmallReadsAndRefillsWhereItEnds) {
    setBuffering(0, 0, 1000);
    const std::string all = pattern(8000, 4);
    std::vector<std::pair<uint64_t, std::string>> writes;
    for (uint64_t at = 0; at < all.size(); at += 700) writes.push_back({at, all.substr(at, 700)});
    makeImage("img", writes);
    stsp_image_handle_s* image = open("img", 1);
    ASSERT_NE(nullptr, image);

    server().resetCounters();
    EXPECT_EQ(all.substr(0, 100), read(image, 0, 100));
    EXPECT_EQ(2u, gets());  // the window 0-1000 covers block0 and block1
    server().resetCounters();
    EXPECT_EQ(all.substr(100, 100), read(image, 100, 100));
    EXPECT_EQ(0u, gets());

    // 10 bytes from the window, then a window of 1000 + 90 from 1000 on.
    EXPECT_EQ(all.substr(990, 100), read(image, 990, 100));
    EXPECT_EQ(all.substr(1000, 1090), read(image, 1000, 1090));
    server().resetCounters();
    EXPECT_EQ(all.substr(2089, 1), read(image, 2089, 1));
    EXPECT_EQ(0u, gets());

    // Wholly missed and longer than a fresh window: the fresh size comes back.
    lines.clear();
    uint64_t got = 0;
    std::string buffer(1500, '\0');
    EXPECT_EQ(0, stspi_read_image(image, &buffer[0], 1500, 5000, &got));
    EXPECT_EQ(1000u, got);
    EXPECT_EQ(all.substr(5000, 1000), buffer.substr(0, 1000));
    EXPECT_TRUE(logged("readBufFromImage", "read image data from buffer manager incompletely(2060013)."));

    // The image ends inside the window.
    EXPECT_EQ(all.substr(7500), read(image, 7500, 800));
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageReadTest, HandleOpenedForWritingReadsDirectly) {
    setBuffering(0, 0, 1000);
    makeImage("img", {{0, pattern(300, 1)}});
    stsp_image_handle_s* image = open("img", 2);
    ASSERT_NE(nullptr, image);
    EXPECT_FALSE(image->readBuffers.isReadEnabled());
    EXPECT_EQ(pattern(300, 1).substr(10, 20), read(image, 10, 20));
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

// Random writes (appends, gaps, overwrites, across the end) into one image,
// then random reads, each compared with a byte model; buffered and direct.
TEST_F(ImageReadTest, RandomRangesReadBackAsWritten) {
    for (int buffered = 0; buffered < 2; ++buffered) {
        std::mt19937 random(20130606 + buffered);
        const std::string name = buffered ? "random_buffered" : "random_direct";
        setBuffering(buffered ? 3 : 0, buffered ? 256 : 0, buffered ? 700 : 0);
        std::string model;
        stsp_image_handle_s* image = create(name);
        ASSERT_NE(nullptr, image);
        for (int i = 0; i < 40; ++i) {
            uint64_t offset = random() % (model.size() + 300);
            uint64_t length = 1 + random() % 400;
            std::string data(length, '\0');
            for (char& c : data) c = static_cast<char>(random());
            ASSERT_EQ(0, write(image, data, offset)) << i;
            if (model.size() < offset + length) model.resize(offset + length, '\0');
            model.replace(offset, length, data);
        }
        ASSERT_EQ(0, stspi_close_image(image, 0, nullptr));
        stsp_image_handle_s* reader = open(name, 1);
        ASSERT_NE(nullptr, reader);
        EXPECT_EQ(model.size(), BlockMap::imageSize(reader->blockMap));
        for (int i = 0; i < 60; ++i) {
            uint64_t offset = random() % (model.size() + 50);
            uint64_t length = 1 + random() % 900;
            std::string expected = offset < model.size() ? model.substr(offset, length) : "";
            uint64_t got = 0;
            std::string buffer(length, '\0');
            ASSERT_EQ(0, stspi_read_image(reader, &buffer[0], length, offset, &got)) << i;
            // A window read may stop at the window's end; the rest follows.
            while (got < expected.size() && buffered) {
                uint64_t more = 0;
                ASSERT_EQ(0, stspi_read_image(reader, &buffer[got], length - got, offset + got, &more));
                if (more == 0) break;
                got += more;
            }
            EXPECT_EQ(expected, buffer.substr(0, got)) << name << " read " << i << " at " << offset;
        }
        EXPECT_EQ(0, stspi_close_image(reader, 0, nullptr));
    }
}

TEST_F(ImageReadTest, MissingArgumentsAreRefusedWithoutLogging) {
    makeImage("img", {{0, pattern(10, 1)}});
    stsp_image_handle_s* image = open("img", 1);
    ASSERT_NE(nullptr, image);
    lines.clear();
    char buffer[10];
    uint64_t got = 5;
    EXPECT_EQ(2060001, stspi_read_image(nullptr, buffer, 10, 0, &got));
    EXPECT_EQ(2060001, stspi_read_image(image, nullptr, 10, 0, &got));
    EXPECT_EQ(2060001, stspi_read_image(image, buffer, 10, 0, nullptr));
    EXPECT_EQ(5u, got);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

}  // namespace
}  // namespace imagetest
