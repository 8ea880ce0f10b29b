// The operations on one object against the emulator: create, read, update,
// append, truncate, metadata update, delete and the service version.
#include "atmos_api_fixture.h"
#include "sts_status.h"

namespace atmostest {
namespace {

using atmossim::FaultKind;

// Each test acts through api() and then checks the store's own view through server() or content(),
// so a wrong value kept by the client cannot vouch for itself. logged() looks for a line under the
// name of the client method that wrote it.
class ObjectOpsTest : public AtmosApiTest {
protected:
    // An object holding text, created and appended through the client.
    ObjectId objectWith(const std::string& text) {
        // The checks in this helper are EXPECT and not ASSERT, because an ASSERT can only stand in
        // a function that returns void. A failed create or append is therefore reported, but the
        // calling test still goes on.
        ObjectId object;
        MetadataList metadata;
        metadata.add("is_block_data/obj", "image_name", true);
        EXPECT_EQ(0, api().createObject(metadata, object));
        uint64_t written = 0;
        // With an empty text the object stays at zero bytes, which the append tests start from.
        // Otherwise the append also moves the size kept in the value: ten bytes leave getSize() at
        // 10.
        if (!text.empty()) {
            EXPECT_EQ(0, api().appendObject(object, text.data(), text.size(), &written));
        }
        return object;
    }
};

// The value is filled with stale data first, so that a field the create forgets to reset shows up
// as its old number or name.
TEST_F(ObjectOpsTest, CreateLeavesOnlyTheNewIdWhateverTheValueHeld) {
    ObjectId object("stale-id");
    object.setImageName("old");
    object.setPolicy("p");
    object.setStatus(7);
    object.setImageSize(99);
    object.setSize(500);
    MetadataList metadata;
    metadata.addLsuTags("lsu1", KIND_BLOCK_MAP, "abc");
    metadata.addImageTags("abc", KIND_BLOCK_MAP);
    metadata.setStatus(33);

    ASSERT_EQ(0, api().createObject(metadata, object));

    EXPECT_NE("stale-id", object.getId());
    EXPECT_EQ(44u, object.getId().size());
    EXPECT_EQ("", object.getImageName());
    EXPECT_EQ("", object.getPolicy());
    EXPECT_EQ(0u, object.getStatus());
    EXPECT_EQ(0u, object.getImageSize());
    EXPECT_EQ(0u, object.getSize());
    // The line shows the tags, not the id.
    EXPECT_TRUE(logged("AtmosRestApi::createObject", "created " + metadata.joinMetadata(true)));

    auto objects = server().dump();
    ASSERT_EQ(1u, objects.size());
    EXPECT_EQ(object.getId(), objects[0].id);
    std::vector<std::string> listable, plain;
    // Listable and plain entries are split here in the order the store holds them, so the two
    // comparisons below check the order too.
    for (const auto& entry : objects[0].metadata) {
        (entry.listable ? listable : plain).push_back(entry.name + "=" + entry.value);
    }
    // The value of a listable tag is the name of the plain entry it belongs to:
    // is_block_map/lsu1/689 holds lsu_name, and the plain entry lsu_name holds lsu1.
    EXPECT_EQ((std::vector<std::string>{"is_block_map/lsu1/689=lsu_name", "is_block_map/39622/8760/abc=image_name"}),
              listable);
    EXPECT_EQ((std::vector<std::string>{"lsu_name=lsu1", "image_name=abc", "status=33"}), plain);
}

// A 201 alone does not make a create succeed, since the caller would be left without an id. The
// client turns it into STS_ESOFTWARE, and both id and size must stay, as a successful create
// replaces the one and zeroes the other.
TEST_F(ObjectOpsTest, CreateWithoutLocationFailsAndLeavesTheValue) {
    // A success answer that names no object.
    server().injectFault(fault(FaultKind::Status, "POST", "/rest/objects", "", 201, 0));
    ObjectId object("kept");
    object.setSize(5);
    MetadataList metadata;
    metadata.add("t", "image_name", true);

    EXPECT_EQ(STS_ESOFTWARE, api().createObject(metadata, object));
    EXPECT_EQ("kept", object.getId());
    EXPECT_EQ(5u, object.getSize());
    EXPECT_FALSE(logged("AtmosRestApi::createObject", "created t=image_name"));
}

TEST_F(ObjectOpsTest, FailedCreateLeavesTheValue) {
    server().injectFault(fault(FaultKind::Status, "POST", "/rest/objects", "", 403, 1032));
    ObjectId object("kept");
    MetadataList metadata;
    EXPECT_EQ(STS_EAUTH, api().createObject(metadata, object));
    EXPECT_EQ("kept", object.getId());
    // The log line carries the number that the transport returned, under the name of the method
    // that made the request.
    EXPECT_TRUE(logged("AtmosRestApi::createObject", "curl_->perform:2060029."));
}

// The length is both the range asked for and the size of the buffer. The expected text is shorter
// when the range passes the end of the object.
struct ReadCase {
    uint64_t offset;
    uint64_t length;
    std::string expected;  // what lands in the buffer
};

TEST_F(ObjectOpsTest, ReadsTheRequestedRangeIntoTheCallersBuffer) {
    std::string text;
    // The text repeats the alphabet, so a shifted range reads differently: offset 100 is 22 past a
    // multiple of 26, and ten bytes from there are "wxyzabcdef".
    for (int i = 0; i < 200; ++i) text += static_cast<char>('a' + i % 26);
    ObjectId object = objectWith(text);
    const ReadCase cases[] = {
        {100, 10, text.substr(100, 10)},
        {0, 1, text.substr(0, 1)},
        {195, 10, text.substr(195)},  // the store clips a range past the end
        {0, 200, text},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.offset);
        // The text has only small letters, so each '#' left over is a byte that the read did not
        // touch. The range of 10 at offset 195 receives 5 bytes and leaves 5 of them.
        std::vector<char> buffer(c.length, '#');
        uint64_t received = 12345;
        ASSERT_EQ(0, api().readObject(object, buffer.data(), c.offset, c.length, &received));
        EXPECT_EQ(c.expected.size(), received);
        EXPECT_EQ(c.expected, std::string(buffer.data(), received));
        EXPECT_EQ(std::string(c.length - received, '#'), std::string(buffer.data() + received, c.length - received));
    }
}

TEST_F(ObjectOpsTest, FailedReadAnswersTheStatusAndStillReportsReceived) {
    ObjectId object = objectWith("0123456789");
    std::vector<char> buffer(4096, 0);
    // A start value that no read of 4096 bytes can give: if it is still there afterwards, the
    // failed call did not set the counter. The test bounds the new value by the buffer but does
    // not fix it.
    uint64_t received = 12345;
    // A first byte past the end is refused; a direct read sees the status only.
    EXPECT_EQ(STS_EINVAL, api().readObject(object, buffer.data(), 100, buffer.size(), &received));
    EXPECT_NE(12345u, received);
    EXPECT_LE(received, buffer.size());
    EXPECT_TRUE(logged("AtmosRestApi::readObject", "curl_->perform:2060001."));
    EXPECT_EQ(10u, object.getSize());
}

// The size after the write is the larger of the old 105 bytes and offset plus data length: 100 +
// 10 gives 110, while 0 + 10 stays at 105.
struct UpdateCase {
    uint64_t offset;
    std::string data;
    uint64_t sizeAfter;
};

TEST_F(ObjectOpsTest, UpdatesWriteExactlyTheirRangeAndGrowTheSize) {
    const std::string base(105, '.');
    const UpdateCase cases[] = {
        {100, "ABCDEFGHIJ", 110},  // across the end
        {0, "ABCDEFGHIJ", 105},    // inside
        {0, "Z", 105},             // one byte: Bytes=0-0
        {105, "xyz", 108},         // at the end: an append
    };
    for (const UpdateCase& c : cases) {
        SCOPED_TRACE(c.offset);
        // A new object for each case, so that no case sees the bytes or the size that the one
        // before left.
        ObjectId object = objectWith(base);
        uint64_t written = 0;
        ASSERT_EQ(0, api().updateObject(object, c.data.data(), c.offset, c.data.size(), &written));
        EXPECT_EQ(c.data.size(), written);
        EXPECT_EQ(c.sizeAfter, object.getSize());
        std::string expected = base;
        // The model grows only when the write passes the end: for "xyz" at 105 it becomes 108
        // bytes and the last three are replaced. Dots elsewhere show that no neighbouring byte
        // changed.
        expected.resize(std::max<size_t>(base.size(), c.offset + c.data.size()), '.');
        expected.replace(c.offset, c.data.size(), c.data);
        EXPECT_EQ(expected, content(object.getId()));
    }
}

TEST_F(ObjectOpsTest, FailedUpdateLeavesWrittenAndTheValue) {
    ObjectId object = objectWith("0123456789");
    // The Atmos code decides here, not the HTTP status: 1016 gives STS_EEXIST even though it comes
    // with a 400.
    server().injectFault(fault(FaultKind::Status, "PUT", "/rest/objects/*", "", 400, 1016));
    // On this failure the counter keeps what the caller put in, unlike the counter of a failed
    // read, which is overwritten.
    uint64_t written = 777;
    EXPECT_EQ(STS_EEXIST, api().updateObject(object, "abc", 10, 3, &written));
    EXPECT_EQ(777u, written);
    EXPECT_EQ(10u, object.getSize());
    EXPECT_TRUE(logged("AtmosRestApi::updateObject", "curl_->perform:2060006."));
    EXPECT_EQ("0123456789", content(object.getId()));
}

TEST_F(ObjectOpsTest, TwoAppendsLandAtZeroAndEight) {
    ObjectId object = objectWith("");
    uint64_t written = 0;
    // The second append has to start where the first ended, at byte 8. The written count is that
    // of one call, so it goes from 8 to 4, while the size in the value adds up to 12.
    ASSERT_EQ(0, api().appendObject(object, "AAAAAAAA", 8, &written));
    EXPECT_EQ(8u, written);
    ASSERT_EQ(0, api().appendObject(object, "BBBB", 4, &written));
    EXPECT_EQ(4u, written);
    EXPECT_EQ(12u, object.getSize());
    EXPECT_EQ("AAAAAAAABBBB", content(object.getId()));
}

TEST_F(ObjectOpsTest, AppendsThroughTheInterfaceSlots) {
    ObjectId object = objectWith("");
    // The calls go through the interface type, so this also checks that append, read and delete
    // can be reached by a caller that knows only AtmosInterface.
    AtmosInterface& store = api();
    uint64_t written = 0;
    ASSERT_EQ(0, store.appendObject(object, "12345", 5, &written));
    char buffer[5];
    uint64_t received = 0;
    ASSERT_EQ(0, store.readObject(object, buffer, 0, 5, &received));
    EXPECT_EQ("12345", std::string(buffer, received));
    ASSERT_EQ(0, store.deleteObject(object));
    EXPECT_TRUE(server().dump().empty());
}

TEST_F(ObjectOpsTest, TruncationToAnythingButZeroIsRefusedWithoutARequest) {
    ObjectId object = objectWith("0123456789AB");
    // Drops the create and the append of objectWith from the counts, so that the zero below speaks
    // of the truncation alone.
    server().resetCounters();
    EXPECT_EQ(STS_EINVAL, api().truncateObject(object, 5));
    EXPECT_TRUE(logged("AtmosRestApi::truncateObject", "cannot truncate size to 5."));
    EXPECT_EQ(0u, server().requestCount(""));
    EXPECT_EQ("0123456789AB", content(object.getId()));
}

// content() asks the store and getSize() the value, and after a truncation the two differ: nothing
// is stored, but the value still says 12.
TEST_F(ObjectOpsTest, TruncationToZeroEmptiesTheObjectAndKeepsTheKnownSize) {
    ObjectId object = objectWith("0123456789AB");
    ASSERT_EQ(0, api().truncateObject(object, 0));
    EXPECT_EQ("", content(object.getId()));
    // The callers reset the size themselves.
    EXPECT_EQ(12u, object.getSize());
}

TEST_F(ObjectOpsTest, MetadataUpdateReplacesOneEntry) {
    ObjectId object;
    MetadataList metadata;
    metadata.add("is_block_map/x", "image_name", true);
    metadata.setStatus(1);
    // A zero size is an entry like the others: it is stored as image_size=0 and not left out.
    metadata.setImageSize(0);
    ASSERT_EQ(0, api().createObject(metadata, object));

    ASSERT_EQ(0, api().updateUserMetadata(object, "status", "33"));
    EXPECT_EQ(1u, server().requestCount("POST", "/rest/objects/" + object.getId() + "?metadata/user"));

    auto objects = server().dump();
    ASSERT_EQ(1u, objects.size());
    std::vector<std::string> entries;
    for (const auto& entry : objects[0].metadata) entries.push_back(entry.name + "=" + entry.value);
    // Sorted, because this test is about which entries remain and not about where the store puts
    // the replaced one.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ((std::vector<std::string>{"image_size=0", "is_block_map/x=image_name", "status=33"}), entries);
}

// Deleting twice is not silent: the second call answers STS_ENOOBJ, so a caller that may repeat a
// delete has to expect that status.
TEST_F(ObjectOpsTest, DeleteRemovesTheObjectAndASecondDeleteFindsNothing) {
    ObjectId object = objectWith("abc");
    ASSERT_EQ(0, api().deleteObject(object));
    EXPECT_TRUE(server().dump().empty());
    EXPECT_EQ(STS_ENOOBJ, api().deleteObject(object));
    EXPECT_TRUE(logged("AtmosRestApi::deleteObject", "curl_->perform:2060018."));
}

TEST_F(ObjectOpsTest, ServiceVersionComesFromTheStore) {
    std::string version;
    ASSERT_EQ(0, api().getServerVersion(version));
    EXPECT_EQ(kVersion, version);
    // Counted before checkAlive(), which asks for the version too and would add a request.
    EXPECT_EQ(1u, server().requestCount("GET", "/rest/service"));
    ASSERT_EQ(0, api().checkAlive());
    EXPECT_TRUE(logged("AtmosRestApi::checkAlive", std::string("version=") + kVersion));
}

TEST_F(ObjectOpsTest, SuccessBodyWithoutVersionReadsAsEmpty) {
    const atmossim::Fault faults[] = {
        fault(FaultKind::NotXml, "GET", "/rest/service", "", 200, 0),
        fault(FaultKind::Status, "GET", "/rest/service", "", 200, 1001),  // XML, but no Version
    };
    for (const auto& f : faults) {
        server().injectFault(f);
        // The old text must be replaced by an empty one: a 200 without a version counts as
        // success, and the caller must not go on with a stale version.
        std::string version = "old";
        ASSERT_EQ(0, api().getServerVersion(version));
        EXPECT_EQ("", version);
    }
}

TEST_F(ObjectOpsTest, CheckAliveAnswersTheFailureOfTheVersionRequest) {
    // Nine drops use up the first attempt and the eight retries that the transport grants a
    // network failure. With fewer, a retry would reach the store and the call would succeed.
    server().injectFault(fault(FaultKind::Drop, "GET", "/rest/service", "", 0, 0, 9));
    EXPECT_EQ(STS_ENET, api().checkAlive());
    EXPECT_TRUE(logged("AtmosRestApi::checkAlive", "get service version failed:2060019."));
    EXPECT_TRUE(logged("AtmosRestApi::getServerVersion", "curl_->perform:2060019."));
}

TEST_F(ObjectOpsTest, WrongSecretIsRefusedAsAuthorisationFailure) {
    // No fault is injected here: the uid is the one the store knows, and the refusal comes from
    // the store's own check of the signature.
    api().setEndpoint(AtmosEndpoint(Emulator::instance().address(), kUid, "c3Nzc3NoaGhoaG15c2VjcmV0a2V5"));
    EXPECT_EQ(STS_EAUTH, api().checkAlive());
}

}  // namespace
}  // namespace atmostest
