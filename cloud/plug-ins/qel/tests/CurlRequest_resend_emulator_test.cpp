// Kept connections and the decision to send a request again: what a
// connection that dies between requests costs, a create whose answer is lost
// (never a second object), a delete whose answer is lost, and a randomized
// run of requests under faults checked against a model of the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "scripted_peer.h"
#include "transport_fixture.h"

using atmossim::Fault;
using atmossim::FaultKind;
using curltest::fault;
using curltest::kService;
using curltest::objectPath;
using curltest::pattern;

namespace {

const char* const kPerform = "CurlRequest::perform";

class ResendTest : public curltest::TransportFixture {
protected:
    void SetUp() override {
        TransportFixture::SetUp();
        log.settings.traceLibcurl = true;  // the trace tells new connections from reused ones
        request.setSettings(log.settings);
    }
    // The transport's own lines, in order.
    std::vector<std::string> performLines() const {
        std::vector<std::string> out;
        for (const auto& line : log.lines)
            if (line.function == kPerform) out.push_back(line.text);
        return out;
    }
    // A probe as a caller writes one: a tag lookup through the same client.
    CurlRequest::CreateProbe lookupProbe(const std::string& tag, std::vector<std::string>* found) {
        return [this, tag, found] {
            ++probeCalls;
            retryLineBeforeProbe = retryLines() > 0;
            int status = lookup(tag, found);
            if (status != 0) return status;
            return found->empty() ? 2060018 : 0;
        };
    }
    // A tag of one create alone.
    static std::string uniqueTag() {
        static int tags = 0;
        return "is_test/create" + std::to_string(++tags);
    }
    // The store applies a delayed request on a thread of its own: waits (in
    // real time, bounded) until the objects under tag are n.
    bool waitForStored(const std::string& tag, size_t n) {
        for (int i = 0; i < 1000; ++i) {
            if (storedWithTag(tag) == n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The trace of libcurl after the first line of the transport with this text.
    std::vector<std::string> traceAfter(const std::string& text) const {
        std::vector<std::string> out;
        bool seen = false;
        for (const auto& line : log.lines) {
            if (line.function == kPerform && line.text.compare(0, text.size(), text) == 0) seen = true;
            if (seen && line.function == "CurlDebug::logger") out.push_back(line.text);
        }
        return out;
    }
    static bool anyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; });
    }

    int probeCalls = 0;
    bool retryLineBeforeProbe = false;
};

TEST_F(ResendTest, RequestsOfOneClientShareOneConnection) {
    std::string id = createObject(uniqueTag());
    std::string data = pattern(5000, 1);
    std::vector<char> buffer(data.size());
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(putRange(id, data), 0);
        ASSERT_EQ(readRange(id, buffer.data(), buffer.size()), 0);
        ASSERT_EQ(request.takeReceivedLength(), data.size());
        AtmosRestHeader head(HTTP_HEAD, endpoint(), ObjectId(id));
        ASSERT_EQ(request.perform(head, HTTP_HEAD), 0);
        ASSERT_EQ(getService(), 0);
    }
    ASSERT_EQ(remove(id), 0);
    // 50 requests of every method: one connection, one handshake.
    EXPECT_EQ(connectionsMade(), 1u);
    EXPECT_EQ(log.withPrefix("CurlDebug::logger", "== Info: Re-using existing connection").size(), 49u);
    EXPECT_EQ(log.withPrefix("CurlDebug::logger", "== Info: SSL connection using").size(), 1u);
    // The first key share is one the store takes: no second client hello,
    // whatever the system's TLS configuration puts first.
    EXPECT_EQ(log.withPrefix("CurlDebug::logger", "== Info: TLSv1.3 (OUT), TLS handshake, Client hello").size(), 1u);
}

TEST_F(ResendTest, CaFileIsReadOncePerClient) {
    // A copy of the CA that is gone after the first connection: a second
    // connection of the same client still verifies the store.
    const std::string copy = ::testing::TempDir() + "resend_ca_" + std::to_string(platform::processId()) + ".pem";
    std::filesystem::copy_file(storeCaFile(), copy, std::filesystem::copy_options::overwrite_existing);
    request.setCaFile(copy);
    ASSERT_EQ(getService(), 0);
    std::filesystem::remove(copy);
    store().injectFault(fault(FaultKind::Drop, "GET", kService, 1));
    EXPECT_EQ(getService(), 0);
    // The first, the one libcurl wanted for its own resend, and the retry.
    EXPECT_EQ(connectionsMade(), 3u);

    // Another client must read the file, and finds none.
    CurlRequest other;
    wire(other);
    other.setCaFile(copy);
    useClient(&other);
    EXPECT_EQ(getService(), 2060017);
    useClient(nullptr);
}

