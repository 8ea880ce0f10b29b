// Lookups by tag against the emulator: the tag forms of both tagging
// formats, the single-object lookup and the fallback to the other format.
#include "atmos_api_fixture.h"
#include "sts_status.h"

namespace atmostest {
namespace {

using atmossim::FaultKind;

class LookupTest : public AtmosApiTest {};

// One expected translation: the tag that openObject must look up for this name and kind in this
// format.
struct TagCase {
    int format;
    ObjectKind kind;
    const char* name;
    const char* tag;
};

TEST_F(LookupTest, OpenObjectLooksUpTheTagOfTheCurrentFormat) {
    // The new format puts two numbers between the kind's prefix and the name, the old one joins
    // prefix and name directly. The numbers depend on the name: "abc" gives 39622/8760 and "a"
    // gives 48929/48929.
    const TagCase cases[] = {
        {TAG_NEW, KIND_BLOCK_MAP, "abc", "is_block_map/39622/8760/abc"},
        {TAG_OLD, KIND_BLOCK_MAP, "abc", "is_block_map/abc"},
        {TAG_NEW, KIND_METADATA, "a", "is_metadata/48929/48929/a"},
        {TAG_OLD, KIND_BLOCK_DATA, "abc:block0", "is_block_data/abc:block0"},
    };
    for (const TagCase& c : cases) {
        SCOPED_TRACE(c.tag);
        // Objects, counters and format belong to the fixture and last through the loop, so each
        // case sets them anew.
        server().resetObjects();
        server().resetCounters();
        api().setTagFormat(c.format);
        ObjectId missing;
        EXPECT_EQ(STS_ENOOBJ, api().openObject(c.name, missing, c.kind));
        EXPECT_EQ(1u, listings(c.tag));
        // One request in total: openObject does not try the other format by itself.
        EXPECT_EQ(1u, server().requestCount(""));

        // The object carries exactly the expected tag, so the lookup succeeds only if openObject
        // builds the same text.
        std::string id = createTagged({c.tag}, c.name);
        ObjectId found;
        ASSERT_EQ(0, api().openObject(c.name, found, c.kind));
        EXPECT_EQ(id, found.getId());
        EXPECT_EQ(c.format, api().getTagFormat());
    }
}

TEST_F(LookupTest, LookupTakesTheFirstObjectWithItsSizeAndDescription) {
    MetadataList metadata;
    metadata.add("dup", "image_name", true);
    metadata.add("image_name", "first", false);
    metadata.setPolicy("pol");
    metadata.setSaveAs(3);
    // Larger than 32 bits can hold (4294967295), so a narrowed value would show. It is also unlike
    // the 7 bytes written below: getSize reports the content, getImageSize this description value.
    metadata.setImageSize(5000000000ull);
    metadata.add("lsu_name", "lsu1", false);
    ObjectId first;
    ASSERT_EQ(0, api().createObject(metadata, first));
    uint64_t written = 0;
    ASSERT_EQ(0, api().appendObject(first, "0123456", 7, &written));
    // Two more objects share the tag; the lookup must settle on the one created first.
    createTagged({"dup"}, "second");
    createTagged({"dup"}, "third");

    ObjectId object("stale");
    // No flags are stored with the object, so the 9 must be replaced by 0 and not survive from an
    // earlier use of the same variable.
    object.setFlags(9);
    ASSERT_EQ(0, api().get_object_id("dup", object));
    EXPECT_EQ(first.getId(), object.getId());
    EXPECT_EQ(7u, object.getSize());
    // A lookup reads whose object it found: its name, generation, referring
    // image and map state.
    EXPECT_EQ("first", object.getImageName());
    EXPECT_EQ("pol", object.getPolicy());
    EXPECT_EQ("lsu1", object.getLsuName());
    EXPECT_EQ(3u, object.getSaveAs());
    EXPECT_EQ(0u, object.getFlags());
    EXPECT_EQ(5000000000ull, object.getImageSize());
}

TEST_F(LookupTest, TagThatNoObjectCarriesIsNotFound) {
    // Unknown to the store: answered 404 with code 1003.
    ObjectId object("kept");
    EXPECT_EQ(STS_ENOOBJ, api().get_object_id("nothing/here", object));
    // An error answer leaves the caller's object as it was, so an old id may still be in it after
    // STS_ENOOBJ.
    EXPECT_EQ("kept", object.getId());
    EXPECT_TRUE(logged("get_object_id", "curl_->perform:2060018."));

    // Known only as the parent of a deeper tag: an empty listing.
    createTagged({"parent/child"});
    EXPECT_EQ(STS_ENOOBJ, api().get_object_id("parent", object));
    // An empty listing gives the same status but clears the id. Callers should go by the status,
    // since the id differs between the two forms of "not found".
    EXPECT_TRUE(object.isIdEmpty());
    EXPECT_TRUE(logged("get_object_id", "Error: Object ID is empty, because of a server unknown error."));
}

TEST_F(LookupTest, UnknownFormatFindsAnObjectTaggedInTheOtherFormat) {
    struct Case {
        int current;
        const char* tag;
        const char* otherTag;
        const char* line;
        int matched;
    };
    // In both rows the object is tagged in the format that is not current, so the first lookup
    // misses and the second has to find it.
    const Case cases[] = {
        {TAG_NEW, "is_block_map/abc", "is_block_map/39622/8760/abc", "trying atmos.openObject with old tagging format",
         TAG_OLD},
        {TAG_OLD, "is_block_map/39622/8760/abc", "is_block_map/abc", "trying atmos.openObject with new tagging format",
         TAG_NEW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current);
        server().resetObjects();
        server().resetCounters();
        // Log lines gather over the cases; those of the first case must not satisfy the
        // expectation of the second.
        lines.clear();
        std::string id = createTagged({c.tag}, "abc");
        api().setTagFormat(c.current);
        ObjectId object;
        // A value that the call must overwrite, so that an untouched output would show.
        int format = -1;
        ASSERT_EQ(0, api().openObjectWithUnknownTagFormat("abc", object, KIND_BLOCK_MAP, &format));
        EXPECT_EQ(id, object.getId());
        EXPECT_EQ(c.matched, format);
        // The format that matched is reported through the pointer only; the current format is the
        // same after the call as before it, so later lookups are not affected.
        EXPECT_EQ(c.current, api().getTagFormat());
        EXPECT_TRUE(logged("AtmosRestApi::openObjectWithUnknownTagFormat", c.line));
        EXPECT_EQ(1u, listings(c.otherTag));
        EXPECT_EQ(1u, listings(c.tag));
    }
}

TEST_F(LookupTest, UnknownFormatInTheCurrentFormatNeedsOneLookup) {
    createTagged({"is_block_map/39622/8760/abc"}, "abc");
    ObjectId object;
    int format = -1;
    ASSERT_EQ(0, api().openObjectWithUnknownTagFormat("abc", object, KIND_BLOCK_MAP, &format));
    EXPECT_EQ(TAG_NEW, format);
    // A hit in the current format ends the search before the old tag is asked for.
    EXPECT_EQ(0u, listings("is_block_map/abc"));
}

TEST_F(LookupTest, UnknownFormatFindingNothingKeepsTheFormat) {
    ObjectId object;
    int format = -1;
    EXPECT_EQ(STS_ENOOBJ, api().openObjectWithUnknownTagFormat("abc", object, KIND_BLOCK_MAP, &format));
    // The output is written even when neither format finds the object; the -1 does not survive.
    EXPECT_EQ(0, format);
    EXPECT_EQ(TAG_NEW, api().getTagFormat());
    EXPECT_EQ(1u, listings("is_block_map/abc"));
}

TEST_F(LookupTest, UnknownFormatMakesNoSecondLookupAfterANetworkError) {
    // The object exists under the old tag, so a second lookup would find it. That it is not made
    // shows the rule: "not found" leads on to the other format, a network error does not, because
    // it leaves open whether the current format has the object.
    createTagged({"is_block_map/abc"}, "abc");
    server().injectFault(fault(FaultKind::Drop, "GET", "/rest/objects", "is_block_map/39622/8760/abc", 0, 0, 9));
    ObjectId object;
    int format = -1;
    EXPECT_EQ(STS_ENET, api().openObjectWithUnknownTagFormat("abc", object, KIND_BLOCK_MAP, &format));
    EXPECT_EQ(0, format);
    EXPECT_EQ(0u, listings("is_block_map/abc"));
    EXPECT_TRUE(object.isIdEmpty());
    EXPECT_EQ(TAG_NEW, api().getTagFormat());
}

TEST_F(LookupTest, ReferenceTagsFollowTheCurrentFormat) {
    struct Case {
        int format;
        const char* pairTag;
        const char* allTag;
    };
    // The tag for all references to an image ends with the referred name, and the tag for one pair
    // adds "/" and the referring name. The numbers are those of the referred "abc", not of "B".
    const Case cases[] = {
        {TAG_NEW, "is_reference/39622/8760/abc/B", "is_reference/39622/8760/abc"},
        {TAG_OLD, "is_reference/abc/B", "is_reference/abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        server().resetObjects();
        server().resetCounters();
        api().setTagFormat(c.format);
        // One object carries both tags, so the pair lookup and the list must both arrive at the
        // same id.
        std::string id = createTagged({c.allTag, c.pairTag}, "abc");
        ObjectId object;
        // The referring name comes first and the referred one second, the reverse of their order
        // in the tag.
        ASSERT_EQ(0, api().openReferenceImage("B", "abc", object));
        EXPECT_EQ(id, object.getId());
        EXPECT_TRUE(logged("AtmosRestApi::openReferenceImage", std::string("refered/refering name:") + c.pairTag + "."));
        std::vector<ObjectId> list;
        ASSERT_EQ(0, api().getReferenceImageList(list, "abc", 0));
        ASSERT_EQ(1u, list.size());
        EXPECT_EQ(id, list[0].getId());
        // Tags are matched whole in this count: the lookup of the longer pair tag does not add to
        // it.
        EXPECT_EQ(1u, listings(c.allTag));
        EXPECT_TRUE(logged("AtmosRestApi::getReferenceImageList", "refered:abc."));
    }
}

TEST_F(LookupTest, ImageWithoutReferencesListsNone) {
    // The store answers "not found" for the tag; there is simply no reference.
    std::vector<ObjectId> list;
    // Here "not found" becomes success with an empty list, while getImageList and getLSUList pass
    // STS_ENOOBJ on.
    EXPECT_EQ(0, api().getReferenceImageList(list, "abc", 0));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(1u, listings("is_reference/39622/8760/abc"));
}

TEST_F(LookupTest, ReferenceListOfNoNameIsRefused) {
    std::vector<ObjectId> list;
    // The name is checked before a tag is built from it, so no request goes out.
    EXPECT_EQ(STS_EINVAL, api().getReferenceImageList(list, nullptr, 0));
    EXPECT_TRUE(logged("AtmosRestApi::getReferenceImageList", "invalid pointer to image name. leave."));
    EXPECT_EQ(0u, server().requestCount(""));
}

TEST_F(LookupTest, NullNamesAreRefusedWithoutARequest) {
    EXPECT_EQ(STS_EINVAL, api().delete_lsu(nullptr));
    EXPECT_TRUE(logged("AtmosRestApi::delete_lsu", "Invalid lsu  name. leave."));
    bool empty = false;
    EXPECT_EQ(STS_EINVAL, api().is_lsu_empty(nullptr, &empty));
    // The flag is set to true even when the call is refused, so a caller must check the status
    // before reading it.
    EXPECT_TRUE(empty);
    EXPECT_TRUE(logged("AtmosRestApi::is_lsu_empty", "Invalid container name. leave."));
    EXPECT_EQ(0u, server().requestCount(""));
}

}  // namespace
}  // namespace atmostest
