// Requests in flight together: the first attempts of a batch overlap on kept
// connections, and a request that fails is retried alone with the rules of a
// single request.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "transport_fixture.h"

using atmossim::FaultKind;
using curltest::fault;
using curltest::objectPath;
using curltest::pattern;

namespace {

class BatchTest : public curltest::TransportFixture {
protected:
    void SetUp() override {
        TransportFixture::SetUp();
        log.settings.traceLibcurl = true;  // the trace tells new connections from reused ones
        request.setSettings(log.settings);
    }
    // Objects holding the given contents.
    std::vector<std::string> makeObjects(const std::vector<std::string>& contents) {
        std::vector<std::string> ids;
        for (const std::string& content : contents) {
            ids.push_back(createObject());
            if (!content.empty()) {
                EXPECT_EQ(putRange(ids.back(), content), 0);
            }
        }
        return ids;
    }
    // A ranged read of length bytes of object id into buffer.
    CurlRequest::Transfer rangedRead(const std::string& id, std::string* buffer, size_t length) {
        headers.push_back(std::make_unique<AtmosRestHeader>(HTTP_GET, endpoint(), ObjectId(id)));
        headers.back()->setHeader("range", "Bytes=0-" + std::to_string(length - 1));
        buffer->assign(length, '\0');
        CurlRequest::Transfer t;
        t.request = headers.back().get();
        t.method = HTTP_GET;
        t.getData = &(*buffer)[0];
        t.getCapacity = length;
        return t;
    }
    CurlRequest::Transfer rangedWrite(const std::string& id, const std::string& data) {
        headers.push_back(std::make_unique<AtmosRestHeader>(HTTP_PUT, endpoint(), ObjectId(id)));
        headers.back()->setHeader("range", "Bytes=0-" + std::to_string(data.size() - 1));
        headers.back()->setHeaderNumber("content-length", data.size());
        CurlRequest::Transfer t;
        t.request = headers.back().get();
        t.method = HTTP_PUT;
        t.putData = data.data();
        t.putLength = data.size();
        return t;
    }
    CurlRequest::Transfer plain(int method, const std::string& id) {
        headers.push_back(id.empty() ? std::make_unique<AtmosRestHeader>(method, endpoint())
                                     : std::make_unique<AtmosRestHeader>(method, endpoint(), ObjectId(id)));
        CurlRequest::Transfer t;
        t.request = headers.back().get();
        t.method = method;
        return t;
    }

    std::vector<std::unique_ptr<AtmosRestHeader>> headers;
};

TEST_F(BatchTest, RangedReadsLandInTheirOwnBuffersAndAFailureIsRetriedAlone) {
    std::vector<std::string> contents;
    for (unsigned i = 0; i < 8; ++i) contents.push_back(pattern(1000 + i * 9000, i));
    std::vector<std::string> ids = makeObjects(contents);
    store().injectFault(fault(FaultKind::Drop, "GET", objectPath(ids[3]), 1));
    store().resetCounters();
    log.lines.clear();

    std::vector<std::string> buffers(8);
    std::vector<CurlRequest::Transfer> transfers;
    for (size_t i = 0; i < 8; ++i) transfers.push_back(rangedRead(ids[i], &buffers[i], contents[i].size()));
    EXPECT_EQ(request.performBatch(transfers, 8), 0);
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(transfers[i].status, 0);
        EXPECT_EQ(transfers[i].received, contents[i].size());
        EXPECT_TRUE(buffers[i] == contents[i]);
        EXPECT_EQ(store().requestCount("GET", objectPath(ids[i])), i == 3 ? 2u : 1u);
    }
    EXPECT_EQ(log.count("CurlRequest::perform", "Curl perform error, retrying (max: 8) after 2 seconds..."), 1);
    EXPECT_EQ(retryLines(), 1u);
    EXPECT_EQ(log.count("CurlRequest::perform", "setting getBuffer_.offset to 0"), 1);
    EXPECT_EQ(log.count("CurlRequest::perform", "check_curl_perform_result return:0."), 8);
    EXPECT_EQ(sleeps.seconds, std::vector<uint32_t>{2});
}

