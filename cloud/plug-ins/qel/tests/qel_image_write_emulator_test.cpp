// Writing and closing images against the emulator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BlockMap.h"
#include "image_fixture.h"
#include "qel_util_refcount.h"

using Qstr::Plugin::Common::BlockMap;

namespace imagetest {
namespace {

// Leaves the block id unset, so a map built from these entries is compared with withoutIds() of
// the real one.
image_block_desc_s entry(const std::string& name, uint64_t imageOffset, uint64_t blockOffset, uint64_t length) {
    image_block_desc_s e;
    e.name = name;
    e.imageOffset = imageOffset;
    e.blockOffset = blockOffset;
    e.length = length;
    return e;
}

class ImageWriteTest : public ImageTest {};

TEST_F(ImageWriteTest, AppendsMakeOneBlockPerWriteNamedInOrder) {
    // The handle stays open through the checks, so they see the map in memory while the image
    // object has not yet received it. The blocks themselves are already on the server.
    stsp_image_handle_s* image = create("img");
    ASSERT_NE(nullptr, image);
    ASSERT_EQ(0, write(image, pattern(100, 1), 0));
    EXPECT_EQ((block_map_t{entry("block0", 0, 0, 100)}), withoutIds(image->blockMap));
    EXPECT_EQ(1, image->modified);
    EXPECT_EQ(1, image->blockCount);
    EXPECT_EQ(pattern(100, 1), body(blockObject("img", "block0")));

    // Offset 100 is exactly where block0 ends. Even so the write does not lengthen block0 but
    // makes block1, with image offset 100 and block offset 0.
    ASSERT_EQ(0, write(image, pattern(50, 2), 100));
    EXPECT_EQ((block_map_t{entry("block0", 0, 0, 100), entry("block1", 100, 0, 50)}), withoutIds(image->blockMap));
    atmossim::ObjectInfo block1 = blockObject("img", "block1");
    EXPECT_EQ(pattern(50, 2), body(block1));
    EXPECT_EQ("1.0", meta(block1, "image_version"));
    EXPECT_EQ("33", meta(block1, "status"));
    EXPECT_EQ("daily", meta(block1, "policy"));
    EXPECT_EQ(kLsu, meta(block1, "lsu_name"));
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

// The postfix is max(count, entries). With a count of 2 and 5 entries it is 5, and with a count of
// 7 and 3 entries it is 7. The count covers names that are used up but in no entry, the number of
// entries covers a count that lags behind the map.
TEST(NextBlockName, IsTheLargerOfCountAndEntries) {
    struct Case {
        int32_t count;
        size_t entries;
        const char* name;
    } cases[] = {{0, 0, "block0"}, {2, 5, "block5"}, {7, 3, "block7"}, {1, 1, "block1"}};
    for (const Case& c : cases) {
        // The entries are default made, so the result can depend on how many there are but not on
        // their names.
        block_map_t map(c.entries);
        std::string name;
        EXPECT_EQ(0, getNextBlockPostfix(map, c.count, name));
        EXPECT_EQ(c.name, name) << c.count << "/" << c.entries;
    }
}

// Each case: the image before (writes of a fresh image), one more write, and
// the map and image bytes after.
struct PlacementCase {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> before;  // offset, length
    uint64_t offset;
    uint64_t length;
    // The expected map in order of image offset. The block numbers follow the order of creation,
    // so they need not rise along the map.
    block_map_t map;
};

// googletest finds this by argument lookup, so it has to stay in the namespace of PlacementCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const PlacementCase& c, std::ostream* out) { *out << c.what; }

// ImageTest already brings the googletest fixture base, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second base of that kind.
class WritePlacement : public ImageTest, public ::testing::WithParamInterface<PlacementCase> {};

// The model string gets the same writes as the image and stands for the right content. Map and
// bytes are compared twice: on the writing handle, and after a close and reopen, when they come
// from what was stored.
TEST_P(WritePlacement, PlacesTheRangeAndKeepsTheBytes) {
    const PlacementCase& c = GetParam();
    stsp_image_handle_s* image = create("img");
    ASSERT_NE(nullptr, image);
    std::string model;
    unsigned seed = 1;
    auto apply = [&](uint64_t offset, uint64_t length) {
        // A new seed for each write gives the writes different patterns, so bytes left over from
        // an earlier write show up in the comparison.
        std::string data = pattern(length, seed++);
        ASSERT_EQ(0, write(image, data, offset));
        // std::string::replace throws if the offset lies behind the end, so the model grows first.
        // The padding also states the rule for gaps: after 200 bytes at 0 and a write at 300,
        // bytes 200 to 299 must read as zeros.
        if (model.size() < offset + length) model.resize(offset + length, '\0');
        model.replace(offset, length, data);
    };
    for (const auto& w : c.before) apply(w.first, w.second);
    apply(c.offset, c.length);
    EXPECT_EQ(c.map, withoutIds(image->blockMap)) << c.what;
    // Asks for 10 bytes more than the image holds: the read must succeed and stop at the end of
    // the image.
    EXPECT_EQ(model, read(image, 0, model.size() + 10)) << c.what;
    ASSERT_EQ(0, stspi_close_image(image, 0, nullptr));
    stsp_image_handle_s* reopened = open("img", 1);
    ASSERT_NE(nullptr, reopened);
    EXPECT_EQ(c.map, withoutIds(reopened->blockMap)) << c.what;
    EXPECT_EQ(model, read(reopened, 0, model.size())) << c.what;
    EXPECT_EQ(0, stspi_close_image(reopened, 0, nullptr));
}

// Trace of the last case: the write covers 50 to 249. Bytes 50 to 99 go into block0 in place, 100
// to 199 lie in the gap and become block2, and 200 to 249 go into block1 in place. The map stays
// sorted by image offset, so block2 stands before block1. The lambda names the cases by index
// because googletest allows no spaces in test names, which rules out the text in what.
INSTANTIATE_TEST_SUITE_P(
    Cases, WritePlacement,
    ::testing::Values(
        PlacementCase{"append after a gap", {{0, 200}}, 300, 100,
                      {entry("block0", 0, 0, 200), entry("block1", 300, 0, 100)}},
        PlacementCase{"filling the gap inserts in front",
                      {{0, 200}, {300, 100}},
                      200,
                      100,
                      {entry("block0", 0, 0, 200), entry("block2", 200, 0, 100), entry("block1", 300, 0, 100)}},
        PlacementCase{"across the end overwrites then appends", {{0, 200}}, 150, 100,
                      {entry("block0", 0, 0, 200), entry("block1", 200, 0, 50)}},
        PlacementCase{"within one block", {{0, 100}, {100, 100}}, 150, 10,
                      {entry("block0", 0, 0, 100), entry("block1", 100, 0, 100)}},
        PlacementCase{"over a gap and two blocks",
                      {{0, 100}, {200, 100}},
                      50,
                      200,
                      {entry("block0", 0, 0, 100), entry("block2", 100, 0, 100), entry("block1", 200, 0, 100)}}),
    [](const ::testing::TestParamInfo<PlacementCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(ImageWriteTest, OverwriteInsideAnEntryHonoursItsBlockOffset) {
    stsp_image_handle_s* image = create("img");
    ASSERT_NE(nullptr, image);
    ASSERT_EQ(0, write(image, std::string(100, 'a'), 0));
    ASSERT_EQ(0, write(image, std::string(100, 'b'), 100));
    // block1 keeps its bytes 0 to 59 at image offset 100: its bytes from 40 on.
    image->blockMap[1].blockOffset = 40;
    // The length has to shrink along with the offset: 40 + 60 ends at the block's 100 bytes. The
    // entry now covers image offsets 100 to 159.
    image->blockMap[1].length = 60;
    // The place in the block is 150 - 100 + 40 = 90, so the ten bytes fill 90 to 99 and end
    // exactly with the entry. Without the block offset they would land at 50.
    ASSERT_EQ(0, write(image, std::string(10, 'X'), 150));
    EXPECT_EQ(std::string(90, 'b') + std::string(10, 'X'), body(blockObject("img", "block1")));
    // An entry that starts at block offset 0 takes the image offset as it is.
    ASSERT_EQ(0, write(image, std::string(10, 'Y'), 50));
    EXPECT_EQ(std::string(50, 'a') + std::string(10, 'Y'), body(blockObject("img", "block0")).substr(0, 60));
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageWriteTest, ZeroLengthWriteStoresNothing) {
    stsp_image_handle_s* image = create("img");
    ASSERT_NE(nullptr, image);
    server().resetCounters();
    // Starts at a value the call would not give, so the 0 checked below proves that the call set
    // it.
    uint64_t written = 99;
    char byte = 0;
    EXPECT_EQ(0, stspi_write_image(image, nullptr, &byte, 0, 0, &written));
    EXPECT_EQ(0u, written);
    EXPECT_TRUE(logged("writeBufToImage", "the buffer length is zero. leave."));
    EXPECT_EQ(0u, server().requestCount(""));
    EXPECT_TRUE(image->blockMap.empty());
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageWriteTest, OverwriteStopsAtASharedBlock) {
    stsp_image_handle_s* image = create("img");
    ASSERT_NE(nullptr, image);
    ASSERT_EQ(0, write(image, std::string(100, 'a'), 0));
    // A name of the form #image/block refers to a block of another image. The entry is put into
    // the map by hand; no image called other is made here.
    image->blockMap.push_back(entry("#other/block0", 100, 0, 100));
    // The range covers both entries. They are handled in order of offset, so the error comes after
    // the first 100 bytes are written: a failed write can leave part of its data in the image.
    EXPECT_EQ(2060022, write(image, std::string(200, 'Z'), 0));
    EXPECT_TRUE(logged("overwriteBufInImage", "a referred block won't be overwritten. leave."));
    // The own block before it is already rewritten.
    EXPECT_EQ(std::string(100, 'Z'), body(blockObject("img", "block0")));
    // With the mark cleared, the close does not store the map, so the made-up entry does not reach
    // the server.
    image->modified = 0;
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageWriteTest, MissingArgumentsAreRefusedWithoutLogging) {
    stsp_image_handle_s* image = create("img");
    ASSERT_NE(nullptr, image);
    // Drops the lines logged by create, so that the check for no lines covers just the refused
    // calls.
    lines.clear();
    uint64_t written = 7;
    char byte = 0;
    EXPECT_EQ(2060001, stspi_write_image(nullptr, nullptr, &byte, 1, 0, &written));
    EXPECT_EQ(2060001, stspi_write_image(image, nullptr, nullptr, 1, 0, &written));
    EXPECT_EQ(2060001, stspi_write_image(image, nullptr, &byte, 1, 0, nullptr));
    // The arguments are checked before the output is touched, so the caller's value survives a
    // refusal.
    EXPECT_EQ(7u, written);
    EXPECT_EQ(2060001, stspi_close_image(nullptr, 0, nullptr));
    EXPECT_TRUE(lines.empty());
    // The refused calls leave the handle usable: it still closes normally.
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

// ---- buffered writes ----------------------------------------------------------

TEST_F(ImageWriteTest, BufferedWritesMakeOneBlockPerBuffer) {
    setBuffering(2, 100, 0);
    stsp_image_handle_s* image = create("img");
    ASSERT_NE(nullptr, image);
    const std::string data = pattern(450, 3);
    // Fifteen writes of 30 bytes do not line up with buffers of 100. The one at 90, for example,
    // has 10 bytes for the first buffer and 20 for the next.
    for (size_t at = 0; at < data.size(); at += 30) ASSERT_EQ(0, write(image, data.substr(at, 30), at));
    // Four buffers of 100 were stored on the way; the last 50 bytes wait.
    EXPECT_EQ(4u, image->blockMap.size());
    EXPECT_TRUE(logged("stspi_write_image", "writeBufToImage to qel server, buffer no=2, image offset=100"));
    // The close has to flush the waiting 50 bytes before it stores the map; they become the fifth
    // block.
    ASSERT_EQ(0, stspi_close_image(image, 0, nullptr));
    stsp_image_handle_s* reopened = open("img", 1);
    ASSERT_NE(nullptr, reopened);
    EXPECT_EQ(5u, reopened->blockMap.size());
    EXPECT_EQ(data, read(reopened, 0, data.size()));
    EXPECT_EQ(0, stspi_close_image(reopened, 0, nullptr));
}

TEST_F(ImageWriteTest, BufferingOnAndOffStoreTheSameImage) {
    // Chunks that append, jump ahead, come back and overlap.
    std::vector<std::pair<uint64_t, uint64_t>> chunks = {{0, 70},    {70, 130},  {200, 45}, {400, 90},
                                                         {245, 100}, {120, 200}, {480, 60}, {345, 55}};
    std::string images[2];
    for (int buffered = 0; buffered < 2; ++buffered) {
        const std::string name = buffered ? "buffered" : "direct";
        // A buffer of 64 bytes is smaller than most of the chunks, so a single write is spread
        // over several buffers. Zeros turn buffering off.
        setBuffering(buffered ? 2 : 0, buffered ? 64 : 0, 0);
        stsp_image_handle_s* image = create(name);
        ASSERT_NE(nullptr, image);
        // The seed starts again at 10 in each round, so both images are given the same bytes.
        unsigned seed = 10;
        for (const auto& c : chunks) ASSERT_EQ(0, write(image, pattern(c.second, seed++), c.first));
        ASSERT_EQ(0, stspi_close_image(image, 0, nullptr));
        // Both images are read back with the same settings, so a difference between them comes
        // from the writing.
        setBuffering(0, 0, 0);
        stsp_image_handle_s* reopened = open(name, 1);
        ASSERT_NE(nullptr, reopened);
        images[buffered] = read(reopened, 0, 1000);
        EXPECT_EQ(0, stspi_close_image(reopened, 0, nullptr));
    }
    // The furthest chunk is 60 bytes at 480, which ends at 540. The jump to 400 leaves a hole that
    // the later chunks at 245, 120 and 345 close.
    EXPECT_EQ(540u, images[0].size());
    EXPECT_EQ(images[0], images[1]);
}

// ---- closing ------------------------------------------------------------------

TEST_F(ImageWriteTest, CloseStoresMapReferenceListSizeAndStatus) {
    stsp_image_handle_s* image = create("img");
    ASSERT_NE(nullptr, image);
    ASSERT_EQ(0, write(image, pattern(100, 1), 0));
    ASSERT_EQ(0, write(image, pattern(50, 2), 100));
    // Copied before the close, because the handle is not to be used after it.
    block_map_t map = image->blockMap;
    server().resetCounters();
    ASSERT_EQ(0, stspi_close_image(image, 0, nullptr));

    atmossim::ObjectInfo object = imageObject("img");
    // The map is replaced whole by one request; the new reference object is
    // made with its counts.
    EXPECT_EQ(1u, server().requestCount("PUT", "/rest/objects/" + object.id));
    EXPECT_EQ(1u, server().requestCount("PUT"));
    std::string expected;
    // The last argument is the number of blocks made so far, which is stored along with the
    // entries. Here it equals the number of entries; in ShrunkMapReplacesTheWholeBody it does not.
    ASSERT_EQ(0, BlockMap::buildBlockMapBuf(map, expected, 2));
    EXPECT_EQ(expected, body(object));
    EXPECT_EQ("150", meta(object, "image_size"));
    EXPECT_EQ("0", meta(object, "status"));

    ObjectId reference;
    ASSERT_EQ(0, api().openReferenceImage("img", "img", reference));
    // One line per block of the referred image: its name and the number of map entries that use
    // it.
    EXPECT_EQ("block0:1\nblock1:1\n", content(reference.getId()));
    EXPECT_TRUE(logged("createImageRefFiles", "file referring/referred: img/img doesn't exist. create it..."));
}

TEST_F(ImageWriteTest, CloseWithoutChangeWritesOnlySizeAndStatus) {
    makeImage("img", {{0, pattern(100, 1)}});
    stsp_image_handle_s* image = open("img", 2);
    ASSERT_NE(nullptr, image);
    server().resetCounters();
    ASSERT_EQ(0, stspi_close_image(image, 1, nullptr));
    EXPECT_EQ(0u, server().requestCount("PUT"));
    EXPECT_EQ(0u, server().requestCount("GET"));
    // Size and status each take a metadata request of their own.
    EXPECT_EQ(2u, server().requestCount("POST", "/rest/objects/*"));
    atmossim::ObjectInfo object = imageObject("img");
    EXPECT_EQ("100", meta(object, "image_size"));
    EXPECT_EQ("4", meta(object, "status"));
}

TEST_F(ImageWriteTest, ReferenceObjectsOfSharedEntries) {
    makeImage("R", {{0, pattern(100, 1)}});
    stsp_image_handle_s* image = create("I");
    ASSERT_NE(nullptr, image);
    ASSERT_EQ(0, write(image, pattern(100, 2), 0));
    ASSERT_EQ(0, write(image, pattern(50, 3), 100));
    image->blockMap.push_back(entry("#R/block3", 150, 0, 50));
    // Both entries name the same block of R, once from its byte 0 and once from its byte 50. The
    // list counts entries, so block3 gets 2.
    image->blockMap.push_back(entry("#R/block3", 200, 50, 50));
    ASSERT_EQ(0, stspi_close_image(image, 0, nullptr));

    ObjectId own;
    // The close makes one reference object for each image the map refers to: one for I's own
    // blocks and one for those of R. The # entries must not turn up in I's own list.
    ASSERT_EQ(0, api().openReferenceImage("I", "I", own));
    EXPECT_EQ("block0:1\nblock1:1\n", content(own.getId()));
    ObjectId shared;
    ASSERT_EQ(0, api().openReferenceImage("I", "R", shared));
    EXPECT_EQ("block3:2\n", content(shared.getId()));
    EXPECT_EQ("250", meta(imageObject("I"), "image_size"));

    // A second close refreshes the existing objects instead of adding more.
    const size_t references = countTagged("is_reference/");
    stsp_image_handle_s* again = open("I", 2);
    ASSERT_NE(nullptr, again);
    again->blockMap.pop_back();
    // The map was changed directly and not through a write, so the mark has to be set by hand or
    // the close would not store it.
    again->modified = 1;
    ASSERT_EQ(0, stspi_close_image(again, 0, nullptr));
    EXPECT_EQ(references, countTagged("is_reference/"));
    // Read through the id found before the second close, which shows that the same object got the
    // new list. With one entry popped the count falls from 2 to 1.
    EXPECT_EQ("block3:1\n", content(shared.getId()));
    EXPECT_TRUE(logged("createImageRefFiles", "file referring/referred: I/R already exists."));
}

// reopened tells whether the handle comes from create or from a later open, flag is the second
// argument of the close, and stored is the status text expected on the image object.
struct StatusCase {
    bool reopened;
    int32_t flag;
    const char* stored;
};

class CloseStatus : public ImageTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(CloseStatus, FollowsTheFlag) {
    const StatusCase& c = GetParam();
    stsp_image_handle_s* image = create("img");
    ASSERT_NE(nullptr, image);
    if (c.reopened) {
        // Created with 33 and never closed.
        releaseImageHandle(image);
        image = open("img", 2);
        ASSERT_NE(nullptr, image);
        EXPECT_EQ(33u, image->object.getStatus());
    }
    ASSERT_EQ(0, stspi_close_image(image, c.flag, nullptr));
    EXPECT_EQ(c.stored, meta(imageObject("img"), "status"));
}

// Flag 1 stores 4 whichever way the handle was made. With another flag the origin decides: 0 after
// create, 1 after open. The case with 7 shows that a nonzero flag other than 1 counts like 0.
INSTANTIATE_TEST_SUITE_P(Flags, CloseStatus,
                         ::testing::Values(StatusCase{true, 1, "4"}, StatusCase{true, 0, "1"},
                                           StatusCase{false, 0, "0"}, StatusCase{false, 1, "4"},
                                           StatusCase{true, 7, "1"}));

TEST_F(ImageWriteTest, RefusedMapLeavesTheStoredOneInPlace) {
    makeImage("img", {{0, pattern(100, 1)}});
    const std::string before = body(imageObject("img"));
    stsp_image_handle_s* image = open("img", 2);
    ASSERT_NE(nullptr, image);
    // The new entry covers image offsets 50 to 149 while the first covers 0 to 99. Entries of a
    // map must not overlap, and the close checks this before it replaces the stored map.
    image->blockMap.push_back(entry("block0", 50, 0, 100));  // overlaps
    image->modified = 1;
    EXPECT_EQ(2060022, stspi_close_image(image, 0, nullptr));
    EXPECT_TRUE(logged("stspi_close_image", "block map is not normalized. leave."));
    EXPECT_EQ(before, body(imageObject("img")));
}

TEST_F(ImageWriteTest, FailedReferenceStepStoresNeitherMapNorSize) {
    stsp_image_handle_s* image = create("img");
    ASSERT_NE(nullptr, image);
    ASSERT_EQ(0, write(image, pattern(100, 1), 0));
    // Set after the write, or the create of block0 would use up the fault. The path has no id, so
    // the metadata requests to existing objects do not match it.
    server().injectFault(refusal("POST", "/rest/objects"));  // the reference object's create
    EXPECT_EQ(2060029, stspi_close_image(image, 0, nullptr));
    atmossim::ObjectInfo object = imageObject("img");
    // The reference objects come before the map, and the map before size and status. A failure in
    // the first step therefore leaves the image object as create made it: no body, size 0, status
    // 33.
    EXPECT_EQ("", body(object));
    EXPECT_EQ("0", meta(object, "image_size"));
    EXPECT_EQ("33", meta(object, "status"));
}

TEST_F(ImageWriteTest, FailedFlushAtCloseAnswersItsStatus) {
    setBuffering(1, 1000, 0);
    stsp_image_handle_s* image = create("img");
    ASSERT_NE(nullptr, image);
    // The 100 bytes fit into the buffer of 1000, so the write succeeds without making a block. The
    // refused create is met by the flush in the close, which is why callers must check the result
    // of the close too.
    ASSERT_EQ(0, write(image, pattern(100, 1), 0));
    server().injectFault(refusal("POST", "/rest/objects"));
    EXPECT_EQ(2060029, stspi_close_image(image, 0, nullptr));
    EXPECT_TRUE(logged("stspi_close_image", "write buffer to image failed. leave"));
}

TEST_F(ImageWriteTest, ReplaceObjectSetsTheWholeBodyInOneRequest) {
    ObjectId object;
    MetadataList metadata;
    metadata.add("image_name", "x", false);
    ASSERT_EQ(0, api().createObject(metadata, object));
    uint64_t written = 0;
    ASSERT_EQ(0, api().appendObject(object, "abcdefghij", 10, &written));
    struct Case {
        std::string text;
    } cases[] = {{"xyz"}, {std::string(40, 'q')}, {""}, {"a"}};
    for (const Case& c : cases) {
        server().resetCounters();
        written = 99;
        ASSERT_EQ(0, api().replaceObject(object, c.text.data(), c.text.size(), &written));
        EXPECT_EQ(c.text.size(), written);
        // The ObjectId keeps the size of the object, and a replace must bring it up to date along
        // with the body.
        EXPECT_EQ(c.text.size(), object.getSize());
        EXPECT_EQ(c.text, content(object.getId()));
        EXPECT_EQ(1u, server().requestCount(""));
    }
}

// ---- mends --------------------------------------------------------------------

TEST_F(ImageWriteTest, BlockWhoseAppendFailedIsDeletedAndItsNameReused) {
    stsp_image_handle_s* image = create("img");
    ASSERT_NE(nullptr, image);
    // A block is made in two requests, a POST that creates it and a PUT that appends the data.
    // This lets the first pass and refuses the second, so an empty block is left for the write to
    // clean up.
    server().injectFault(refusal("PUT", "/rest/objects/*"));
    EXPECT_EQ(2060029, write(image, pattern(100, 1), 0));
    EXPECT_EQ(0u, countTagged("is_block_data/"));
    EXPECT_TRUE(image->blockMap.empty());

    // The fault was used up by the failed write. Since block0 is gone from the server, its name is
    // free and the count must not have moved on.
    ASSERT_EQ(0, write(image, pattern(100, 2), 0));
    EXPECT_EQ((block_map_t{entry("block0", 0, 0, 100)}), withoutIds(image->blockMap));
    EXPECT_EQ(1u, countTagged("is_block_data/"));
    ASSERT_EQ(0, stspi_close_image(image, 0, nullptr));
    stsp_image_handle_s* reopened = open("img", 1);
    ASSERT_NE(nullptr, reopened);
    EXPECT_EQ(pattern(100, 2), read(reopened, 0, 100));
    EXPECT_EQ(0, stspi_close_image(reopened, 0, nullptr));
}

TEST_F(ImageWriteTest, BlockThatCannotBeDeletedKeepsItsNameForever) {
    stsp_image_handle_s* image = create("img");
    ASSERT_NE(nullptr, image);
    server().injectFault(refusal("PUT", "/rest/objects/*"));
    // The cleanup after the refused append fails as well, so the empty block0 remains although no
    // entry names it.
    server().injectFault(refusal("DELETE", "/rest/objects/*"));
    EXPECT_EQ(2060029, write(image, pattern(100, 1), 0));
    EXPECT_EQ(1u, countTagged("is_block_data/"));  // the unfilled block0 stays

    ASSERT_EQ(0, write(image, pattern(100, 2), 0));
    // The name has to be skipped, or there would be two objects called block0 and a lookup by name
    // could find the empty one.
    EXPECT_EQ((block_map_t{entry("block1", 0, 0, 100)}), withoutIds(image->blockMap));
    ASSERT_EQ(0, stspi_close_image(image, 0, nullptr));

    // The skipped name stays skipped after a reopen.
    stsp_image_handle_s* again = open("img", 2);
    ASSERT_NE(nullptr, again);
    ASSERT_EQ(0, write(again, pattern(10, 3), 100));
    // The reopened map has one entry, so its size alone would give block1 again. The count of 2
    // stored with the map leads to block2.
    EXPECT_EQ("block2", again->blockMap.back().name);
    ASSERT_EQ(0, stspi_close_image(again, 0, nullptr));
    stsp_image_handle_s* reader = open("img", 1);
    ASSERT_NE(nullptr, reader);
    EXPECT_EQ(pattern(100, 2) + pattern(10, 3), read(reader, 0, 200));
    EXPECT_EQ(0, stspi_close_image(reader, 0, nullptr));
}

TEST_F(ImageWriteTest, UndeletableBlockOfAnEmptyMapKeepsItsNameAfterTheClose) {
    stsp_image_handle_s* image = create("img");
    ASSERT_NE(nullptr, image);
    server().injectFault(refusal("PUT", "/rest/objects/*"));
    server().injectFault(refusal("DELETE", "/rest/objects/*"));
    EXPECT_EQ(2060029, write(image, pattern(100, 1), 0));
    ASSERT_TRUE(image->blockMap.empty());
    // There is no entry to store, yet the close has to store the count of 1. Otherwise the next
    // handle would start at block0 and meet the leftover block.
    ASSERT_EQ(0, stspi_close_image(image, 0, nullptr));

    stsp_image_handle_s* again = open("img", 2);
    ASSERT_NE(nullptr, again);
    EXPECT_TRUE(again->blockMap.empty());
    ASSERT_EQ(0, write(again, pattern(100, 2), 0));
    // The count is 1 and the map has no entries, so the larger of the two gives block1.
    EXPECT_EQ("block1", again->blockMap.back().name);
    ASSERT_EQ(0, stspi_close_image(again, 0, nullptr));
    stsp_image_handle_s* reader = open("img", 1);
    ASSERT_NE(nullptr, reader);
    EXPECT_EQ(pattern(100, 2), read(reader, 0, 100));
    EXPECT_EQ(0, stspi_close_image(reader, 0, nullptr));
}

TEST_F(ImageWriteTest, MapIsReplacedInOneRequestSoAFailureKeepsTheOldOne) {
    makeImage("img", {{0, pattern(100, 1)}});
    atmossim::ObjectInfo object = imageObject("img");
    const std::string before = body(object);
    stsp_image_handle_s* image = open("img", 2);
    ASSERT_NE(nullptr, image);
    ASSERT_EQ(0, write(image, pattern(50, 2), 100));
    server().resetCounters();
    // Aimed at the id of the image object, so the requests for the reference list are not hit and
    // the close gets as far as the map.
    server().injectFault(refusal("PUT", "/rest/objects/" + object.id));
    EXPECT_EQ(2060029, stspi_close_image(image, 0, nullptr));
    // A single request means there is no separate step that empties the body first, and so no
    // moment at which the image has lost its old map.
    EXPECT_EQ(1u, server().requestCount("PUT", "/rest/objects/" + object.id));
    EXPECT_EQ(before, body(imageObject("img")));

    stsp_image_handle_s* reader = open("img", 1);
    ASSERT_NE(nullptr, reader);
    // The 50 new bytes are on the server as block1, but the stored map does not name that block,
    // so a reader still gets the 100 bytes of before.
    EXPECT_EQ(pattern(100, 1), read(reader, 0, 200));
    EXPECT_EQ(0, stspi_close_image(reader, 0, nullptr));
}

TEST_F(ImageWriteTest, ReferenceListIsReplacedInOneRequestSoAFailureKeepsTheOldOne) {
    makeImage("img", {{0, pattern(100, 1)}});
    ObjectId reference;
    ASSERT_EQ(0, api().openReferenceImage("img", "img", reference));
    stsp_image_handle_s* image = open("img", 2);
    ASSERT_NE(nullptr, image);
    ASSERT_EQ(0, write(image, pattern(50, 2), 100));
    server().resetCounters();
    // Aimed at the list that makeImage already stored. This close refreshes an existing reference
    // object with a PUT, where FailedReferenceStepStoresNeitherMapNorSize covers the create of a
    // new one.
    server().injectFault(refusal("PUT", "/rest/objects/" + reference.getId()));
    EXPECT_EQ(2060029, stspi_close_image(image, 0, nullptr));
    EXPECT_EQ(1u, server().requestCount("PUT", "/rest/objects/" + reference.getId()));
    EXPECT_EQ("block0:1\n", content(reference.getId()));
    EXPECT_TRUE(logged("createImageRefFiles", "save reference file failed(error code=2060029). leave."));
}

TEST_F(ImageWriteTest, ShrunkMapReplacesTheWholeBody) {
    makeImage("img", {{0, pattern(100, 1)}, {100, pattern(100, 2)}, {200, pattern(100, 3)}});
    stsp_image_handle_s* image = open("img", 2);
    ASSERT_NE(nullptr, image);
    image->blockMap.resize(1);
    image->modified = 1;
    block_map_t map = image->blockMap;
    ASSERT_EQ(0, stspi_close_image(image, 0, nullptr));
    std::string expected;
    // The count stays at 3 although one entry is left: the names block0 to block2 have been used,
    // and a later write must not take one of them again.
    ASSERT_EQ(0, BlockMap::buildBlockMapBuf(map, expected, 3));
    EXPECT_EQ(expected, body(imageObject("img")));
    ObjectId reference;
    ASSERT_EQ(0, api().openReferenceImage("img", "img", reference));
    EXPECT_EQ("block0:1\n", content(reference.getId()));
}

// Blocks that a stored map names (here one of an old-form image, without an
// id) are not rewritten in place: the bytes written over them get a block of
// their own, so that a pass that fails leaves the stored image as it was. A
// block this handle made is rewritten in place.
TEST_F(ImageWriteTest, OverwriteOfAStoredBlockMakesANewOneAndOfAFreshBlockRewritesIt) {
    createOldForm(KIND_BLOCK_DATA, "img:block0", std::string(100, 'o'));
    stsp_image_handle_s* image = create("img");
    ASSERT_NE(nullptr, image);
    // Entered by hand, so block0 does not count as made by this handle and is treated like a block
    // of a stored image.
    image->blockMap.push_back(entry("block0", 0, 0, 100));
    image->modified = 1;
    ASSERT_EQ(0, write(image, std::string(100, 'n'), 100));
    api().setTagFormat(TAG_OLD);
    // The write covers 95 to 104. Bytes 95 to 99 belong to the stored block0, so they go into a
    // new block2 and the entry of block0 is cut to 95. Bytes 100 to 104 belong to block1, which
    // this handle made, and are rewritten there at block offsets 0 to 4.
    ASSERT_EQ(0, write(image, std::string(10, 'X'), 95));
    // Still the full 100 bytes: just the entry became shorter, so a stored map that names the
    // whole block would still read its old data.
    EXPECT_EQ(std::string(100, 'o'), body(blockObject("img", "block0")));
    EXPECT_EQ("XXXXX" + std::string(95, 'n'), body(blockObject("img", "block1")));
    EXPECT_EQ(block_map_t({entry("block0", 0, 0, 95), entry("block2", 95, 0, 5), entry("block1", 100, 0, 100)}),
              withoutIds(image->blockMap));
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
    stsp_image_handle_s* reader = open("img", 1);
    ASSERT_NE(nullptr, reader);
    // The ten X come from two blocks, five from block2 and five from the start of block1, and must
    // join without a seam.
    EXPECT_EQ(std::string(95, 'o') + "XXXXX" + "XXXXX" + std::string(95, 'n'), read(reader, 0, 200));
    EXPECT_EQ(0, stspi_close_image(reader, 0, nullptr));
}

}  // namespace
}  // namespace imagetest
