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

struct ParseCase {
    const char* what;
    std::string text;
    int status;
    std::string entries;  // the parsed list, in its text form
};

TEST(ParseRefCountList, ReadsTerminatedLinesOnly) {
    const ParseCase cases[] = {
        {"two lines", "block1:2\nblock2:1\n", 0, "block1:2\nblock2:1\n"},
        {"unterminated tail ignored", "block1:2\nblock2:1", 0, "block1:2\n"},
        {"no line feed at all", "block1:2", 0, ""},
        {"blanks before the count, text after it", "b:  7xyz\nc:\t-3\r\n", 0, "b:7\nc:-3\n"},
        {"what the writer writes reads back", "block0:2\nblock3:1\nb:-1234567\n", 0,
         "block0:2\nblock3:1\nb:-1234567\n"},
        {"largest counts", "a:2147483647\nb:-2147483648\n", 0, "a:2147483647\nb:-2147483648\n"},
        {"no colon", "block1\n", 2060001, ""},
        {"no count", "block1:\n", 2060001, ""},
        {"colon only on a later line", "block0:1\nblock1\nblock2:1\n", 2060001, "block0:1\n"},
        {"count not a number", "block0:1\nblock1:x\n", 2060001, "block0:1\n"},
        {"count past 32 bits", "block1:2147483648\n", 2060001, ""},
        {"sign only", "block1:-\n", 2060001, ""},
    };
    for (const ParseCase& c : cases) {
        ref_count_list_t list = {{"stale", 9}};
        EXPECT_EQ(c.status, parseRefCountList(c.text.data(), c.text.size(), list)) << c.what;
        EXPECT_EQ(c.entries, text(list)) << c.what;
    }
    ref_count_list_t list;
    EXPECT_EQ(2060001, parseRefCountList(nullptr, 4, list));
    EXPECT_EQ(2060001, parseRefCountList("a:1\n", 0, list));
}

TEST(MergeRefCountList, AddsByNameAndKeepsFirstAppearanceOrder) {
    ref_count_list_t totals;
    EXPECT_EQ(0, mergeRefCountList({{"block1", 1}, {"block2", 1}}, totals));
    EXPECT_EQ(0, mergeRefCountList({{"block2", 2}, {"block3", 1}}, totals));
    EXPECT_EQ("block1:1\nblock2:3\nblock3:1\n", text(totals));
    EXPECT_EQ(0, mergeRefCountList({{"Block1", 4}}, totals));
    EXPECT_EQ("block1:1\nblock2:3\nblock3:1\nBlock1:4\n", text(totals));
}

}  // namespace
