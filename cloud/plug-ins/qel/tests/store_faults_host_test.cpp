// Faults that any real store and network produce, through the loaded plug-in's
// tables against the emulator: creates the store made although their answer
// was lost or late, names left on objects by failed passes and refused
// deletes, deletions that meet what they cannot read, listings that fail or
// never end, answers that lack a size, creates that race. Every case shows
// the fault and that what answered 0 reads back exactly.
#include <gtest/gtest.h>

#include <atomic>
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

class StoreFaultsHostTest : public StoreFaultsTest {
protected:
    int deleteLsu(stsp_server_handle_s* handle, const std::string& name) {
        return lsuSlot<stspi_delete_lsu_fn>(STSPI_LSU_SLOT_DELETE_LSU)(lsuOf(handle, name).get());
    }

    // The image restores as expected in every listing order of the store.
    void expectRestoresInEveryOrder(const stsp_lsu* lsu, const std::string& name, const std::string& expected) {
        for (ListOrder order : kListOrders) {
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
        server().injectFault(f);
        EXPECT_EQ(createAndCloseLsu(handle, "lsu1"), STS_EOK) << session.dump();
        awaitLateApplies();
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
        server().injectFault(f);
        EXPECT_EQ(backup(lsu.get(), "img", data, meta), STS_EOK) << session.dump();
        awaitLateApplies();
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

// A write whose first attempt the store applies after the client gave up and
// sent it again must not undo a later write of the same bytes of the block:
// bytes of a block such a write may still reach are written elsewhere.
TEST_F(StoreFaultsHostTest, WriteAppliedLateDoesNotUndoALaterWrite) {
    configureBuffers(1, kMiB, 0, 1);
    stsp_server_handle_s* handle = openWithLsu("lsu1");
    ASSERT_NE(handle, nullptr);
    auto lsu = lsuOf(handle, "lsu1");
    const std::string first = pattern(4000, 1);
    const std::string later = pattern(2000, 2);
    const std::string tail = pattern(2000, 3);
    stsp_image_handle_s* image = nullptr;
    ASSERT_EQ(createImage(lsu.get(), "img", &image), STS_EOK);
    ASSERT_EQ(writeImage(image, first, 0), STS_EOK);
    // The block of the first write is stored by the next write; its PUT is
    // held past the client's time-out, so it goes out again and lands late.
    Fault slow = fault(FaultKind::Delay, "PUT", "/rest/objects/*");
    slow.delayMs = 1500;
    server().injectFault(slow);
    ASSERT_EQ(writeImage(image, tail, 10000), STS_EOK) << session.dump();
    ASSERT_EQ(writeImage(image, later, 1000), STS_EOK);
    ASSERT_EQ(closeImage(image), STS_EOK) << session.dump();
    awaitLateApplies();

    std::string expected = first;
    expected.replace(1000, later.size(), later);
    expected.resize(10000, '\0');
    expected += tail;
    expectRestoresInEveryOrder(lsu.get(), "img", expected);
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

// A write pass that overwrites stored bytes and whose close fails leaves the
// stored image as it was: its blocks are not rewritten in place.
TEST_F(StoreFaultsHostTest, FailedPassOverStoredBytesLeavesTheStoredImage) {
    stsp_server_handle_s* handle = openWithLsu("lsu1");
    ASSERT_NE(handle, nullptr);
    auto lsu = lsuOf(handle, "lsu1");
    const std::string stored = pattern(5000, 1);
    ASSERT_EQ(backup(lsu.get(), "img", stored), STS_EOK);
    stsp_image_handle_s* image = nullptr;
    ASSERT_EQ(openImage(lsu.get(), "img", 2, &image), STS_EOK);
    ASSERT_EQ(writeImage(image, pattern(3000, 2), 1000), STS_EOK);
    // The new map is refused for good: the close fails.
    server().injectFault(statusFault("PUT", "/rest/objects/" + imageId("img"), 401, 0, 1));
    EXPECT_NE(closeImage(image), STS_EOK);
    server().clearFaults();
    expectRestoresInEveryOrder(lsu.get(), "img", stored);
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
             const int attempts = CurlRequest::kNetworkBudget;
             server().injectFault(fault(FaultKind::ApplyDrop, "POST", "/rest/objects", "", attempts));
             writeAndClose(image, first, 0, "", kMiB);  // may fail, or find what the store made
             server().clearFaults();
             const int deleted = deleteImage(lsu, "img");
             EXPECT_TRUE(deleted == STS_EOK || deleted == STS_ENOENT) << deleted;
         },
         [&](const stsp_lsu* lsu) { EXPECT_EQ(backup(lsu, "img", second), STS_EOK) << session.dump(); }, second},
        {"block delete refused, deleted again, image made again",
         [&](const stsp_lsu* lsu) {
             ASSERT_EQ(backup(lsu, "img", first), STS_EOK);
             server().injectFault(statusFault("DELETE", "/rest/objects/" + idTagged(blockTag("img", 0)), 403, 0, 3));
             // The deletion answers what stopped it and keeps what a new one
             // needs to finish the work.
             EXPECT_NE(deleteImage(lsu, "img"), STS_EOK) << session.dump();
             server().clearFaults();
             EXPECT_EQ(idsTagged(blockTag("img", 0)).size(), 1u);
             EXPECT_EQ(deleteImage(lsu, "img"), STS_EOK) << session.dump();
             EXPECT_TRUE(objectsBesideLsus().empty()) << describeObjects(objectsBesideLsus());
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

// ---- deletions that could not finish ----------------------------------------

// A deletion whose metadata delete fails answers the failure and can be made
// again; a new image of the name then reads only the metadata it wrote.
TEST_F(StoreFaultsHostTest, DeletionWhoseMetadataDeleteFailsCanBeMadeAgain) {
    const struct {
        const char* name;
        Fault fault;
    } cases[] = {
        {"refused", statusFault("DELETE", "", 403, 0, CurlRequest::kRefusedBudget)},
        {"no answer, not applied", fault(FaultKind::Drop, "DELETE", "", "", CurlRequest::kNetworkBudget)},
    };
    stsp_server_handle_s* handle = openWithLsu("lsu1");
    ASSERT_NE(handle, nullptr);
    auto lsu = lsuOf(handle, "lsu1");
    const std::string old = pattern(6000, 21);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(backup(lsu.get(), "img", pattern(5000, 20), old), STS_EOK);
        Fault f = c.fault;
        f.path = "/rest/objects/" + idTagged(tagOf(KIND_METADATA, "img"));
        server().injectFault(f);
        EXPECT_NE(deleteImage(lsu.get(), "img"), STS_EOK) << session.dump();
        server().clearFaults();
        std::unique_ptr<sts_image_info_v10_t> info(new sts_image_info_v10_t());
        EXPECT_EQ(describeImage(lsu.get(), "img", info.get()), STS_EOK) << "the image went without its metadata";
        EXPECT_EQ(deleteImage(lsu.get(), "img"), STS_EOK) << session.dump();
        EXPECT_TRUE(objectsBesideLsus().empty()) << describeObjects(objectsBesideLsus());

        ASSERT_EQ(backup(lsu.get(), "img", pattern(5000, 22), "new"), STS_EOK);
        stsp_image_handle_s* reader = nullptr;
        ASSERT_EQ(openImage(lsu.get(), "img", 1, &reader), STS_EOK);
        std::string back(old.size(), '\0');
        uint64_t got = 0;
        const int read = slot<read_meta_fn>(STSPI_SLOT_READ_IMAGE_META)(reader, &back[0], back.size(), 0, &got);
        EXPECT_TRUE(read != STS_EOK || (got == 3 && back.compare(0, 3, "new") == 0))
            << "the new image reads " << got << " bytes of metadata";
        EXPECT_EQ(back.find(old.substr(3, 100)), std::string::npos) << "the old image's metadata was read";
        EXPECT_EQ(closeImage(reader), STS_EOK);
        ASSERT_EQ(deleteImage(lsu.get(), "img"), STS_EOK);
    }
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

// A delete whose answer was lost and whose resend meets "not found" has done
// its work: the deletion answers 0 and the object is gone.
TEST_F(StoreFaultsHostTest, DeleteWhoseAnswerIsLostAnswersDone) {
    stsp_server_handle_s* handle = openWithLsu("lsu1");
    ASSERT_NE(handle, nullptr);
    auto lsu = lsuOf(handle, "lsu1");
    ASSERT_EQ(backup(lsu.get(), "img", pattern(5000, 30), "meta"), STS_EOK);
    const struct {
        const char* name;
        std::string tag;  // of the object whose delete loses its answer
        std::function<int()> remove;
        std::function<bool()> gone;
    } cases[] = {
        {"image", tagOf(KIND_BLOCK_MAP, "img"), [&] { return deleteImage(lsu.get(), "img"); },
         [&] { return objectsBesideLsus().empty(); }},
        {"LSU", "is_lsu", [&] { return deleteLsu(handle, "lsu1"); }, [&] { return lsuObjects("lsu1") == 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server().injectFault(objectFault(FaultKind::ApplyDrop, "DELETE", idTagged(c.tag)));
        EXPECT_EQ(c.remove(), STS_EOK) << session.dump();
        EXPECT_TRUE(c.gone()) << describeObjects(server().dump());
        server().clearFaults();
    }
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

// ---- listings that fail, cannot be read, or never end ------------------------

// Every listing of the image list must succeed: a list of only some images
// would read as a store that holds no more.
TEST_F(StoreFaultsHostTest, ImageListFailsWhenAnyOfItsListingsFails) {
    stsp_server_handle_s* handle = openWithLsu("lsu1");
    ASSERT_NE(handle, nullptr);
    auto lsu = lsuOf(handle, "lsu1");
    ASSERT_EQ(backup(lsu.get(), "a", pattern(100, 40)), STS_EOK);
    ASSERT_EQ(backup(lsu.get(), "b", pattern(100, 41)), STS_EOK);
    // The image's bucket tag below the LSU's; the child-tag listing and the
    // LSU's own listing carry the LSU's tag, in that order.
    std::string bucket;
    for (const auto& object : server().dump()) {
        for (const auto& entry : object.metadata) {
            if (entry.listable && entry.name.rfind("is_block_map/lsu1/", 0) == 0) bucket = entry.name;
        }
    }
    ASSERT_FALSE(bucket.empty());
    const std::string children = "/rest/objects?listabletags";
    auto notXml = [](const std::string& tag) {
        Fault f = fault(FaultKind::NotXml, "GET", "/rest/objects", tag);
        f.httpStatus = 200;
        return f;
    };
    auto parent = [](Fault f) {
        f.tag = "is_block_map/lsu1";
        f.skip = 1;
        return f;
    };
    const struct {
        const char* name;
        Fault fault;
        int expected;
    } cases[] = {
        {"child tags: server error", statusFault("GET", children, 500, 0, CurlRequest::kServerErrorBudget),
         STS_ESOFTWARE},
        {"child tags: refused", statusFault("GET", children, 403, 0, CurlRequest::kRefusedBudget), STS_EACCESS},
        {"bucket: server error",
         statusFault("GET", "/rest/objects", 500, 0, CurlRequest::kServerErrorBudget, bucket), STS_ESOFTWARE},
        {"bucket: not found", statusFault("GET", "/rest/objects", 0, 1003, 1, bucket), STS_EOK},
        {"bucket: no XML", notXml(bucket), STS_ESOFTWARE},
        {"bucket: empty page", statusFault("GET", "/rest/objects", 200, 0, 1, bucket), STS_ESOFTWARE},
        {"bucket: cut page", fault(FaultKind::Cut, "GET", "/rest/objects", bucket, CurlRequest::kNetworkBudget),
         -1},
        {"LSU: no XML", parent(notXml("")), STS_ESOFTWARE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server().injectFault(c.fault);
        int status = STS_EOK;
        const std::vector<std::string> names = listImages(lsu.get(), &status);
        server().clearFaults();
        if (c.expected == STS_EOK) {
            // A bucket that went since the child-tag listing holds no image.
            EXPECT_EQ(status, STS_EOK);
        } else if (c.expected > 0) {
            EXPECT_EQ(status, c.expected) << session.dump();
        } else {
            EXPECT_NE(status, STS_EOK) << "listed " << names.size() << " images";
        }
        EXPECT_EQ(listImages(lsu.get()).size(), 2u);
    }
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

// A store that hands out a listing token again would keep the host's thread
// listing for ever: each listing stops with 2060022 and says why.
TEST_F(StoreFaultsHostTest, ListingsStopWhenTheStoreRepeatsAToken) {
    stsp_server_handle_s* handle = openWithLsu("lsu1");
    ASSERT_NE(handle, nullptr);
    auto lsu = lsuOf(handle, "lsu1");
    ASSERT_EQ(backup(lsu.get(), "img", pattern(100, 50)), STS_EOK);
    const struct {
        const char* name;
        std::string path;
        std::string tag;
        std::function<int()> call;
    } cases[] = {
        {"LSU list", "/rest/objects", "is_lsu",
         [&] {
             int status = STS_EOK;
             listLsus(handle, &status);
             return status;
         }},
        {"image list: child tags", "/rest/objects?listabletags", "",
         [&] {
             int status = STS_EOK;
             listImages(lsu.get(), &status);
             return status;
         }},
        {"image list: LSU's images", "/rest/objects", "is_block_map/lsu1",
         [&] {
             int status = STS_EOK;
             listImages(lsu.get(), &status);
             return status;
         }},
        {"image lookup", "/rest/objects", tagOf(KIND_BLOCK_MAP, "img"),
         [&] {
             stsp_image_handle_s* image = nullptr;
             const int status = openImage(lsu.get(), "img", 1, &image);
             if (status == STS_EOK) closeImage(image);
             return status;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session.clear();
        server().resetCounters();
        server().injectFault(fault(FaultKind::RepeatToken, "GET", c.path, c.tag, 1000));
        EXPECT_EQ(c.call(), STS_ESOFTWARE);
        EXPECT_TRUE(session.mentions("the store repeated the listing token")) << session.dump();
        EXPECT_LE(server().requestCount("GET", c.path, c.tag), 3u);
        server().clearFaults();
    }
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

// ---- deletions that cannot read who shares a block --------------------------

class SharedBlocksHostTest : public StoreFaultsHostTest {
protected:
    void SetUp() override {
        StoreFaultsHostTest::SetUp();
        if (HasFatalFailure()) return;
        handle_ = openEmulator();
        ASSERT_NE(handle_, nullptr);
        lsu_ = lsuOf(handle_, "lsu1");
    }
    void TearDown() override {
        if (handle_ != nullptr) {
            EXPECT_EQ(closeServer(handle_), STS_EOK);
        }
        StoreFaultsHostTest::TearDown();
    }

    // A fresh store where "tgt" reads a range of the only block of "src" and
    // has a block of its own.
    void share() {
        server().resetObjects();
        ASSERT_EQ(createAndCloseLsu(handle_, "lsu1"), STS_EOK);
        ASSERT_EQ(backup(lsu_.get(), "src", source), STS_EOK);
        ASSERT_EQ(includeThenWrite(lsu_.get(), "src", "tgt", 1000, 40000, own, 40000), STS_EOK);
        ASSERT_EQ(idsTagged(pairTag("tgt", "src")).size(), 1u);
        ASSERT_EQ(idsTagged(pairTag("src", "src")).size(), 1u);
    }
    void expectRestores(const std::string& name, const std::string& expected) {
        std::string restored;
        EXPECT_EQ(restoreImage(lsu_.get(), name, restored), STS_EOK) << session.dump();
        EXPECT_TRUE(restored == expected) << name << " lost bytes";
    }

    const std::string source = pattern(64000, 60);
    const std::string own = pattern(3000, 61);
    stsp_server_handle_s* handle_ = nullptr;
    std::unique_ptr<stsp_lsu> lsu_;
};

// Deleting the source while the listing of its reference objects or the
// sharer's counts cannot be read as a close writes them keeps the shared
// block: the sharer still restores exactly.
TEST_F(SharedBlocksHostTest, SourceDeletionKeepsBlocksItCannotProveUnused) {
    const std::string references = referencesTag("src");
    Fault notXml = fault(FaultKind::NotXml, "GET", "/rest/objects", references);
    notXml.httpStatus = 200;
    const struct {
        const char* name;
        Fault fault;       // on the listing of the source's reference objects
        const char* text;  // or the sharer's counts as stored
    } cases[] = {
        {"listing not XML", notXml, nullptr},
        {"listing empty", statusFault("GET", "/rest/objects", 200, 0, 1, references), nullptr},
        {"listing cut", fault(FaultKind::Cut, "GET", "/rest/objects", references, CurlRequest::kNetworkBudget),
         nullptr},
        {"listing fails", statusFault("GET", "/rest/objects", 500, 0, CurlRequest::kServerErrorBudget, references),
         nullptr},
        {"count zero", Fault(), "block0:0\n"},
        {"count negative", Fault(), "block0:-1\n"},
        {"count unreadable", Fault(), "block0:one\n"},
        {"name that is no block's", Fault(), "block0x:1\n"},
        {"name of a shared block", Fault(), "#src/block0:1\n"},
        {"name the source never had", Fault(), "block7:1\n"},
        {"last line without its line feed", Fault(), "block0:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        share();
        if (HasFatalFailure()) return;
        if (c.text != nullptr) {
            ASSERT_EQ(Seeder().replace(idTagged(pairTag("tgt", "src")), c.text), STS_EOK);
        } else {
            server().injectFault(c.fault);
        }
        const int deleted = deleteImage(lsu_.get(), "src");
        server().clearFaults();
        if (deleted == STS_EOK) {
            std::unique_ptr<sts_image_info_v10_t> info(new sts_image_info_v10_t());
            EXPECT_NE(describeImage(lsu_.get(), "src", info.get()), STS_EOK) << "deleted with 0, the image stays";
        }
        expectRestores("tgt", source.substr(1000, 40000) + own);
    }
}

// Deleting the sharer while the source exists keeps the source's blocks even
// when nothing else counts them: the source's own map still names them.
TEST_F(SharedBlocksHostTest, SharerDeletionKeepsBlocksTheirOwnerUses) {
    const struct {
        const char* name;
        const char* text;  // the source's own counts as stored, null: none
    } cases[] = {
        {"own counts gone", nullptr},
        {"own counts cut", "block0:1"},
        {"own counts zero", "block0:0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        share();
        if (HasFatalFailure()) return;
        const std::string counts = idTagged(pairTag("src", "src"));
        ASSERT_EQ(c.text != nullptr ? Seeder().replace(counts, c.text) : Seeder().remove(counts), STS_EOK);
        EXPECT_EQ(deleteImage(lsu_.get(), "tgt"), STS_EOK) << session.dump();
        expectRestores("src", source);
    }
}

// ---- answers without a usable size ------------------------------------------

// A deletion that cannot read the image's block map deletes nothing; once the
// store answers again the image restores and its deletion goes through.
TEST_F(StoreFaultsHostTest, DeletionOfAnImageListedWithoutASizeDeletesNothing) {
    stsp_server_handle_s* handle = openWithLsu("lsu1");
    ASSERT_NE(handle, nullptr);
    auto lsu = lsuOf(handle, "lsu1");
    const std::string data = pattern(20000, 70);
    ASSERT_EQ(backup(lsu.get(), "img", data), STS_EOK);
    for (const char* size : {"", "twenty"}) {
        SCOPED_TRACE(std::string("size \"") + size + "\"");
        Fault f = fault(FaultKind::ListedSize, "GET", "/rest/objects", tagOf(KIND_BLOCK_MAP, "img"));
        f.sizeText = size;
        server().injectFault(f);
        const size_t objects = server().dump().size();
        EXPECT_EQ(deleteImage(lsu.get(), "img"), STS_ESOFTWARE);
        server().clearFaults();
        EXPECT_EQ(server().dump().size(), objects) << describeObjects(server().dump());
        std::string restored;
        EXPECT_EQ(restoreImage(lsu.get(), "img", restored), STS_EOK);
        EXPECT_TRUE(restored == data);
    }
    EXPECT_EQ(deleteImage(lsu.get(), "img"), STS_EOK);
    EXPECT_TRUE(objectsBesideLsus().empty());
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

// ---- error answers to reads --------------------------------------------------

// An error answer to a ranged read never reaches the host's buffer, whatever
// its size against the buffer's.
TEST_F(StoreFaultsHostTest, ErrorAnswerToAReadLeavesTheHostsBufferAlone) {
    stsp_server_handle_s* handle = openWithLsu("lsu1");
    ASSERT_NE(handle, nullptr);
    auto lsu = lsuOf(handle, "lsu1");
    const std::string data = pattern(100000, 80);
    const std::string meta = pattern(100000, 81);
    ASSERT_EQ(backup(lsu.get(), "img", data, meta), STS_EOK);
    const struct {
        const char* name;
        std::string id;  // of the object whose reads fail
        bool metadata;
        uint64_t length;
    } cases[] = {
        {"image data, small buffer", idTagged(blockTag("img", 0)), false, 16},
        {"image data, large buffer", idTagged(blockTag("img", 0)), false, 65536},
        {"metadata, small buffer", idTagged(tagOf(KIND_METADATA, "img")), true, 16},
        {"metadata, large buffer", idTagged(tagOf(KIND_METADATA, "img")), true, 65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stsp_image_handle_s* reader = nullptr;
        ASSERT_EQ(openImage(lsu.get(), "img", 1, &reader), STS_EOK);
        server().injectFault(statusFault("GET", "/rest/objects/" + c.id, 404, 1003, 100));
        auto read = [&](std::string& buffer, uint64_t& got) {
            return c.metadata ? slot<read_meta_fn>(STSPI_SLOT_READ_IMAGE_META)(reader, &buffer[0], c.length, 0, &got)
                              : slot<read_image_fn>(STSPI_SLOT_READ_IMAGE)(reader, &buffer[0], c.length, 0, &got);
        };
        const std::string untouched(c.length, '\x5a');
        std::string buffer = untouched;
        uint64_t got = 0;
        const int status = read(buffer, got);
        server().clearFaults();
        EXPECT_EQ(status, STS_EINVAL);
        EXPECT_TRUE(buffer == untouched) << "the buffer holds: " << buffer.substr(0, 60);
        EXPECT_EQ(read(buffer, got), STS_EOK);
        EXPECT_TRUE(got == c.length && buffer == (c.metadata ? meta : data).substr(0, c.length));
        EXPECT_EQ(closeImage(reader), STS_EOK);
    }
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

// ---- creates that race -------------------------------------------------------

// Four server handles open the LSU list at once on a store that lacks the
// configured LSU: each list names it once, and afterwards the store holds one
// LSU object of that name, which every handle takes.
TEST_F(StoreFaultsHostTest, LsuListsOpenedAtOnceSettleOnOneLsu) {
    constexpr int kHosts = 4;
    configureLsu("racelsu");
    // Each create is applied a second after it arrives, so that every
    // listing is done before the first LSU object exists.
    Fault late = fault(FaultKind::Delay, "POST", "/rest/objects", "", kHosts);
    late.delayMs = 1000;
    server().injectFault(late);
    std::vector<std::unique_ptr<HostSession>> sessions;
    std::vector<stsp_server_handle_s*> handles(kHosts, nullptr);
    const auto block = credentialBlock(kUid, kSecret);
    for (int i = 0; i < kHosts; ++i) {
        sessions.emplace_back(new HostSession());
        ASSERT_EQ(slot<stspi_open_server_fn>(STSPI_SLOT_OPEN_SERVER)(sessions[i]->get(), emulatorName().c_str(),
                                                                      asCredentials(block), nullptr, &handles[i]),
                  STS_EOK);
    }
    std::vector<std::vector<std::string>> lists(kHosts);
    std::atomic<int> ready{0};
    std::vector<std::thread> hosts;
    for (int i = 0; i < kHosts; ++i) {
        hosts.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kHosts) std::this_thread::yield();
            lists[i] = listLsus(handles[i]);
        });
    }
    for (std::thread& host : hosts) host.join();
    server().clearFaults();
    for (int i = 0; i < kHosts; ++i) EXPECT_EQ(lists[i], std::vector<std::string>{"racelsu"}) << "host " << i;

    EXPECT_EQ(listLsus(handles[0]), std::vector<std::string>{"racelsu"});
    EXPECT_EQ(lsuObjects("racelsu"), 1u) << describeObjects(server().dump());
    for (int i = 0; i < kHosts; ++i) EXPECT_EQ(createAndCloseLsu(handles[i], "racelsu"), STS_EEXIST);
    EXPECT_EQ(lsuObjects("racelsu"), 1u);
    for (stsp_server_handle_s* handle : handles) EXPECT_EQ(closeServer(handle), STS_EOK);
}

}  // namespace
}  // namespace hosttest
