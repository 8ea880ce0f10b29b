// Block sharing against the emulator: the entries an inclusion adds to the
// target's map, and images that share blocks stored, closed and read back.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "BlockMap.h"
#include "image_fixture.h"
#include "qel_tag_hash.h"

using Qstr::Plugin::Common::BlockMap;

// Entries as readable text in failure messages.
static void PrintTo(const image_block_desc_s& e, std::ostream* out) {
    *out << "{" << e.name << ", " << e.imageOffset << ", " << e.blockOffset << ", " << e.length << "}";
}

namespace imagetest {
namespace {

class ImageIncludeTest : public ImageTest {
protected:
    // A handle whose map exists only in memory, with an image object in the
    // store, as an inclusion's source must have.
    stsp_image_handle_s* memoryImage(const std::string& name, const block_map_t& map, int32_t blockCount = 0) {
        auto* image = new stsp_image_handle_s();
        image->object.setId(createImage(kLsu, name));
        strcpy(image->definition.img_basename, name.c_str());
        image->lsu = lsu;
        image->session = &session;
        image->blockMap = map;
        image->blockCount = blockCount;
        memoryImages.emplace_back(image);
        return image;
    }

    uint64_t requests() {
        uint64_t n = 0;
        for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE"}) n += server().requestCount(method);
        return n;
    }

    // The reference object through which the referring image keeps the
    // referred one's blocks, as the store holds it.
    atmossim::ObjectInfo referenceObject(const std::string& referring, const std::string& referred) {
        const std::string tag = makeHashedTagPath(objectTagPrefixes[KIND_REFERENCE], referred) + "/" + referring;
        for (const atmossim::ObjectInfo& object : server().dump()) {
            for (const atmossim::MetaEntry& entry : object.metadata) {
                if (entry.listable && entry.name == tag) return object;
            }
        }
        return atmossim::ObjectInfo();
    }

    // The bytes of a stored image, through a handle of its own.
    std::string readBack(const std::string& name, uint64_t length) {
        stsp_image_handle_s* reader = open(name, 1);
        if (reader == nullptr) return "<not opened>";
        std::string data = read(reader, 0, length);
        EXPECT_EQ(0, stspi_close_image(reader, 0, nullptr)) << name;
        return data;
    }

    int include(stsp_image_handle_s* target, uint64_t targetOffset, stsp_image_handle_s* source,
                uint64_t sourceOffset, uint64_t length, uint64_t* included) {
        return stspi_include_in_image(target, targetOffset, source, sourceOffset, length, included);
    }

