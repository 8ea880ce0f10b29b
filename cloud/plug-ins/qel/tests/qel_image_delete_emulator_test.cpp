// Deleting images and the blocks they share, against the emulator; the
// emulator's dump says which objects remain.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "BlockMap.h"
#include "image_fixture.h"
#include "qel_image_delete.h"
#include "qel_util_refcount.h"

using Qstr::Plugin::Common::BlockMap;

namespace imagetest {
namespace {

// Deletes images with stspi_delete_image_v10 or its v9 form and judges each deletion by its
// status, the objects left in the emulator's dump and the lines logged. The fixture builds an
// owner A and sharers whose maps point into A's block1, so makeOwner has to run before makeSharer.
// The tests then delete in various orders, inject refusals or plant damaged objects. Throughout, a
// block may go only when no reference count is left for it, and a deletion that cannot establish
// the counts has to keep the blocks.
class ImageDeleteTest : public ImageTest {
protected:
    int remove(const std::string& name) {
        sts_image_def_v10_t def = definition(name);
        return stspi_delete_image_v10(&lsu, &def, 0);
    }

    // A: block0 and block1 of 100 bytes each, and metadata.
    void makeOwner() {
        // The ASSERTs end only this helper, not the test that called it.
        stsp_image_handle_s* image = create("A");
        ASSERT_NE(nullptr, image);
        ASSERT_EQ(0, write(image, pattern(100, 1), 0));
        // Starts where the first write ended, so bytes 100 to 199 of A are block1, the part that
        // sharers point to.
        ASSERT_EQ(0, write(image, pattern(100, 2), 100));
        uint64_t written = 0;
        ASSERT_EQ(0, stspi_write_image_meta(image, "metaA", 5, 0, &written));
        ASSERT_EQ(0, stspi_close_image(image, 0, nullptr));
    }

    // An image with one block of its own (50 bytes) followed by A's block1,
    // shared the way an inclusion shares it; its bytes are returned.
    std::string makeSharer(const std::string& name, unsigned seed) {
        // The seed has to differ from the 1 and 2 of makeOwner, or a sharer that read the wrong
        // block could still match.
        stsp_image_handle_s* image = create(name);
        EXPECT_NE(nullptr, image);
        // ASSERT macros need a void function, so the null case returns by hand after the EXPECT
        // has recorded it.
        if (image == nullptr) return "";
        EXPECT_EQ(0, write(image, pattern(50, seed), 0));
        // The leading # and the image name mark a block of another image; an own block is plain
        // "block0". The entry starts at byte 50 of this image, right after the own block, and
        // takes 100 bytes from offset 0 of A's block1.
        image->blockMap.push_back(image_block_desc_s{"#A/block1", 50, 0, 100});
        // The entry was pushed straight into the map, so the flag and the count are brought into
        // step with it by hand before the close.
        image->modified = 1;
        image->blockCount += 1;
        EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
        // 50 own bytes and the 100 that makeOwner wrote with seed 2 give the 150 bytes the tests
        // read back.
        return pattern(50, seed) + pattern(100, 2);
    }

    std::string readWhole(const std::string& name, uint64_t length) {
        stsp_image_handle_s* image = open(name, 1);
        // A text no pattern yields, so a failed open shows up as a mismatch in the caller's
        // comparison.
        if (image == nullptr) return "<no image>";
        std::string data = read(image, 0, length);
        EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
        return data;
    }

    bool hasReference(const std::string& referring, const std::string& referred) {
        ObjectId object;
        // Any status but 0 counts as no reference, so a lookup that fails for another reason also
        // answers false.
        return api().openReferenceImage(referring.c_str(), referred.c_str(), object) == 0;
    }

    std::set<std::string> ids() {
        // A set makes two dumps comparable whatever order the server lists its objects in.
        std::set<std::string> all;
        for (const atmossim::ObjectInfo& object : server().dump()) all.insert(object.id);
        return all;
    }