struct DropCase {
    const char* name;
    int method;
    const char* verb;
    const char* rewindLine;  // under CurlRequest::perform, or null
};
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class ReusedDropTest : public ResendTest, public ::testing::WithParamInterface<DropCase> {
protected:
    struct Outcome {
        int status;
        std::vector<std::string> lines;
        std::vector<uint32_t> waits;
        uint64_t sent;
        std::vector<std::string> traceAfterRetry;
        std::string libcurlError;
    };
    // One request of the case's method on object id through client, its
    // first attempt dropped by the store.
    Outcome dropped(CurlRequest& through, const std::string& id, const std::string& data) {
        const DropCase& c = GetParam();
        const std::string path = c.method == HTTP_POST ? objectPath(id) + "?metadata/user" : objectPath(id);
        useClient(&through);
        store().resetCounters();
        store().injectFault(fault(FaultKind::Drop, c.verb, path, 1));
        log.lines.clear();
        sleeps.seconds.clear();
        Outcome out{};
        if (c.method == HTTP_PUT) {
            out.status = putRange(id, data);
        } else if (c.method == HTTP_GET) {
            std::string got(data.size(), '\0');
            out.status = readRange(id, &got[0], got.size());
            EXPECT_EQ(through.takeReceivedLength(), data.size());
            EXPECT_TRUE(got == data);
        } else {
            AtmosRestHeader header(c.method, endpoint(), ObjectId(id));
            if (c.method == HTTP_POST) {
                header.setQuery("metadata/user");
                header.setHeader("x-emc-meta", "state=dropped");
            }
            out.status = through.perform(header, c.method);
        }
        useClient(nullptr);
        out.lines = performLines();
        out.waits = sleeps.seconds;
        out.sent = count(c.verb, path);
        out.traceAfterRetry = traceAfter("Curl perform error, retrying");
        auto errors = log.withPrefix("Curl Debug", "Error returned from libcurl: ");
        if (errors.size() == 1) out.libcurlError = errors[0].text;
        return out;
    }
};

