// The key table of set_td_field and the drive-list functions.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "support/td_test_support.h"
#include "tdconfig.h"

namespace {

using tdtest::addDrive;
using tdtest::drivesOf;

TEST(SetTdField, KeysWithoutComparisonSetFieldsAndDriveBits) {
    struct Case {
        // A null-terminated key, compared with its exact case.
        const char* key;
        const char* value;
        // The bit that the key adds to the drive bits, or 0 for a configuration key and for a key
        // that is ignored.
        int driveBit;
    };
    // The rows share one pair of records, so their order matters: "tdc:mode" and "TDC:Path" come
    // after the keys they resemble and would overwrite mode 1 and path /d1 if they were taken.
    const Case cases[] = {
        {"TDC:stype", "qel", 0},         {"TDC:sserver", "s1", 0},    {"TDC:LSU", "l1", 0},
        {"TDC:mode", "1", 0},            {"TDC:operation", "2", 0},   {"TDC:networkop", "3", 0},
        {"TDC:localcachemode", "4", 0},  {"TDC:state", "5", 0},       {"TDC:tdlist", "6", 0},
        {"TDC:path", "/d1", 1},          {"TDC:id", "{X}", 2},         {"TDC:sequence", "7", 4},
        {"TDC:tdstate", "8", 8},         {"TDC:description", "desc", 16},
        {"TDC:other", "x", 0},           {"tdc:mode", "9", 0},        {"TDC:Path", "/no", 0},
    };
    transferdrive_config c{};
    transferdrive d{};
    int bits = 0;
    for (const Case& k : cases) {
        int before = bits;
        set_td_field(k.key, k.value, &c, &d, &bits, nullptr, nullptr);
        // The bits add up over the rows, so each row must add its own and clear none.
        // TDC:sequence, for example, turns 3 into 7.
        EXPECT_EQ(bits, before | k.driveBit) << k.key;
    }
    // The five drive keys give 1 + 2 + 4 + 8 + 16.
    EXPECT_EQ(bits, 31);
    EXPECT_STREQ(c.stype, "qel");
    EXPECT_STREQ(c.sserver, "s1");
    EXPECT_STREQ(c.LSU, "l1");
    EXPECT_EQ(c.mode, 1);  // "tdc:mode" differs in case and does nothing
    EXPECT_EQ(c.operation, 2);
    EXPECT_EQ(c.networkop, 3);
    EXPECT_EQ(c.localcachemode, 4);
    EXPECT_EQ(c.state, 5);
    EXPECT_EQ(c.tdlist, 6);
    EXPECT_STREQ(d.path, "/d1");
    EXPECT_STREQ(d.id, "{X}");
    EXPECT_STREQ(d.description, "desc");
    EXPECT_EQ(d.sequence, 7);
    EXPECT_EQ(d.tdstate, 8);
}

TEST(SetTdField, ComparisonSetsMatchBitsAndStillStoresNumbers) {
    transferdrive_config want = tdtest::makeConfig("qel", "s2", "l2");
    transferdrive_config c = want;
    int match = 0;
    set_td_field("TDC:stype", "qel", &c, nullptr, nullptr, &want, &match);
    set_td_field("TDC:sserver", "s1", &c, nullptr, nullptr, &want, &match);
    // The type matched and set bit 1; the server s1 differs from s2 and set nothing.
    EXPECT_EQ(match, 1);
    EXPECT_STREQ(c.sserver, "s2") << "a compared text is not copied";
    set_td_field("TDC:sserver", "s2", &c, nullptr, nullptr, &want, &match);
    set_td_field("TDC:LSU", "l2", &c, nullptr, nullptr, &want, &match);
    // Type, server and LSU stand for 1, 2 and 4, so 7 means that the whole identity matched.
    EXPECT_EQ(match, 7);
    set_td_field("TDC:mode", "42", &c, nullptr, nullptr, &want, &match);
    EXPECT_EQ(c.mode, 42);
}

TEST(SetTdField, NumbersAndLongTexts) {
    transferdrive_config c{};
    set_td_field("TDC:mode", "abc", &c, nullptr, nullptr, nullptr, nullptr);
    // A text without a leading number counts as 0, and below, "-12x" gives the number it starts
    // with.
    EXPECT_EQ(c.mode, 0);
    set_td_field("TDC:state", "-12x", &c, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(c.state, -12);
    std::string longText(2000, 'a');
    set_td_field("TDC:LSU", longText.c_str(), &c, nullptr, nullptr, nullptr, nullptr);
    // The field has 1024 bytes; the text is cut so that the last one stays free for the
    // terminating null.
    EXPECT_EQ(std::strlen(c.LSU), 1023u);
    // Drive keys without a drive record are ignored.
    int bits = 0;
    set_td_field("TDC:path", "/x", &c, nullptr, &bits, nullptr, nullptr);
    EXPECT_EQ(bits, 0);
}

TEST(DriveList, RemoveTdUnlinksTheFirstDriveWithTheId) {
    transferdrive_config c{};
    // The returned pointers serve to compare identity and order. A drive's pointer is not followed
    // once the drive has been removed.
    transferdrive* a = addDrive(c, "/a", "A", "", 0, 0);
    transferdrive* b = addDrive(c, "/b", "B", "", 0, 0);
    transferdrive* b2 = addDrive(c, "/b2", "B", "", 0, 0);
    c.drives = remove_td(c.drives, "nope");
    EXPECT_EQ(drivesOf(c), (std::vector<transferdrive*>{a, b, b2}));
    c.drives = remove_td(c.drives, "B");
    // Both b and b2 have the id B, and one call takes out the earlier one only.
    EXPECT_EQ(drivesOf(c), (std::vector<transferdrive*>{a, b2}));
    c.drives = remove_td(c.drives, "A");
    EXPECT_EQ(drivesOf(c), (std::vector<transferdrive*>{b2}));
    reset_td_config(&c);
    EXPECT_EQ(c.drives, nullptr);
}

TEST(DriveList, CopyTdKeepsFlagAndLink) {
    transferdrive src{};
    std::strcpy(src.path, "/p");
    std::strcpy(src.id, "I");
    std::strcpy(src.description, "D");
    src.tdstate = 3;
    src.sequence = 4;
    // The flag is set in the source and clear in the target, so the 0 expected afterwards shows
    // that it is left out of the copy.
    src.id_created = 1;
    transferdrive other{};
    transferdrive dst{};
    // The target's own link has to survive, or copying into a drive inside a list would cut off
    // the drives behind it.
    dst.next = &other;
    copy_td(&src, &dst);
    EXPECT_STREQ(dst.path, "/p");
    EXPECT_STREQ(dst.id, "I");
    EXPECT_STREQ(dst.description, "D");
    EXPECT_EQ(dst.tdstate, 3);
    EXPECT_EQ(dst.sequence, 4);
    EXPECT_EQ(dst.id_created, 0);
    EXPECT_EQ(dst.next, &other);
    // A null on either side makes the call do nothing.
    copy_td(nullptr, &dst);
    copy_td(&src, nullptr);
}

TEST(DriveList, ResetClearsEveryField) {
    transferdrive_config c = tdtest::makeConfig("qel", "s", "l", 5);
    c.tdlist = 2;
    addDrive(c, "/a", "A", "", 0, 0);
    reset_td_config(&c);
    transferdrive_config zero{};
    // Comparing raw bytes works because the record has no padding between its fields: the three
    // texts run from 24 to 3096, where the drives pointer starts.
    EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);
}

TEST(TdStrstr, FindsPlainSubstrings) {
    const char* text = "td_s10_l2";
    // The match lies inside "s10", so a hit does not prove that the text holds s1 as a whole name.
    EXPECT_EQ(td_strstr(text, "s1"), text + 3);
    EXPECT_EQ(td_strstr(text, "l2"), text + 7);
    EXPECT_EQ(td_strstr(text, "S1"), nullptr);
    EXPECT_EQ(td_strstr(text, "td_s10_l2x"), nullptr);
    EXPECT_EQ(td_strstr(text, ""), text);
}

}  // namespace

