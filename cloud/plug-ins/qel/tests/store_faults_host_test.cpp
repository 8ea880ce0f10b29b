// Faults that any real store and network produce, through the loaded plug-in's
// tables against the emulator: creates the store made although their answer
// was lost or late, names left on objects by failed passes and refused
// deletes, deletions that meet what they cannot read, listings that fail or
// never end, answers that lack a size, creates that race. Every case shows
// the fault and that what answered 0 reads back exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CurlRequest.h"
#include "support/host_faults.h"

namespace hosttest {
namespace {

using atmossim::Fault;
using atmossim::FaultKind;
using atmossim::ListOrder;
using Clock = std::chrono::steady_clock;

const ListOrder kOrders[] = {ListOrder::Creation, ListOrder::Reverse, ListOrder::Shuffle};

const char* orderName(ListOrder order) {
    return order == ListOrder::Creation ? "creation" : order == ListOrder::Reverse ? "reverse" : "shuffle";
}

class StoreFaultsHostTest : public StoreFaultsTest {
protected:
    int deleteLsu(stsp_server_handle_s* handle, const std::string& name) {
        return lsuSlot<stspi_delete_lsu_fn>(STSPI_LSU_SLOT_DELETE_LSU)(lsuOf(handle, name).get());
    }

    // The image restores as expected in every listing order of the store.
    void expectRestoresInEveryOrder(const stsp_lsu* lsu, const std::string& name, const std::string& expected) {
        for (ListOrder order : kOrders) {
            SCOPED_TRACE(orderName(order));
            server().setListOrder(order, 7);
            std::string restored;
            EXPECT_EQ(restoreImage(lsu, name, restored), STS_EOK) << session.dump();
            EXPECT_EQ(restored.size(), expected.size());
            EXPECT_TRUE(restored == expected) << "the restore of " << name << " differs";
        }
        server().setListOrder(ListOrder::Creation);
    }
};

// ---- creates that the store made although the client did not hear so -------

// The LSU is there once, listed once, and one delete removes it (an LSU
// delete looks at every image bucket, so one case deletes).
TEST_F(StoreFaultsHostTest, LsuCreateAppliedWithoutAnAnswerOrLateIsOneLsu) {
    const struct {
        const char* name;
        FaultKind kind;
        int delayMs;
        bool deleted;
    } cases[] = {
        {"answer dropped after the create", FaultKind::ApplyDrop, 0, true},
        {"create applied after the client's time-out", FaultKind::Delay, 2500, false},
    };
    configureBuffers(1, kMiB, 0, 2);
    stsp_server_handle_s* handle = openEmulator();
    ASSERT_NE(handle, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server().resetObjects();
        Fault f = fault(c.kind, "POST", "/rest/objects");
        f.delayMs = c.delayMs;
        const Clock::time_point injected = Clock::now();
        server().injectFault(f);
        EXPECT_EQ(createAndCloseLsu(handle, "lsu1"), STS_EOK) << session.dump();
        awaitLateApplies(injected, c.delayMs);
        server().clearFaults();

        EXPECT_EQ(listLsus(handle), std::vector<std::string>{"lsu1"});
        EXPECT_EQ(lsuObjects("lsu1"), 1u) << describeObjects(server().dump());
        EXPECT_EQ(createAndCloseLsu(handle, "lsu1"), STS_EEXIST);
        if (!c.deleted) continue;
        EXPECT_EQ(deleteLsu(handle, "lsu1"), STS_EOK) << session.dump();
        EXPECT_EQ(lsuObjects("lsu1"), 0u);
        EXPECT_EQ(createAndCloseLsu(handle, "lsu1"), STS_EOK);
    }
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

// Each create of a backup is made by the store and its answer lost, or the
// store makes it after the client gave up: the backup answers 0, its image is
// listed once, restores exactly in every listing order, and its deletion
// leaves nothing behind.
TEST_F(StoreFaultsHostTest, BackupWhoseCreatesAreAppliedWithoutAnAnswerOrLateRestoresExactly) {
    // The creates of a backup with a metadata stream, in their order.
    enum Create { kImage = 0, kMetadata = 1, kBlock = 2, kReference = 3 };
    const struct {
        const char* name;
        Create create;
        FaultKind kind;
        int delayMs;
    } cases[] = {
        {"image object, answer dropped", kImage, FaultKind::ApplyDrop, 0},
        {"metadata object, answer dropped", kMetadata, FaultKind::ApplyDrop, 0},
        {"block, answer dropped", kBlock, FaultKind::ApplyDrop, 0},
        {"reference object, answer dropped", kReference, FaultKind::ApplyDrop, 0},
        {"block, applied after the client's time-out", kBlock, FaultKind::Delay, 2500},
    };
    configureBuffers(1, kMiB, 0, 2);
    stsp_server_handle_s* handle = openWithLsu("lsu1");
    ASSERT_NE(handle, nullptr);
    auto lsu = lsuOf(handle, "lsu1");
    const std::string data = pattern(300000, 1);
    const std::string meta = pattern(5000, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fault f = fault(c.kind, "POST", "/rest/objects", "", 1, c.create);
        f.delayMs = c.delayMs;
        const Clock::time_point injected = Clock::now();
        server().injectFault(f);
        EXPECT_EQ(backup(lsu.get(), "img", data, meta), STS_EOK) << session.dump();
        awaitLateApplies(injected, c.delayMs);
        server().clearFaults();

        EXPECT_EQ(listImages(lsu.get()), std::vector<std::string>{"img"});
        expectRestoresInEveryOrder(lsu.get(), "img", data);
        stsp_image_handle_s* reader = nullptr;
        ASSERT_EQ(openImage(lsu.get(), "img", 1, &reader), STS_EOK);
        std::string back(meta.size(), '\0');
        uint64_t got = 0;
        EXPECT_EQ(slot<read_meta_fn>(STSPI_SLOT_READ_IMAGE_META)(reader, &back[0], back.size(), 0, &got), STS_EOK);
        EXPECT_TRUE(got == meta.size() && back == meta) << "the metadata stream differs";
        EXPECT_EQ(closeImage(reader), STS_EOK);

        EXPECT_EQ(deleteImage(lsu.get(), "img"), STS_EOK) << session.dump();
        EXPECT_TRUE(objectsBesideLsus().empty()) << describeObjects(objectsBesideLsus());
        server().resetObjects();
        ASSERT_EQ(createAndCloseLsu(handle, "lsu1"), STS_EOK);
    }
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

// A create whose answer was lost is not sent again once a lookup finds what
// it made: the store holds one object of each name and saw one create each.
TEST_F(StoreFaultsHostTest, CreateWhoseAnswerIsLostIsFoundNotSentAgain) {
    stsp_server_handle_s* handle = openEmulator();
    ASSERT_NE(handle, nullptr);
    server().injectFault(fault(FaultKind::ApplyDrop, "POST", "/rest/objects"));
    EXPECT_EQ(createAndCloseLsu(handle, "lsu1"), STS_EOK) << session.dump();
    EXPECT_EQ(lsuObjects("lsu1"), 1u);
    EXPECT_EQ(server().requestCount("POST", "/rest/objects"), 1u);

    auto lsu = lsuOf(handle, "lsu1");
    for (int create = 0; create < 4; ++create) {
        SCOPED_TRACE("create " + std::to_string(create) + " of the backup");
        server().resetCounters();
        server().injectFault(fault(FaultKind::ApplyDrop, "POST", "/rest/objects", "", 1, create));
        EXPECT_EQ(backup(lsu.get(), "img", pattern(1000, 3), "meta"), STS_EOK) << session.dump();
        EXPECT_EQ(server().requestCount("POST", "/rest/objects"), 4u);
        for (const std::string& tag : {tagOf(KIND_BLOCK_MAP, "img"), tagOf(KIND_METADATA, "img"), blockTag("img", 0),
                                       pairTag("img", "img")}) {
            EXPECT_EQ(idsTagged(tag).size(), 1u) << tag;
        }
        ASSERT_EQ(deleteImage(lsu.get(), "img"), STS_EOK);
    }
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

// ---- names that an object still carries -------------------------------------

// A block name left on an object by a failed close, by creates whose answers
// were all lost, or by a refused block delete is not handed out again: the
// next pass or image of that name restores its own bytes, not the old ones.
TEST_F(StoreFaultsHostTest, BlockNamesLeftOnObjectsAreNotHandedOutAgain) {
    const std::string first = pattern(40000, 11);
    const std::string second = pattern(40000, 12);
    const std::string third = pattern(30000, 13);
    struct Case {
        const char* name;
        std::function<void(const stsp_lsu*)> leave;  // leaves a name behind
        std::function<void(const stsp_lsu*)> next;   // the pass that must not take it
        std::string expected;
    };
    const Case cases[] = {
        {"close failed, image deleted and made again",
         [&](const stsp_lsu* lsu) {
             stsp_image_handle_s* image = nullptr;
             ASSERT_EQ(createImage(lsu, "img", &image), STS_EOK);
             server().injectFault(statusFault("PUT", "/rest/objects/" + imageId("img"), 403, 0, 3));
             EXPECT_NE(writeAndClose(image, first, 0, "", kMiB), STS_EOK);
             server().clearFaults();
             EXPECT_EQ(deleteImage(lsu, "img"), STS_EOK) << session.dump();
         },
         [&](const stsp_lsu* lsu) { EXPECT_EQ(backup(lsu, "img", second), STS_EOK) << session.dump(); }, second},
        {"append failed at the close, then appended again",
         [&](const stsp_lsu* lsu) {
             ASSERT_EQ(backup(lsu, "img", first), STS_EOK);
             server().injectFault(statusFault("PUT", "/rest/objects/" + imageId("img"), 403, 0, 3));
             EXPECT_NE(append(lsu, "img", second, first.size()), STS_EOK);
             server().clearFaults();
         },
         [&](const stsp_lsu* lsu) { EXPECT_EQ(append(lsu, "img", third, first.size()), STS_EOK) << session.dump(); },
         first + third},
        {"every answer of a block create lost",
         [&](const stsp_lsu* lsu) {
             stsp_image_handle_s* image = nullptr;
             ASSERT_EQ(createImage(lsu, "img", &image), STS_EOK);
             server().injectFault(fault(FaultKind::ApplyDrop, "POST", "/rest/objects", "", CurlRequest::kNetworkBudget));
             writeAndClose(image, first, 0, "", kMiB);  // may fail, or find what the store made
             server().clearFaults();
             const int deleted = deleteImage(lsu, "img");
             EXPECT_TRUE(deleted == STS_EOK || deleted == STS_ENOENT) << deleted;
         },
         [&](const stsp_lsu* lsu) { EXPECT_EQ(backup(lsu, "img", second), STS_EOK) << session.dump(); }, second},
        {"block delete refused, image made again",
         [&](const stsp_lsu* lsu) {
             ASSERT_EQ(backup(lsu, "img", first), STS_EOK);
             server().injectFault(statusFault("DELETE", "/rest/objects/" + idTagged(blockTag("img", 0)), 403, 0, 3));
             EXPECT_EQ(deleteImage(lsu, "img"), STS_EOK) << session.dump();
             server().clearFaults();
             EXPECT_EQ(idsTagged(blockTag("img", 0)).size(), 1u);
         },
         [&](const stsp_lsu* lsu) { EXPECT_EQ(backup(lsu, "img", second), STS_EOK) << session.dump(); }, second},
    };
    stsp_server_handle_s* handle = openWithLsu("lsu1");
    ASSERT_NE(handle, nullptr);
    auto lsu = lsuOf(handle, "lsu1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.leave(lsu.get());
        c.next(lsu.get());
        EXPECT_EQ(listImages(lsu.get()), std::vector<std::string>{"img"});
        expectRestoresInEveryOrder(lsu.get(), "img", c.expected);
        server().resetObjects();
        ASSERT_EQ(createAndCloseLsu(handle, "lsu1"), STS_EOK);
    }
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

}  // namespace
}  // namespace hosttest
