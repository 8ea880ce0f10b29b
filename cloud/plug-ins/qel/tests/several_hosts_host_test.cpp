// Several host processes (and threads with server handles of their own) on one
// LSU, and host processes that die at any request: through the loaded plug-in
// against the emulator, which holds the request at which a test kills a
// process or lets another one act. Whatever answered 0 restores exactly for
// as long as it exists; once everything is deleted, only LSU objects remain.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CurlRequest.h"
#include "support/host_faults.h"
#include "support/host_processes.h"

namespace hosttest {
namespace {

using atmossim::Fault;
using atmossim::FaultKind;

class SeveralHostsTest : public OneLsuFaultsTest {
protected:
    // A fresh store with the LSU.
    void fresh() {
        server().clearFaults();
        server().resetObjects();
        ASSERT_EQ(createAndCloseLsu(server_, "lsu1"), STS_EOK);
    }

    void expectRestores(const stsp_lsu* lsu, const std::string& name, const std::string& expected) {
        std::string restored;
        ASSERT_EQ(restoreImage(lsu, name, restored), STS_EOK) << name << "\n" << session.dump();
        ASSERT_TRUE(restored == expected) << name << " restores " << restored.size() << " bytes, not the "
                                          << expected.size() << " it was given";
    }
    void expectOnlyLsuObjects() {
        EXPECT_TRUE(objectsBesideLsus().empty()) << describeObjects(objectsBesideLsus());
    }
    // Deletes the image until a deletion answers 0, or finds it gone.
    void deleteForGood(const stsp_lsu* lsu, const std::string& name) {
        int status = deleteImage(lsu, name);
        if (status != STS_EOK && status != STS_ENOENT) status = deleteImage(lsu, name);
        EXPECT_TRUE(status == STS_EOK || status == STS_ENOENT) << name << ": " << status << "\n" << session.dump();
    }

