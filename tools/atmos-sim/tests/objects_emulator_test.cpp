// The requests on single objects and the service request, over HTTPS with
// verification on.
#include "support/sim_client.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace {

using simtest::Emulator;
using simtest::Headers;

// Googletest builds a new fixture for each TEST_F, so a test starts with its own emulator and can
// count on the store holding only what it put there.
class ObjectsTest : public ::testing::Test {
 protected:
  // Uses EXPECT rather than ASSERT because a fatal assertion can't be used in a function that
  // returns a value. After a refused create the test runs on with whatever locationId makes of the
  // answer.
  std::string create(const std::string& body = "", Headers headers = {}) {
    auto r = client.send("POST", "/rest/objects", headers, body);
    EXPECT_EQ(r.status, 201) << r.body;
    return simtest::locationId(r);
  }
  // Reads the bytes straight from the server object, not through a GET, so a write is checked
  // independently of the read path. An unknown id is recorded as a failure here.
  std::string content(const std::string& id) {
    std::string data;
    EXPECT_TRUE(emulator.server.objectData(id, &data));
    return data;
  }

  // Must stay declared before client: members are initialised in this order, client is made from
  // emulator, and destruction runs the other way round.
  Emulator emulator;
  simtest::Client client = emulator.client();
};

TEST_F(ObjectsTest, CreateAnswersLocationDeltaAndPolicy) {
  auto r = client.send("POST", "/rest/objects", {{"x-emc-meta", "a=1"}}, std::string("hello"));
  ASSERT_EQ(r.status, 201);
  // Clients read these names exactly as written.
  EXPECT_TRUE(std::regex_search(r.rawHeaders, std::regex("\r\nlocation: /rest/objects/[0-9a-f]{44}\r\n")))
      << r.rawHeaders;
  // The delta is the number of bytes the create added, 5 for "hello". The line breaks on both
  // sides pin the whole header line, and the raw text is searched so that the case of the name
  // counts.
  EXPECT_NE(r.rawHeaders.find("\r\nx-emc-delta: 5\r\n"), std::string::npos);
  EXPECT_NE(r.rawHeaders.find("\r\nx-emc-policy: default\r\n"), std::string::npos);
  const std::string id = simtest::locationId(r);
  EXPECT_EQ(content(id), "hello");
  EXPECT_NE(create(), id);  // each create makes a new object
}

TEST_F(ObjectsTest, RangedReads) {
  const std::string id = create("0123456789");
  // Offsets run from 0 to 9 and both ends of a range are included, so 0-3 yields four bytes. A
  // last offset beyond 9 is clipped, but a first offset of 10 or more is refused with 416. A
  // reversed range or another unit is a malformed request, 400. A code of 0 marks a row that must
  // succeed.
  const struct {
    const char* range;
    long status;
    std::string body;
    int code;
  } cases[] = {
      {nullptr, 200, "0123456789", 0},
      {"Bytes=0-3", 206, "0123", 0},
      {"bytes=2-5", 206, "2345", 0},
      {"BYTES=9-9", 206, "9", 0},
      {"Bytes=8-100", 206, "89", 0},  // clipped to the end
      {"Bytes=4-", 206, "456789", 0},
      {"Bytes=10-20", 416, "", 1004},  // first byte at the end
      {"Bytes=50-60", 416, "", 1004},
      {"Bytes=5-2", 400, "", 1002},
      {"lines=0-1", 400, "", 1002},
  };
  for (const auto& c : cases) {
    Headers h;
    // A null range means that the header is left out, not sent empty.
    if (c.range) h.emplace_back("range", c.range);
    auto r = client.send("GET", "/rest/objects/" + id, h);
    EXPECT_EQ(r.status, c.status) << (c.range ? c.range : "no range");
    // A refusal is compared by its code, not by its body. Rows with a code all have a range, so it
    // can be streamed here without the null check used elsewhere.
    if (c.code) {
      EXPECT_EQ(r.atmosCode(), c.code) << c.range;
    } else {
      EXPECT_EQ(r.body, c.body) << (c.range ? c.range : "no range");
    }
  }
  // The answer names the range really sent, not the one asked for: 8-100 of ten bytes becomes 8-9,
  // followed by the full size.
  auto partial = client.send("GET", "/rest/objects/" + id, {{"range", "Bytes=8-100"}});
  EXPECT_EQ(partial.header("content-range"), "bytes 8-9/10");
}

