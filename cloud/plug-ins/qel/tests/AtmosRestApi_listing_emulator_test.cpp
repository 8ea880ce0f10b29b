// Paged listings against the emulator, counted with its request counters:
// object listings with limits, LSU names, child tags, the image listing over
// the buckets of an LSU and the test whether an LSU holds images.
#include "atmos_api_fixture.h"
#include "sts_status.h"

namespace atmostest {
namespace {

using atmossim::FaultKind;

class ListingTest : public AtmosApiTest {
protected:
    // The ids come back in creation order, and the tests compare listings with that order. The
    // single tag is shared by all the objects, while the names img0, img1 and so on differ.
    std::vector<std::string> createMany(const std::string& tag, int count) {
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) ids.push_back(createTagged({tag}, "img" + std::to_string(i)));
        return ids;
    }

    // Makes the next request after the current one fail: the transport logs
    // the outcome of every attempt before the operation goes on.
    void failRequestAfterTheFirst(const atmossim::Fault& f) {
        // The handler outlives this call and is stored in onLog, so it captures by value. The flag
        // sits behind a shared pointer so that each copy of the handler sees the same state and
        // can clear it.
        auto armed = std::make_shared<bool>(true);
        onLog = [f, armed](const std::string& line) {
            // Waits for the first attempt logged with result 0, then injects the fault, so the
            // request after it meets the fault. Clearing the flag keeps later successes from
            // injecting it again.
            if (!*armed || line.find("check_curl_perform_result return:0.") == std::string::npos) return;
            server().injectFault(f);
            *armed = false;
        };
    }

    static std::vector<std::string> ids(const std::vector<ObjectId>& list) {
        std::vector<std::string> out;
        for (const ObjectId& o : list) out.push_back(o.getId());
        return out;
    }