    // Waits until the emulator holds a request; false when done() came first.
    static bool awaitHeld(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server().heldCount() == 0) {
            if (done() || std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
};

// ---- an inclusion and the deletion of its source --------------------------------

// The deletion of the source runs on a thread with a server handle of its
// own and is held at one of its requests; meanwhile this thread includes a
// range of the source, through a handle opened before, into a new image and
// closes it. Whichever goes first, the target restores exactly what the calls
// that answered 0 put there.
TEST_F(SeveralHostsTest, InclusionRacingTheDeletionOfItsSourceLosesNoByte) {
    const std::string source = pattern(300000, 1);
    const std::string own = pattern(5000, 2);
    struct Point {
        const char* name;
        const char* method;
        std::function<std::string()> path;
        bool included;  // whether the inclusion goes through at that point
    };
    const Point points[] = {
        {"before the deletion makes its delete marker", "POST", [] { return std::string("/rest/objects"); }, true},
        {"between its marker and the map token of the image", "POST",
         [&] { return "/rest/objects/" + imageId("src") + "?metadata/user"; }, false},
        {"between its count and the delete of the block", "DELETE",
         [&] { return "/rest/objects/" + idTagged(blockTag("src", 0)); }, false},
        {"before the delete of the image object", "DELETE", [&] { return "/rest/objects/" + imageId("src"); }, false},
    };
    for (const Point& point : points) {
        SCOPED_TRACE(point.name);
        fresh();
        ASSERT_EQ(backup(lsu_.get(), "src", source), STS_EOK);
        stsp_server_handle_s* other = openEmulator();
        ASSERT_NE(other, nullptr);
        auto otherLsu = lsuOf(other, "lsu1");
        stsp_image_handle_s* reader = nullptr;
        ASSERT_EQ(openImage(lsu_.get(), "src", 1, &reader), STS_EOK);

        server().injectFault(fault(FaultKind::Hold, point.method, point.path()));
        std::atomic<bool> deleted{false};
        int deletion = -1;
        std::thread deleter([&] {
            deletion = deleteImage(otherLsu.get(), "src");
            deleted = true;
        });
        const bool held = awaitHeld([&] { return deleted.load(); });
        EXPECT_TRUE(held) << "the deletion made no such request";

        stsp_image_handle_s* target = nullptr;
        ASSERT_EQ(createImage(lsu_.get(), "tgt", &target), STS_EOK);
        uint64_t included = 0;
        const int inclusion = includeInImage(target, 0, reader, 1000, 40000, &included);
        const int closed = writeAndClose(target, own, 40000, "", kMiB);
        EXPECT_EQ(closeImage(reader), STS_EOK);
        server().clearFaults();
        server().releaseHeld();
        deleter.join();
        EXPECT_EQ(closeServer(other), STS_EOK);

        ASSERT_EQ(closed, STS_EOK) << session.dump();
        EXPECT_EQ(inclusion == STS_EOK, point.included) << inclusion;
        const std::string shared = inclusion == STS_EOK ? source.substr(1000, 40000) : std::string(40000, '\0');
        expectRestores(lsu_.get(), "tgt", shared + own);
        if (deletion != STS_EOK) deleteForGood(lsu_.get(), "src");
        expectRestores(lsu_.get(), "tgt", shared + own);
        deleteForGood(lsu_.get(), "tgt");
        expectOnlyLsuObjects();
    }
}

// ---- passes that never reach their close ----------------------------------------

// A host process dies after its write buffers were stored, or after an
// inclusion, before the close: deleting the images finds every object the
// pass made, and its claim keeps nothing once its image is deleted.
TEST_F(SeveralHostsTest, PassesKilledBeforeTheirCloseLeaveNothingOnceDeleted) {
    const std::string first = pattern(2 * kMiB + 300, 3);
    const std::string second = pattern(kMiB / 2, 4);

    // Write buffers stored, no close.
    fresh();
    {
        HostProcess writer([&](HostProcess& self) {
            stsp_server_handle_s* handle = openEmulator();
            auto lsu = lsuOf(handle, "lsu1");
            stsp_image_handle_s* image = nullptr;
            if (createImage(lsu.get(), "img", &image) != STS_EOK) return;
            for (uint64_t at = 0; at < first.size(); at += kMiB) writeImage(image, first.substr(at, kMiB), at);
            self.say("written");
            raise(SIGKILL);
        });
        ASSERT_EQ(writer.lines(), std::vector<std::string>{"written"});
    }
    ASSERT_GE(idsTagged(blockTag("img", 1)).size(), 1u) << "the killed pass stored its buffers";
    EXPECT_EQ(deleteImage(lsu_.get(), "img"), STS_EOK) << session.dump();
    expectOnlyLsuObjects();
    ASSERT_EQ(backup(lsu_.get(), "img", second), STS_EOK);
    expectRestores(lsu_.get(), "img", second);
    EXPECT_EQ(deleteImage(lsu_.get(), "img"), STS_EOK);
    expectOnlyLsuObjects();

    // An inclusion, no close of its target; the images deleted in both orders.
    for (bool sourceFirst : {false, true}) {
        SCOPED_TRACE(sourceFirst ? "source deleted first" : "target deleted first");
        fresh();
        ASSERT_EQ(backup(lsu_.get(), "src", first), STS_EOK);
        HostProcess includer([&](HostProcess& self) {
            stsp_server_handle_s* handle = openEmulator();
            auto lsu = lsuOf(handle, "lsu1");
            stsp_image_handle_s* reader = nullptr;
            stsp_image_handle_s* target = nullptr;
            uint64_t included = 0;
            if (openImage(lsu.get(), "src", 1, &reader) != STS_EOK ||
                createImage(lsu.get(), "tgt", &target) != STS_EOK ||
                includeInImage(target, 0, reader, 0, first.size(), &included) != STS_EOK) {
                return;
            }
            self.say("included");
            raise(SIGKILL);
        });
        ASSERT_EQ(includer.lines(), std::vector<std::string>{"included"});
        if (sourceFirst) {
            EXPECT_EQ(deleteImage(lsu_.get(), "src"), STS_EOK) << session.dump();
            EXPECT_EQ(deleteImage(lsu_.get(), "tgt"), STS_EOK) << session.dump();
        } else {
            EXPECT_EQ(deleteImage(lsu_.get(), "tgt"), STS_EOK) << session.dump();
            expectRestores(lsu_.get(), "src", first);
            EXPECT_EQ(deleteImage(lsu_.get(), "src"), STS_EOK) << session.dump();
        }
        expectOnlyLsuObjects();
    }
}

// ---- claims whose answer is lost ------------------------------------------------

// The create of an inclusion's claim is applied but its answer lost, or it
// is not applied: the inclusion finds it (or makes it once) and answers 0,
// and no claim stays behind once both images are deleted.
TEST_F(SeveralHostsTest, ClaimWhoseCreateAnswerIsLostIsFoundNotLeft) {
    const std::string source = pattern(100000, 5);
    const Fault faults[] = {
        fault(FaultKind::ApplyDrop, "POST", "/rest/objects"),
        fault(FaultKind::ApplyDrop, "POST", "/rest/objects", "", CurlRequest::kNetworkBudget),
        fault(FaultKind::Drop, "POST", "/rest/objects"),
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(static_cast<int>(f.kind) * 100 + f.count);
        fresh();
        ASSERT_EQ(backup(lsu_.get(), "src", source), STS_EOK);
        stsp_image_handle_s* reader = nullptr;
        stsp_image_handle_s* target = nullptr;
        ASSERT_EQ(openImage(lsu_.get(), "src", 1, &reader), STS_EOK);
        ASSERT_EQ(createImage(lsu_.get(), "tgt", &target), STS_EOK);
        server().injectFault(f);
        uint64_t included = 0;
        EXPECT_EQ(includeInImage(target, 0, reader, 500, 20000, &included), STS_EOK) << session.dump();
        server().clearFaults();
        EXPECT_EQ(included, 20000u);
        EXPECT_EQ(idsTagged(pairTag("tgt", "src")).size(), 1u) << describeObjects(server().dump());
        EXPECT_EQ(closeImage(reader), STS_EOK);
        ASSERT_EQ(closeImage(target, 1), STS_EOK);
        expectRestores(lsu_.get(), "tgt", source.substr(500, 20000));
        EXPECT_EQ(deleteImage(lsu_.get(), "tgt"), STS_EOK);
        EXPECT_EQ(deleteImage(lsu_.get(), "src"), STS_EOK);
        expectOnlyLsuObjects();
    }
}

// ---- a name used again ----------------------------------------------------------

// A owns block0, B includes it, A is deleted (block0 stays for B) and made
// again: B's deletion frees the earlier A's block, whatever the new A holds.
TEST_F(SeveralHostsTest, ANameUsedAgainFreesTheBlocksOfItsEarlierImage) {
    const std::string earlier = pattern(60000, 6);
    const std::string later = pattern(7000, 7);
    for (bool empty : {true, false}) {
        SCOPED_TRACE(empty ? "the new image is empty" : "the new image has bytes");
        fresh();
        ASSERT_EQ(backup(lsu_.get(), "A", earlier), STS_EOK);
        ASSERT_EQ(includeThenWrite(lsu_.get(), "A", "B", 0, earlier.size(), "", 0), STS_EOK);
        ASSERT_EQ(deleteImage(lsu_.get(), "A"), STS_EOK);
        expectRestores(lsu_.get(), "B", earlier);

        ASSERT_EQ(backup(lsu_.get(), "A", empty ? std::string() : later), STS_EOK) << session.dump();
        expectRestores(lsu_.get(), "B", earlier);
        ASSERT_EQ(deleteImage(lsu_.get(), "B"), STS_EOK) << session.dump();
        expectRestores(lsu_.get(), "A", empty ? std::string() : later);
        ASSERT_EQ(deleteImage(lsu_.get(), "A"), STS_EOK) << session.dump();
        expectOnlyLsuObjects();
    }
}

// A deletion whose last step could not remove its delete marker leaves it
// behind; a new image of the name must not count as being deleted: the
// create removes the marker, and the image's blocks stay while it uses them.
TEST_F(SeveralHostsTest, ADeleteMarkerLeftBehindIsRemovedByTheNextCreateOfTheName) {
    const std::string bytes = pattern(50000, 14);
    fresh();
    const std::string marker = AtmosRestApi::objectTagIn(TAG_NEW, KIND_DELMARKER, "A");
    Seeder().create({{marker, "image_name"}}, {{"image_name", "A"}});
    ASSERT_EQ(backup(lsu_.get(), "A", bytes), STS_EOK);
    EXPECT_TRUE(idsTagged(marker).empty());
    ASSERT_EQ(includeThenWrite(lsu_.get(), "A", "B", 0, 20000, "", 0), STS_EOK);
    ASSERT_EQ(deleteImage(lsu_.get(), "B"), STS_EOK);
    expectRestores(lsu_.get(), "A", bytes);
    ASSERT_EQ(deleteImage(lsu_.get(), "A"), STS_EOK);
    expectOnlyLsuObjects();
}

// A host process dies in a deletion right after its delete marker was made:
// the image cannot be opened any more (its counts keep nothing), and a new
// deletion finishes the work.
TEST_F(SeveralHostsTest, AnImageWhoseDeletionDiedCannotBeOpenedUntilDeletedAgain) {
    fresh();
    ASSERT_EQ(backup(lsu_.get(), "A", pattern(30000, 15)), STS_EOK);
    {
        HostProcess deleter([&](HostProcess& self) {
            self.awaitStart();
            stsp_server_handle_s* handle = openEmulator();
            auto lsu = lsuOf(handle, "lsu1");
            deleteImage(lsu.get(), "A");
        });
        server().injectFault(fault(FaultKind::Hold, "POST", "/rest/objects/" + imageId("A") + "?metadata/user"));
        deleter.start();
        ASSERT_TRUE(awaitHeld([&] { return deleter.ended(); }));
        deleter.kill();
        server().clearFaults();
        server().releaseHeld();
    }
    ASSERT_EQ(idsTagged(AtmosRestApi::objectTagIn(TAG_NEW, KIND_DELMARKER, "A")).size(), 1u);
    stsp_image_handle_s* reader = nullptr;
    EXPECT_EQ(openImage(lsu_.get(), "A", 1, &reader), STS_ENOOBJ);
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(deleteImage(lsu_.get(), "A"), STS_EOK) << session.dump();
    expectOnlyLsuObjects();
}

// ---- a deletion whose evidence comes back cut ------------------------------------

// A listing that the deletion counts from comes back as status 200 with a
// body that is no listing: the deletion answers a failure, keeps every block
// the sharer reads and what it needs itself, and once the store answers
// again, a new deletion answers 0 and leaves nothing.
TEST_F(SeveralHostsTest, DeletionWhoseListingsComeBackCutFinishesWhenMadeAgain) {
    const std::string owner = pattern(2 * kMiB, 8);
    const std::string own = pattern(3000, 9);
    const struct {
        const char* name;
        std::string tag;
    } listings[] = {
        {"the reference objects of the image", referencesTag("A")},
        {"the image's own pair", pairTag("A", "A")},
        {"the objects of the image", imagePartTag("A")},
    };
    for (const auto& listing : listings) {
        SCOPED_TRACE(listing.name);
        fresh();
        ASSERT_EQ(backup(lsu_.get(), "A", owner), STS_EOK);
        ASSERT_EQ(includeThenWrite(lsu_.get(), "A", "B", 100, 5000, own, 5000), STS_EOK);

        Fault cut = fault(FaultKind::NotXml, "GET", "/rest/objects", listing.tag, 1000);
        cut.httpStatus = 200;
        server().injectFault(cut);
        const int status = deleteImage(lsu_.get(), "A");
        server().clearFaults();
        expectRestores(lsu_.get(), "B", owner.substr(100, 5000) + own);
        if (status == STS_EOK) {
            std::unique_ptr<sts_image_info_v10_t> info(new sts_image_info_v10_t());
            EXPECT_NE(describeImage(lsu_.get(), "A", info.get()), STS_EOK) << "deleted with 0, the image stays";
        } else {
            EXPECT_EQ(deleteImage(lsu_.get(), "A"), STS_EOK) << session.dump();
        }
        EXPECT_TRUE(idsTagged(blockTag("A", 1)).empty()) << "the block only A read stays";
        expectRestores(lsu_.get(), "B", owner.substr(100, 5000) + own);
        EXPECT_EQ(deleteImage(lsu_.get(), "B"), STS_EOK);
        expectOnlyLsuObjects();
    }
}

// ---- LSU lists opened at once ---------------------------------------------------

// Four host processes open the LSU list at the same moment on a store without
// the configured LSU: each may create it, each list names it once, and the
// next list leaves one LSU object.
TEST_F(SeveralHostsTest, LsuListsOpenedAtOnceInSeveralProcessesNameTheLsuOnce) {
    configureLsu("shared");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        server().resetObjects();
        std::vector<std::unique_ptr<HostProcess>> hosts;
        for (int i = 0; i < 4; ++i) {
            hosts.emplace_back(new HostProcess([&](HostProcess& self) {
                stsp_server_handle_s* handle = openEmulator();
                self.awaitStart();
                for (const std::string& name : listLsus(handle)) self.say(name);
                closeServer(handle);
            }));
        }
        for (auto& host : hosts) host->start();
        for (auto& host : hosts) {
            EXPECT_EQ(host->wait(), 0);
            EXPECT_EQ(host->lines(), std::vector<std::string>{"shared"});
        }
        EXPECT_GE(lsuObjects("shared"), 1u);
        stsp_server_handle_s* handle = openEmulator();
        EXPECT_EQ(listLsus(handle), std::vector<std::string>{"shared"});
        EXPECT_EQ(lsuObjects("shared"), 1u);
        EXPECT_EQ(closeServer(handle), STS_EOK);
    }
}

// ---- a host process killed at any request ---------------------------------------

// One host's work, told step by step: "begin NAME VERSION" before a pass,
// "ack NAME VERSION" once its close answered 0, "deleting NAME" before a
// deletion and "gone NAME" once it answered 0.
class KilledHostTest : public SeveralHostsTest {
protected:
    std::string content(const std::string& name, int version) const {
        if (name == "a") return pattern(2 * kMiB + 400, 10);
        if (name == "b") {
            std::string b = pattern(60000, 11) + content("a", 1).substr(1000, 150000);
            if (version >= 2) b += pattern(20000, 12);
            return b;
        }
        return pattern(30000, 13);
    }