    std::vector<std::unique_ptr<stsp_image_handle_s>> memoryImages;
};

// ---- the entries added -------------------------------------------------------

struct EntriesCase {
    const char* what;
    block_map_t source;
    uint64_t sourceOffset;
    uint64_t length;
    uint64_t targetOffset;
    block_map_t added;  // into an empty target
    uint64_t included;
};

const block_map_t kTwoOwnAndShared = {{"block0", 0, 0, 100}, {"block1", 100, 0, 100}, {"#C/block5", 200, 40, 100}};

const EntriesCase kEntriesCases[] = {
    {"inside one own block", {{"block0", 0, 0, 500}}, 120, 50, 0, {{"#A/block0", 0, 120, 50}}, 50},
    {"own entry starting 100 bytes into its object",
     {{"block0", 0, 0, 50}, {"block2", 50, 100, 200}},
     70,
     30,
     9,
     {{"#A/block2", 9, 120, 30}},
     30},
    {"two own blocks and a shared entry of a third image",
     kTwoOwnAndShared,
     50,
     200,
     1000,
     {{"#A/block0", 1000, 50, 50}, {"#A/block1", 1050, 0, 100}, {"#C/block5", 1150, 40, 50}},
     200},
    {"gap between two blocks",
     {{"block0", 0, 0, 100}, {"block1", 300, 0, 100}},
     50,
     300,
     10,
     {{"#A/block0", 10, 50, 50}, {"#A/block1", 260, 0, 50}},
     100},
    {"range past the source's end", {{"block0", 0, 0, 100}}, 60, 500, 0, {{"#A/block0", 0, 60, 40}}, 40},
    {"range wholly beyond the source's end", {{"block0", 0, 0, 100}}, 100, 50, 0, {}, 0},
    {"range wholly inside a gap", {{"block0", 0, 0, 10}, {"block1", 90, 0, 10}}, 20, 50, 0, {}, 0},
    {"length 0", {{"block0", 0, 0, 100}}, 10, 0, 0, {}, 0},
    {"length up to the largest number", {{"block0", 0, 0, 100}}, 90, std::numeric_limits<uint64_t>::max(), 7,
     {{"#A/block0", 7, 90, 10}}, 10},
};

void PrintTo(const EntriesCase& c, std::ostream* out) { *out << c.what; }

class IncludeEntries : public ImageIncludeTest, public ::testing::WithParamInterface<EntriesCase> {};

TEST_P(IncludeEntries, AddReferencesToTheOwnersBlocks) {
    const EntriesCase& c = GetParam();
    stsp_image_handle_s* source = memoryImage("A", c.source, 3);
    stsp_image_handle_s* target = memoryImage("B", {}, 4);
    uint64_t included = 77;
    EXPECT_EQ(0, include(target, c.targetOffset, source, c.sourceOffset, c.length, &included));
    EXPECT_EQ(c.included, included);
    EXPECT_EQ(c.added, withoutIds(target->blockMap));
    EXPECT_EQ(c.added.empty() ? 0 : 1, target->modified);
    EXPECT_EQ(4 + static_cast<int32_t>(c.added.size()), target->blockCount);
    // The source is only read.
    EXPECT_EQ(c.source, withoutIds(source->blockMap));
    EXPECT_EQ(0, source->modified);
    EXPECT_EQ(3, source->blockCount);
}

INSTANTIATE_TEST_SUITE_P(Cases, IncludeEntries, ::testing::ValuesIn(kEntriesCases),
                         [](const ::testing::TestParamInfo<EntriesCase>& info) {
                             std::string name;
                             for (const char* p = info.param.what; *p; ++p) {
                                 if (isalnum(static_cast<unsigned char>(*p))) name += *p;
                             }
                             return name;
                         });

// The only requests are those that count the included blocks at once in
// claims of the target, one made with its counts per referred image, and the
// lookup of the source after them; no block is touched.
TEST_F(ImageIncludeTest, LogsTheRangeAndCountsTheIncludedBlocksAtOnce) {
    stsp_image_handle_s* source = memoryImage("A", kTwoOwnAndShared);
    stsp_image_handle_s* target = memoryImage("B", {});
    server().resetCounters();
    lines.clear();
    uint64_t included = 0;
    EXPECT_EQ(0, include(target, 1000, source, 50, 300, &included));
    EXPECT_EQ(2u, server().requestCount("POST"));
    EXPECT_EQ(0u, server().requestCount("PUT"));
    EXPECT_EQ(0u, server().requestCount("DELETE"));
    EXPECT_EQ("block0:1\nblock1:1\n", body(referenceObject("B", "A")));
    EXPECT_EQ("block5:1\n", body(referenceObject("B", "C")));
    const std::vector<std::string> expected = {
        "entry stspi_include_in_image", "img_to=B, offset_to=1000", "img_from=A, offset_from=50",
        "len=300; bytes_included=250", "leave."};
    size_t own = 0;
    for (const std::string& line : lines) own += line.find("[stspi_include_in_image]") != std::string::npos;
    ASSERT_EQ(expected.size(), own);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(logged("stspi_include_in_image", expected[i])) << expected[i];
    }
}

TEST_F(ImageIncludeTest, DifferentTaggingFormatsAreOnlyLogged) {
    stsp_image_handle_s* source = memoryImage("A", {{"block0", 0, 0, 100}});
    stsp_image_handle_s* target = memoryImage("B", {});
    source->tagFormat = TAG_OLD;
    uint64_t included = 0;
    EXPECT_EQ(0, include(target, 0, source, 0, 100, &included));
    EXPECT_EQ(100u, included);
    EXPECT_TRUE(logged("stspi_include_in_image", "tagging format of referred and refering image is different."));
    lines.clear();
    source->tagFormat = TAG_NEW;
    EXPECT_EQ(0, include(target, 0, source, 0, 100, &included));
    EXPECT_FALSE(logged("stspi_include_in_image", "tagging format of referred and refering image is different."));
}

TEST_F(ImageIncludeTest, OverTheTargetsOwnBytesAndTwiceOverTheSameRange) {
    stsp_image_handle_s* source = memoryImage("A", {{"block0", 0, 0, 100}});
    stsp_image_handle_s* target = memoryImage("B", {{"block0", 0, 0, 300}}, 1);
    uint64_t included = 0;
    ASSERT_EQ(0, include(target, 100, source, 0, 100, &included));
    EXPECT_EQ((block_map_t{{"block0", 0, 0, 100}, {"#A/block0", 100, 0, 100}, {"block0", 200, 200, 100}}),
              withoutIds(target->blockMap));
    EXPECT_EQ(2, target->blockCount);
    ASSERT_EQ(0, include(target, 150, source, 20, 30, &included));
    EXPECT_EQ((block_map_t{{"block0", 0, 0, 100},
                           {"#A/block0", 100, 0, 50},
                           {"#A/block0", 150, 20, 30},
                           {"#A/block0", 180, 80, 20},
                           {"block0", 200, 200, 100}}),
              withoutIds(target->blockMap));
    EXPECT_EQ(3, target->blockCount);
    EXPECT_EQ(0, BlockMap::isBlockMapNormalized(target->blockMap));
}

TEST_F(ImageIncludeTest, MissingArgumentsAreRefusedWithoutLogging) {
    stsp_image_handle_s* source = memoryImage("A", {{"block0", 0, 0, 100}});
    stsp_image_handle_s* target = memoryImage("B", {});
    lines.clear();
    uint64_t included = 5;
    EXPECT_EQ(2060001, include(nullptr, 0, source, 0, 10, &included));
    EXPECT_EQ(2060001, include(target, 0, nullptr, 0, 10, &included));
    EXPECT_EQ(2060001, include(target, 0, source, 0, 10, nullptr));
    EXPECT_EQ(5u, included);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(target->blockMap.empty());
    EXPECT_EQ(0, target->modified);
}

// Entries beyond the largest image offset would wrap round onto the target's
// first bytes.
TEST_F(ImageIncludeTest, TargetRangePastTheLargestOffsetIsRefused) {
    stsp_image_handle_s* source = memoryImage("A", {{"block0", 0, 0, 100}, {"block1", 100, 0, 100}});
    const block_map_t own = {{"block0", 0, 0, 50}};
    stsp_image_handle_s* target = memoryImage("B", own, 1);
    const uint64_t last = std::numeric_limits<uint64_t>::max() - 150;
    uint64_t included = 5;
    EXPECT_EQ(2060001, include(target, last, source, 0, 200, &included));
    EXPECT_TRUE(logged("stspi_include_in_image", "the included range passes the largest image offset. leave."));
    EXPECT_EQ(5u, included);
    EXPECT_EQ(own, withoutIds(target->blockMap));
    EXPECT_EQ(0, target->modified);
    EXPECT_EQ(1, target->blockCount);
    // Up to the largest offset itself is taken.
    EXPECT_EQ(0, include(target, last, source, 50, 150, &included));
    EXPECT_EQ(150u, included);
    EXPECT_EQ(0, BlockMap::isBlockMapNormalized(target->blockMap));
}

// ---- stored, closed and read back ------------------------------------------------

TEST_F(ImageIncludeTest, SharedRangeIsStoredAtCloseReadBackAndSharedOn) {
    const std::string a = pattern(100, 1) + pattern(100, 2);
    makeImage("A", {{0, a.substr(0, 100)}, {100, a.substr(100)}});
    const std::string mapOfA = body(imageObject("A"));
    const size_t objects = server().dump().size();

    stsp_image_handle_s* source = open("A", 1);
    ASSERT_NE(nullptr, source);
    stsp_image_handle_s* target = create("B");
    ASSERT_NE(nullptr, target);
    ASSERT_EQ(0, write(target, std::string(50, 'b'), 0));
    uint64_t included = 0;
    ASSERT_EQ(0, include(target, 50, source, 60, 100, &included));
    EXPECT_EQ(100u, included);
    // Own blocks written later are numbered beyond the entries added.
    ASSERT_EQ(0, write(target, std::string(40, 'c'), 150));
    EXPECT_EQ((block_map_t{{"block0", 0, 0, 50},
                           {"#A/block0", 50, 60, 40},
                           {"#A/block1", 90, 0, 60},
                           {"block3", 150, 0, 40}}),
              withoutIds(target->blockMap));
    ASSERT_EQ(0, stspi_close_image(target, 0, nullptr));
    ASSERT_EQ(0, stspi_close_image(source, 0, nullptr));

    atmossim::ObjectInfo shared = referenceObject("B", "A");
    EXPECT_EQ("block0:1\nblock1:1\n", body(shared));
    EXPECT_EQ("A", meta(shared, "image_name"));
    EXPECT_EQ(kLsu, meta(shared, "lsu_name"));
    EXPECT_EQ("33", meta(shared, "status"));
    EXPECT_EQ("block0:1\nblock3:1\n", body(referenceObject("B", "B")));
    EXPECT_EQ("<no object>", body(referenceObject("A", "B")));
    EXPECT_EQ("190", meta(imageObject("B"), "image_size"));
    // A is unchanged: its map, and no object of its own added.
    EXPECT_EQ(mapOfA, body(imageObject("A")));
    EXPECT_EQ(objects + 5, server().dump().size());  // B, its two blocks, two reference objects

    const std::string bytesOfB = std::string(50, 'b') + a.substr(60, 100) + std::string(40, 'c');
    stsp_image_handle_s* reader = open("B", 1);
    ASSERT_NE(nullptr, reader);
    EXPECT_EQ(bytesOfB, read(reader, 0, 190));
    EXPECT_EQ(a.substr(90, 30), read(reader, 80, 30));

    // Shared on from B, A's blocks are named by their owner, not through B.
    stsp_image_handle_s* c = create("C");
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(0, include(c, 0, reader, 0, 190, &included));
    EXPECT_EQ(190u, included);
    EXPECT_EQ((block_map_t{{"#B/block0", 0, 0, 50},
                           {"#A/block0", 50, 60, 40},
                           {"#A/block1", 90, 0, 60},
                           {"#B/block3", 150, 0, 40}}),
              withoutIds(c->blockMap));
    ASSERT_EQ(0, stspi_close_image(c, 0, nullptr));
    EXPECT_EQ(0, stspi_close_image(reader, 0, nullptr));
    EXPECT_EQ("block0:1\nblock1:1\n", body(referenceObject("C", "A")));
    EXPECT_EQ("block0:1\nblock3:1\n", body(referenceObject("C", "B")));
    EXPECT_EQ("<no object>", body(referenceObject("C", "C")));  // no block of its own
    EXPECT_EQ(bytesOfB, readBack("C", 190));
}

TEST_F(ImageIncludeTest, GapsOfTheSourceAreSkipped) {
    // A: 100 bytes, a gap of 200, 100 bytes.
    makeImage("A", {{0, pattern(100, 1)}, {300, pattern(100, 2)}});
    stsp_image_handle_s* source = open("A", 1);
    ASSERT_NE(nullptr, source);

    // Into a new image the gap stays a gap of the target; into an image with
    // bytes of its own there, they stay as they are.
    stsp_image_handle_s* empty = create("B_new");
    ASSERT_NE(nullptr, empty);
    stsp_image_handle_s* full = create("B_own");
    ASSERT_NE(nullptr, full);
    ASSERT_EQ(0, write(full, std::string(400, 'x'), 0));
    uint64_t included = 0;
    ASSERT_EQ(0, include(empty, 0, source, 0, 400, &included));
    EXPECT_EQ(200u, included);
    ASSERT_EQ(0, include(full, 0, source, 0, 400, &included));
    EXPECT_EQ(200u, included);
    EXPECT_EQ((block_map_t{{"#A/block0", 0, 0, 100}, {"block0", 100, 100, 200}, {"#A/block1", 300, 0, 100}}),
              withoutIds(full->blockMap));
    ASSERT_EQ(0, stspi_close_image(empty, 0, nullptr));
    ASSERT_EQ(0, stspi_close_image(full, 0, nullptr));
    ASSERT_EQ(0, stspi_close_image(source, 0, nullptr));

    EXPECT_EQ("block0:1\nblock1:1\n", body(referenceObject("B_new", "A")));
    EXPECT_EQ("block0:1\nblock1:1\n", body(referenceObject("B_own", "A")));
    EXPECT_EQ("block0:1\n", body(referenceObject("B_own", "B_own")));
    EXPECT_EQ("400", meta(imageObject("B_new"), "image_size"));

    EXPECT_EQ(pattern(100, 1) + std::string(200, '\0') + pattern(100, 2), readBack("B_new", 400));
    EXPECT_EQ(pattern(100, 1) + std::string(200, 'x') + pattern(100, 2), readBack("B_own", 400));
}

TEST_F(ImageIncludeTest, FromAnImageStoredInTheOldFormat) {
    makeOldFormImage("old", {pattern(100, 1), pattern(100, 2)});
    stsp_image_handle_s* source = open("old", 1);
    ASSERT_NE(nullptr, source);
    ASSERT_EQ(TAG_OLD, source->tagFormat);
    stsp_image_handle_s* target = create("B");
    ASSERT_NE(nullptr, target);
    ASSERT_EQ(0, write(target, std::string(20, 'b'), 0));
    lines.clear();
    uint64_t included = 0;
    ASSERT_EQ(0, include(target, 20, source, 80, 100, &included));
    EXPECT_EQ(100u, included);
    EXPECT_TRUE(logged("stspi_include_in_image", "tagging format of referred and refering image is different."));
    ASSERT_EQ(0, stspi_close_image(target, 0, nullptr));
    ASSERT_EQ(0, stspi_close_image(source, 0, nullptr));

    EXPECT_EQ("block0:1\nblock1:1\n", body(referenceObject("B", "old")));
    stsp_image_handle_s* reader = open("B", 1);
    ASSERT_NE(nullptr, reader);
    EXPECT_EQ(TAG_NEW, reader->tagFormat);
    const std::string old = pattern(100, 1) + pattern(100, 2);
    EXPECT_EQ(std::string(20, 'b') + old.substr(80, 100), read(reader, 0, 120));
    // The old image's blocks were found in its own format; B's are read by
    // the ids its map keeps, without a lookup.
    EXPECT_EQ((std::map<std::string, int>{{"old", TAG_OLD}}), reader->tagMap);
    EXPECT_EQ(0, stspi_close_image(reader, 0, nullptr));
}

// Without a close the inclusion lives only in the handle; what it counted at
// once stays counted, so the included blocks are kept (never freed early).
TEST_F(ImageIncludeTest, ReleasedWithoutCloseLeavesTheMapAndKeepsTheIncludedBlocks) {
    makeImage("A", {{0, pattern(100, 1)}});
    makeImage("B", {{0, pattern(100, 2)}});
    const std::string mapOfB = body(imageObject("B"));
    stsp_image_handle_s* source = open("A", 1);
    stsp_image_handle_s* target = open("B", 2);
    ASSERT_NE(nullptr, source);
    ASSERT_NE(nullptr, target);
    uint64_t included = 0;
    ASSERT_EQ(0, include(target, 0, source, 0, 100, &included));
    releaseImageHandle(target);
    ASSERT_EQ(0, stspi_close_image(source, 0, nullptr));
    EXPECT_EQ(mapOfB, body(imageObject("B")));
    EXPECT_EQ("block0:1\n", body(referenceObject("B", "A")));
}

}  // namespace
}  // namespace imagetest