namespace {

// Other components of the host product share these records with the library.
TEST(RecordLayout, FieldsStandInTheirOrderAndWidths) {
    EXPECT_EQ(offsetof(transferdrive, path), 0u);
    EXPECT_EQ(offsetof(transferdrive, id), 1024u);
    EXPECT_EQ(offsetof(transferdrive, description), 2048u);
    EXPECT_EQ(offsetof(transferdrive, tdstate), 3072u);
    EXPECT_EQ(offsetof(transferdrive, sequence), 3076u);
    EXPECT_EQ(offsetof(transferdrive, id_created), 3080u);
    EXPECT_EQ(sizeof(transferdrive::id_created), 1u);
    // The flag takes one byte at 3080, and the pointer then starts at the next multiple of 8. This
    // holds where pointers are 8 bytes wide.
    EXPECT_EQ(offsetof(transferdrive, next), 3088u);

    // The numbers are 4 bytes wide each and stand in this order, which is not the order in which
    // the key table lists them.
    EXPECT_EQ(offsetof(transferdrive_config, mode), 0u);
    EXPECT_EQ(offsetof(transferdrive_config, networkop), 4u);
    EXPECT_EQ(offsetof(transferdrive_config, localcachemode), 8u);
    EXPECT_EQ(offsetof(transferdrive_config, operation), 12u);
    EXPECT_EQ(offsetof(transferdrive_config, state), 16u);
    EXPECT_EQ(offsetof(transferdrive_config, tdlist), 20u);
    EXPECT_EQ(offsetof(transferdrive_config, LSU), 24u);
    EXPECT_EQ(offsetof(transferdrive_config, stype), 1048u);
    EXPECT_EQ(offsetof(transferdrive_config, sserver), 2072u);
    EXPECT_EQ(offsetof(transferdrive_config, drives), 3096u);

    EXPECT_EQ(offsetof(localcachedrive, path), 0u);
    // The path takes 1024 bytes and the link follows at once.
    EXPECT_EQ(offsetof(localcachedrive, next), 1024u);
    EXPECT_EQ(sizeof(tderrmsg), 256u);
}

}  // namespace