    void work(HostProcess& self) {
        self.awaitStart();
        stsp_server_handle_s* handle = openEmulator();
        if (handle == nullptr) return;
        auto lsu = lsuOf(handle, "lsu1");
        auto step = [&](const std::string& line, int status) {
            if (status != STS_EOK) {
                self.say("failed " + line + " " + std::to_string(status));
                return false;
            }
            self.say(line);
            return true;
        };
        self.say("begin a 1");
        if (!step("ack a 1", backup(lsu.get(), "a", content("a", 1)))) return;

        self.say("begin b 1");
        stsp_image_handle_s* reader = nullptr;
        stsp_image_handle_s* b = nullptr;
        if (!step("opened a", openImage(lsu.get(), "a", 1, &reader))) return;
        if (!step("created b", createImage(lsu.get(), "b", &b))) return;
        if (!step("wrote b", writeImage(b, pattern(60000, 11), 0))) return;
        uint64_t included = 0;
        if (!step("included a", includeInImage(b, 60000, reader, 1000, 150000, &included))) return;
        closeImage(reader);
        if (!step("ack b 1", closeImage(b, 1))) return;

        self.say("begin b 2");
        if (!step("ack b 2", append(lsu.get(), "b", pattern(20000, 12), 210000))) return;

        self.say("deleting a");
        if (!step("gone a", deleteImage(lsu.get(), "a"))) return;

        self.say("begin c 1");
        if (!step("ack c 1", backup(lsu.get(), "c", content("c", 1)))) return;

        self.say("deleting b");
        if (!step("gone b", deleteImage(lsu.get(), "b"))) return;
        closeServer(handle);
        self.say("done");
    }