TEST_F(BatchTest, AtMostMaxInFlightAtOnceOnConnectionsThatAreKept) {
    std::vector<std::string> contents(9, pattern(3000, 5));
    std::vector<std::string> ids = makeObjects(contents);
    ASSERT_EQ(connectionsMade(), 1u);
    size_t idle = 1;  // connections kept from the requests before
    for (size_t inFlight : {3u, 3u, 6u, 1u}) {
        SCOPED_TRACE(inFlight);
        log.lines.clear();
        std::vector<std::string> buffers(ids.size());
        std::vector<CurlRequest::Transfer> transfers;
        for (size_t i = 0; i < ids.size(); ++i) {
            // Each answer takes a while, so that the requests in flight
            // overlap however fast the store is.
            atmossim::Fault slow = fault(FaultKind::Delay, "GET", objectPath(ids[i]), 1);
            slow.delayMs = 40;
            store().injectFault(slow);
            transfers.push_back(rangedRead(ids[i], &buffers[i], 3000));
        }
        EXPECT_EQ(request.performBatch(transfers, inFlight), 0);
        for (size_t i = 0; i < ids.size(); ++i) EXPECT_TRUE(buffers[i] == contents[i]) << i;
        // The first ones go out together, each on a connection of its own;
        // the rest take the connections these leave, and the kept ones serve
        // the next batch.
        EXPECT_EQ(connectionsMade(), inFlight > idle ? inFlight - idle : 0u);
        idle = std::max(idle, inFlight);
    }
}

// Transfers made only when their turn comes: never more than the requests in
// flight are held at once, also while one that failed waits for its retry,
// and nothing new starts before that retry.
TEST_F(BatchTest, TransfersAreMadeWhenTheirTurnComes) {
    log.settings.traceLibcurl = false;
    request.setSettings(log.settings);
    std::vector<std::string> contents;
    for (unsigned i = 0; i < 20; ++i) contents.push_back(pattern(2000 + i, i));
    std::vector<std::string> ids = makeObjects(contents);
    // The first answers take a while, so that four are surely in flight.
    atmossim::Fault slow = fault(FaultKind::Delay, "GET", "/rest/objects/*", 4);
    slow.delayMs = 200;
    store().injectFault(slow);
    store().injectFault(fault(FaultKind::Drop, "GET", objectPath(ids[5]), 1));
    store().resetCounters();

    std::vector<std::string> buffers(ids.size());
    std::vector<std::unique_ptr<CurlRequest::Transfer>> held(ids.size());
    size_t made = 0, live = 0, mostLive = 0, liveWhenFifthEnded = 0;
    std::vector<int> statuses(ids.size(), -1);
    const int status = request.performEach(
        [&]() -> CurlRequest::Transfer* {
            if (made == ids.size()) return nullptr;
            held[made] = std::make_unique<CurlRequest::Transfer>(rangedRead(ids[made], &buffers[made], 2000 + made));
            mostLive = std::max(mostLive, ++live);
            return held[made++].get();
        },
        [&](CurlRequest::Transfer& transfer) {
            for (size_t k = 0; k < held.size(); ++k) {
                if (held[k].get() != &transfer) continue;
                statuses[k] = transfer.status;
                EXPECT_EQ(transfer.received, contents[k].size()) << k;
                if (k == 5) liveWhenFifthEnded = live;
                held[k].reset();
            }
            --live;
        },
        4);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(made, ids.size());
    EXPECT_LE(mostLive, 4u);
    EXPECT_EQ(store().peakInFlight("GET"), 4u);
    // Transfer 5 was retried alone: the others had ended, none had begun.
    EXPECT_EQ(liveWhenFifthEnded, 1u);
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(statuses[i], 0);
        EXPECT_TRUE(buffers[i] == contents[i]);
        EXPECT_EQ(store().requestCount("GET", objectPath(ids[i])), i == 5 ? 2u : 1u);
    }
}

