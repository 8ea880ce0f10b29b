// The test-only control surface: faults, counters, dump and reset, in C++ and
// over HTTPS, and the objects kept in a data directory.
#include "support/sim_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

namespace {

using atmossim::Fault;
using atmossim::FaultKind;
using simtest::Emulator;
using simtest::Headers;

// Fills the fields that select requests. An empty method matches any method, and count is the
// number of requests the fault takes. What a kind needs besides, such as httpStatus, delayMs or
// cutBytes, the caller sets before injectFault, which is given the finished fault.
Fault fault(FaultKind kind, const std::string& method, const std::string& path,
            const std::string& tag = "", int count = 1) {
  Fault f;
  f.kind = kind;
  f.method = method;
  f.path = path;
  f.tag = tag;
  f.count = count;
  return f;
}

// GoogleTest builds a new fixture for each test, so objects, faults and counters do not carry
// over. The emulator is declared before the client because the client is made from it.
class ControlTest : public ::testing::Test {
 protected:
  // Returns the id from the answer's location. The default tag t=1 gives each object one metadata
  // entry, which later size checks count.
  std::string create(const std::string& body, const std::string& listable = "t=1") {
    auto r = client.send("POST", "/rest/objects", {{"x-emc-listable-meta", listable}}, body);
    EXPECT_EQ(r.status, 201);
    return simtest::locationId(r);
  }

