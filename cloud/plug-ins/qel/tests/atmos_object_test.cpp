/*
 * Checks the value types that describe stored objects, without a store or emulator: object fields,
 * byte ranges, and the metadata lists from which tags are made. A MetadataList keeps entries in
 * the order they were added, each marked listable or plain, and joinMetadata writes out one of the
 * two groups. The tag builders append to such a list according to the object kind, so their tests
 * run through every kind and compare whole lists. The expected tags and keys are literal texts, so
 * a change in how they are spelled fails here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <locale>
#include <string>
#include <vector>

#include "AtmosObject.h"

namespace {

// Every field set to a value different from the defaults.
ObjectId filledObjectId() {
    ObjectId id("4ee696e4a11f549604f0b753939bed0501310c023a4f");
    id.setLsuName("lsu1");
    id.setImageName("img");
    id.setPolicy("pol");
    id.setDate("20130606");
    id.setFullDate("2013-06-06 09:05:07");
    id.setFormat("fmt");
    id.setDpaId("dpa");
    id.setDpaVersion("7.5");
    id.setMasterServer("master");
    id.setClient("client1");
    id.setSlpName("slp");
    // The numbers from here on all differ, so a copy that swaps two fields is noticed.
    id.setSaveAs(1);
    id.setFlags(2);
    id.setStatus(3);
    id.setBackupTime(4);
    id.setCopyNumber(5);
    id.setStreamNumber(6);
    id.setImageType(7);
    id.setFragmentNumber(8);
    id.setInstanceNumber(9);
    // Larger than 32 bits can hold (4294967295), so a narrowing copy would lose part of it.
    id.setImageSize(10000000000ULL);
    id.setSize(77);
    // The write ends at 40, inside the size of 77, so getSize still answers 77.
    id.advanceAfterWrite(0, 40);  // position 40
    return id;
}

// Compares field by field without stopping, so one run reports every difference. A field added to
// ObjectId needs a line here and a value in filledObjectId, or the copy test will not notice that
// it is lost.
void expectSameFields(const ObjectId& a, const ObjectId& b) {
    EXPECT_EQ(a.getId(), b.getId());
    EXPECT_EQ(a.getLsuName(), b.getLsuName());
    EXPECT_EQ(a.getImageName(), b.getImageName());
    EXPECT_EQ(a.getPolicy(), b.getPolicy());
    EXPECT_EQ(a.getDate(), b.getDate());
    EXPECT_EQ(a.getFullDate(), b.getFullDate());
    EXPECT_EQ(a.getFormat(), b.getFormat());
    EXPECT_EQ(a.getDpaId(), b.getDpaId());
    EXPECT_EQ(a.getDpaVersion(), b.getDpaVersion());
    EXPECT_EQ(a.getMasterServer(), b.getMasterServer());
    EXPECT_EQ(a.getClient(), b.getClient());
    EXPECT_EQ(a.getSlpName(), b.getSlpName());
    EXPECT_EQ(a.getSaveAs(), b.getSaveAs());
    EXPECT_EQ(a.getFlags(), b.getFlags());
    EXPECT_EQ(a.getStatus(), b.getStatus());
    EXPECT_EQ(a.getBackupTime(), b.getBackupTime());
    EXPECT_EQ(a.getCopyNumber(), b.getCopyNumber());
    EXPECT_EQ(a.getStreamNumber(), b.getStreamNumber());
    EXPECT_EQ(a.getImageType(), b.getImageType());
    EXPECT_EQ(a.getFragmentNumber(), b.getFragmentNumber());
    EXPECT_EQ(a.getInstanceNumber(), b.getInstanceNumber());
    EXPECT_EQ(a.getImageSize(), b.getImageSize());
    EXPECT_EQ(a.getSize(), b.getSize());
}

// Compares with a new object that is given only the id. Two new objects would also agree on a
// wrong default, so some fields are checked against zero and empty as well.
void expectDefaults(const ObjectId& id, const std::string& expectedId) {
    ObjectId reference;
    reference.setId(expectedId);
    expectSameFields(id, reference);
    EXPECT_EQ(id.getImageSize(), 0u);
    EXPECT_EQ(id.getBackupTime(), 0u);
    EXPECT_EQ(id.getSize(), 0u);
    EXPECT_TRUE(id.getPolicy().empty());
    EXPECT_TRUE(id.getSlpName().empty());
}

}  // namespace

TEST(ObjectIdTest, NewValuesAreEmpty) {
    ObjectId empty;
    EXPECT_TRUE(empty.isIdEmpty());
    expectDefaults(empty, "");

    ObjectId named("4a5b");
    EXPECT_FALSE(named.isIdEmpty());
    EXPECT_EQ(named.getId(), "4a5b");
    expectDefaults(named, "4a5b");
}

TEST(ObjectIdTest, CopyAndAssignmentKeepEveryField) {
    const ObjectId source = filledObjectId();
    ObjectId copy(source);
    expectSameFields(copy, source);

    // The target starts with an id and a status of its own, to show that assignment replaces old
    // values.
    ObjectId target("other");
    target.setStatus(99);
    target = source;
    expectSameFields(target, source);

    ObjectId self = filledObjectId();
    // Assigning through a reference makes this a self-assignment; the fields must survive it, so
    // an assignment that cleared the target first would fail here.
    ObjectId& alias = self;
    self = alias;
    expectSameFields(self, source);
}

TEST(ObjectIdTest, SetIdChainsOnTheSameValue) {
    ObjectId id;
    // Compares addresses: setId must answer the object itself, not a copy, or chained calls would
    // change a temporary.
    EXPECT_EQ(&id.setId("x"), &id);
    EXPECT_EQ(id.getId(), "x");
}

// A write may start anywhere up to the current size, and the size becomes the larger of itself and
// offset plus length. Starting beyond the size would leave a gap, so it is refused.
TEST(AtmosObjectTest, AdvanceAfterWrite) {
    struct Case {
        const char* what;
        uint64_t size, offset, length;
        int result;
        uint64_t sizeAfter;
    };
    // With size 100, a write of 20 at 90 ends at 110 and grows the object, while 20 at 10 ends at
    // 30 and leaves it at 100. Offset 101 answers -1 and changes nothing.
    const Case cases[] = {
        {"append at the size", 100, 100, 50, 0, 150},
        {"inside, ending before the size", 100, 10, 20, 0, 100},
        {"inside, reaching beyond the size", 100, 90, 20, 0, 110},
        {"one beyond the size", 100, 101, 5, -1, 100},
        {"truncation bookkeeping", 100, 0, 0, 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AtmosObject object;
        object.setSize(c.size);
        EXPECT_EQ(object.advanceAfterWrite(c.offset, c.length), c.result);
        EXPECT_EQ(object.getSize(), c.sizeAfter);
    }
}

TEST(MetadataTest, NameValueIsUnescaped) {
    EXPECT_EQ(Metadata("k", "a,b=c", false).toNameValue(), "k=a,b=c");
    // An empty value keeps its equals sign, and the listable flag does not show in the text.
    EXPECT_EQ(Metadata("k", "", true).toNameValue(), "k=");
    Metadata listable("is_lsu", "1", true);
    Metadata copy(listable);
    EXPECT_TRUE(copy.isListable());
    EXPECT_EQ(copy.getName(), "is_lsu");
    EXPECT_EQ(copy.getValue(), "1");
}

TEST(ByteRangeTest, HeaderValue) {
    // Both ends are inclusive, so 0-0 is one byte and 100-199 is a hundred.
    EXPECT_EQ(ByteRange(0, 0).toHeaderValue(), "Bytes=0-0");
    EXPECT_EQ(ByteRange(100, 199).toHeaderValue(), "Bytes=100-199");
    EXPECT_EQ(ByteRange(0, UINT64_MAX).toHeaderValue(), "Bytes=0-18446744073709551615");
}

TEST(ByteRangeTest, ReadingRangesAndContentRanges) {
    const struct {
        const char* text;
        // The character expected after the word "bytes", which matches in any case: '=' for the
        // range of a request, a blank for a content range, which must also carry a total or '*'.
        char unit;
        bool ok;
        uint64_t first, last, total;
        bool totalKnown;
    } cases[] = {
        {"Bytes=100-199", '=', true, 100, 199, 0, false},
        {"bytes=0-18446744073709551615", '=', true, 0, UINT64_MAX, 0, false},
        {"bytes 3145728-4194303/4194304", ' ', true, 3145728, 4194303, 4194304, true},
        {"BYTES 0-4/*", ' ', true, 0, 4, 0, false},
        {"bytes 5-4/10", ' ', false, 0, 0, 0, false},           // last before first
        {"bytes 0-9/9", ' ', false, 0, 0, 0, false},            // past the total
        {"bytes 0-9", ' ', false, 0, 0, 0, false},              // no total
        {"bytes 0-9/10 ", ' ', false, 0, 0, 0, false},          // left over
        {"bytes -9/10", ' ', false, 0, 0, 0, false},            // a suffix range
        {"bytes 0-18446744073709551616/1", ' ', false, 0, 0, 0, false},  // past 64 bits
        {"items 0-9/10", ' ', false, 0, 0, 0, false},
        {"Bytes=0-9", ' ', false, 0, 0, 0, false},              // the other form
        {"", '=', false, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ByteRange range(7, 7);
        uint64_t total = 99;
        bool known = true;
        EXPECT_EQ(ByteRange::parse(c.text, c.unit, range, &total, &known), c.ok);
        // After a refusal the outputs are not looked at, so this test promises nothing about what
        // they hold.
        if (!c.ok) continue;
        EXPECT_EQ(range.first, c.first);
        EXPECT_EQ(range.last, c.last);
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(known, c.totalKnown);
    }
}

TEST(ObjectKindTest, PrefixTable) {
    // The table is indexed by ObjectKind, so its order must follow the enum: a kind inserted in
    // the middle without its prefix would shift the tags of those after it. The prefixes end in a
    // slash because the rest of the tag path is appended directly.
    const char* expected[kObjectKindCount] = {"is_lsu/",      "is_block_map/",  "is_block_data/", "is_reference/",
                                              "is_metadata/", "is_deleted/",    "is_lsuprofile/", "is_event/",
                                              "is_delmarker/", "is_refcount/"};
    for (int k = 0; k < kObjectKindCount; ++k) {
        EXPECT_EQ(objectTagPrefixes[k], expected[k]) << k;
    }
    // Pins numeric values as well as names, so reordering the enum and the table together still
    // fails.
    EXPECT_EQ(KIND_REFCOUNT, 9);
    EXPECT_EQ(TAG_NEW, 1);
    EXPECT_EQ(TAG_OLD, 2);
}

TEST(MetadataListTest, JoinKeepsOrderAndDuplicates) {
    MetadataList list;
    EXPECT_EQ(list.joinMetadata(true), "");
    EXPECT_EQ(list.joinMetadata(false), "");

    list.add("a", "1", false);
    // A plain entry must not leak into the listable text, which stays empty here.
    EXPECT_EQ(list.joinMetadata(true), "");
    list.add("t/x", "v", true);
    // Adding a name again appends a second entry and leaves the first in place, hence "a=1,a=2".
    list.add("a", "2", false);
    list.add("b", "x,y=z", false);
    list.add("t/y", "", true);
    EXPECT_EQ(list.joinMetadata(false), "a=1,a=2,b=x,y=z");
    EXPECT_EQ(list.joinMetadata(true), "t/x=v,t/y=");
}

// A locale that groups digits, to show that none of it reaches stored values.
struct GroupingPunct : std::numpunct<char> {
    char do_thousands_sep() const override { return '.'; }
    // The character of value 3 asks for groups of three digits; a number written through this
    // locale would read 4.294.967.295.
    std::string do_grouping() const override { return "\3"; }
};

TEST(MetadataListTest, TypedSettersWriteFixedKeysInDecimal) {
    // The new global locale owns the facet and deletes it, so there is no delete here. The setters
    // run while it is in force, since a stream takes the global locale at the time it is made.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
    MetadataList list;
    list.setImageVersion("v1");
    list.setDate("d");
    list.setPolicy("p");
    list.setSaveAs(0);
    // The largest values show that numbers are written unsigned and in full, 4294967295 and not
    // -1.
    list.setFlags(UINT32_MAX);
    list.setStatus(33);
    list.setImageSize(UINT64_MAX);
    list.setFullDate("fd");
    list.setFormat("f");
    list.setDpaId("di");
    list.setDpaVersion("dv");
    list.setMasterServer("m");
    list.setClient("c");
    list.setSlpName("s");
    list.setBackupTime(1370509507);
    list.setCopyNumber(1);
    list.setStreamNumber(2);
    list.setImageType(3);
    list.setFragmentNumber(4);
    list.setInstanceNumber(5);
    // Put back before the checks, so that the grouping reaches neither their messages nor later
    // tests.
    std::locale::global(previous);

    // Every typed setter adds a plain entry; none of them is listable.
    EXPECT_EQ(list.joinMetadata(true), "");
    // Entries follow the order of the calls. The keys have mixed case and must match to the
    // letter.
    EXPECT_EQ(list.joinMetadata(false),
              "image_version=v1,date=d,policy=p,saveas=0,flags=4294967295,status=33,"
              "image_size=18446744073709551615,full_date=fd,format=f,DPA_Id=di,DPA_Version=dv,"
              "master_server=m,client=c,SLP_name=s,backup_time=1370509507,copy_number=1,"
              "stream_number=2,image_type=3,fragment_number=4,instance_number=5");
}

namespace {

// A plain aggregate, so that expected lists can be written in braces.
struct Entry {
    std::string name;
    std::string value;
    bool listable;
};

std::vector<Entry> entriesOf(const MetadataList& list) {
    std::vector<Entry> out;
    for (const Metadata& m : list.getEntries()) {
        out.push_back({m.getName(), m.getValue(), m.isListable()});
    }
    return out;
}

void expectEntries(const MetadataList& list, const std::vector<Entry>& expected) {
    const std::vector<Entry> actual = entriesOf(list);
    // Stops here on a length mismatch, because the loop would otherwise index past the shorter
    // list. This leaves only the helper; the calling test goes on.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].name, expected[i].name);
        EXPECT_EQ(actual[i].value, expected[i].value);
        EXPECT_EQ(actual[i].listable, expected[i].listable);
    }
}

}  // namespace

// "abc" hashes to 39622/8760 (and 689 short), so the tags below are fixed texts.
TEST(TagBuilderTest, LsuTagsForEveryKind) {
    for (int k = 0; k < kObjectKindCount; ++k) {
        SCOPED_TRACE(k);
        MetadataList list;
        list.addLsuTags("lsu1", static_cast<ObjectKind>(k), "abc");
        if (k == KIND_BLOCK_MAP) {
            // The listable tag is prefix, LSU name and the short hash of the image name. Its
            // value, "lsu_name", is the name of the plain entry that holds the LSU.
            expectEntries(list, {{"is_block_map/lsu1/689", "lsu_name", true}, {"lsu_name", "lsu1", false}});
        } else if (k == KIND_LSU) {
            // This tag is "is_lsu" with no slash, so it is not simply the table's prefix
            // "is_lsu/".
            expectEntries(list, {{"is_lsu", "1", true}, {"lsu_name", "lsu1", false}});
        } else {
            // The other kinds get only the plain entry, and the image name leaves no trace.
            expectEntries(list, {{"lsu_name", "lsu1", false}});
        }
    }
}

TEST(TagBuilderTest, ImageMapWithoutImageNameAddsNothing) {
    MetadataList list;
    list.addLsuTags("lsu1", KIND_BLOCK_MAP, "");
    // Without an image name there is nothing to hash, and even the plain lsu_name entry is left
    // out.
    EXPECT_TRUE(list.getEntries().empty());
    // An LSU object does not need an image name. The list is still empty at this point, so the
    // check sees this call alone.
    list.addLsuTags("lsu1", KIND_LSU, "");
    expectEntries(list, {{"is_lsu", "1", true}, {"lsu_name", "lsu1", false}});
}

TEST(TagBuilderTest, ImageTagsForEveryKind) {
    for (int k = 0; k < kObjectKindCount; ++k) {
        SCOPED_TRACE(k);
        MetadataList list;
        list.addImageTags("abc", static_cast<ObjectKind>(k));
        // References get nothing from addImageTags; their tags come from addReferenceTags, which
        // in turn ignores the other kinds.
        if (k == KIND_REFERENCE) {
            EXPECT_TRUE(list.getEntries().empty());
        } else {
            // The two-part hash stands between prefix and name, so KIND_LSU gives
            // "is_lsu/39622/8760/abc".
            expectEntries(list, {{objectTagPrefixes[k] + "39622/8760/abc", "image_name", true},
                                 {"image_name", "abc", false}});
        }
    }
}

TEST(TagBuilderTest, ReferenceTagsForEveryKind) {
    for (int k = 0; k < kObjectKindCount; ++k) {
        SCOPED_TRACE(k);
        MetadataList list;
        list.addReferenceTags("B", "abc", static_cast<ObjectKind>(k));
        if (k == KIND_REFERENCE) {
            // The second tag is the first with one more level, the name passed as first argument.
            // The plain entry records the image name and not that one.
            expectEntries(list, {{"is_reference/39622/8760/abc", "image_name", true},
                                 {"is_reference/39622/8760/abc/B", "image_name", true},
                                 {"image_name", "abc", false}});
        } else {
            EXPECT_TRUE(list.getEntries().empty());
        }
    }
}

TEST(TagBuilderTest, ImageObjectCombination) {
    MetadataList list;
    list.addLsuTags("lsu1", KIND_BLOCK_MAP, "abc");
    list.addImageTags("abc", KIND_BLOCK_MAP);
    // Both tags share the prefix is_block_map/ and differ in what follows: the LSU with the short
    // hash, or the two-part hash with the image name. The builders append, so the order of the two
    // calls decides the order in both texts.
    EXPECT_EQ(list.joinMetadata(true), "is_block_map/lsu1/689=lsu_name,is_block_map/39622/8760/abc=image_name");
    EXPECT_EQ(list.joinMetadata(false), "lsu_name=lsu1,image_name=abc");
}
