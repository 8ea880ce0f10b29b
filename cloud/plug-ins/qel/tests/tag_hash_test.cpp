/*
 * Checks the forward, reverse and short tag hashes against fixed decimal strings, and the tag path
 * that joins prefix, forward hash, reverse hash and name.
 */
#include <gtest/gtest.h>

#include <string>

#include "qel_tag_hash.h"

TEST(TagHashTest, KnownValues) {
    struct Case {
        std::string name;
        const char* forward;
        const char* reverse;
        const char* shortHash;
    };
    const Case cases[] = {
        {"", "0", "0", "0"},
        {"a", "48929", "48929", "225"},
        {"abc", "39622", "8760", "689"},
        // Bytes above 127 count as 128..255, never as negative numbers.
        {"\xff", "8833", "8833", "605"},
        {"\x80\xfe", "38141", "4927", "19"},
        {"img\xc3\xa9", "20733", "49207", "384"},
        {"lsu1", "22607", "31116", "573"},
    };
    for (const Case& c : cases) {
        // The cases share the same source lines, so the trace tells which name failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tagHash(c.name), c.forward);
        EXPECT_EQ(tagHashReverse(c.name), c.reverse);
        EXPECT_EQ(tagHashShort(c.name), c.shortHash);
    }
}

TEST(TagHashTest, PalindromesHashAlikeBothWays) {
    for (const char* name : {"racecar", "abba", "\xe9t\xe9", "x"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tagHash(name), tagHashReverse(name));
    }
    // A fixed value as well, since the equality above would also hold for a hash that ignores its
    // input.
    EXPECT_EQ(tagHash("racecar"), "48203");
}

TEST(TagHashTest, NameEndsAtFirstNul) {
    // The explicit length 7 keeps the NUL and "def" in the string; without it the constructor
    // itself would stop at "abc".
    const std::string withNul("abc\0def", 7);
    EXPECT_EQ(tagHash(withNul), "39622");
    EXPECT_EQ(tagHashReverse(withNul), "8760");
    EXPECT_EQ(makeHashedTagPath("p/", withNul), "p/39622/8760/abc");
}

TEST(TagHashTest, HashedTagPath) {
    EXPECT_EQ(makeHashedTagPath("is_block_map/", "abc"), "is_block_map/39622/8760/abc");
    // An empty name still yields both hash parts and the final slash.
    EXPECT_EQ(makeHashedTagPath("is_reference/", ""), "is_reference/0/0/");
}
