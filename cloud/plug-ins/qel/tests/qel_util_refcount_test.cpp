// Reference-count tallies of block maps and their text.
#include <gtest/gtest.h>

#include <string>

#include "qel_util_refcount.h"

namespace {

image_block_desc_s entry(const std::string& name, uint64_t imageOffset, uint64_t length) {
    image_block_desc_s e;
    e.name = name;
    e.imageOffset = imageOffset;
    e.length = length;
    return e;
}

std::string text(const ref_count_list_t& list) {
    std::string out;
    EXPECT_EQ(0, formatRefCountList(list, out));
    return out;
}

TEST(TallyBlockReferences, CountsPerImageAndBlockInFirstAppearanceOrder) {
    block_map_t map = {entry("block1", 0, 10),         entry("#R/block3", 10, 10), entry("block0", 20, 10),
                       entry("#R/block3", 30, 10),     entry("#A/x/block9", 40, 10), entry("block1", 50, 10)};
    ref_count_tally_t tally;
    ASSERT_EQ(0, tallyBlockReferences("I", map, tally));
    ASSERT_EQ(3u, tally.size());
    // Walked in byte order of the image name.
    auto it = tally.begin();
    EXPECT_EQ("A/x", it->first);
    EXPECT_EQ("block9:1\n", text(it->second));
    EXPECT_EQ("I", (++it)->first);
    EXPECT_EQ("block1:2\nblock0:1\n", text(it->second));
    EXPECT_EQ("R", (++it)->first);
    EXPECT_EQ("block3:2\n", text(it->second));
}

TEST(TallyBlockReferences, RefusesNamesItCannotSplit) {
    const char* bad[] = {"", "#R", "#R/", "#"};
    for (const char* name : bad) {
        block_map_t map = {entry("block0", 0, 10), entry(name, 10, 10), entry("block1", 20, 10)};
        ref_count_tally_t tally;
        EXPECT_EQ(2060022, tallyBlockReferences("I", map, tally)) << name;
        // What came before stays counted.
        EXPECT_EQ("block0:1\n", text(tally["I"])) << name;
    }
}

TEST(FormatRefCountList, OneLinePerEntryInSignedDecimal) {
    ref_count_list_t list;
    EXPECT_EQ("", text(list));
    list.push_back({"block0", 2});
    list.push_back({"block3", 1});
    list.push_back({"b", -1234567});
    EXPECT_EQ("block0:2\nblock3:1\nb:-1234567\n", text(list));
}

TEST(FindRefCount, MatchesWholeNamesExactly) {
    ref_count_list_t list = {{"block1", 1}, {"block10", 1}, {"Block2", 1}};
    EXPECT_EQ(0, findRefCount(list, "block1"));
    EXPECT_EQ(1, findRefCount(list, "block10"));
    EXPECT_EQ(-1, findRefCount(list, "block2"));
    EXPECT_EQ(-1, findRefCount(list, "block"));
    EXPECT_EQ(-1, findRefCount(ref_count_list_t(), "block1"));
}

}  // namespace