    // What the lines say of each image: the version that must restore
    // (0: none), and a later version it may restore as instead.
    struct Told {
        int acked = 0;
        int begun = 0;
        bool deleting = false;
    };
    static std::map<std::string, Told> told(const std::vector<std::string>& lines) {
        std::map<std::string, Told> images;
        for (const std::string& line : lines) {
            char word[16] = {};
            char name[16] = {};
            int version = 0;
            if (std::sscanf(line.c_str(), "%15s %15s %d", word, name, &version) < 2) continue;
            Told& image = images[name];
            const std::string what = word;
            if (what == "begin") image.begun = version;
            if (what == "ack") image.acked = version;
            if (what == "deleting") image.deleting = true;
            if (what == "gone") image = Told();
        }
        return images;
    }

    // After the kill: what was acknowledged restores, then every name is
    // deleted, one (again) made again and deleted, and only LSU objects remain.
    void checkAfter(const std::vector<std::string>& lines, const std::string& again, const std::string& where) {
        for (const auto& entry : told(lines)) {
            const std::string& name = entry.first;
            const Told& image = entry.second;
            if (image.deleting || image.acked == 0) continue;
            std::string restored;
            ASSERT_EQ(restoreImage(lsu_.get(), name, restored), STS_EOK) << where << name << "\n" << session.dump();
            const bool acked = restored == content(name, image.acked);
            const bool later = image.begun > image.acked && restored == content(name, image.begun);
            ASSERT_TRUE(acked || later) << where << name << " restores " << restored.size() << " bytes";
        }
        for (const char* name : {"a", "b", "c"}) {
            const int status = deleteImage(lsu_.get(), name);
            ASSERT_TRUE(status == STS_EOK || status == STS_ENOENT) << where << name << ": " << status << "\n"
                                                                 << session.dump();
        }
        ASSERT_TRUE(objectsBesideLsus().empty()) << where << describeObjects(objectsBesideLsus());
        ASSERT_EQ(backup(lsu_.get(), again, content(again, 1)), STS_EOK) << where << again << "\n" << session.dump();
        expectRestores(lsu_.get(), again, content(again, 1));
        ASSERT_EQ(deleteImage(lsu_.get(), again), STS_EOK) << where << again;
        ASSERT_TRUE(objectsBesideLsus().empty()) << where << describeObjects(objectsBesideLsus());
    }
};

// The host is killed at its Nth request, for every N, the request held before
// the store applies it (and for every other N also after); a fresh process
// restores what was acknowledged, backs a name up again and deletes
// everything.
TEST_F(KilledHostTest, AFreshProcessFinishesTheWorkOfAHostKilledAtAnyRequest) {
    fresh();
    server().resetCounters();
    {
        HostProcess whole([&](HostProcess& self) { work(self); });
        whole.start();
        ASSERT_EQ(whole.lines().back(), "done");
    }
    const int requests = static_cast<int>(server().requestCount(""));
    ASSERT_GT(requests, 20);
    for (int n = 0; n < requests; ++n) {
        for (bool applied : {false, true}) {
            if (applied && n % 2 == 1) continue;
            const std::string where = "killed at request " + std::to_string(n + 1) + " of " +
                                      std::to_string(requests) + (applied ? ", applied" : ", not applied") + "\n";
            fresh();
            HostProcess host([&](HostProcess& self) { work(self); });
            const bool killed = killAtRequest(server(), host, n, applied);
            const std::vector<std::string> lines = host.lines();
            if (!killed) {
                ASSERT_EQ(lines.empty() ? "" : lines.back(), "done") << where;
            }
            static const char* const kNames[] = {"a", "b", "c"};
            checkAfter(lines, kNames[n % 3], where);
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace hosttest
