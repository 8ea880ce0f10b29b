// The store's signature check: the known answers, the canonical form, and
// the answers 1031, 1032 and 1033 over HTTPS.
#include "sim_auth.h"
#include "support/sim_client.h"

#include <gtest/gtest.h>

namespace {

using simtest::Emulator;
using simtest::Headers;

const char kKey1[] = "LJLuryj6zs8ste6Y3jTGQp71xq0=";
const char kKey2[] = "c3Iuz5MbxBibpS52d8BnnmO3r8G9";
// Goes into the signed text and into the Date and x-emc-date headers of the requests below, so all
// of them have to be the same string.
const char kDate2[] = "Mon, 04 Jul 2011 07:39:19 GMT";

// The layout is method, content type, range, date and resource, one per line, then the x-emc
// headers sorted by name. An absent value keeps its empty line, as the range does here, and no
// line break follows the last header.
const char kText1[] =
    "POST\napplication/octet-stream\n\nThu, 05 Jun 2008 16:38:19 GMT\n/rest/objects\n"
    "x-emc-date:Thu, 05 Jun 2008 16:38:19 GMT\nx-emc-groupacl:other=NONE\n"
    "x-emc-listable-meta:part4/part7/part8=quick\nx-emc-meta:part1=buy\n"
    "x-emc-uid:6039ac182f194e15b9261d73ce044939/user1\n"
    "x-emc-useracl:john=FULL_CONTROL,mary=WRITE";

// Builds the same layout for the second key. The metadata line belongs between date and uid to
// keep the names sorted, and is left out altogether when meta is empty.
std::string text2(const std::string& method, const std::string& resource,
                  const std::string& meta = "") {
  return method + "\napplication/octet-stream\n\n" + kDate2 + "\n" + resource +
         "\nx-emc-date:" + kDate2 + (meta.empty() ? "" : "\nx-emc-meta:" + meta) +
         "\nx-emc-uid:fredsmagicuid";
}

TEST(SignatureKnownAnswers, TextsSignToThePublishedSignatures) {
  std::string withBlank = kText1;
  // "x-emc-uid:" is 10 characters long, so the blank lands directly after the colon. The different
  // signature expected for this text shows that signText signs its input as it stands; trimming is
  // left to canonicalString.
  withBlank.replace(withBlank.find("x-emc-uid:") + 10, 0, " ");
  // The last row has a range but no Date, so its fourth line is empty and the time is carried by
  // x-emc-date alone.
  const struct {
    std::string key, text, signature;
  } cases[] = {
      {kKey1, kText1, "WHJo1MFevMnK4jCthJ974L3YHoo="},
      {kKey1, withBlank, "gk5BXkLISd0x5uXw5uIE80XzhVY="},
      {kKey2, text2("GET", "/rest/namespace/foo"), "WfSASIA25TuqO2n0aO9k/dtg6S0="},
      {kKey2, text2("POST", "/rest/namespace/foo"), "oYKdsF+1DOuUT7iX5CJCDym2EQk="},
      {kKey2, text2("PUT", "/rest/namespace/foo"), "JleF9dpSWhaT3B2swZI3s41qqs4="},
      {kKey2, text2("DELETE", "/rest/namespace/foo"), "2IX+Bd5XZF5YY+g4P59qXV1uLpo="},
      {kKey2, text2("GET", "/rest/namespace/foo & bar"), "vmlqXqcInxxoP4YX5mR09BonjX4="},
      {kKey2, text2("POST", "/rest/namespace/foo?metadata/user", "fakemeta=fake, othermeta=faketoo"),
       "7sLx1nxPIRAtocfv02jz9h1BjbU="},
      {kKey1,
       "GET\napplication/octet-stream\nBytes=0-99\n\n/rest/objects/4a5b\n"
       "x-emc-date:Thu, 06 Jun 2013 09:05:07 GMT\nx-emc-groupacl:other=NONE\n"
       "x-emc-uid:tenant1/user1\nx-emc-useracl:user1=FULL_CONTROL",
       "HQPzaIfvmx3bPRit/hzy0PE2i9o="},
  };
  for (const auto& c : cases) {
    // The store's signer and the test client's own are both held against fixed answers. Comparing
    // them only with each other would miss a mistake they share.
    EXPECT_EQ(atmossim::signText(c.text, c.key), c.signature) << c.text;
    EXPECT_EQ(simtest::hmacSignature(c.text, c.key), c.signature) << c.text;
  }
}

TEST(SignatureCanonicalForm, BuildsThePublishedTextFromReceivedHeaders) {
  // Names in any case and order, a blank after the colon, blanks inside.
  const atmossim::HeaderList headers = {
      {"X-Emc-Useracl", "john=FULL_CONTROL,mary=WRITE"},
      {"x-emc-uid", " 6039ac182f194e15b9261d73ce044939/user1"},
      {"x-emc-meta", "part1=buy"},
      {"X-EMC-DATE", "Thu, 05 Jun 2008 16:38:19 GMT"},
      {"x-emc-listable-meta", "part4/part7/part8=quick  "},
      {"x-emc-groupacl", "other=NONE"},
      {"x-emc-signature", "ignored"},
      {"Content-Length", "0"},
      {"Host", "127.0.0.1"},
  };
  const std::string text =
      atmossim::canonicalString("POST", "application/octet-stream", "",
                                "Thu, 05 Jun 2008 16:38:19 GMT", "/rest/objects", headers);
  EXPECT_EQ(text, kText1);
  EXPECT_EQ(atmossim::signText(text, kKey1), "WHJo1MFevMnK4jCthJ974L3YHoo=");
}

TEST(SignatureCanonicalForm, ResourceAndValueRules) {
  // The path is percent-decoded and put in lower case, while the query keeps its case:
  // "metadata/User" stays as written. Inside a value each run of blanks, tabs or line breaks
  // shrinks to one blank, so "a  b\t c" gives "a b c". An empty value still leaves the name and
  // its colon.
  const struct {
    std::string target, value, resource, line;
  } cases[] = {
      {"/rest/namespace/foo%20%26%20bar", "a", "/rest/namespace/foo & bar", "x-emc-meta:a"},
      {"/Rest/Objects/ABC?metadata/User", "a  b\t c", "/rest/objects/abc?metadata/User",
       "x-emc-meta:a b c"},
      {"/rest/objects", "a\r\n b", "/rest/objects", "x-emc-meta:a b"},
      {"/rest/objects", "", "/rest/objects", "x-emc-meta:"},
  };
  for (const auto& c : cases) {
    const std::string text =
        atmossim::canonicalString("GET", "", "Bytes=0-0", "", c.target, {{"x-emc-meta", c.value}});
    // The empty content type and date show up as empty lines around the range.
    EXPECT_EQ(text, "GET\n\nBytes=0-0\n\n" + c.resource + "\n" + c.line) << c.target;
  }
}

TEST(SignatureOverHttps, PublishedRequestsAreAccepted) {
  atmossim::Options options;
  // 40 * 365 * 86400 is 1261440000 seconds, which still fits in a 32-bit int. It reaches from the
  // 2008 date to about 2048; after that these requests would be refused for their date.
  options.dateWindowSeconds = 40 * 365 * 86400;  // the published dates are old
  // The users have to be set before the emulator is built from these options. Two of them share a
  // key, so the uid alone tells them apart.
  options.users = {{"fredsmagicuid", kKey2},
                   {"6039ac182f194e15b9261d73ce044939/user1", kKey1},
                   {"tenant1/user1", kKey1}};
  Emulator emulator(options);

  // Past the signature check, the namespace interface is unknown to this store.
  auto fred = emulator.client("fredsmagicuid", kKey2);
  const struct {
    std::string method, target, signature;
  } fredCases[] = {{"GET", "/rest/namespace/foo", "WfSASIA25TuqO2n0aO9k/dtg6S0="},
                   {"DELETE", "/rest/namespace/foo", "2IX+Bd5XZF5YY+g4P59qXV1uLpo="},
                   {"GET", "/rest/namespace/foo%20%26%20bar", "vmlqXqcInxxoP4YX5mR09BonjX4="}};
  for (const auto& c : fredCases) {
    // The headers that enter the signed text must be sent with exactly the values it was signed
    // with, or the store computes another signature.
    const Headers headers = {{"Content-Type", "application/octet-stream"},
                             {"Date", kDate2},
                             {"x-emc-date", kDate2},
                             {"x-emc-uid", "fredsmagicuid"},
                             {"x-emc-signature", c.signature}};
    // The final false keeps the client from signing, so the fixed signature from the row is what
    // reaches the store.
    auto r = fred.send(c.method, c.target, headers, nullptr, 0, false);
    EXPECT_EQ(r.status, 404) << c.target;
    EXPECT_EQ(r.atmosCode(), 1008) << c.target;
  }

  auto john = emulator.client("6039ac182f194e15b9261d73ce044939/user1", kKey1);
  // The signature has to stay the last entry, because the refusal below swaps it through back().
  Headers create = {{"Content-Type", "application/octet-stream"},
                    {"Date", "Thu, 05 Jun 2008 16:38:19 GMT"},
                    {"x-emc-date", "Thu, 05 Jun 2008 16:38:19 GMT"},
                    {"x-emc-groupacl", "other=NONE"},
                    {"x-emc-listable-meta", "part4/part7/part8=quick"},
                    {"x-emc-meta", "part1=buy"},
                    {"x-emc-uid", "6039ac182f194e15b9261d73ce044939/user1"},
                    {"x-emc-useracl", "john=FULL_CONTROL,mary=WRITE"},
                    {"x-emc-signature", "WHJo1MFevMnK4jCthJ974L3YHoo="}};
  auto created = john.send("POST", "/rest/objects", create, nullptr, 0, false);
  EXPECT_EQ(created.status, 201);

  // Only the signature changes. It is right for a text with a blank before the uid, but the
  // store's canonical text has none, so the two differ and the answer is 1032.
  create.back().second = "gk5BXkLISd0x5uXw5uIE80XzhVY=";  // signed with the blank kept
  auto refused = john.send("POST", "/rest/objects", create, nullptr, 0, false);
  EXPECT_EQ(refused.status, 403) << refused.curl;
  EXPECT_EQ(refused.atmosCode(), 1032);

  auto reader = emulator.client("tenant1/user1", kKey1);
  const Headers read = {{"content-type", "application/octet-stream"},
                        {"range", "Bytes=0-99"},
                        {"x-emc-date", "Thu, 06 Jun 2013 09:05:07 GMT"},
                        {"x-emc-groupacl", "other=NONE"},
                        {"x-emc-uid", "tenant1/user1"},
                        {"x-emc-useracl", "user1=FULL_CONTROL"},
                        {"x-emc-signature", "HQPzaIfvmx3bPRit/hzy0PE2i9o="}};
  // A refused signature would answer 403; getting 1003 for an id that isn't in the store shows
  // that the request passed the check and reached the object lookup.
  auto missing = reader.send("GET", "/rest/objects/4a5b", read, nullptr, 0, false);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.atmosCode(), 1003);
}