    // A name whose image bucket sorts after bucket 689 among the child tags.
    static std::string nameInALaterBucket() {
        // The comparison is between strings, not numbers: buckets "69" and "7" sort after "689",
        // while "100" does not. The loop has no upper bound and ends at the first name whose
        // bucket qualifies.
        for (int i = 0;; ++i) {
            std::string name = "late" + std::to_string(i);
            if (tagHashShort(name) > "689") return name;
        }
    }
};

TEST_F(ListingTest, ListsAllObjectsInPagesOf200WithTokens) {
    const std::vector<std::string> created = createMany("bulk", 450);
    // Creating the objects made requests as well; without this reset they would be part of the
    // counts below.
    server().resetCounters();
    std::vector<ObjectId> list;
    // A limit of 0 means no limit.
    ASSERT_EQ(0, api().getObjectList(list, "bulk", 0));
    EXPECT_EQ(created, ids(list));
    // 450 objects at 200 a page come as 200, 200 and 50. A fourth request would mean that the end
    // is found by asking for an empty page.
    EXPECT_EQ(3u, listings("bulk"));
    EXPECT_TRUE(logged("AtmosRestApi::getObjectList", "Getting object ID list for bulk"));
    // Image listings carry the size and the description values.
    EXPECT_EQ("img449", list.back().getImageName());
}

TEST_F(ListingTest, LimitShrinksTheLastPageAndCountsEarlierEntries) {
    const std::vector<std::string> created = createMany("bulk", 450);
    struct Case {
        size_t before;  // entries the list holds already
        int limit;
        size_t after;
        uint64_t requests;
    };
    // The limit is for the whole list, not for what one call adds: with 100 entries present and a
    // limit of 250, one page of 150 is enough. With a limit of 450 the third page brings the last
    // 50. The 550 of the last row merely stands above the 450 objects that exist; the check below
    // caps it.
    const Case cases[] = {
        {0, 250, 250, 2},    // 200, then 50
        {100, 250, 250, 1},  // 150 and stop
        {0, 1, 1, 1},
        {0, 450, 450, 3},
        {0, 1000, 550, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + "/" + std::to_string(c.limit));
        server().resetCounters();
        std::vector<ObjectId> list(c.before, ObjectId("earlier"));
        ASSERT_EQ(0, api().getObjectList(list, "bulk", c.limit));
        // The smaller of what the limit allows and what the store can add: the last row expects
        // min(550, 0 + 450) = 450.
        EXPECT_EQ(std::min(c.after, c.before + created.size()), list.size());
        EXPECT_EQ(c.requests, listings("bulk"));
        if (list.size() > c.before) {
            // New entries go behind the earlier ones, and the listing starts at the first object
            // however many entries the list held.
            EXPECT_EQ(created[0], list[c.before].getId());
        }
    }
}

TEST_F(ListingTest, ListThatAlreadyHoldsTheLimitAsksNothing) {
    createMany("bulk", 3);
    server().resetCounters();
    std::vector<ObjectId> list(2, ObjectId("earlier"));
    // Two entries already meet the limit of 2, which is success with nothing to fetch, not an
    // error.
    EXPECT_EQ(0, api().getObjectList(list, "bulk", 2));
    EXPECT_EQ(2u, list.size());
    EXPECT_EQ(0u, server().requestCount(""));
}

TEST_F(ListingTest, NegativeLimitIsRefusedWithoutARequest) {
    std::vector<ObjectId> list(1, ObjectId("kept"));
    EXPECT_EQ(STS_EINVAL, api().getObjectList(list, "bulk", -1));
    EXPECT_EQ(1u, list.size());
    EXPECT_TRUE(logged("AtmosRestApi::getObjectList", "limit value is invalid(-1). leave."));
    // getLSUList empties its list on a normal call, so the surviving "kept" shows that the limit
    // is checked before the list is touched.
    std::vector<std::string> names(1, "kept");
    EXPECT_EQ(STS_EINVAL, api().getLSUList(names, -1));
    EXPECT_EQ(std::vector<std::string>{"kept"}, names);
    EXPECT_TRUE(logged("AtmosRestApi::getLSUList", "limit value is invalid(-1). leave."));
    EXPECT_EQ(0u, server().requestCount(""));
}

TEST_F(ListingTest, FailedPageKeepsWhatEarlierPagesAppended) {
    const std::vector<std::string> created = createMany("bulk", 250);
    server().resetCounters();
    // 250 objects need two pages; the first succeeds with 200 and the second gets the 403.
    failRequestAfterTheFirst(fault(FaultKind::Status, "GET", "/rest/objects", "bulk", 403, 1032));
    std::vector<ObjectId> list;
    // The store's code 1032 decides here: the HTTP status 403 alone would map to STS_EACCESS.
    EXPECT_EQ(STS_EAUTH, api().getObjectList(list, "bulk", 0));
    EXPECT_EQ(200u, list.size());
    // The refused request counts as one, and it is not repeated: a 403 is final.
    EXPECT_EQ(2u, listings("bulk"));
    EXPECT_TRUE(logged("AtmosRestApi::getObjectList", "curl_->perform:2060029."));
}

TEST_F(ListingTest, LsuListEmptiesTheListAndReadsEveryPage) {
    std::vector<std::string> expected;
    for (int i = 0; i < 205; ++i) {
        MetadataList metadata;
        metadata.addLsuTags("lsu" + std::to_string(i), KIND_LSU, "");
        ObjectId object;
        ASSERT_EQ(0, api().createObject(metadata, object));
        expected.push_back("lsu" + std::to_string(i));
    }
    server().resetCounters();
    // Unlike getObjectList, which appends, getLSUList replaces what the list held, so "stale" has
    // to vanish in each of the three calls below.
    std::vector<std::string> names{"stale"};
    ASSERT_EQ(0, api().getLSUList(names, 0));
    EXPECT_EQ(expected, names);
    // 205 LSU objects fill one page of 200 and one of 5.
    EXPECT_EQ(2u, listings("is_lsu"));

    names = {"stale"};
    // The old entry does not use up the limit of 1, for the list is emptied before entries are
    // counted.
    ASSERT_EQ(0, api().getLSUList(names, 1));
    EXPECT_EQ(std::vector<std::string>{"lsu0"}, names);

    failRequestAfterTheFirst(fault(FaultKind::Status, "GET", "/rest/objects", "is_lsu", 403, 1032));
    names = {"stale"};
    EXPECT_EQ(STS_EAUTH, api().getLSUList(names, 0));
    // The first page stays in the list next to the error status, so a caller must look at the
    // status before taking the names as complete.
    EXPECT_EQ(std::vector<std::string>(expected.begin(), expected.begin() + 200), names);
    EXPECT_TRUE(logged("AtmosRestApi::getLSUList", "curl_->perform:2060029."));
}

TEST_F(ListingTest, LsuListOfAStoreWithoutLsusIsNotFound) {
    // The store answers "not found" for the "is_lsu" tag; the server's list
    // open takes that for an empty list.
    std::vector<std::string> names{"stale"};
    EXPECT_EQ(STS_ENOOBJ, api().getLSUList(names, 0));
    EXPECT_TRUE(names.empty());
}

TEST_F(ListingTest, TagListNamesTheChildTags) {
    // Just the level right below "tl" is expected: "tl/b/x" yields "b" and not "x". The names come
    // back as a, b, c although "tl/b/x" is given first, and they are appended to what the list
    // held.
    createTagged({"tl/b/x", "tl/a"});
    createTagged({"tl/c"});
    std::vector<std::string> children{"earlier"};
    ASSERT_EQ(0, api().getTagList("tl", children));
    EXPECT_EQ((std::vector<std::string>{"earlier", "a", "b", "c"}), children);
    EXPECT_EQ(1u, server().requestCount("GET", "/rest/objects?listabletags", "tl"));
    EXPECT_TRUE(logged("AtmosRestApi::getTagList", "enter"));
    EXPECT_TRUE(logged("AtmosRestApi::getTagList", "a, b, c"));
    EXPECT_TRUE(logged("AtmosRestApi::getTagList", "leaving"));
}

TEST_F(ListingTest, TagListFailureKeepsNothingNewAndSaysLeaving) {
    std::vector<std::string> children;
    EXPECT_EQ(STS_ENOOBJ, api().getTagList("unknown", children));
    EXPECT_TRUE(children.empty());
    EXPECT_TRUE(logged("AtmosRestApi::getTagList", "curl_->perform:2060018. leaving"));
    // The plain line belongs to a successful listing. This can hold beside the expectation above
    // only if logged does not accept the mere ending of a message.
    EXPECT_FALSE(logged("AtmosRestApi::getTagList", "leaving"));
}

TEST(SplitListableTags, SplitsAtEveryRunOfCommasAndBlanks) {
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    };
    // A run of commas and blanks is one separator, and separators at either end add no empty
    // piece, so " ,, , " yields nothing and ",a,,  b ," yields a and b.
    const Case cases[] = {
        {"a, b,c", {"a", "b", "c"}},
        {"0, 1, 10, 689", {"0", "1", "10", "689"}},
        {" ,, , ", {}},
        {"", {}},
        {"only", {"only"}},
        {",a,,  b ,", {"a", "b"}},
    };
    for (const Case& c : cases) {
        // Pieces are appended, so the entry already present must stay in front.
        std::vector<std::string> out{"kept"};
        splitListableTags(c.text, out);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(expected, out) << c.text;
    }
}