TEST_F(BatchTest, AnswersTheFirstFailureInVectorOrderAndEveryTransfersOwnStatus) {
    std::vector<std::string> contents = {pattern(500, 1), pattern(600, 2), "", pattern(700, 3), pattern(800, 4)};
    std::vector<std::string> ids = makeObjects(contents);
    // Two objects go away: a buffered read of one is "not found" at once, a
    // ranged read of the other is refused three times by its HTTP status.
    const std::string missingBuffered = ids[1];
    const std::string missingRanged = ids[3];
    ASSERT_EQ(remove(missingBuffered), 0);
    ASSERT_EQ(remove(missingRanged), 0);
    store().resetCounters();
    log.lines.clear();

    std::vector<std::string> buffers(5);
    std::vector<CurlRequest::Transfer> transfers;
    transfers.push_back(rangedRead(ids[0], &buffers[0], 500));
    transfers.push_back(plain(HTTP_GET, missingBuffered));
    transfers.push_back(plain(HTTP_HEAD, ids[2]));
    transfers.push_back(rangedRead(missingRanged, &buffers[3], 700));
    transfers.push_back(rangedRead(ids[4], &buffers[4], 800));
    const std::string untouched = buffers[3];
    EXPECT_EQ(request.performBatch(transfers, 4), 2060018);
    const int statuses[] = {0, 2060018, 0, 2060001, 0};
    for (size_t i = 0; i < transfers.size(); ++i) EXPECT_EQ(transfers[i].status, statuses[i]) << i;
    EXPECT_TRUE(buffers[0] == contents[0]);
    EXPECT_TRUE(buffers[4] == contents[4]);
    EXPECT_TRUE(buffers[3] == untouched);
    EXPECT_EQ(transfers[3].received, 0u);
    EXPECT_NE(transfers[1].body.find("<Code>1003</Code>"), std::string::npos);
    EXPECT_NE(transfers[2].responseHeaders.find("HTTP/1.1 200"), std::string::npos);
    EXPECT_EQ(store().requestCount("GET", objectPath(missingBuffered)), 1u);
    EXPECT_EQ(store().requestCount("GET", objectPath(missingRanged)), 3u);
    EXPECT_EQ(sleeps.seconds, (std::vector<uint32_t>{2, 2}));
}