TEST(SignatureOverHttps, RefusalsCarryTheirCodes) {
  atmossim::Options options;
  // With a window of 60 s, the offsets of 30 and 120 below lie well clear of the limit on either
  // side, so a slow run doesn't change the outcome.
  options.dateWindowSeconds = 60;
  Emulator emulator(options);
  auto good = emulator.client();
  auto wrongSecret = emulator.client(Emulator::kUid, "c3Iuz5MbxBibpS52d8BnnmO3r8G9");
  auto stranger = emulator.client("tenant1/nobody", Emulator::kSecret);

  // Each refused row has one thing wrong. The shifted dates are signed with the right secret, so
  // 1031 comes from the date alone, and the window applies in both directions. A missing signature
  // answers 1032, the same as a wrong one. The stranger signs with a valid secret, so 1033 is due
  // to the uid.
  const struct {
    const char* what;
    // Points at the clients above, which keep their uid and secret across rows and must outlive
    // the table.
    simtest::Client* client;
    Headers headers;
    bool sign;
    long status;
    int code;
  } cases[] = {
      {"signed right", &good, {}, true, 200, 0},
      {"date 30 s off", &good, {{"x-emc-date", simtest::httpDate(-30)}}, true, 200, 0},
      {"date 120 s behind", &good, {{"x-emc-date", simtest::httpDate(-120)}}, true, 403, 1031},
      {"date 120 s ahead", &good, {{"x-emc-date", simtest::httpDate(120)}}, true, 403, 1031},
      {"date unreadable", &good, {{"x-emc-date", "yesterday"}}, true, 403, 1031},
      {"other secret", &wrongSecret, {}, true, 403, 1032},
      {"no signature", &good, {}, false, 403, 1032},
      {"unknown uid", &stranger, {}, true, 403, 1033},
  };
  for (const auto& c : cases) {
    auto r = c.client->send("GET", "/rest/service", c.headers, nullptr, 0, c.sign);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.atmosCode(), c.code) << c.what;
    // Only refusals carry the error document; the accepted rows have code 0 and skip this check.
    if (c.code) {
      EXPECT_NE(r.body.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>"),
                std::string::npos) << c.what;
    }
  }
  // Sent with the default signing, so the request is complete and only the secret is wrong; the
  // full message text is pinned here, beyond the code checked in the table.
  auto mismatch = wrongSecret.send("GET", "/rest/service");
  EXPECT_NE(mismatch.body.find("There was a mismatch between the signature in the request and the "
                               "signature computed by the server."),
            std::string::npos);
}

}  // namespace
