/*
 * Tests the block map: its stored text, its order and shape rules, the cutting of a byte range
 * into pieces and the laying of new entries over old ones. Table-driven cases pin down single
 * rules with exact numbers. The property tests at the end of the unnamed namespace compare the
 * same functions with a plain byte-by-byte model on random maps. Maps are compared through show,
 * so a failure prints both as readable text. Fixed seeds make the random rounds repeat from run to
 * run.
 */
#include "BlockMap.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sts_status.h"

using Qstr::Plugin::Common::BlockMap;

namespace {

// 18446744073709551615. Cases near this value check that an offset plus a length is not allowed to
// wrap round to a small number.
const uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The id is left out of the braces and so stays empty; a test that needs one sets it afterwards or
// builds the record itself.
image_block_desc_s E(const std::string& name, uint64_t off, uint64_t boff, uint64_t len) {
    return image_block_desc_s{name, off, boff, len};
}
// A gap as buildRequestList answers it: no name, and block offset 0.
image_block_desc_s Gap(uint64_t off, uint64_t len) { return E("", off, 0, len); }

// Puts every field into the text, the id only when there is one, so two maps that differ in a
// plain field or an id do not compare equal. E("block0", 0, 0, 100) reads "{block0,0,0,100}".
std::string show(const block_map_t& m) {
    std::string s;
    for (const auto& e : m) {
        s += "{" + e.name + "," + std::to_string(e.imageOffset) + "," + std::to_string(e.blockOffset) + "," +
             std::to_string(e.length) + (e.id.empty() ? "" : "," + e.id) + "}";
    }
    return s;
}

// Passes the length along with the bytes, so line feeds inside names and ids reach the parser as
// they are.
int parse(const std::string& text, block_map_t& map, uint32_t& count, int& modified) {
    return BlockMap::buildBlockMap(text.data(), text.size(), map, count, modified);
}

// ---------------------------------------------------------------- text

TEST(BlockMapText, RoundTripsEveryStoredMap) {
    // countIn is the block count handed to the writer, countOut the one expected from the reader.
    // The expected value is the largest of countIn, the number of entries and the highest own
    // block number plus one: "block17" with countIn 3 gives 18. Numbers in shared names do not
    // count, so four entries with a shared "block7" among them give 4, not 8.
    struct Case { const char* what; block_map_t map; uint32_t countIn; uint32_t countOut; };
    // Names and ids here hold blanks, slashes, colons and line feeds. They survive because the
    // text stores a length before each of them instead of relying on a separator.
    const Case cases[] = {
        {"empty map", {}, 0, 0},
        {"one own block", {E("block0", 0, 0, 100)}, 0, 1},
        {"own blocks with a gap", {E("block0", 0, 0, 100), E("block1", 300, 0, 50)}, 2, 2},
        {"shared names with blanks, colons and slashes",
         {E("block0", 0, 0, 10), E("#my image 01/block3", 10, 40, 5), E("#a:b/c d/block7", 15, 0, 1),
          E("#x\ny/block1", 16, 2, 3)},
         0, 4},
        {"huge numbers", {E("block4", kMax - 10, kMax - 10, 10)}, 0, 5},
        {"ids of any bytes", {image_block_desc_s{"block0", 0, 0, 10, "4ee6 96\n"}, E("block1", 10, 0, 5)}, 0, 2},
        {"count kept above what the entries need", {E("block0", 0, 0, 1)}, 9, 9},
        {"highest own number decides", {E("block0", 0, 0, 1), E("block17", 1, 0, 1)}, 3, 18},
    };
    for (const Case& c : cases) {
        std::string text;
        ASSERT_EQ(BlockMap::buildBlockMapBuf(c.map, text, c.countIn), STS_EOK) << c.what;
        // The outputs start with values that no case expects, so the checks below show that the
        // parser replaces them and does not append to an old map.
        block_map_t back{E("stale", 0, 0, 1)};
        uint32_t count = 77;
        int modified = 5;
        ASSERT_EQ(parse(text, back, count, modified), STS_EOK) << c.what << "\n" << text;
        EXPECT_EQ(show(back), show(c.map)) << c.what;
        EXPECT_EQ(count, c.countOut) << c.what;
        EXPECT_EQ(modified, 0) << c.what;
    }
}

TEST(BlockMapText, HasTheDocumentedLayout) {
    std::string text;
    block_map_t map{E("block0", 0, 0, 100), E("#img a/block3", 100, 40, 50)};
    map[0].id = "4ee696e4a11f";
    ASSERT_EQ(BlockMap::buildBlockMapBuf(map, text, 0), STS_EOK);
    // The header holds the magic, the version, the number of entries and the block count. A line
    // holds image offset, block offset, length, name length, name, id length and id: 13 is the
    // length of "#img a/block3", which is why its blank does no harm. An entry without an id still
    // ends in "0" and a blank.
    EXPECT_EQ(text, "qel-block-map 2 2 2\n0 0 100 6 block0 12 4ee696e4a11f\n100 40 50 13 #img a/block3 0 \n");
    // The same string is used again, so this also shows that the writer replaces earlier text. The
    // count of 3 is kept although no entry needs it.
    ASSERT_EQ(BlockMap::buildBlockMapBuf({}, text, 3), STS_EOK);
    EXPECT_EQ(text, "qel-block-map 2 0 3\n");
}

// Maps stored before block ids were kept still read, with empty ids.
TEST(BlockMapText, ReadsTheFirstVersion) {
    block_map_t map;
    uint32_t count = 0;
    int modified = 0;
    ASSERT_EQ(parse("qel-block-map 1 2 5\n0 0 100 6 block0\n100 40 50 13 #img a/block3\n", map, count, modified),
              STS_EOK);
    EXPECT_EQ(show(map), show({E("block0", 0, 0, 100), E("#img a/block3", 100, 40, 50)}));
    // The header's 5 stands, as it is higher than the two entries require.
    EXPECT_EQ(count, 5u);
    // A first-version line does not carry an id, a second-version line must.
    EXPECT_EQ(parse("qel-block-map 1 1 1\n0 0 10 6 block0 2 ab\n", map, count, modified), STS_ESOFTWARE);
    EXPECT_EQ(parse("qel-block-map 2 1 1\n0 0 10 6 block0\n", map, count, modified), STS_ESOFTWARE);
    ASSERT_EQ(parse("qel-block-map 2 1 1\n0 0 10 6 block0 2 ab\n", map, count, modified), STS_EOK);
    EXPECT_EQ(map[0].id, "ab");
}

TEST(BlockMapText, EmptyTextIsAnEmptyMap) {
    block_map_t map{E("block0", 0, 0, 1)};
    uint32_t count = 4;
    int modified = 1;
    // A null pointer is accepted with length 0. The map, count and flag left from before must all
    // be reset, or a caller would take old entries for those of an empty image.
    EXPECT_EQ(BlockMap::buildBlockMap(nullptr, 0, map, count, modified), STS_EOK);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(modified, 0);
}

TEST(BlockMapText, RefusesMapsThatWouldNotReadBack) {
    std::string text = "left over";
    // The first entry covers bytes 10 to 19 and the second begins at 15. The text must come back
    // empty, so that a caller who overlooks the status has no stale map to store.
    EXPECT_EQ(BlockMap::buildBlockMapBuf({E("block0", 10, 0, 10), E("block1", 15, 0, 10)}, text, 0),
              STS_ESOFTWARE);
    EXPECT_TRUE(text.empty());
}

TEST(BlockMapText, RefusesDamagedTexts) {
    struct Case { const char* what; std::string text; int status; };
    // Damage answers STS_ESOFTWARE, while a version above 2 answers STS_EVERSION, so a caller can
    // tell a newer format from a broken text. Some cases sit just past a limit:
    // 18446744073709551616 is one more than 64 bits hold, and 4294967296 one more than a 32-bit
    // block count holds. A name length of 5 for "block0" leaves the "0" where the line should end.
    const Case cases[] = {
        {"other magic", "blockmap 1 0 0\n", STS_ESOFTWARE},
        {"later version", "qel-block-map 3 0 0\n", STS_EVERSION},
        {"id shorter than counted", "qel-block-map 2 1 1\n0 0 10 6 block0 9 ab\n", STS_ESOFTWARE},
        {"header without line feed", "qel-block-map 1 0 0", STS_ESOFTWARE},
        {"fewer lines than counted", "qel-block-map 1 2 1\n0 0 10 6 block0\n", STS_ESOFTWARE},
        {"more lines than counted", "qel-block-map 1 1 2\n0 0 10 6 block0\n10 0 10 6 block1\n", STS_ESOFTWARE},
        {"trailing bytes", "qel-block-map 1 1 1\n0 0 10 6 block0\nx", STS_ESOFTWARE},
        {"negative number", "qel-block-map 1 1 1\n-1 0 10 6 block0\n", STS_ESOFTWARE},
        {"number too large", "qel-block-map 1 1 1\n18446744073709551616 0 10 6 block0\n", STS_ESOFTWARE},
        {"name shorter than counted", "qel-block-map 1 1 1\n0 0 10 9 block0\n", STS_ESOFTWARE},
        {"name longer than counted", "qel-block-map 1 1 1\n0 0 10 5 block0\n", STS_ESOFTWARE},
        {"double blank", "qel-block-map 1 1 1\n0  0 10 6 block0\n", STS_ESOFTWARE},
        {"empty name", "qel-block-map 1 1 1\n0 0 10 0 \n", STS_ESOFTWARE},
        {"zero length", "qel-block-map 1 1 1\n0 0 0 6 block0\n", STS_ESOFTWARE},
        {"overlapping entries", "qel-block-map 1 2 2\n0 0 10 6 block0\n5 0 10 6 block1\n", STS_ESOFTWARE},
        {"end past 2^64", "qel-block-map 1 1 1\n18446744073709551615 0 10 6 block0\n", STS_ESOFTWARE},
        {"shared name without block", "qel-block-map 1 1 1\n0 0 10 5 #img/\n", STS_ESOFTWARE},
        {"block count too large", "qel-block-map 1 0 4294967296\n", STS_ESOFTWARE},
        {"huge entry count", "qel-block-map 1 99999999999 0\n", STS_ESOFTWARE},
    };
    for (const Case& c : cases) {
        block_map_t map{E("stale", 0, 0, 1)};
        uint32_t count = 7;
        int modified = 7;
        // After a refusal the map must be empty and the flag 0, so nothing read before the damage
        // was found is handed out. The count is not checked here.
        EXPECT_EQ(parse(c.text, map, count, modified), c.status) << c.what;
        EXPECT_TRUE(map.empty()) << c.what;
        EXPECT_EQ(modified, 0) << c.what;
    }
}

// No map is stored out of order: such a text is no stored map of an image.
TEST(BlockMapText, RefusesAnUnorderedText) {
    block_map_t map;
    uint32_t count = 0;
    int modified = 0;
    EXPECT_EQ(parse("qel-block-map 1 2 0\n100 0 50 6 block1\n0 0 100 6 block0\n", map, count, modified),
              STS_ESOFTWARE);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(modified, 0);
    // The same two entries in ascending order are accepted, which shows that the order alone was
    // refused above. The header's count of 0 is raised to 2.
    ASSERT_EQ(parse("qel-block-map 1 2 0\n0 0 100 6 block0\n100 0 50 6 block1\n", map, count, modified), STS_EOK);
    EXPECT_EQ(show(map), show({E("block0", 0, 0, 100), E("block1", 100, 0, 50)}));
    EXPECT_EQ(count, 2u);
}

// ---------------------------------------------------------------- order and shape

TEST(BlockMapOrder, SortsByImageOffsetKeepingEqualsInPlace) {
    // "b1" and "b2" share image offset 100 and must keep their order, so the sort has to be
    // stable. The names are no proper block names; sorting does not look at them.
    block_map_t map{E("c", 300, 0, 1), E("a", 0, 0, 1), E("b1", 100, 0, 1), E("b2", 100, 5, 1)};
    EXPECT_EQ(BlockMap::sortBlockMap(map), STS_EOK);
    EXPECT_EQ(show(map), show({E("a", 0, 0, 1), E("b1", 100, 0, 1), E("b2", 100, 5, 1), E("c", 300, 0, 1)}));
}

TEST(BlockMapOrder, NormalisedMeansNamedOrderedAndDisjoint) {
    struct Case { const char* what; block_map_t map; bool ok; };
    // The pairs of cases mark the borders. An entry may start where the one before it ends, at 10,
    // but not at 9. An end of exactly kMax passes, while kMax - 5 plus 10 would wrap to 4. A
    // shared name needs an image and a block around the slash, and the image name may itself
    // contain slashes.
    const Case cases[] = {
        {"empty", {}, true},
        {"adjacent", {E("block0", 0, 0, 10), E("block1", 10, 0, 10)}, true},
        {"with a gap", {E("block0", 0, 0, 10), E("#img/block1", 50, 3, 10)}, true},
        {"starting late", {E("block0", 500, 0, 10)}, true},
        {"ending at 2^64", {E("block0", kMax - 10, 0, 10)}, true},
        {"overlapping", {E("block0", 0, 0, 10), E("block1", 9, 0, 10)}, false},
        {"out of order", {E("block1", 10, 0, 10), E("block0", 0, 0, 10)}, false},
        {"empty name", {E("", 0, 0, 10)}, false},
        {"zero length", {E("block0", 0, 0, 0)}, false},
        {"image end past 2^64", {E("block0", kMax - 5, 0, 10)}, false},
        {"block end past 2^64", {E("block0", 0, kMax - 5, 10)}, false},
        {"shared without slash", {E("#imgblock0", 0, 0, 10)}, false},
        {"shared without block", {E("#img/", 0, 0, 10)}, false},
        {"shared without image", {E("#/block0", 0, 0, 10)}, false},
        {"shared image with slashes", {E("#a/b/block0", 0, 0, 10)}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BlockMap::isBlockMapNormalized(c.map), c.ok ? STS_EOK : STS_ESOFTWARE) << c.what;
    }
}

TEST(BlockMapOrder, FindLastBlockNamesTheEntryThatEndsTheImage) {
    // An empty map has no last entry, hence -1, which a caller must rule out before using the
    // answer as an index.
    EXPECT_EQ(BlockMap::findLastBlock({}), -1);
    EXPECT_EQ(BlockMap::imageSize({}), 0u);
    EXPECT_EQ(BlockMap::findLastBlock({E("block0", 0, 0, 10), E("block1", 300, 0, 5)}), 1);
    EXPECT_EQ(BlockMap::imageSize({E("block0", 0, 0, 10), E("block1", 300, 0, 5)}), 305u);
    // The map need not be sorted: the entry ending at 305 wins over the one ending at 10, although
    // it comes first.
    EXPECT_EQ(BlockMap::findLastBlock({E("block1", 300, 0, 5), E("block0", 0, 0, 10)}), 0);
    // Both entries end at 20; on such a tie the later index is the answer.
    EXPECT_EQ(BlockMap::findLastBlock({E("a", 0, 0, 20), E("b", 10, 0, 10)}), 1);
}

// ---------------------------------------------------------------- request lists

const block_map_t kMap = {E("block0", 0, 0, 100), E("block1", 100, 0, 100), E("#R/block3", 300, 40, 50)};

TEST(BlockMapRequests, CoverTheRangeInImageOrder) {
    struct Case { const char* what; block_map_t map; uint64_t off, len; block_map_t pieces; };
    // The pieces join up without holes, since gaps below the image size are listed too, and stop
    // at the image size: 100 bytes from 320 give only 30. In the last case kMax - 5 plus 100 would
    // wrap; the range has to be cut at the end of the entry, which leaves 5 bytes from block
    // offset 15.
    const Case cases[] = {
        {"one whole entry", kMap, 0, 100, {E("block0", 0, 0, 100)}},
        {"inside one entry", kMap, 10, 20, {E("block0", 10, 10, 20)}},
        {"across two entries", kMap, 50, 100, {E("block0", 50, 50, 50), E("block1", 100, 0, 50)}},
        {"across a gap into a shared entry", kMap, 150, 200,
         {E("block1", 150, 50, 50), Gap(200, 100), E("#R/block3", 300, 40, 50)}},
        {"wholly in the gap", kMap, 210, 20, {Gap(210, 20)}},
        {"past the end is cut", kMap, 320, 100, {E("#R/block3", 320, 60, 30)}},
        {"the whole image and more", kMap, 0, kMax,
         {E("block0", 0, 0, 100), E("block1", 100, 0, 100), Gap(200, 100), E("#R/block3", 300, 40, 50)}},
        {"at the end", kMap, 350, 10, {}},
        {"beyond the end", kMap, 1000, 10, {}},
        {"zero length", kMap, 10, 0, {}},
        {"empty map", {}, 0, 10, {}},
        {"gap before the first entry", {E("block0", 100, 7, 50)}, 0, 120, {Gap(0, 100), E("block0", 100, 7, 20)}},
        {"entry with a block offset", {E("block2", 100, 40, 100)}, 150, 10, {E("block2", 150, 90, 10)}},
        {"offset plus length past 2^64", {E("block0", kMax - 20, 0, 20)}, kMax - 5, 100,
         {E("block0", kMax - 5, 15, 5)}},
    };
    for (const Case& c : cases) {
        // Each case starts with hint 0, so the results do not depend on the case before.
        int hint = 0;
        EXPECT_EQ(show(BlockMap::buildRequestList(c.off, c.len, c.map, hint)), show(c.pieces)) << c.what;
    }
}

TEST(BlockMapRequests, AnyHintGivesTheSamePieces) {
    block_map_t map;
    for (uint64_t i = 0; i < 50; ++i) map.push_back(E("block" + std::to_string(i), i * 100 + (i % 3) * 10, i, 90));
    const uint64_t size = BlockMap::imageSize(map);
    // Carried from one call to the next as a sequential reader would do, whereas the expected
    // pieces come from a new hint of 0 each time.
    int carried = 0;
    // The image ends at 4910 + 90 = 5000 and the last offset tried is 5032, so the walk also
    // covers a range that begins past the end and gives no pieces.
    for (uint64_t off = 0; off < size + 50; off += 37) {
        int fresh = 0;
        block_map_t expected = BlockMap::buildRequestList(off, 37, map, fresh);
        EXPECT_EQ(show(BlockMap::buildRequestList(off, 37, map, carried)), show(expected)) << off;
        // 49 is the last valid index; -7, 50 and 1000 lie outside the map. A hint may only speed
        // up the search, so a wrong one must neither change the pieces nor lead to an access
        // outside the vector.
        for (int bogus : {-7, 0, 3, 49, 50, 1000}) {
            int h = bogus;
            EXPECT_EQ(show(BlockMap::buildRequestList(off, 37, map, h)), show(expected)) << off << " " << bogus;
            if (!expected.empty()) {  // a range past the end leaves the hint alone
                // Whenever pieces were found, the hint handed back must be a usable index, even if
                // the one passed in was not.
                EXPECT_GE(h, 0);
                EXPECT_LT(h, 50);
            }
        }
    }
    // Jumping backwards with a hint left at the end.
    int h = 49;
    EXPECT_EQ(show(BlockMap::buildRequestList(5, 10, map, h)), show({E("block0", 5, 5, 10)}));
}

// ---------------------------------------------------------------- adding entries

TEST(BlockMapAdd, NewEntriesTakeOverWhatTheyCover) {
    struct Case { const char* what; block_map_t map; block_map_t added; block_map_t result; };
    // What remains to the right of a new entry keeps its link to the block: an entry with block
    // offset 100, covered from 40 to 59, goes on at image offset 60 with block offset 160. Several
    // added entries apply in turn, so a later one also cuts an earlier one. Two neighbours become
    // one entry only when name and id agree and both offsets continue, as 10 does after 0 plus
    // length 10; block offset 11 keeps them apart.
    const Case cases[] = {
        {"into an empty map", {}, {E("#S/block0", 0, 5, 10)}, {E("#S/block0", 0, 5, 10)}},
        {"after the end", {E("block0", 0, 0, 10)}, {E("#S/block0", 20, 0, 5)},
         {E("block0", 0, 0, 10), E("#S/block0", 20, 0, 5)}},
        {"into a gap", {E("block0", 0, 0, 10), E("block1", 50, 0, 10)}, {E("#S/b", 20, 0, 10)},
         {E("block0", 0, 0, 10), E("#S/b", 20, 0, 10), E("block1", 50, 0, 10)}},
        {"splits an entry keeping block offsets", {E("block0", 0, 100, 100)}, {E("#S/b", 40, 0, 20)},
         {E("block0", 0, 100, 40), E("#S/b", 40, 0, 20), E("block0", 60, 160, 40)}},
        {"cuts both neighbours and drops what it covers",
         {E("block0", 0, 0, 100), E("block1", 100, 0, 100), E("block2", 200, 0, 100)}, {E("#S/b", 50, 0, 200)},
         {E("block0", 0, 0, 50), E("#S/b", 50, 0, 200), E("block2", 250, 50, 50)}},
        {"exactly over an entry", {E("block0", 0, 0, 10), E("block1", 10, 0, 10)}, {E("#S/b", 10, 3, 10)},
         {E("block0", 0, 0, 10), E("#S/b", 10, 3, 10)}},
        {"pieces in a row", {E("block0", 0, 0, 300)}, {E("#S/a", 100, 0, 50), E("#S/b", 150, 9, 50)},
         {E("block0", 0, 0, 100), E("#S/a", 100, 0, 50), E("#S/b", 150, 9, 50), E("block0", 200, 200, 100)}},
        {"a later entry wins over an earlier", {}, {E("#S/a", 0, 0, 100), E("#S/b", 50, 0, 10)},
         {E("#S/a", 0, 0, 50), E("#S/b", 50, 0, 10), E("#S/a", 60, 60, 40)}},
        {"empty entries are skipped", {E("block0", 0, 0, 10)}, {E("#S/a", 5, 0, 0)}, {E("block0", 0, 0, 10)}},
        // Bytes that follow on in the same block object, in the image too, are one entry.
        {"continues the entry before it", {E("#S/b", 0, 0, 10)}, {E("#S/b", 10, 10, 5)}, {E("#S/b", 0, 0, 15)}},
        {"continued by the entry after it", {E("#S/b", 10, 10, 10)}, {E("#S/b", 0, 0, 10)}, {E("#S/b", 0, 0, 20)}},
        {"fills the room between two", {E("#S/b", 0, 0, 10), E("#S/b", 20, 20, 10)}, {E("#S/b", 10, 10, 10)},
         {E("#S/b", 0, 0, 30)}},
        {"put back where it was cut out", {E("#S/b", 0, 0, 100)}, {E("#S/b", 40, 40, 20)}, {E("#S/b", 0, 0, 100)}},
        {"many in a row", {}, {E("#S/b", 0, 7, 3), E("#S/b", 3, 10, 3), E("#S/b", 6, 13, 3)}, {E("#S/b", 0, 7, 9)}},
        {"another block offset stays apart", {E("#S/b", 0, 0, 10)}, {E("#S/b", 10, 11, 5)},
         {E("#S/b", 0, 0, 10), E("#S/b", 10, 11, 5)}},
        {"another block stays apart", {E("#S/b", 0, 0, 10)}, {E("#S/c", 10, 10, 5)},
         {E("#S/b", 0, 0, 10), E("#S/c", 10, 10, 5)}},
        {"a gap between stays", {E("#S/b", 0, 0, 10)}, {E("#S/b", 11, 11, 5)},
         {E("#S/b", 0, 0, 10), E("#S/b", 11, 11, 5)}},
    };
    for (const Case& c : cases) {
        // A copy, because addBlocks changes the map in place and the cases are constant.
        block_map_t map = c.map;
        EXPECT_EQ(BlockMap::addBlocks(map, c.added), STS_EOK) << c.what;
        EXPECT_EQ(show(map), show(c.result)) << c.what;
        // The stored form accepts normalised maps only, so adding entries has to keep that
        // property.
        EXPECT_EQ(BlockMap::isBlockMapNormalized(map), STS_EOK) << c.what;
    }
    // Other ids are other block objects.
    block_map_t map = {E("#S/b", 0, 0, 10)};
    map[0].id = "one";
    image_block_desc_s next = E("#S/b", 10, 10, 5);
    next.id = "two";
    BlockMap::addBlocks(map, {next});
    EXPECT_EQ(map.size(), 2u);
    next.id = "one";
    // This entry covers exactly the one with id "two" and takes its place. As its id now equals
    // that of the first entry, bytes 0 to 9 and 10 to 14 join into one entry of 15.
    BlockMap::addBlocks(map, {next});
    EXPECT_EQ(show(map), "{#S/b,0,0,15,one}");
}

// ---------------------------------------------------------------- properties

// Byte model of an image: for each byte the entry name and block offset that hold
// it, or an empty name for a gap.
struct ByteRef {
    std::string name;
    // 0 for a gap, which lets two models be compared byte by byte without treating gaps apart.
    uint64_t blockOffset;
};

std::vector<ByteRef> expand(const block_map_t& map) {
    // One element per image byte, so this suits only small maps; the ones from randomMap stay
    // below 1100 bytes. Bytes that no entry covers keep the empty name set here.
    std::vector<ByteRef> bytes(BlockMap::imageSize(map), ByteRef{"", 0});
    for (const auto& e : map) {
        for (uint64_t k = 0; k < e.length; ++k) {
            bytes[e.imageOffset + k] = ByteRef{e.name, e.blockOffset + k};
        }
    }
    return bytes;
}

// Builds a normalised map of 0 to 11 entries. The position only moves forward and each length is 1
// to 60, so entries come out ordered and without overlap. The index in each name keeps the names
// distinct, so no two neighbours could be joined.
block_map_t randomMap(std::mt19937_64& rng) {
    block_map_t map;
    uint64_t at = 0;
    int entries = static_cast<int>(rng() % 12);
    for (int i = 0; i < entries; ++i) {
        at += rng() % 3 == 0 ? rng() % 40 : 0;  // sometimes a gap
        uint64_t len = 1 + rng() % 60;
        std::string name = rng() % 4 == 0 ? "#other/block" + std::to_string(i) : "block" + std::to_string(i);
        map.push_back(E(name, at, rng() % 100, len));
        at += len;
    }
    return map;
}

TEST(BlockMapProperty, RequestListsMatchTheByteModel) {
    std::mt19937_64 rng(20130419);
    for (int round = 0; round < 400; ++round) {
        block_map_t map = randomMap(rng);
        ASSERT_EQ(BlockMap::isBlockMapNormalized(map), STS_EOK);
        std::vector<ByteRef> model = expand(map);
        // Shared by the 20 queries of a round, whose offsets jump back and forth, so stale hints
        // are exercised as well.
        int hint = 0;
        for (int q = 0; q < 20; ++q) {
            // Up to 29 bytes past the end; the added 30 also keeps the divisor above zero when the
            // map is empty.
            uint64_t off = rng() % (model.size() + 30);
            // A quarter of the queries reach up to kMax, the longest range that does not wrap.
            uint64_t len = rng() % 4 == 0 ? kMax - off : rng() % 150;
            block_map_t pieces = BlockMap::buildRequestList(off, len, map, hint);
            // Where the pieces should stop: the end of the range or of the image, whichever is
            // lower. The comparison with kMax - off is made before adding, so the sum cannot wrap.
            uint64_t end = std::min<uint64_t>(len > kMax - off ? kMax : off + len, model.size());
            uint64_t cursor = off;
            for (const auto& p : pieces) {
                // Each piece must begin where the one before it ended, which rules out holes,
                // overlaps and wrong order at once.
                ASSERT_EQ(p.imageOffset, cursor) << show(map) << " " << off << "+" << len;
                ASSERT_GT(p.length, 0u);
                for (uint64_t k = 0; k < p.length; ++k) {
                    const ByteRef& want = model[p.imageOffset + k];
                    ASSERT_EQ(p.name, want.name) << show(map) << " byte " << p.imageOffset + k;
                    // A gap names no block object, so for it the empty name is all that has to
                    // match.
                    if (!BlockMap::isGap(p)) {
                        ASSERT_EQ(p.blockOffset + k, want.blockOffset);
                    }
                }
                cursor += p.length;
            }
            // With an image of 100 bytes, 50 bytes from 90 must end at 100. A start at 110 gives
            // no pieces and leaves the cursor at 110, hence the larger of the two values.
            ASSERT_EQ(cursor, std::max(off, end)) << show(map) << " " << off << "+" << len;
        }
    }
}

TEST(BlockMapProperty, AddBlocksMatchesTheByteModel) {
    std::mt19937_64 rng(8);
    for (int round = 0; round < 300; ++round) {
        block_map_t map = randomMap(rng);
        std::vector<ByteRef> model = expand(map);
        block_map_t added;
        // Adds 0 to 3 entries that may overlap each other, start up to 49 bytes past the end or
        // have length 0.
        for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) {
            added.push_back(E("#S/block" + std::to_string(round * 10 + i), rng() % (model.size() + 50), rng() % 50,
                              rng() % 80));
        }
        for (const auto& a : added) {
            // Grows the model with gap bytes up to the new end. An added entry of length 0 grows
            // it too, though addBlocks skips such an entry; removing the trailing gap bytes below
            // brings both back to the same size.
            if (model.size() < a.imageOffset + a.length) model.resize(a.imageOffset + a.length, ByteRef{"", 0});
            for (uint64_t k = 0; k < a.length; ++k) model[a.imageOffset + k] = ByteRef{a.name, a.blockOffset + k};
        }
        while (!model.empty() && model.back().name.empty()) model.pop_back();
        ASSERT_EQ(BlockMap::addBlocks(map, added), STS_EOK);
        ASSERT_EQ(BlockMap::isBlockMapNormalized(map), STS_EOK) << show(map);
        // Compared as bytes, not as entries, so the check holds however addBlocks splits or joins
        // entries on the way.
        std::vector<ByteRef> got = expand(map);
        ASSERT_EQ(got.size(), model.size()) << show(map);
        for (size_t k = 0; k < got.size(); ++k) {
            ASSERT_EQ(got[k].name, model[k].name) << show(map) << " byte " << k;
            ASSERT_EQ(got[k].blockOffset, model[k].blockOffset) << show(map) << " byte " << k;
        }
        // What is stored reads back unchanged.
        std::string text;
        ASSERT_EQ(BlockMap::buildBlockMapBuf(map, text), STS_EOK);
        block_map_t back;
        uint32_t count = 0;
        int modified = 0;
        ASSERT_EQ(parse(text, back, count, modified), STS_EOK);
        ASSERT_EQ(show(back), show(map));
        // Added shared entries raise the count as well: it may not be lower than the number of
        // entries.
        ASSERT_GE(count, map.size());
    }
}

}  // namespace

