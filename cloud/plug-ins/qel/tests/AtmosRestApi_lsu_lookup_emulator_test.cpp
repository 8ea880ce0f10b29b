// Finding LSU objects by name: through the "is_lsu" listing and "lsu_name",
// the only marks an LSU object carries, in either tagging format.
#include "atmos_api_fixture.h"
#include "sts_status.h"

namespace atmostest {
namespace {

class LsuLookupTest : public AtmosApiTest {
protected:
    // Checks with EXPECT_EQ because the fatal ASSERT_ macros return without a value and cannot
    // stand in a function that returns a string. After a failed create the test therefore goes on
    // with whatever id the object holds.
    std::string createLsuObject(const std::string& name) {
        MetadataList metadata;
        metadata.setImageVersion("1.0");
        metadata.addLsuTags(name, KIND_LSU, "");
        ObjectId object;
        EXPECT_EQ(0, api().createObject(metadata, object));
        return object.getId();
    }
};

TEST_F(LsuLookupTest, OpenObjectFindsTheLsuByItsName) {
    // An LSU's marks are the same in both formats, so the results and request counts must be too.
    for (int format : {TAG_NEW, TAG_OLD}) {
        SCOPED_TRACE(format);
        server().resetObjects();
        server().resetCounters();
        api().setTagFormat(format);
        ObjectId missing;
        // No LSU object at all, then only others: not found either way.
        EXPECT_EQ(STS_ENOOBJ, api().openObject("lsu1", missing, KIND_LSU));
        // Two near misses: "lsu10" begins with the wanted name and "LSU1" differs in case. Neither
        // may match, so the comparison has to be of the whole name and its exact letters.
        createLsuObject("lsu10");
        createLsuObject("LSU1");
        EXPECT_EQ(STS_ENOOBJ, api().openObject("lsu1", missing, KIND_LSU));
        EXPECT_EQ(2u, listings("is_lsu"));
        EXPECT_EQ(2u, server().requestCount("") - 2);  // besides the two creates

        std::string id = createLsuObject("lsu1");
        ObjectId found;
        ASSERT_EQ(0, api().openObject("lsu1", found, KIND_LSU));
        EXPECT_EQ(id, found.getId());
        EXPECT_EQ("lsu1", found.getLsuName());
        EXPECT_EQ(format, api().getTagFormat());
    }
}

// 206 objects make a page of 200 and one of 6, so a walk that stopped after the first page would
// miss the last one.
TEST_F(LsuLookupTest, TheWalkFollowsThePages) {
    // More LSU objects than one page holds; the wanted one last.
    for (int i = 0; i < 205; ++i) createLsuObject("other" + std::to_string(i));
    std::string id = createLsuObject("lsu1");
    server().resetCounters();
    ObjectId found;
    ASSERT_EQ(0, api().findLsuObject("lsu1", found));
    EXPECT_EQ(id, found.getId());
    EXPECT_EQ(2u, listings("is_lsu"));
}

TEST_F(LsuLookupTest, AFailedListingAnswersItsStatus) {
    createLsuObject("lsu1");
    server().injectFault(fault(atmossim::FaultKind::Status, "GET", "/rest/objects", "is_lsu", 403, 1032));
    ObjectId found;
    // The object exists, so STS_ENOOBJ would wrongly report it missing; the listing's own status
    // has to come through.
    EXPECT_EQ(STS_EAUTH, api().openObject("lsu1", found, KIND_LSU));
    EXPECT_TRUE(found.isIdEmpty());
    EXPECT_TRUE(logged("AtmosRestApi::findLsuObject", "curl_->perform:2060029."));
}

TEST_F(LsuLookupTest, DeleteLsuDeletesTheObjectOfThatName) {
    for (int format : {TAG_NEW, TAG_OLD}) {
        SCOPED_TRACE(format);
        server().resetObjects();
        server().resetCounters();
        api().setTagFormat(format);
        createLsuObject("other");
        EXPECT_EQ(STS_ENOOBJ, api().delete_lsu("lsu1"));
        // The id is looked up first, and without a match no delete is sent.
        EXPECT_EQ(0u, server().requestCount("DELETE"));

        std::string id = createLsuObject("lsu1");
        ASSERT_EQ(0, api().delete_lsu("lsu1"));
        EXPECT_TRUE(logged("AtmosRestApi::delete_lsu", "deleting is_lsu/lsu1 with OID " + id));
        EXPECT_EQ(1u, server().requestCount("DELETE", "/rest/objects/" + id));
        // Of the two objects one remains, and it is not the one named lsu1.
        ASSERT_EQ(1u, server().dump().size());
        EXPECT_NE(id, server().dump()[0].id);
    }
}

}  // namespace
}  // namespace atmostest