    // The image's own objects apart from its blocks.
    bool hasOwnObjects(const std::string& image) {
        // Looks only at the image's reference to itself; references that other images hold to it
        // may rightly remain.
        return !imageObject(image).id.empty() || !find("is_metadata/", image).id.empty() ||
               hasReference(image, image);
    }
};

TEST_F(ImageDeleteTest, DeletesEveryObjectOfAnImageAndNothingElse) {
    makeOwner();
    makeImage("C", {{0, pattern(30, 3)}});
    // Taken before the deletion, since the ids of C's objects are what has to survive it.
    std::set<std::string> others;
    for (const atmossim::ObjectInfo& object : server().dump()) {
        const std::string name = meta(object, "image_name");
        if (name == "C" || name == "C:block0") others.insert(object.id);
    }
    // Three and not four, because makeImage writes no metadata. The count shows that the name
    // filter caught all of C before the comparison below relies on it.
    ASSERT_EQ(3u, others.size());  // C's image, block and reference objects

    EXPECT_EQ(0, remove("A"));
    // Equality catches both errors: an object of A left behind adds an id, a lost object of C
    // takes one away.
    EXPECT_EQ(others, ids());
    EXPECT_TRUE(logged("stspi_delete_image_v10", "will call to v9"));
    EXPECT_TRUE(logged("stspi_delete_image_v9", "delete reference file: name=A/A"));
    EXPECT_EQ(pattern(30, 3), readWhole("C", 30));
}

TEST_F(ImageDeleteTest, MissingImageAnswersNoMoreEntriesAndDeletesNothing) {
    makeImage("C", {{0, pattern(30, 3)}});
    const std::set<std::string> before = ids();
    // Drops the requests of makeImage, so the counts below belong to the deletion alone.
    server().resetCounters();
    // Nothing could be opened under the name. The deletion reports that with a status of its own,
    // not with success.
    EXPECT_EQ(2060013, remove("gone"));
    EXPECT_TRUE(logged("stspi_delete_image_v9", "cannot find object to open, may have been deleted!"));
    EXPECT_EQ(before, ids());
    // Only the deletion's own delete marker is made and removed again.
    for (const std::string& id : before) EXPECT_EQ(0u, server().requestCount("DELETE", "/rest/objects/" + id));
    // With no DELETE on a stored id and one in total, the single request must have gone to an
    // object the deletion made itself.
    EXPECT_EQ(1u, server().requestCount("DELETE"));
    // The client keeps its tagging format between calls, so a search that finds nothing has to
    // leave it as it was.
    EXPECT_EQ(TAG_NEW, api().getTagFormat());
}

TEST_F(ImageDeleteTest, EmptyMapDeletesOnlyImageAndMetadataObjects) {
    stsp_image_handle_s* image = create("E");
    ASSERT_NE(nullptr, image);
    uint64_t written = 0;
    ASSERT_EQ(0, stspi_write_image_meta(image, "m", 1, 0, &written));
    ASSERT_EQ(0, stspi_close_image(image, 0, nullptr));
    // Nothing was written to the image, so there is neither a block nor a reference object, just
    // the image and its metadata.
    ASSERT_EQ(2u, server().dump().size());
    server().resetCounters();
    EXPECT_EQ(0, remove("E"));
    EXPECT_TRUE(server().dump().empty());
    EXPECT_FALSE(logged("stspi_delete_image_v9", "delete reference file: name=E/E"));
    // The reference object is not even looked up: an empty map has no uses to take back. The reset
    // above keeps the requests of create and close out of this count.
    EXPECT_EQ(0u, server().requestCount("GET", "/rest/objects", makeHashedTagPath("is_reference/", "E") + "/E"));
}

TEST_F(ImageDeleteTest, ImageWithoutMetadataIsDeletedWithADebugLine) {
    makeImage("C", {{0, pattern(30, 3)}});
    // Missing metadata is no failure: the status stays 0 and both functions involved merely log
    // it.
    EXPECT_EQ(0, remove("C"));
    EXPECT_TRUE(server().dump().empty());
    EXPECT_TRUE(logged("deleteImageMetaObj", "no metadata object for C. leave."));
    EXPECT_TRUE(logged("stspi_delete_image_v9", "can't find metadata object to delete."));
}

// Each case: the order of deletion of the owner A and the images that share
// its block1; after each step, whether A:block1 is still stored.
struct SharingCase {
    const char* what;
    // Built in this order after A. B has to be among them, as the test checks B's reference before
    // it starts.
    std::vector<std::string> sharers;
    std::vector<std::string> order;
    // Entry i tells the state after order[i] is deleted, so both vectors need the same length.
    std::vector<bool> block1Kept;
};

// GoogleTest finds this by the parameter's type, so it has to stay in the namespace of
// SharingCase.
void PrintTo(const SharingCase& c, std::ostream* out) { *out << c.what; }

class SharedBlocks : public ImageDeleteTest, public ::testing::WithParamInterface<SharingCase> {};

TEST_P(SharedBlocks, StayWhileAnyImageUsesThem) {
    const SharingCase& c = GetParam();
    makeOwner();
    // Expected content by sharer name; the loop below also uses its keys as the list of sharers.
    std::map<std::string, std::string> bytes;
    // B gets seed 10 and C 11, apart from each other and from A's 1 and 2.
    unsigned seed = 10;
    for (const std::string& name : c.sharers) bytes[name] = makeSharer(name, seed++);
    // Shows that the reference exists at first; without this, its absence after a deletion would
    // prove nothing.
    ASSERT_TRUE(hasReference("B", "A"));

    std::set<std::string> deleted;
    for (size_t i = 0; i < c.order.size(); ++i) {
        const std::string& name = c.order[i];
        SCOPED_TRACE(name);
        // An ASSERT, since the expectations for later steps assume that this image is gone.
        ASSERT_EQ(0, remove(name));
        deleted.insert(name);
        EXPECT_FALSE(hasOwnObjects(name));
        if (name != "A") {
            EXPECT_TRUE(blockObject(name, "block0").id.empty());
        }
        // For the order B, A, C: after B both A and C use block1, after A it is kept for C alone,
        // and deleting C frees it. The last deletion thus removes a block whose owner no longer
        // exists.
        EXPECT_EQ(c.block1Kept[i], !blockObject("A", "block1").id.empty());
        // A's own block that no one shares goes with A.
        EXPECT_EQ(deleted.count("A") == 0, !blockObject("A", "block0").id.empty());
        // Sharers not yet deleted must still read all 150 bytes and keep their reference to A;
        // deleted ones must have lost it.
        for (const auto& sharer : bytes) {
            if (deleted.count(sharer.first) == 0) {
                EXPECT_EQ(sharer.second, readWhole(sharer.first, 150));
            }
            EXPECT_EQ(deleted.count(sharer.first) == 0, hasReference(sharer.first, "A")) << sharer.first;
        }
        if (deleted.count("A") == 0) {
            EXPECT_EQ(pattern(100, 1) + pattern(100, 2), readWhole("A", 200));
        }
    }
    EXPECT_TRUE(server().dump().empty());
}

// The last flag of each case is false, as no user is left by then. The names become test name
// suffixes, so they hold letters only.
INSTANTIATE_TEST_SUITE_P(
    Orders, SharedBlocks,
    ::testing::Values(SharingCase{"OwnerFirst", {"B"}, {"A", "B"}, {true, false}},
                      SharingCase{"SharerFirst", {"B"}, {"B", "A"}, {true, false}},
                      SharingCase{"TwoSharersOwnerFirst", {"B", "C"}, {"A", "B", "C"}, {true, true, false}},
                      SharingCase{"TwoSharersOwnerBetween", {"B", "C"}, {"B", "A", "C"}, {true, true, false}}),
    [](const ::testing::TestParamInfo<SharingCase>& info) { return std::string(info.param.what); });

TEST_F(ImageDeleteTest, TheCountsOfTheSharedBlockAreLogged) {
    makeOwner();
    makeSharer("B", 10);
    ASSERT_EQ(0, remove("A"));
    // Two reference objects name A: its own and B's.
    EXPECT_TRUE(logged("deleteReferredImageUsedBlocks", "referred image A reference file number is: 2."));
    // A and B each use block1 once, a total of 2. Taking off A's one use leaves 1, so the block
    // stays; block0 has only A's use, drops to 0 and is deleted.
    EXPECT_TRUE(logged("deleteReferredImageUsedBlocks",
                       "referring image: A, referred image block: A:block1.this block is referred by the referring "
                       "image for 1 times, and this block total reference count is 2( including the referred image "
                       "itself)"));
    EXPECT_TRUE(logged("deleteReferredImageUsedBlocks", "delete referred image block: A:block0."));
    EXPECT_FALSE(logged("deleteReferredImageUsedBlocks", "delete referred image block: A:block1."));
}

// A deletion whose last step failed has already removed the image's reference
// objects; a new attempt must still count the image's uses from its map, or a
// block that another image uses would look unused.
TEST_F(ImageDeleteTest, RetryAfterAFailedImageDeleteKeepsSharedBlocks) {
    makeOwner();
    const std::string bytesB = makeSharer("B", 10);
    // The id aims the refusal at the DELETE of this one object; the deletions before it go
    // through.
    const std::string imageA = imageObject("A").id;
    server().injectFault(refusal("DELETE", "/rest/objects/" + imageA));
    EXPECT_EQ(2060029, remove("A"));
    EXPECT_TRUE(logged("stspi_delete_image_v9", "atmos.deleteObject failed"));
    // The state a retry meets: A's reference object is gone, while its image object, and with it
    // the map, is still there.
    EXPECT_FALSE(hasReference("A", "A"));
    EXPECT_FALSE(imageObject("A").id.empty());
    EXPECT_FALSE(blockObject("A", "block1").id.empty());

    // Now only B's reference is stored, giving block1 a count of 1. Taking A's use off that would
    // give 0 and lose B's data; with A's use added from the map it is 2 - 1 = 1.
    EXPECT_EQ(0, remove("A"));
    EXPECT_TRUE(imageObject("A").id.empty());
    EXPECT_TRUE(blockObject("A", "block0").id.empty());
    EXPECT_FALSE(blockObject("A", "block1").id.empty());
    EXPECT_EQ(bytesB, readWhole("B", 150));
    EXPECT_EQ(0, remove("B"));
    EXPECT_TRUE(server().dump().empty());
}

// An image of the old software shares A:block1 through a reference object in
// the old tagging format.
TEST_F(ImageDeleteTest, ReferencesInTheOtherTaggingFormatCount) {
    makeOwner();
    // The tag names the referred image first, then the referring one. No image L is stored: the
    // reference object alone has to keep block1.
    createOldForm(KIND_REFERENCE, "A", "block1:1\n", "is_reference/A/L");
    EXPECT_EQ(0, remove("A"));
    EXPECT_TRUE(blockObject("A", "block0").id.empty());
    EXPECT_FALSE(blockObject("A", "block1").id.empty());
    // Counting has to look in both formats, and the client must be back at its own afterwards.
    EXPECT_EQ(TAG_NEW, api().getTagFormat());
}

// Without the listing of the other format a use would go uncounted: the
// deletion answers the failure and keeps every block and what a new deletion
// needs; once the store answers, that one finishes.
TEST_F(ImageDeleteTest, AFailedListingOfTheOtherFormatKeepsEverythingForANewDeletion) {
    makeOwner();
    createOldForm(KIND_REFERENCE, "A", "block1:1\n", "is_reference/A/L");
    atmossim::Fault f = refusal("GET", "/rest/objects");
    // The tag narrows the refusal to the listing in the old format; other listings still get their
    // answer.
    f.tag = "is_reference/A";
    server().injectFault(f);
    EXPECT_EQ(2060029, remove("A"));
    EXPECT_TRUE(logged("deleteReferredImageUsedBlocks", "get reference file list failed. leave."));
    EXPECT_TRUE(logged("stspi_delete_image_v9", "delete used blocks from the referred image failed. continue."));
    EXPECT_FALSE(blockObject("A", "block0").id.empty());
    EXPECT_FALSE(blockObject("A", "block1").id.empty());
    EXPECT_FALSE(imageObject("A").id.empty());
    // A's own reference and the image object remain, so the next attempt starts from complete
    // counts.
    EXPECT_TRUE(hasReference("A", "A"));
    EXPECT_EQ(TAG_NEW, api().getTagFormat());

    // The refusal is used up, so both listings succeed. L's use is now counted and block1 stays,
    // while block0 goes.
    EXPECT_EQ(0, remove("A"));
    EXPECT_TRUE(blockObject("A", "block0").id.empty());
    EXPECT_FALSE(blockObject("A", "block1").id.empty());
    EXPECT_FALSE(hasOwnObjects("A"));
}

TEST_F(ImageDeleteTest, AnUnreadableReferenceListKeepsEveryBlockOfItsImage) {
    makeOwner();
    const std::string bytesB = makeSharer("B", 10);
    ObjectId shared;
    ASSERT_EQ(0, api().openReferenceImage("B", "A", shared));
    uint64_t written = 0;
    // The line has the right shape and its 12 bytes are written in full, but the count is no
    // number.
    ASSERT_EQ(0, api().replaceObject(shared, "block1:many\n", 12, &written));
    EXPECT_EQ(2060001, remove("A"));
    EXPECT_TRUE(logged("loadRefCountListFromObject", "build ref count map failed. leave."));
    EXPECT_TRUE(logged("calculateImageRefCountList", "load reference file content failed. leave."));
    EXPECT_TRUE(logged("deleteReferredImageUsedBlocks", "calculate image reference count list failed. leave"));
    // Not even block0 goes, though the damaged text does not name it: what a list that cannot be
    // read would say about any block is unknown.
    EXPECT_FALSE(blockObject("A", "block0").id.empty());
    EXPECT_FALSE(blockObject("A", "block1").id.empty());
    EXPECT_FALSE(imageObject("A").id.empty());
    EXPECT_TRUE(hasReference("A", "A"));

    // Counts a close writes again: the new deletion frees what only A used.
    ASSERT_EQ(0, api().replaceObject(shared, "block1:1\n", 9, &written));
    EXPECT_EQ(0, remove("A"));
    EXPECT_FALSE(hasOwnObjects("A"));
    EXPECT_TRUE(blockObject("A", "block0").id.empty());
    EXPECT_EQ(bytesB, readWhole("B", 150));
    EXPECT_EQ(0, remove("B"));
    EXPECT_TRUE(server().dump().empty());
}

// An old-form image: image, block and reference objects tagged the old way,
// metadata in the new form.
TEST_F(ImageDeleteTest, OldFormImageIsDeletedAndLeavesTheClientAtItsFormat) {
    // One block of 40 bytes, matching the data object and the count of 1 stored below.
    block_map_t map = {image_block_desc_s{"block0", 0, 0, 40}};
    std::string text;
    ASSERT_EQ(0, BlockMap::buildBlockMapBuf(map, text, 1));
    createOldForm(KIND_BLOCK_MAP, "O", text);
    createOldForm(KIND_BLOCK_DATA, "O:block0", pattern(40, 4));
    createOldForm(KIND_REFERENCE, "O", "block0:1\n", "is_reference/O/O");
    stsp_image_handle_s* image = open("O", 1);
    ASSERT_NE(nullptr, image);
    uint64_t written = 0;
    ASSERT_EQ(0, stspi_write_image_meta(image, "m", 1, 0, &written));
    ASSERT_EQ(0, stspi_close_image(image, 0, nullptr));
    // Image, block, reference and metadata object.
    ASSERT_EQ(4u, server().dump().size());

    EXPECT_EQ(0, remove("O"));
    EXPECT_TRUE(server().dump().empty());
    // Unlike the tests with a new-form owner, the client ends at the old format, the one this
    // image was found in.
    EXPECT_EQ(TAG_OLD, api().getTagFormat());
}

// The metadata object goes before the image object, so that no deletion that
// answers leaves it behind for a later image of the same name.
TEST_F(ImageDeleteTest, ImageObjectGoneAtItsDeleteAnswersNoMoreEntries) {
    makeOwner();
    const std::string imageA = imageObject("A").id;
    // The DELETE of the image object is answered with 404, as if another deletion had been
    // quicker.
    server().injectFault(fault(atmossim::FaultKind::Status, "DELETE", "/rest/objects/" + imageA, "", 404, 1003));
    // The same status as for an image that was missing from the start, although blocks and
    // metadata were removed on the way.
    EXPECT_EQ(2060013, remove("A"));
    EXPECT_TRUE(logged("stspi_delete_image_v9", "cannot find object to delete, may have been deleted!"));
    EXPECT_TRUE(find("is_metadata/", "A").id.empty());
    EXPECT_TRUE(blockObject("A", "block0").id.empty());
}

TEST_F(ImageDeleteTest, UnreadableBlockMapDeletesNothing) {
    createOldForm(KIND_BLOCK_MAP, "X", "not a block map");
    const std::set<std::string> before = ids();
    // Kept in a variable because the log line checked below has to quote the same number.
    const int status = remove("X");
    EXPECT_NE(0, status);
    // Without a map the image's uses are unknown, so the deletion has to stop before its first
    // removal.
    EXPECT_EQ(before, ids());
    EXPECT_TRUE(logged("stspi_delete_image_v9",
                       "parse block list from object failed( error code=" + std::to_string(status) + "). leave."));
}

TEST_F(ImageDeleteTest, OnlyTheImageNameOfTheRequestCounts) {
    makeImage("C", {{0, pattern(30, 3)}});
    // A copy with another LSU name but the same server handle, so requests still reach the same
    // store.
    stsp_lsu elsewhere = lsu;
    strcpy(elsewhere.sl_lsu_name, "another");
    sts_image_def_v7_t def = definitionV7("C");
    def.img_saveas = 99;
    strcpy(def.img_policy, "other");
    // LSU name, policy, the img_saveas field and the last argument all differ from what the image
    // was made with, and it is deleted all the same.
    EXPECT_EQ(0, stspi_delete_image_v9(&elsewhere, &def, 12345));
    EXPECT_TRUE(server().dump().empty());
}

TEST_F(ImageDeleteTest, RefusedRequestsTouchNothing) {
    makeImage("C", {{0, pattern(30, 3)}});
    const std::set<std::string> before = ids();
    server().resetCounters();
    // Emptied so that the check after the null cases sees only what those calls log.
    lines.clear();
    sts_image_def_v10_t def = definition("C");
    sts_image_def_v7_t older = definitionV7("C");
    EXPECT_EQ(2060001, stspi_delete_image_v10(nullptr, &def, 0));
    EXPECT_EQ(2060001, stspi_delete_image_v10(&lsu, nullptr, 0));
    EXPECT_EQ(2060001, stspi_delete_image_v9(nullptr, &older, 0));
    EXPECT_EQ(2060001, stspi_delete_image_v9(&lsu, nullptr, 0));
    stsp_lsu orphan = lsu;
    // The LSU itself is present, but the handle that leads to the session is not.
    orphan.sl_server_handle = nullptr;
    EXPECT_EQ(2060001, stspi_delete_image_v10(&orphan, &def, 0));
    EXPECT_EQ(2060001, stspi_delete_image_v9(&orphan, &older, 0));
    handle.session = nullptr;
    EXPECT_EQ(2060001, stspi_delete_image_v10(&lsu, &def, 0));
    // Put back at once, since the calls below need a session to get as far as the name check.
    handle.session = &session;
    EXPECT_TRUE(lines.empty());

    sts_image_def_v10_t empty = definition("");
    EXPECT_EQ(2060001, stspi_delete_image_v10(&lsu, &empty, 0));
    // A line break in a name would end its request header and start another one, here a tag
    // header. The carriage return, 0x0D, is the first character refused.
    sts_image_def_v10_t broken = definition("C\r\nx-emc-tags: is_block_map/");
    EXPECT_EQ(2060001, stspi_delete_image_v10(&lsu, &broken, 0));
    EXPECT_TRUE(logged("stspi_delete_image_v9", "image name holds a character that cannot be stored: 0x0D. leave."));
    EXPECT_EQ(0u, server().requestCount(""));
    EXPECT_EQ(before, ids());
}

struct LoadCase {
    const char* what;
    std::string body;
    uint64_t extraSize;  // added to the recorded size: a read that comes back short
    int status;
    // The list after the load, written back as text; empty for each case that fails.
    std::string entries;
};

TEST_F(ImageDeleteTest, LoadRefCountListFromObject) {
    // The short read stores 9 bytes but records 14, so 5 never arrive. In the last case the 9
    // bytes of the body bring the recorded size to exactly 2^63-1, the largest signed 64-bit
    // value.
    const LoadCase cases[] = {
        {"two lines", "block1:2\nblock2:1\n", 0, 0, "block1:2\nblock2:1\n"},
        {"empty object", "", 0, 0, ""},
        {"short read", "block1:2\n", 5, 2060013, ""},
        {"no count", "block1:\n", 0, 2060001, ""},
        // Texts a close never writes say nothing about which blocks are used.
        {"zero count", "block1:0\n", 0, 2060001, ""},
        {"negative count", "block1:-2\n", 0, 2060001, ""},
        {"count with a tail", "block1:2x\n", 0, 2060001, ""},
        {"no block name", "foo:1\n", 0, 2060001, ""},
        {"a name twice", "block1:1\nblock1:1\n", 0, 2060001, ""},
        {"last line cut", "block1:2\nblock2:1", 0, 2060001, ""},
        // A listed size far beyond any reference text is refused unread.
        {"listed size of 3e9", "block1:1\n", 3000000000ull, 2060022, ""},
        {"listed size of 2^63-1", "block1:1\n", 9223372036854775807ull - 9, 2060022, ""},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.what);
        lines.clear();
        ObjectId object;
        object.setId(createOldForm(KIND_REFERENCE, "R", c.body));
        // Set by hand in place of a listing's answer, so it can differ from what is stored.
        object.setSize(c.body.size() + c.extraSize);
        // An old entry that no case expects back: the load has to clear the list even when it
        // fails, or a caller could take old counts for new ones.
        ref_count_list_t list = {{"stale", 1}};
        EXPECT_EQ(c.status, loadRefCountListFromObject(&handle, object, list));
        std::string text;
        formatRefCountList(list, text);
        EXPECT_EQ(c.entries, text);
        // An empty object is a valid list without entries: status 0 and a line of its own in the
        // log.
        if (c.body.empty()) {
            EXPECT_TRUE(logged("loadRefCountListFromObject", "reference object is empty. leave."));
        }
        if (c.status == 0 && !c.body.empty()) {
            EXPECT_TRUE(logged("loadRefCountListFromObject", "the reference file content is:\n" + c.body));
        }
    }
}

}  // namespace
}  // namespace imagetest