  Emulator emulator;
  simtest::Client client = emulator.client();
};

TEST_F(ControlTest, StatusFaultsWithAndWithoutAnAtmosBody) {
  // Code 0 asks for a bare status without an Atmos body. Status 0 leaves the choice to the code:
  // 1006 is then answered with 409.
  const struct {
    int status, code;
    long expectStatus;
    int expectCode;
  } cases[] = {
      {404, 1003, 404, 1003}, {403, 1032, 403, 1032}, {500, 1001, 500, 1001},
      {409, 1016, 409, 1016}, {0, 1006, 409, 1006},   {403, 0, 403, 0},
      {504, 0, 504, 0},       {301, 0, 301, 0},
  };
  for (const auto& c : cases) {
    Fault f = fault(FaultKind::Status, "GET", "/rest/service");
    f.httpStatus = c.status;
    f.atmosCode = c.code;
    // The fault has a count of 1 and is spent by the next send, so each round starts without
    // leftovers.
    emulator.server.injectFault(f);
    auto r = client.send("GET", "/rest/service");
    EXPECT_EQ(r.status, c.expectStatus) << c.status << "/" << c.code;
    EXPECT_EQ(r.atmosCode(), c.expectCode) << c.status << "/" << c.code;
    if (!c.code) {
      EXPECT_TRUE(r.body.empty());
    }
  }
  EXPECT_EQ(client.send("GET", "/rest/service").status, 200);  // all used up
}

TEST_F(ControlTest, FaultsHitOnlyTheNextMatchingRequests) {
  // The object carries is_lsu only, so the listing of tag t below answers 404 by itself; the fault
  // would have answered 500.
  const std::string id = create("0123456789", "is_lsu=1");
  Fault f = fault(FaultKind::Status, "GET", "/rest/objects", "is_lsu", 2);
  f.httpStatus = 500;
  f.atmosCode = 1040;
  emulator.server.injectFault(f);
  // Another tag, another method, another path: untouched.
  EXPECT_EQ(client.send("GET", "/rest/objects", {{"x-emc-tags", "t"}}).status, 404);
  EXPECT_EQ(client.send("GET", "/rest/objects/" + id).status, 200);
  // Carries the fault's tag but neither its method nor its path: the parts of a fault must match
  // together. Had this taken one of the two counts, the loop below would fail in its second round.
  EXPECT_EQ(client.send("PUT", "/rest/objects/" + id, {{"x-emc-tags", "is_lsu"}}, std::string("x")).status, 200);
  for (int i = 0; i < 2; ++i) {
    auto r = client.send("GET", "/rest/objects", {{"x-emc-tags", "is_lsu"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.atmosCode(), 1040);
  }
  EXPECT_EQ(client.send("GET", "/rest/objects", {{"x-emc-tags", "is_lsu"}}).status, 200);

  // A prefix pattern; a pattern with a query names that query only.
  emulator.server.injectFault(fault(FaultKind::NotXml, "", "/rest/objects/*", "", 1));
  // The empty method lets the fault take a DELETE, and the pattern's star stands for the object
  // id.
  auto notXml = client.send("DELETE", "/rest/objects/" + id);
  EXPECT_EQ(notXml.status, 500);
  EXPECT_EQ(notXml.body.find('<'), std::string::npos);
  emulator.server.injectFault(fault(FaultKind::Drop, "GET", "/rest/objects?listabletags"));
  // Same path without the query, so the drop stays pending for the request below. Only the
  // transport result matters here, not the status.
  EXPECT_EQ(client.send("GET", "/rest/objects", {{"x-emc-tags", "t"}}).curl, CURLE_OK);
  // libcurl silently resends a request whose reused connection died without
  // an answer, so a drop is observed on a fresh connection.
  EXPECT_NE(emulator.client().send("GET", "/rest/objects?listabletags", {{"x-emc-tags", ""}}).curl,
            CURLE_OK);
}

TEST_F(ControlTest, DroppedDelayedAndCutAnswers) {
  const std::string data(1000, 'd');
  const std::string id = create(data);

  // Two drops for two rounds, each from a new client. The close may reach libcurl as an empty
  // reply or as a receive error, so both codes are accepted.
  emulator.server.injectFault(fault(FaultKind::Drop, "GET", "/rest/objects/" + id, "", 2));
  for (int i = 0; i < 2; ++i) {
    auto r = emulator.client().send("GET", "/rest/objects/" + id);
    EXPECT_TRUE(r.curl == CURLE_GOT_NOTHING || r.curl == CURLE_RECV_ERROR) << r.curl;
  }
  EXPECT_EQ(client.send("GET", "/rest/objects/" + id).body, data);

  Fault delay = fault(FaultKind::Delay, "GET", "/rest/objects/" + id);
  // Ten times the client's 300 ms limit, so the timeout comes well before the answer.
  delay.delayMs = 3000;
  emulator.server.injectFault(delay);
  client.setTimeoutMs(300);
  EXPECT_EQ(client.send("GET", "/rest/objects/" + id).curl, CURLE_OPERATION_TIMEDOUT);
  // Without this the requests that follow would run under the 300 ms limit too.
  client.setTimeoutMs(20000);

  Fault cut = fault(FaultKind::Cut, "GET", "/rest/objects/" + id);
  // The answer announces the full 1000 bytes and ends after 100, which libcurl reports as a
  // partial file while keeping the bytes that came.
  cut.cutBytes = 100;
  emulator.server.injectFault(cut);
  auto r = client.send("GET", "/rest/objects/" + id);
  EXPECT_EQ(r.curl, CURLE_PARTIAL_FILE);
  EXPECT_EQ(r.header("content-length"), "1000");
  EXPECT_EQ(r.body, data.substr(0, 100));

  // A cut answer without a body still ends short.
  emulator.server.injectFault(fault(FaultKind::Cut, "POST", "/rest/objects"));
  EXPECT_EQ(client.send("POST", "/rest/objects", {}, std::string()).curl, CURLE_PARTIAL_FILE);
}

TEST_F(ControlTest, RangedReadsAnsweredWithAnotherRangeOrTheWholeObject) {
  const std::string data = "0123456789abcdefghij";
  const std::string id = create(data);
  // The request asks for bytes 10 to 14. With from 0 and bytes -1 the length of 5 is kept and only
  // the start moves, giving 0-4; with from 10 and bytes 2 the start is right and the answer stops
  // at 11. NoRange answers 200 with the 20 bytes and no Content-Range, which the header lookup
  // shows as an empty string.
  const struct {
    const char* what;
    FaultKind kind;
    long long from, bytes;
    long status;
    const char* contentRange;
    std::string body;
  } cases[] = {
      {"another start", FaultKind::WrongRange, 0, -1, 206, "bytes 0-4/20", "01234"},
      {"a short answer", FaultKind::WrongRange, 10, 2, 206, "bytes 10-11/20", "ab"},
      {"the whole object", FaultKind::NoRange, 0, -1, 200, "", data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fault f = fault(c.kind, "GET", "/rest/objects/" + id);
    f.fromByte = c.from;
    f.cutBytes = c.bytes;
    emulator.server.injectFault(f);
    auto r = client.send("GET", "/rest/objects/" + id, {{"Range", "Bytes=10-14"}});
    EXPECT_EQ(r.curl, CURLE_OK);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-range"), c.contentRange);
    // The length header agrees with the body sent, so libcurl sees a complete transfer; only
    // status and Content-Range give the difference away.
    EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(r.body, c.body);
  }
  // Used up; a read without a range is no ranged read.
  emulator.server.injectFault(fault(FaultKind::WrongRange, "GET", "/rest/objects/" + id));
  EXPECT_EQ(client.send("GET", "/rest/objects/" + id).body, data);
  EXPECT_EQ(client.send("GET", "/rest/objects/" + id, {{"Range", "Bytes=10-14"}}).body, "abcde");
}

TEST_F(ControlTest, ApplyDropAppliesTheRequestThenClosesWithoutAnAnswer) {
  const std::string id = create("abc");
  const std::string doomed = create("d");
  auto& s = emulator.server;
  // Returns a copy, because the dump it searches is a temporary; an unknown id gives an empty
  // vector.
  auto metadataOf = [&](const std::string& objectId) {
    for (const auto& o : s.dump())
      if (o.id == objectId) return o.metadata;
    return std::vector<atmossim::MetaEntry>();
  };
  // The rows run in order on the same objects. The POST row counts three: id, doomed and the new
  // one, so it has to come before the DELETE. The metadata row expects two entries on id, the t=1
  // from create and the added k=v. Since no answer arrives, applied looks into the server for the
  // effect.
  const struct {
    const char* method;
    std::string target;
    Headers headers;
    std::string body;
    bool overHttps;
    std::function<bool()> applied;
  } cases[] = {
      {"POST", "/rest/objects", {{"x-emc-listable-meta", "made=1"}}, "new", false,
       [&] { return s.dump().size() == 3 && s.dump().back().metadata.at(0).name == "made"; }},
      {"PUT", "/rest/objects/" + id, {{"range", "Bytes=3-5"}}, "def", true,
       [&] {
         // The object holds three bytes, so a range starting at 3 appends: abc becomes abcdef.
         std::string data;
         return s.objectData(id, &data) && data == "abcdef";
       }},
      {"POST", "/rest/objects/" + id + "?metadata/user", {{"x-emc-meta", "k=v"}}, "", false,
       [&] { return metadataOf(id).size() == 2 && metadataOf(id).back().value == "v"; }},
      {"DELETE", "/rest/objects/" + doomed, {}, "", true,
       [&] {
         std::string data;
         return !s.objectData(doomed, &data);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    if (c.overHttps) {
      // The target goes into the query string unescaped. The rows sent this way hold no ? or &,
      // which would be ambiguous there; the target with ?metadata/user is injected in C++.
      ASSERT_EQ(client.control("POST", "/_sim/faults?kind=applydrop&method=" +
                                           std::string(c.method) + "&path=" + c.target).status,
                200);
    } else {
      s.injectFault(fault(FaultKind::ApplyDrop, c.method, c.target));
    }
    // Leaves only the faulted request to be counted. The 1 expected below shows that it arrived
    // once; a resend would make it 2.
    s.resetCounters();
    // A fresh connection, so that libcurl does not send the request again.
    auto r = emulator.client().send(c.method, c.target, c.headers, c.body);
    EXPECT_TRUE(r.curl == CURLE_GOT_NOTHING || r.curl == CURLE_RECV_ERROR) << r.curl;
    // Status 0 and empty headers: not even a status line came back.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.rawHeaders.empty()) << r.rawHeaders;
    EXPECT_TRUE(c.applied());
    EXPECT_EQ(s.requestCount(""), 1u);
  }
}

TEST_F(ControlTest, ADelayedRequestIsAppliedAlsoWhenTheClientHasGivenUp) {
  Fault delay = fault(FaultKind::Delay, "POST", "/rest/objects");
  // Long against the client's 100 ms, so the dump below is taken while the request is still held
  // back.
  delay.delayMs = 5000;
  emulator.server.injectFault(delay);
  client.setTimeoutMs(100);
  EXPECT_EQ(client.send("POST", "/rest/objects", {}, std::string("late")).curl,
            CURLE_OPERATION_TIMEDOUT);
  EXPECT_TRUE(emulator.server.dump().empty());  // not before the delay is over
  // Stopping ends the delay and waits for the connection's thread.
  emulator.server.stop();
  // The objects can still be read after stop, which ends the service but does not empty the store.
  const auto objects = emulator.server.dump();
  ASSERT_EQ(objects.size(), 1u);
  std::string data;
  EXPECT_TRUE(emulator.server.objectData(objects[0].id, &data));
  EXPECT_EQ(data, "late");
}

// A test waits for the requests a client gave up on to land, in C++ and over
// HTTPS, instead of sleeping past their delay.
TEST_F(ControlTest, DelayedRequestsAreCountedUntilApplied) {
  auto& s = emulator.server;
  EXPECT_EQ(s.delayedCount(), 0);
  // With a wait of 0 this only asks: true when nothing is held back, false while something is.
  EXPECT_TRUE(s.awaitDelayed(0));
  for (const bool overHttps : {false, true}) {
    SCOPED_TRACE(overHttps ? "over HTTPS" : "in C++");
    // Removes the object of the first round, as each round expects to find exactly one.
    s.resetObjects();
    Fault delay = fault(FaultKind::Delay, "POST", "/rest/objects");
    // Leaves about 2.4 seconds after the client's timeout for the checks that must see the request
    // still pending.
    delay.delayMs = 2500;
    s.injectFault(delay);
    client.setTimeoutMs(100);
    EXPECT_EQ(client.send("POST", "/rest/objects", {}, std::string("late")).curl, CURLE_OPERATION_TIMEDOUT);
    // The short limit is meant for the abandoned request alone; the waiting control request below
    // outlasts 100 ms.
    client.setTimeoutMs(20000);
    // The request stays counted though its client has gone, and its object is not yet in the dump.
    EXPECT_EQ(s.delayedCount(), 1);
    EXPECT_FALSE(s.awaitDelayed(0));
    EXPECT_TRUE(s.dump().empty());
    if (overHttps) {
      EXPECT_EQ(client.control("GET", "/_sim/delayed").body, "1\n");
      // wait is an upper limit in milliseconds. The answer comes when the delayed request has
      // landed, and its body is the number still pending.
      EXPECT_EQ(client.control("GET", "/_sim/delayed?wait=60000").body, "0\n");
    } else {
      EXPECT_TRUE(s.awaitDelayed(60000));
    }
    EXPECT_EQ(s.delayedCount(), 0);
    const auto objects = s.dump();
    ASSERT_EQ(objects.size(), 1u);
    std::string data;
    EXPECT_TRUE(s.objectData(objects[0].id, &data));
    EXPECT_EQ(data, "late");
  }
  // Other faults and requests without a fault are not counted.
  s.injectFault(fault(FaultKind::Drop, "GET", "/rest/service"));
  // The result is not checked: on a reused connection libcurl may resend by itself and get 200.
  // Either way the drop is spent before the next request.
  client.send("GET", "/rest/service");
  EXPECT_EQ(client.send("GET", "/rest/service").status, 200);
  EXPECT_EQ(s.delayedCount(), 0);
  EXPECT_EQ(client.control("POST", "/_sim/delayed").status, 405);
}

TEST_F(ControlTest, SkipLetsMatchingRequestsPassBeforeTheFaultTakes) {
  // The other path names an object that does not exist, so its ordinary answer is 404 and differs
  // from both 200 and the injected statuses.
  const std::string service = "/rest/service", other = "/rest/objects/" + std::string(44, 'a');
  auto status = [](const std::string& path, int skip, int count, int httpStatus) {
    Fault f = fault(FaultKind::Status, "GET", path, "", count);
    f.skip = skip;
    f.httpStatus = httpStatus;
    return f;
  };
  // Each row lists the faults in the order of injection and the requests with the status each
  // should get. In the third row both faults skip one request, but the second begins to count only
  // after the first has struck: 200, 503, 200, 500, 200. Counted side by side, the third request
  // would already get 500. In the last row the fault for the other path strikes at once, although
  // an earlier one is still skipping.
  const struct {
    const char* name;
    std::vector<Fault> faults;
    std::vector<std::pair<std::string, long>> requests;  // path, status expected
  } cases[] = {
      {"two pass, two taken",
       {status(service, 2, 2, 503)},
       {{service, 200}, {service, 200}, {service, 503}, {service, 503}, {service, 200}}},
      {"requests that do not match are not counted",
       {status(service, 1, 1, 503)},
       {{other, 404}, {service, 200}, {other, 404}, {service, 503}, {service, 200}}},
      {"a later fault waits until the earlier is used up",
       {status(service, 1, 1, 503), status(service, 1, 1, 500)},
       {{service, 200}, {service, 503}, {service, 200}, {service, 500}, {service, 200}}},
      {"a fault for other requests is not held back",
       {status(service, 2, 1, 503), status(other, 0, 1, 500)},
       {{other, 500}, {service, 200}, {other, 404}, {service, 200}, {service, 503}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults left over from a failed row would otherwise take requests of the next one.
    emulator.server.clearFaults();
    for (const Fault& f : c.faults) emulator.server.injectFault(f);
    for (std::size_t i = 0; i < c.requests.size(); ++i)
      EXPECT_EQ(client.send("GET", c.requests[i].first).status, c.requests[i].second)
          << "request " << i;
  }
}

TEST_F(ControlTest, CountersByMethodPathAndTag) {
  const std::string id = create("x", "is_lsu=1");
  client.send("GET", "/rest/objects", {{"x-emc-tags", "is_lsu"}});
  client.send("GET", "/rest/objects", {{"x-emc-tags", "is_lsu"}});
  client.send("GET", "/rest/objects", {{"x-emc-tags", "other"}});
  client.send("GET", "/rest/objects?listabletags", {{"x-emc-tags", "is_lsu"}});
  client.send("GET", "/rest/objects/" + id);
  // The uid is unknown to the emulator, so authentication fails.
  emulator.client("nobody", Emulator::kSecret).send("GET", "/rest/service");  // refused, still counted

  auto& s = emulator.server;
  EXPECT_EQ(s.requestCount("POST", "/rest/objects"), 1u);
  // Two object listings and one child tag listing: a path without a query also counts requests
  // that have one.
  EXPECT_EQ(s.requestCount("GET", "/rest/objects", "is_lsu"), 3u);
  EXPECT_EQ(s.requestCount("GET", "/rest/objects?listabletags"), 1u);
  // The star needs something after the slash, so the listings of /rest/objects are left out and
  // only the read by id counts.
  EXPECT_EQ(s.requestCount("GET", "/rest/objects/*"), 1u);
  EXPECT_EQ(s.requestCount("GET", "/rest/service"), 1u);
  // One POST, three object listings, one child tag listing, one read and one service request.
  EXPECT_EQ(s.requestCount(""), 7u);
  // The two identical is_lsu listings share an entry, so seven requests make six.
  EXPECT_EQ(s.counters().size(), 6u);
  s.resetCounters();
  EXPECT_EQ(s.requestCount(""), 0u);
}

// Three delayed reads from clients of their own are served at once; the
// peak is kept per method and starts again with the counters.
TEST_F(ControlTest, PeakOfRequestsServedAtOnce) {
  const std::string id = create("abc");
  auto& s = emulator.server;
  // Drops the peak left by create, so the POST peak below belongs to the later POST.
  s.resetCounters();
  EXPECT_EQ(s.peakInFlight(), 0u);
  // One count for each reader. The half second holds each request open long enough for the others
  // to arrive; a shorter delay could let them pass one after another and lower the peak.
  Fault slow = fault(FaultKind::Delay, "GET", "/rest/objects/" + id, "", 3);
  slow.delayMs = 500;
  s.injectFault(slow);
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    // A client for each thread gives each read its own connection; on a shared one they could not
    // overlap.
    readers.emplace_back([&] { EXPECT_EQ(emulator.client().send("GET", "/rest/objects/" + id).body, "abc"); });
  }
  // The reads must be over before the POST, or it would overlap them and raise the total peak
  // above 3.
  for (std::thread& reader : readers) reader.join();
  client.send("POST", "/rest/objects", {}, std::string("x"));
  EXPECT_EQ(s.peakInFlight("GET"), 3u);
  EXPECT_EQ(s.peakInFlight("POST"), 1u);
  // The total is the highest number at one time, not the sum of the peaks per method: 3, not 4.
  EXPECT_EQ(s.peakInFlight(), 3u);
  EXPECT_NE(client.control("GET", "/_sim/counters").body.find("\"peak_in_flight\":{\"all\":3,\"GET\":3"),
            std::string::npos);
  s.resetCounters();
  EXPECT_EQ(s.peakInFlight("GET"), 0u);
}

TEST_F(ControlTest, DumpAndReset) {
  const std::string id = create("12345", "a/b=v");
  // The value contains quotation marks, so that the JSON dump has to escape them.
  client.send("POST", "/rest/objects/" + id + "?metadata/user", {{"x-emc-meta", "k=\"q\""}});
  const auto objects = emulator.server.dump();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].id, id);
  EXPECT_EQ(objects[0].size, 5u);
  // The entry from the creation comes first, then the one added afterwards.
  ASSERT_EQ(objects[0].metadata.size(), 2u);
  EXPECT_EQ(objects[0].metadata[0].name, "a/b");
  EXPECT_TRUE(objects[0].metadata[0].listable);
  const std::string json = emulator.server.dumpJson();
  EXPECT_NE(json.find("\"id\":\"" + id + "\",\"size\":5"), std::string::npos) << json;
  EXPECT_NE(json.find("{\"name\":\"k\",\"value\":\"\\\"q\\\"\",\"listable\":false}"), std::string::npos) << json;
  // Only listable names appear among the tags; k is plain metadata and stays out.
  EXPECT_NE(json.find("\"tags\":[\"a/b\"]"), std::string::npos) << json;
  EXPECT_NE(emulator.server.dumpText().find(id + " size=5"), std::string::npos);

  emulator.server.resetObjects();
  EXPECT_TRUE(emulator.server.dump().empty());
  EXPECT_EQ(client.send("GET", "/rest/objects/" + id).status, 404);
  // The tag index is emptied with the objects: a tag left behind would give 200 with an empty
  // listing.
  EXPECT_EQ(client.send("GET", "/rest/objects", {{"x-emc-tags", "a/b"}}).status, 404);
}

TEST_F(ControlTest, TheSameSurfaceOverHttpsUnsigned) {
  const std::string id = create("12345");
  auto injected = client.control("POST", "/_sim/faults?kind=status&method=GET&path=/rest/objects/" +
                                             id + "&status=404&code=1003&count=1");
  EXPECT_EQ(injected.status, 200);
  // The fault takes this read alone; the next one is answered normally again.
  EXPECT_EQ(client.send("GET", "/rest/objects/" + id).atmosCode(), 1003);
  EXPECT_EQ(client.send("GET", "/rest/objects/" + id).status, 200);

  ASSERT_EQ(client.control("POST", "/_sim/faults?kind=status&status=503&method=GET&path=/rest/service&skip=1").status,
            200);
  EXPECT_EQ(client.send("GET", "/rest/service").status, 200);
  EXPECT_EQ(client.send("GET", "/rest/service").status, 503);

  // Five drops are pending, and the DELETE below must remove them together, or the service request
  // after it would fail.
  client.control("POST", "/_sim/faults?kind=drop&method=GET&path=/rest/service&count=5");
  EXPECT_EQ(client.control("DELETE", "/_sim/faults").status, 200);
  EXPECT_EQ(client.send("GET", "/rest/service").status, 200);

  auto counters = client.control("GET", "/_sim/counters");
  EXPECT_EQ(counters.header("content-type"), "application/json");
  // Counts both reads of the object, the one answered by the fault as well.
  EXPECT_NE(counters.body.find("{\"method\":\"GET\",\"path\":\"/rest/objects/" + id +
                               "\",\"tag\":\"\",\"count\":2}"),
            std::string::npos) << counters.body;
  // With a method or path the counters answer a bare number and a newline instead of JSON.
  EXPECT_EQ(client.control("GET", "/_sim/counters?method=GET&path=/rest/objects/*").body, "2\n");
  EXPECT_EQ(client.control("DELETE", "/_sim/counters").status, 200);
  EXPECT_EQ(emulator.server.requestCount(""), 0u);

  EXPECT_NE(client.control("GET", "/_sim/objects").body.find(id), std::string::npos);
  EXPECT_NE(client.control("GET", "/_sim/objects?format=text").body.find(id + " size=5"), std::string::npos);
  EXPECT_EQ(client.control("DELETE", "/_sim/objects").status, 200);
  EXPECT_TRUE(emulator.server.dump().empty());
  EXPECT_EQ(client.control("POST", "/_sim/faults?kind=nonsense").status, 400);
  EXPECT_EQ(client.control("POST", "/_sim/reset").status, 200);
}

TEST(DataDirectory, ObjectsOutliveTheServer) {
  const std::string dir = simtest::makeTempDir();
  atmossim::Options options;
  options.dataDir = dir + "/data";
  std::string id;
  {
    // The inner block ends the first emulator before the second opens the same directory.
    Emulator first(options);
    auto c = first.client();
    id = simtest::locationId(c.send("POST", "/rest/objects",
                                    {{"x-emc-listable-meta", "is_block_map/lsu1/5=lsu_name"},
                                     {"x-emc-meta", "lsu_name=lsu1"}},
                                    std::string("0123456789")));
    ASSERT_FALSE(id.empty());
    // The ten bytes are extended at offset 10 by abc, then the first two are overwritten. The
    // content must come back as XY23456789abc, which covers a growing and an in-place write on
    // disk.
    c.send("PUT", "/rest/objects/" + id, {{"range", "Bytes=10-12"}}, std::string("abc"));
    c.send("PUT", "/rest/objects/" + id, {{"range", "Bytes=0-1"}}, std::string("XY"));
    // Created and deleted again: had its files stayed behind, the second server would load two
    // objects, not one.
    const std::string gone = simtest::locationId(c.send("POST", "/rest/objects", {}, std::string("g")));
    c.send("DELETE", "/rest/objects/" + gone);
  }
  Emulator second(options);
  auto c = second.client();
  EXPECT_EQ(c.send("GET", "/rest/objects/" + id).body, "XY23456789abc");
  auto listing = c.send("GET", "/rest/objects", {{"x-emc-tags", "is_block_map/lsu1/5"}, {"x-emc-include-meta", "1"}});
  EXPECT_NE(listing.body.find(id), std::string::npos);
  EXPECT_NE(listing.body.find("<Name>lsu_name</Name><Value>lsu1</Value>"), std::string::npos);
  EXPECT_EQ(second.server.dump().size(), 1u);
  // New objects do not take the place of old ones in the listing order.
  const std::string later = simtest::locationId(c.send("POST", "/rest/objects",
      {{"x-emc-listable-meta", "is_block_map/lsu1/5=lsu_name"}}, std::string()));
  auto both = c.send("GET", "/rest/objects", {{"x-emc-tags", "is_block_map/lsu1/5"}});
  // Compares places in the listing text. The creation order must go on from the loaded objects;
  // starting over could put the new object before or over the old one.
  EXPECT_LT(both.body.find(id), both.body.find(later));
  std::error_code ec;
  // The overload with an error code does not throw, so a failed clean-up does not fail the test.
  std::filesystem::remove_all(dir, ec);
}

TEST(ServerLifetime, RestartsAndRefusesABusyPort) {
  atmossim::Server server;
  atmossim::Options options;
  // start returns the port it listens on, which the second server is then told to use.
  const unsigned short port = server.start(options);
  EXPECT_GT(port, 0);
  EXPECT_FALSE(server.caCertificatePem().empty());
  atmossim::Server other;
  options.port = port;
  EXPECT_THROW(other.start(options), std::runtime_error);
  server.stop();
  // A second stop must do nothing harmful, so callers need not keep track of whether the server
  // still runs.
  server.stop();
  // The same object can be started again after stop, here with default options instead of the
  // earlier port.
  EXPECT_GT(server.start(atmossim::Options()), 0);
}

}  // namespace