// getImageList first asks for the child tags of the LSU, then lists each bucket named there in
// that order, and last the LSU tag itself.
TEST_F(ListingTest, ImageListWalksTheBucketsThenTheLsuTag) {
    const std::string late = nameInALaterBucket();
    const std::string a = createImage("lsuA", "a");      // bucket 225
    const std::string abc = createImage("lsuA", "abc");  // bucket 689
    const std::string last = createImage("lsuA", late);
    createImage("lsuB", "other");
    server().resetCounters();
    std::vector<ObjectId> list;
    ASSERT_EQ(0, api().getImageList(list, "lsuA", 0));
    EXPECT_EQ((std::vector<std::string>{a, abc, last}), ids(list));
    EXPECT_EQ("abc", list[1].getImageName());
    EXPECT_EQ(33u, list[1].getStatus());
    EXPECT_EQ(1u, server().requestCount("GET", "/rest/objects?listabletags", "is_block_map/lsuA"));
    EXPECT_EQ(1u, listings("is_block_map/lsuA/225"));
    EXPECT_EQ(1u, listings("is_block_map/lsuA"));
    // Three buckets and the LSU tag. The request for the child tags is not among these; it is
    // counted separately above.
    EXPECT_EQ(4u, listings(""));
    EXPECT_TRUE(logged("AtmosRestApi::getImageList", "Getting image list for LSU :lsuA."));
}

TEST_F(ListingTest, ImageListOfAnLsuWithoutImagesIsNotFound) {
    std::vector<ObjectId> list;
    EXPECT_EQ(STS_ENOOBJ, api().getImageList(list, "empty", 0));
    EXPECT_TRUE(list.empty());
    // An LSU tag unknown to the store does not end the call at the child tags: the LSU tag is
    // still listed, and "not found" is the final answer.
    EXPECT_EQ(1u, listings("is_block_map/empty"));
}

// A listing that failed part of the way must not pass for a smaller LSU.
TEST_F(ListingTest, ImageListWhoseTagListingFailsAnswersItsStatus) {
    createImage("lsuA", "abc");
    server().resetCounters();
    server().injectFault(fault(FaultKind::Status, "GET", "/rest/objects?listabletags", "", 403, 1032));
    std::vector<ObjectId> list;
    EXPECT_EQ(2060029, api().getImageList(list, "lsuA", 0));
    EXPECT_TRUE(list.empty());
    // Without the child tags the buckets are unknown, so the call ends before listing bucket 689
    // or the LSU tag.
    EXPECT_EQ(0u, listings("is_block_map/lsuA/689"));
    EXPECT_EQ(0u, listings("is_block_map/lsuA"));
}