// A reader need not take the rest of a text whose header refutes its size:
// every entry line holds at least ten bytes and at most kMaxLineBytes.
TEST(BlockMapText, TextSizeAgainstTheEntriesOfItsHeader) {
    // Announces 1000 entries and is 23 bytes long, so a text of 10023 bytes is the shortest
    // accepted and 10022 is refused.
    const std::string header = "qel-block-map 2 1000 7\n";
    // The number of entries, equal to the one written in the header; the two must change together.
    const uint64_t body = 1000;
    const struct {
        const char* what;
        std::string head;
        uint64_t size;
        int status;
    } cases[] = {
        {"as short as its entries can be", header, header.size() + body * 10, STS_EOK},
        {"shorter", header, header.size() + body * 10 - 1, STS_ESOFTWARE},
        {"as long as its entries can be", header, header.size() + body * BlockMap::kMaxLineBytes, STS_EOK},
        {"longer", header, header.size() + body * BlockMap::kMaxLineBytes + BlockMap::kMaxLineBytes, STS_ESOFTWARE},
        {"a head cut inside the header", header.substr(0, 10), 1u << 20, STS_ESOFTWARE},
        {"no header", "garbage\n", 1u << 20, STS_ESOFTWARE},
        {"another version", "qel-block-map 3 1 1\n", 1u << 20, STS_EVERSION},
        {"an empty text", "", 0, STS_EOK},
    };
    for (const auto& c : cases) {
        // Only the head is passed as bytes, the full size as a number, so the check can be made
        // before the rest of the text is fetched.
        EXPECT_EQ(BlockMap::checkTextSize(c.head.data(), c.head.size(), c.size), c.status) << c.what;
    }
}