// Random batches of reads, writes, metadata reads, creates and deletes,
// with random faults before their success: every transfer answers 0, makes
// the attempts its faults call for, and the store and the buffers hold what
// the model says.
TEST_F(BatchTest, RandomBatchesUnderFaultsMatchTheModel) {
    log.settings.traceLibcurl = false;
    request.setSettings(log.settings);
    struct Kind {
        FaultKind kind;
        int httpStatus;
        int atmosCode;
        bool doubles;  // the waits double (network, server error) or stay at 2 s
        bool reaches;  // the store may have acted before answering
    };
    const Kind kinds[] = {{FaultKind::Drop, 0, 0, true, true},
                          {FaultKind::Status, 500, 1001, true, true},
                          {FaultKind::Status, 400, 1002, false, false},
                          {FaultKind::Status, 0, 1006, false, false}};  // busy, 409
    for (unsigned seed : {3u, 17u, 29u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        std::vector<std::string> contents;
        for (int i = 0; i < 10; ++i) contents.push_back(pattern(1 + random() % 30000, seed + i));
        std::vector<std::string> ids = makeObjects(contents);
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            headers.clear();
            store().resetCounters();
            log.lines.clear();
            const size_t n = 1 + random() % 10;
            std::vector<std::string> buffers(n);
            std::vector<std::string> writes(n);
            std::vector<int> objectOf(n);
            std::vector<int> faults(n);
            std::vector<int> probeCalls(n, 0);
            std::vector<CurlRequest::Transfer> transfers;
            std::vector<int> kindOf(n);
            std::vector<bool> used(ids.size(), false);
            std::vector<bool> reaches(n, false);
            size_t expectedRetries = 0;
            std::vector<uint32_t> expectedWaits;  // the retries run in vector order
            bool created = false;
            for (size_t i = 0; i < n; ++i) {
                // Each object once per batch, so that the outcome does not
                // hang on the order of the requests.
                int object;
                do object = static_cast<int>(random() % ids.size());
                while (used[object]);
                used[object] = true;
                objectOf[i] = object;
                kindOf[i] = static_cast<int>(random() % 5);
                // Creates share one path, so a fault would take whichever
                // comes first: one create per batch.
                if (kindOf[i] == 3 && created) kindOf[i] = 2;
                created = created || kindOf[i] == 3;
                const std::string& id = ids[object];
                const char* verbs[] = {"GET", "PUT", "HEAD", "POST", "DELETE"};
                const std::string path = kindOf[i] == 3 ? "/rest/objects" : objectPath(id);
                faults[i] = random() % 3 == 0 ? 1 + static_cast<int>(random() % 2) : 0;
                const Kind& k = kinds[random() % 4];
                reaches[i] = k.reaches;
                for (int f = 0; f < faults[i]; ++f) expectedWaits.push_back(k.doubles ? 2u << f : 2u);
                if (faults[i] > 0) {
                    store().injectFault(fault(k.kind, verbs[kindOf[i]], path, faults[i], k.httpStatus, k.atmosCode));
                }
                expectedRetries += static_cast<size_t>(faults[i]);
                switch (kindOf[i]) {
                    case 0: transfers.push_back(rangedRead(id, &buffers[i], contents[object].size())); break;
                    case 1:
                        writes[i] = pattern(contents[object].size(), seed * 100 + round * 10 + i);
                        transfers.push_back(rangedWrite(id, writes[i]));
                        break;
                    case 2: transfers.push_back(plain(HTTP_HEAD, id)); break;
                    case 3: {
                        transfers.push_back(plain(HTTP_POST, ""));
                        transfers.back().request->setHeader("x-emc-listable-meta", "is_test/batch" + std::to_string(i));
                        int* calls = &probeCalls[i];
                        transfers.back().probe = [calls] { return ++*calls, 2060018; };
                        break;
                    }
                    default: transfers.push_back(plain(HTTP_DELETE, id)); break;
                }
            }
            const size_t inFlight = 1 + random() % 8;
            EXPECT_EQ(request.performBatch(transfers, inFlight), 0);
            const uint64_t posts = store().requestCount("POST", "/rest/objects");
            EXPECT_EQ(retryLines(), expectedRetries);
            EXPECT_EQ(sleeps.seconds, expectedWaits);
            sleeps.seconds.clear();
            for (size_t i = 0; i < n; ++i) {
                SCOPED_TRACE(i);
                const int object = objectOf[i];
                const std::string& id = ids[object];
                EXPECT_EQ(transfers[i].status, 0);
                switch (kindOf[i]) {
                    case 0:
                        EXPECT_EQ(transfers[i].received, contents[object].size());
                        EXPECT_TRUE(buffers[i] == contents[object]);
                        EXPECT_EQ(store().requestCount("GET", objectPath(id)), 1u + faults[i]);
                        break;
                    case 1: {
                        contents[object] = writes[i];
                        std::string stored;
                        EXPECT_TRUE(store().objectData(id, &stored));
                        EXPECT_TRUE(stored == writes[i]);
                        break;
                    }
                    case 3: {
                        AtmosRestHeader response(transfers[i].responseHeaders);
                        std::string made = response.readLocationId().getId();
                        std::string stored;
                        EXPECT_TRUE(store().objectData(made, &stored)) << made;
                        // A drop or an internal error may have made it: looked up first.
                        EXPECT_EQ(probeCalls[i], reaches[i] ? faults[i] : 0);
                        EXPECT_EQ(posts, 1u + faults[i]);
                        break;
                    }
                    case 4: {
                        std::string stored;
                        EXPECT_FALSE(store().objectData(id, &stored));
                        ids[object] = createObject();
                        if (!contents[object].empty()) {
                            EXPECT_EQ(putRange(ids[object], contents[object]), 0);
                        }
                        break;
                    }
                    default: break;
                }
            }
        }
    }
}

}  // namespace