TEST_F(ListingTest, ImageListStopsAtAFailedBucketAndAnswersItsStatus) {
    const std::string a = createImage("lsuA", "a");
    createImage("lsuA", "abc");
    createImage("lsuA", nameInALaterBucket());
    server().resetCounters();
    // A dropped request is sent again, unlike one answered with 403. The nine requests counted
    // below all go to this bucket, and the call then gives up.
    server().injectFault(fault(FaultKind::Drop, "GET", "/rest/objects", "is_block_map/lsuA/689", 0, 0, 9));
    std::vector<ObjectId> list;
    EXPECT_EQ(2060019, api().getImageList(list, "lsuA", 0));
    // Bucket 225 was read before the failure, and its image stays in the list.
    EXPECT_EQ(std::vector<std::string>{a}, ids(list));
    EXPECT_EQ(9u, listings("is_block_map/lsuA/689"));
    // Neither the buckets after the failed one nor the LSU tag are listed.
    EXPECT_EQ(0u, listings("is_block_map/lsuA"));
    EXPECT_EQ(1u + 9u, listings(""));
}

TEST_F(ListingTest, ImageListGoesOnPastABucketThatEmptiedMeanwhile) {
    createImage("lsuA", "a");
    const std::string abc = createImage("lsuA", "abc");
    const std::string last = createImage("lsuA", nameInALaterBucket());
    // Stands for a bucket whose last image went away between the listing of the child tags and its
    // own listing. Code 1003 is "not found", which is skipped for a single bucket, while other
    // failures end the walk.
    server().injectFault(fault(FaultKind::Status, "GET", "/rest/objects", "is_block_map/lsuA/225", 404, 1003));
    std::vector<ObjectId> list;
    EXPECT_EQ(0, api().getImageList(list, "lsuA", 0));
    EXPECT_EQ((std::vector<std::string>{abc, last}), ids(list));
}

TEST_F(ListingTest, LsuWithOneImageIsNotEmptyAtItsBucket) {
    createImage("lsuE", "abc");
    server().resetCounters();
    // Starts with the opposite of the expected answer, so the result must come from the call.
    bool empty = true;
    ASSERT_EQ(0, api().is_lsu_empty("lsuE", &empty));
    EXPECT_FALSE(empty);
    // The buckets are tried by number from 0 and the walk stops at the first one with an image:
    // "abc" lies in bucket 689, so 0 to 689 make 690 requests. Child tags are not asked for, as
    // they would add to this count.
    EXPECT_EQ(690u, server().requestCount(""));
    EXPECT_EQ(1u, listings("is_block_map/lsuE/0"));
    EXPECT_EQ(1u, listings("is_block_map/lsuE/689"));
    EXPECT_EQ(0u, listings("is_block_map/lsuE/690"));
}

TEST_F(ListingTest, LsuWithoutImagesIsEmptyAfterEveryBucket) {
    // Images of another LSU do not count.
    createImage("lsuOther", "abc");
    server().resetCounters();
    bool empty = false;
    ASSERT_EQ(0, api().is_lsu_empty("lsuE", &empty));
    EXPECT_TRUE(empty);
    // One request for each of the buckets 0 to 996. The LSU tag itself is not listed, unlike in
    // getImageList.
    EXPECT_EQ(997u, server().requestCount(""));
    EXPECT_EQ(1u, listings("is_block_map/lsuE/996"));
    EXPECT_EQ(0u, listings("is_block_map/lsuE"));
}

TEST_F(ListingTest, LsuEmptinessFailureAnswersTheStatusAndStaysEmpty) {
    createImage("lsuE", "abc");
    server().resetCounters();
    server().injectFault(fault(FaultKind::Status, "GET", "/rest/objects", "is_block_map/lsuE/3", 403, 1032));
    bool empty = false;
    EXPECT_EQ(STS_EAUTH, api().is_lsu_empty("lsuE", &empty));
    // The flag has a meaning only together with status 0: here it reads true although lsuE holds
    // an image in bucket 689, which the walk did not reach.
    EXPECT_TRUE(empty);
    // Buckets 0, 1 and 2 hold nothing and are passed; bucket 3 fails and ends the walk without a
    // repeat.
    EXPECT_EQ(4u, server().requestCount(""));
    EXPECT_TRUE(logged("AtmosRestApi::is_lsu_empty", "curl_->perform:2060029."));
}

}  // namespace
}  // namespace atmostest