TEST(BlockMapText, NamesAndIdsPastTheirBoundAreNeitherWrittenNorRead) {
    // One byte above the bound; the name further down has exactly kMaxNameBytes and must pass both
    // ways.
    const std::string longName(BlockMap::kMaxNameBytes + 1, 'n');
    const std::string longId(BlockMap::kMaxIdBytes + 1, 'i');
    std::string text;
    EXPECT_EQ(BlockMap::buildBlockMapBuf({E(longName, 0, 0, 10)}, text), STS_ESOFTWARE);
    image_block_desc_s withId = E("block0", 0, 0, 10);
    withId.id = longId;
    EXPECT_EQ(BlockMap::buildBlockMapBuf({withId}, text), STS_ESOFTWARE);
    block_map_t map;
    uint32_t count = 0;
    int modified = 0;
    // Written by hand because buildBlockMapBuf refuses such an entry. The lengths in the text are
    // correct, so nothing but the bound can be the reason for the refusal.
    EXPECT_EQ(parse("qel-block-map 2 1 1\n0 0 10 " + std::to_string(longName.size()) + " " + longName + " 0 \n", map,
                    count, modified),
              STS_ESOFTWARE);
    EXPECT_EQ(parse("qel-block-map 2 1 1\n0 0 10 6 block0 " + std::to_string(longId.size()) + " " + longId + "\n",
                    map, count, modified),
              STS_ESOFTWARE);
    const std::string name(BlockMap::kMaxNameBytes, 'n');
    ASSERT_EQ(BlockMap::buildBlockMapBuf({E(name, 0, 0, 10)}, text), STS_EOK);
    EXPECT_EQ(parse(text, map, count, modified), STS_EOK);
}