TEST_P(ReusedDropTest, CountsAsOneNetworkFailureAndResendsOnAFreshConnection) {
    const DropCase& c = GetParam();
    const std::string data = pattern(70000, 2);
    std::string ids[2];
    for (std::string& id : ids) {
        id = createObject(uniqueTag());
        ASSERT_EQ(putRange(id, data), 0);
    }
    // The drop meets a new client's first connection, then a kept one.
    CurlRequest fresh;
    wire(fresh);
    const Outcome onNew = dropped(fresh, ids[0], data);
    const Outcome onKept = dropped(request, ids[1], data);

    std::vector<std::string> expected = {"check_curl_perform_result return:2060019.",
                                         "Curl perform error, retrying (max: 8) after 2 seconds..."};
    if (c.rewindLine != nullptr) expected.push_back(c.rewindLine);
    expected.push_back("check_curl_perform_result return:0.");
    for (const Outcome* o : {&onNew, &onKept}) {
        EXPECT_EQ(o->status, 0);
        EXPECT_EQ(o->lines, expected);
        EXPECT_EQ(o->waits, std::vector<uint32_t>{2});
        EXPECT_EQ(o->sent, 2u);  // libcurl's own resend never reached the store
        // The retry makes a connection of its own.
        EXPECT_TRUE(anyStartsWith(o->traceAfterRetry, "== Info: Connected to "));
        EXPECT_FALSE(anyStartsWith(o->traceAfterRetry, "== Info: Re-using existing connection"));
    }
    // The kept connection died under the request: libcurl wanted to send it
    // again by itself and was refused.
    EXPECT_EQ(onKept.libcurlError, "Error returned from libcurl: Operation was aborted by an application callback (42)");
    EXPECT_NE(onNew.libcurlError, onKept.libcurlError);
    if (c.method == HTTP_PUT) {
        for (const std::string& id : ids) {
            std::string stored;
            ASSERT_TRUE(store().objectData(id, &stored));
            EXPECT_TRUE(stored == data);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, ReusedDropTest,
                         ::testing::Values(DropCase{"rangedRead", HTTP_GET, "GET", "setting getBuffer_.offset to 0"},
                                           DropCase{"rangedWrite", HTTP_PUT, "PUT", "setting putBuffer_.offset to 0"},
                                           DropCase{"head", HTTP_HEAD, "HEAD", nullptr},
                                           DropCase{"metadataUpdate", HTTP_POST, "POST", nullptr},
                                           DropCase{"remove", HTTP_DELETE, "DELETE", nullptr}),
                         [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

// A create whose attempt fails in one way or another, on a kept connection.
struct CreateCase {
    const char* name;
    std::vector<Fault> faults;  // on the create, in order
    bool withProbe;
    int probeAnswer;  // -1: a real lookup by tag
    bool late;        // the probe's lookup waits until the late create has landed
    int expected;
    uint64_t posts;
    size_t objects;  // under the create's tag in the end
    int probeCalls;
    bool recovered;
    std::vector<uint32_t> waits;
    const char* lastLine;  // under CurlRequest::perform, or null
};
void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

Fault lateCreate(int delayMs) {
    Fault f = fault(FaultKind::Delay, "POST", "/rest/objects", 1);
    f.delayMs = delayMs;
    return f;
}

class CreateResendTest : public ResendTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateResendTest, IsSentAgainOnlyWhenItSurelyDidNotReachTheStoreOrTheProbeFoundNothing) {
    const CreateCase& c = GetParam();
    const std::string tag = uniqueTag();
    ASSERT_EQ(getService(), 0);  // the create goes on a kept connection
    log.settings.timeoutSeconds = 1;  // the delayed answer comes after it
    request.setSettings(log.settings);
    for (const Fault& f : c.faults) store().injectFault(f);
    store().resetCounters();
    log.lines.clear();

    std::vector<std::string> found;
    CurlRequest::CreateProbe probe;
    if (c.withProbe && c.probeAnswer < 0) {
        auto lookupFound = lookupProbe(tag, &found);
        probe = [&, lookupFound] {
            // A create applied late lands while the client looks: wait for
            // it, as the store's own clock would let it land.
            if (c.late) {
                EXPECT_TRUE(waitForStored(tag, 1));
            }
            return lookupFound();
        };
    } else if (c.withProbe) {
        probe = [&] {
            ++probeCalls;
            retryLineBeforeProbe = retryLines() > 0;
            return c.probeAnswer;
        };
    }
    std::string id;
    EXPECT_EQ(create(tag, &id, probe), c.expected);
    EXPECT_EQ(request.lastRecoveredByProbe(), c.recovered);
    EXPECT_EQ(probeCalls, c.probeCalls);
    if (c.probeCalls > 0) {
        EXPECT_TRUE(retryLineBeforeProbe);
    }
    EXPECT_EQ(count("POST", "/rest/objects"), c.posts);
    EXPECT_EQ(sleeps.seconds, c.waits);
    if (c.lastLine != nullptr) {
        const auto* line = log.find(kPerform, c.lastLine);
        ASSERT_NE(line, nullptr) << c.lastLine;
        EXPECT_EQ(line->level, 4);
    }
    // A late create lands in the end: wait for what the case expects.
    EXPECT_TRUE(waitForStored(tag, c.objects)) << storedWithTag(tag);
    // The caller takes the object from its probe, or from this request's own
    // answer: the probe's listing left this request's headers alone.
    if (c.recovered && c.probeAnswer < 0) {
        EXPECT_EQ(found.size(), 1u);
        EXPECT_TRUE(id.empty());
    } else if (c.expected == 0 && !c.recovered) {
        std::string data;
        EXPECT_TRUE(store().objectData(id, &data)) << id;
    }
}

const Fault kDrop = fault(FaultKind::Drop, "POST", "/rest/objects", 1);
const Fault kInternal = fault(FaultKind::Status, "POST", "/rest/objects", 1, 500, 1001);
const Fault kBadRequest = fault(FaultKind::Status, "POST", "/rest/objects", 1, 400, 1002);

INSTANTIATE_TEST_SUITE_P(
    Faults, CreateResendTest,
    ::testing::Values(
        CreateCase{"lateAnswerFoundByProbe", {lateCreate(1500)}, true, -1, true, 0, 1, 1, 1, true, {}, nullptr},
        CreateCase{"droppedThenNotFoundAndSent", {kDrop}, true, -1, false, 0, 2, 1, 1, false, {2}, nullptr},
        CreateCase{"droppedTwice", {kDrop, kDrop}, true, -1, false, 0, 3, 1, 2, false, {2, 4}, nullptr},
        CreateCase{"internalErrorThenNotFoundAndSent", {kInternal}, true, -1, false, 0, 2, 1, 1, false, {2}, nullptr},
        CreateCase{"droppedWithoutProbe", {kDrop}, false, -1, false, 2060019, 1, 0, 0, false, {},
                   "Error: the create may have reached the store, it is not sent again."},
        CreateCase{"lateAnswerWithoutProbe", {lateCreate(1500)}, false, -1, false, 2060014, 1, 1, 0, false, {},
                   "Error: the create may have reached the store, it is not sent again."},
        CreateCase{"internalErrorWithoutProbe", {kInternal}, false, -1, false, 2060022, 1, 0, 0, false, {},
                   "Error: the create may have reached the store, it is not sent again."},
        // The store answered below 500: it made nothing.
        CreateCase{"refusedIsSentAgainWithoutProbe", {kBadRequest}, true, -1, false, 0, 2, 1, 0, false, {2}, nullptr},
        CreateCase{"probeFails", {kDrop}, true, 2060019, false, 2060019, 1, 0, 1, false, {2},
                   "Error: the lookup of the object of the create failed: 2060019."},
        CreateCase{"probeFindsWhatTheCallerKnows", {kInternal}, true, 0, false, 0, 1, 0, 1, true, {2}, nullptr}),
    [](const ::testing::TestParamInfo<CreateCase>& info) { return std::string(info.param.name); });

// A delete whose earlier attempt may have done its work.
struct DeleteCase {
    const char* name;
    std::vector<Fault> faults;  // on the delete, in order
    int expected;
    uint64_t deletes;
    bool goneLine;
    bool goneFromStore;  // faults of a status apply nothing
};
void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

Fault lateDelete(int delayMs) {
    Fault f = fault(FaultKind::Delay, "DELETE", "", 1);
    f.delayMs = delayMs;
    return f;
}

class DeleteResendTest : public ResendTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteResendTest, NotFoundAfterAnAttemptThatMayHaveReachedTheStoreIsDone) {
    const DeleteCase& c = GetParam();
    std::string id = createObject(uniqueTag());
    for (Fault f : c.faults) {
        if (f.path.empty()) f.path = objectPath(id);
        store().injectFault(f);
    }
    store().resetCounters();
    log.lines.clear();
    log.settings.timeoutSeconds = 1;
    request.setSettings(log.settings);
    EXPECT_EQ(remove(id), c.expected);
    EXPECT_EQ(count("DELETE", objectPath(id)), c.deletes);
    EXPECT_EQ(log.count(kPerform, "an earlier attempt of this delete reached the store: the object is gone."),
              c.goneLine ? 1 : 0);
    std::string data;
    EXPECT_EQ(store().objectData(id, &data), !c.goneFromStore);
}

const Fault kDeleteMissing = fault(FaultKind::Status, "DELETE", "", 1, 404, 1003);

INSTANTIATE_TEST_SUITE_P(
    Faults, DeleteResendTest,
    ::testing::Values(
        // The first answer is lost while the store deletes late; the second
        // attempt, applied after it, finds nothing.
        DeleteCase{"lateThenGone", {lateDelete(1100), lateDelete(600)}, 0, 2, true, true},
        DeleteCase{"droppedThenNotFound", {fault(FaultKind::Drop, "DELETE", "", 1), kDeleteMissing}, 0, 2, true, false},
        DeleteCase{"internalErrorThenNotFound", {fault(FaultKind::Status, "DELETE", "", 1, 500, 1001), kDeleteMissing},
                   0, 2, true, false},
        // An attempt the store refused did nothing: "not found" stands.
        DeleteCase{"refusedThenNotFound", {fault(FaultKind::Status, "DELETE", "", 1, 400, 1002), kDeleteMissing},
                   2060018, 2, false, false},
        DeleteCase{"notFoundAtOnce", {kDeleteMissing}, 2060018, 1, false, false}),
    [](const ::testing::TestParamInfo<DeleteCase>& info) { return std::string(info.param.name); });

TEST_F(ResendTest, CreateThatNeverLeftIsRetriedWithoutProbe) {
    log.settings.traceLibcurl = false;
    log.settings.connectTimeoutSeconds = 1;
    request.setSettings(log.settings);
    // A port where nothing listens, and a peer that takes the connection but
    // never answers the TLS handshake: no create ever leaves.
    curltest::ScriptedPeer silent;
    struct Case {
        std::string address;
        int expected;
        int attempts;
    };
    for (const Case& c : {Case{"127.0.0.1:1", 2060019, 9}, Case{silent.address(), 2060014, 3}}) {
        SCOPED_TRACE(c.address);
        log.lines.clear();
        AtmosRestHeader header(HTTP_POST, AtmosEndpoint(c.address, qeltest::kUid, qeltest::kSecret));
        int calls = 0;
        EXPECT_EQ(request.perform(header, HTTP_POST, [&] { return ++calls, 0; }), c.expected);
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(log.count(kPerform, "check_curl_perform_result return:" + std::to_string(c.expected) + "."),
                  c.attempts);
        EXPECT_FALSE(request.lastRecoveredByProbe());
    }
}

// Random requests on a few objects with random faults before their success,
// on one kept connection. Every request answers 0, makes exactly the attempts
// and waits its faults call for, and the store holds what the model holds: one
// object per create, and the bytes written.
TEST_F(ResendTest, RandomRequestsUnderFaultsKeepTheStoreExact) {
    log.settings.traceLibcurl = false;
    request.setSettings(log.settings);
    struct Kind {
        FaultKind kind;
        int httpStatus;
        int atmosCode;
        int waitClass;  // 0 network, 1 server error, 2 refused
        bool reaches;   // the store may have acted before answering
    };
    const Kind kinds[] = {{FaultKind::Drop, 0, 0, 0, true},
                          {FaultKind::Status, 500, 1001, 1, true},
                          {FaultKind::NotXml, 503, 0, 1, true},
                          {FaultKind::Status, 400, 1002, 2, false},
                          {FaultKind::Status, 403, 0, 2, false}};
    for (unsigned seed : {11u, 23u, 47u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        std::map<std::string, std::string> model;  // id -> content
        std::map<std::string, std::string> tagOf;
        for (int step = 0; step < 40; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const int op = model.empty() ? 0 : static_cast<int>(random() % 5);
            std::string id;
            if (op != 0) {
                auto it = model.begin();
                std::advance(it, random() % model.size());
                id = it->first;
            }
            const char* verb = op == 0 ? "POST" : op == 1 ? "PUT" : op == 2 ? "GET" : op == 3 ? "HEAD" : "DELETE";
            const std::string path = op == 0 ? "/rest/objects" : objectPath(id);
            const bool faulty = random() % 2 == 0;
            const Kind& k = kinds[random() % 5];
            const int faults = faulty ? 1 + static_cast<int>(random() % 2) : 0;
            if (faults > 0) store().injectFault(fault(k.kind, verb, path, faults, k.httpStatus, k.atmosCode));
            store().resetCounters();
            sleeps.seconds.clear();
            probeCalls = 0;

            int status = -1;
            uint64_t lookups = 0;
            if (op == 0) {
                const std::string tag = uniqueTag();
                std::vector<std::string> found;
                status = create(tag, &id, lookupProbe(tag, &found));
                lookups = count("GET", "/rest/objects");
                EXPECT_EQ(storedWithTag(tag), 1u);
                model[id] = "";
                tagOf[id] = tag;
            } else if (op == 1) {
                const uint64_t offset = model[id].size() == 0 ? 0 : random() % (model[id].size() + 1);
                const std::string data = pattern(1 + random() % 20000, seed + step);
                status = putRange(id, data, offset);
                std::string& content = model[id];
                if (content.size() < offset + data.size()) content.resize(offset + data.size(), '\0');
                content.replace(offset, data.size(), data);
            } else if (op == 2) {
                const std::string& content = model[id];
                std::string got(content.size() + 1, '\x5a');
                if (content.empty()) {
                    AtmosRestHeader header(HTTP_GET, endpoint(), ObjectId(id));
                    status = request.perform(header, HTTP_GET);
                } else {
                    status = readRange(id, &got[0], content.size());
                    EXPECT_EQ(request.takeReceivedLength(), content.size());
                    EXPECT_TRUE(got.compare(0, content.size(), content) == 0);
                }
                EXPECT_EQ(got.back(), '\x5a');
            } else if (op == 3) {
                AtmosRestHeader header(HTTP_HEAD, endpoint(), ObjectId(id));
                status = request.perform(header, HTTP_HEAD);
            } else {
                status = remove(id);
                model.erase(id);
            }
            EXPECT_EQ(status, 0) << verb << " fault " << faults;
            EXPECT_EQ(count(verb, path), static_cast<uint64_t>(1 + faults)) << verb;
            // Only a create that may have reached the store asks first.
            const int expectedProbes = op == 0 && k.reaches ? faults : 0;
            EXPECT_EQ(probeCalls, expectedProbes);
            if (op == 0) {
                EXPECT_EQ(lookups, static_cast<uint64_t>(expectedProbes));
            }
            std::vector<uint32_t> waits;
            for (int i = 0; i < faults; ++i) waits.push_back(k.waitClass == 2 ? 2u : 2u << i);
            EXPECT_EQ(sleeps.seconds, waits);
        }
        for (const auto& object : model) {
            std::string stored;
            ASSERT_TRUE(store().objectData(object.first, &stored));
            EXPECT_TRUE(stored == object.second) << object.first;
            EXPECT_EQ(storedWithTag(tagOf[object.first]), 1u);
        }
    }
}

}  // namespace