TEST_F(ObjectsTest, RangedWrites) {
  const std::string id = create("0123456789");
  // The rows run in order on one object, so each starts from the "after" of the row above and
  // can't be moved alone. For example, Bytes=11-14 meets 13 bytes: offsets 11 and 12 are
  // overwritten, 13 and 14 are added, and the size becomes 15. That is why a write at 16 is past
  // the end, while one at 15 would still append.
  const struct {
    const char* range;
    std::string body;
    long status;
    int code;
    std::string after;
  } cases[] = {
      {"Bytes=2-4", "abc", 200, 0, "01abc56789"},
      {"Bytes=10-12", "XYZ", 200, 0, "01abc56789XYZ"},     // at the size: append
      {"Bytes=11-14", "uvwx", 200, 0, "01abc56789Xuvwx"},  // over the end: grows
      {"Bytes=0-0", "#", 200, 0, "#1abc56789Xuvwx"},
      {"Bytes=0-3", "ab", 400, 1011, "#1abc56789Xuvwx"},  // body shorter than the range
      {"Bytes=0-1", "abc", 400, 1011, "#1abc56789Xuvwx"},
      {"Bytes=16-17", "zz", 416, 1004, "#1abc56789Xuvwx"},  // past the end
      {nullptr, "new", 200, 0, "new"},                     // no range: replaced
      {nullptr, "", 200, 0, ""},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.range) h.emplace_back("range", c.range);
    auto r = client.send("PUT", "/rest/objects/" + id, h, c.body);
    EXPECT_EQ(r.status, c.status) << (c.range ? c.range : "no range");
    EXPECT_EQ(r.atmosCode(), c.code) << (c.range ? c.range : "no range");
    // Checked for refused rows too: their "after" repeats the previous content, which shows that a
    // refusal leaves no partial write behind.
    EXPECT_EQ(content(id), c.after) << (c.range ? c.range : "no range");
  }
}

TEST_F(ObjectsTest, LargeBodiesArriveWhole) {
  const std::string id = create();
  std::string chunk(8 << 20, '\0');
  // The low byte of i * 7 repeats every 256 bytes; adding i / 4096 shifts the pattern by one per 4
  // KiB block, so neighbouring blocks differ and swapped or lost ones show up. The whole pattern
  // repeats after 1 MiB.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7 + i / 4096);
  for (int part = 0; part < 3; ++part) {
    // Each part starts exactly at the current size, so it is an append: 0-8388607, then
    // 8388608-16777215, and so on. The last offset is included, hence the minus one.
    const std::uint64_t first = static_cast<std::uint64_t>(part) * chunk.size();
    const std::string range =
        "Bytes=" + std::to_string(first) + "-" + std::to_string(first + chunk.size() - 1);
    // Fatal, because after a failed part the next one would start past the end and only add
    // misleading failures.
    ASSERT_EQ(client.send("PUT", "/rest/objects/" + id, {{"range", range}}, chunk).status, 200);
  }
  auto r = client.send("GET", "/rest/objects/" + id,
                       {{"range", "Bytes=" + std::to_string(chunk.size()) + "-" +
                                      std::to_string(2 * chunk.size() - 1)}});
  ASSERT_EQ(r.status, 206);
  // Compared inside EXPECT_TRUE so that a failure doesn't print two bodies of 8 MiB.
  EXPECT_TRUE(r.body == chunk);
  EXPECT_EQ(content(id).size(), 3 * chunk.size());
}

TEST_F(ObjectsTest, DeleteThenEveryRequestAnswers1003) {
  const std::string id = create("x");
  auto deleted = client.send("DELETE", "/rest/objects/" + id);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(deleted.body.empty());
  const struct {
    const char* method;
    std::string target;
    Headers headers;
  } cases[] = {
      {"GET", "/rest/objects/" + id, {}},
      {"PUT", "/rest/objects/" + id, {{"range", "Bytes=0-0"}}},
      {"DELETE", "/rest/objects/" + id, {}},
      {"POST", "/rest/objects/" + id + "?metadata/user", {{"x-emc-meta", "a=1"}}},
      {"GET", "/rest/objects/00000000000000000000000000000000000000000000", {}},
  };
  for (const auto& c : cases) {
    // PUT carries one byte to match Bytes=0-0, so that the missing object is the only thing wrong
    // with the request. The method is compared as a std::string because == on two char pointers
    // would compare addresses.
    auto r = c.method == std::string("PUT")
                 ? client.send(c.method, c.target, c.headers, std::string("z"))
                 : client.send(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, 404) << c.method;
    EXPECT_EQ(r.atmosCode(), 1003) << c.method;
    EXPECT_NE(r.body.find("<Message>The requested object was not found.</Message>"),
              std::string::npos);
  }
  // HEAD stands apart from the table because its answer has no body from which a code or message
  // could be read.
  auto head = client.send("HEAD", "/rest/objects/" + id);
  EXPECT_EQ(head.status, 404);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(ObjectsTest, MetadataIsSetReplacedAndAnsweredWithCommaBlank) {
  // A pair is split at its first equals sign, so c has the value "x=y", and b is a valid name with
  // an empty value.
  const std::string id = create("", {{"x-emc-meta", "a=1,b=,c=x=y"}, {"x-emc-listable-meta", "t/u=v"}});
  auto update = client.send("POST", "/rest/objects/" + id + "?metadata/user",
                            {{"x-emc-meta", "b=2, d=4"}, {"x-emc-listable-meta", "t/w=z"}});
  EXPECT_EQ(update.status, 200);
  auto r = client.send("GET", "/rest/objects/" + id);
  // The update merges: b is replaced, d is added, a and c stay. The blank after the comma in the
  // request doesn't become part of the name d.
  EXPECT_EQ(r.header("x-emc-meta"), "a=1, b=2, c=x=y, d=4");
  EXPECT_EQ(r.header("x-emc-listable-meta"), "t/u=v, t/w=z");
  const auto objects = emulator.server.dump();
  ASSERT_EQ(objects.size(), 1u);
  // Both kinds are counted together: four plain entries and two listable ones.
  EXPECT_EQ(objects[0].metadata.size(), 6u);

  auto none = client.send("POST", "/rest/objects/" + id + "?metadata/user");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.atmosCode(), 1002);
}

TEST_F(ObjectsTest, HeadAnnouncesTheSizeWithoutABody) {
  const std::string id = create("12345", {{"x-emc-meta", "k=v"}});
  auto r = client.send("HEAD", "/rest/objects/" + id);
  // Shows that the transfer ended cleanly although five bytes were announced and none followed.
  EXPECT_EQ(r.curl, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), "5");
  EXPECT_EQ(r.header("x-emc-meta"), "k=v");
  EXPECT_TRUE(r.body.empty());
  // The connection is still usable after a body-less answer.
  EXPECT_EQ(client.send("GET", "/rest/objects/" + id).body, "12345");
}

TEST_F(ObjectsTest, ServiceAnswersVersionAndFeatures) {
  auto r = client.send("GET", "/rest/service");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<Service><Version><Atmos>2.1.4</Atmos></Version></Service>"),
            std::string::npos);
  EXPECT_FALSE(r.header("x-emc-features").empty());
}

TEST_F(ObjectsTest, UnknownResourcesAndMethods) {
  const std::string id = create("x");
  // An unknown path answers 1008, whereas a known resource with a method or query it doesn't
  // support answers 1002.
  const struct {
    const char* method;
    std::string target;
    long status;
    int code;
  } cases[] = {
      {"GET", "/rest/other", 404, 1008},
      {"PUT", "/rest/objects", 400, 1002},
      {"POST", "/rest/objects/" + id, 400, 1002},
      {"GET", "/rest/objects?metadata/user", 400, 1002},
      {"DELETE", "/rest/service", 400, 1002},
  };
  for (const auto& c : cases) {
    auto r = client.send(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.atmosCode(), c.code) << c.method << " " << c.target;
  }
}

TEST_F(ObjectsTest, SeveralClientsAtOnce) {
  const int kThreads = 8, kWrites = 20;
  // Sized before the threads start, so each thread assigns its own element and the vector never
  // reallocates under them.
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // is shared by reference and outlives them through the join below.
    threads.emplace_back([&, t] {
      auto c = emulator.client();
      auto created = c.send("POST", "/rest/objects", {{"x-emc-listable-meta", "shared=1"}}, std::string());
      ids[t] = simtest::locationId(created);
      for (int i = 0; i < kWrites; ++i) {
        // Each write is a one-byte append at the current size, so thread 0 ends with twenty times
        // 'a' and thread 7 with twenty times 'h'. A write lost or sent to another object would
        // change that content.
        const std::string range = "Bytes=" + std::to_string(i) + "-" + std::to_string(i);
        c.send("PUT", "/rest/objects/" + ids[t], {{"range", range}},
               std::string(1, static_cast<char>('a' + t)));
      }
    });
  }
  // The ids may be read only after all the threads have been joined.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(content(ids[t]), std::string(kWrites, static_cast<char>('a' + t)));
  auto listing = client.send("GET", "/rest/objects", {{"x-emc-tags", "shared"}});
  std::size_t count = 0;
  // Counts the opening tags in the listing; stepping on by one keeps find from returning the same
  // match again.
  for (std::size_t p = listing.body.find("<ObjectID>"); p != std::string::npos;
       p = listing.body.find("<ObjectID>", p + 1))
    ++count;
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads));
}

}  // namespace
