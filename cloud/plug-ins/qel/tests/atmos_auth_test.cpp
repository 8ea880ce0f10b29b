/*
 * Checks request signing and Base64 against fixed texts and signatures, without a network. Headers
 * are set on a request, signRequest stamps the date and stores the signature, and
 * buildStringToSign shows the canonical text that was signed. The tests that read a date pin the
 * process-wide platform clock first, because a request carries an x-emc-date even before it is
 * signed. Texts given straight to AtmosAuth pass over the canonical step, so a wrong signature can
 * be traced either to the digest or to the text.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "AtmosAuth.h"
#include "AtmosRestHeader.h"
#include "platform.h"

namespace {

// Pins the platform clock while in scope. The destructor clears the hook even when an assertion
// leaves the test early, so later tests see real time. It clears the hook and does not put back an
// earlier one, so two of these must not be nested.
class FixedClock {
public:
    explicit FixedClock(time_t t) { set(t); }
    ~FixedClock() { platform::setClockHook(nullptr); }
    void set(time_t t) {
        // Captures the time by value, since the hook is still called after set has returned.
        platform::setClockHook([t] { return t; });
    }
};

// Keys are handed over in Base64 form; the digest is keyed with the decoded bytes.
const char* const kKey2008 = "LJLuryj6zs8ste6Y3jTGQp71xq0=";
const char* const kKey2011 = "c3Iuz5MbxBibpS52d8BnnmO3r8G9";
constexpr time_t k2008 = 1212683899;  // Thu, 05 Jun 2008 16:38:19 GMT
constexpr time_t k2011 = 1309765159;  // Mon, 04 Jul 2011 07:39:19 GMT
constexpr time_t k2013 = 1370509507;  // Thu, 06 Jun 2013 09:05:07 GMT

// Layout of a signed text: method, content type, range, date and resource on one line each, then
// the sorted x-emc lines with no newline after the last. The empty third line is the missing
// range.
const char* const kText2008 =
    "POST\napplication/octet-stream\n\nThu, 05 Jun 2008 16:38:19 GMT\n/rest/objects\n"
    "x-emc-date:Thu, 05 Jun 2008 16:38:19 GMT\nx-emc-groupacl:other=NONE\n"
    "x-emc-listable-meta:part4/part7/part8=quick\nx-emc-meta:part1=buy\n"
    "x-emc-uid:6039ac182f194e15b9261d73ce044939/user1\nx-emc-useracl:john=FULL_CONTROL,mary=WRITE";

// The content type and x-emc-groupacl in the expected text are not set here, so they come from the
// request's own defaults. The date header must name the same second as k2008, because the clock
// supplies x-emc-date.
AtmosRestHeader request2008(const std::string& uid) {
    AtmosRestHeader request(HTTP_POST, AtmosEndpoint("objstore", uid, kKey2008));
    request.setHeader("date", "Thu, 05 Jun 2008 16:38:19 GMT");
    request.setHeader("x-emc-listable-meta", "part4/part7/part8=quick");
    request.setHeader("x-emc-meta", "part1=buy");
    request.setHeader("x-emc-useracl", "john=FULL_CONTROL,mary=WRITE");
    return request;
}

}  // namespace

TEST(AtmosAuthTest, KnownSignaturesOfTexts) {
    EXPECT_EQ(AtmosAuth(kText2008, kKey2008).sign(), "WHJo1MFevMnK4jCthJ974L3YHoo=");
    // AtmosAuth signs a text exactly as given: one blank after the ten characters of "x-emc-uid:"
    // changes the signature. Trimming is therefore the job of the request that builds the text.
    std::string withBlank = kText2008;
    withBlank.replace(withBlank.find("x-emc-uid:") + 10, 0, " ");
    EXPECT_EQ(AtmosAuth(withBlank, kKey2008).sign(), "gk5BXkLISd0x5uXw5uIE80XzhVY=");
}

TEST(AtmosAuthTest, CreateRequestSignsAsTheStore) {
    FixedClock clock(k2008);
    AtmosRestHeader request = request2008("6039ac182f194e15b9261d73ce044939/user1");
    request.signRequest();
    // Still equal after signing, because the signature header that signRequest added is left out
    // of the text.
    EXPECT_EQ(request.buildStringToSign(), kText2008);
    EXPECT_EQ(request.getHeader("x-emc-signature"), "WHJo1MFevMnK4jCthJ974L3YHoo=");
}

// The store trims the values it signs; a uid sent with a blank in front must
// still sign as the store computes it, not as the blank would have it.
TEST(AtmosAuthTest, ValueBlanksSignInCanonicalForm) {
    FixedClock clock(k2008);
    AtmosRestHeader request = request2008(" 6039ac182f194e15b9261d73ce044939/user1");
    request.signRequest();
    EXPECT_EQ(request.buildStringToSign(), kText2008);
    EXPECT_EQ(request.getHeader("x-emc-signature"), "WHJo1MFevMnK4jCthJ974L3YHoo=");
    // The value on the wire is left as it was given.
    EXPECT_EQ(request.getHeader("x-emc-uid"), " 6039ac182f194e15b9261d73ce044939/user1");
}

TEST(AtmosAuthTest, CanonicalValuesAndResource) {
    FixedClock clock(k2013);
    AtmosRestHeader request(HTTP_GET, AtmosEndpoint("h", "u", kKey2008), ObjectId("4A5B"));
    // Drops the default ACL headers so that only the lines under test remain.
    request.removeHeader("x-emc-useracl");
    request.removeHeader("x-emc-groupacl");
    // Blanks at both ends go and each inner run becomes one space: the two tabs and a space after
    // "a=1," shrink to one, and so does the line break with its spaces before "c=3".
    request.setHeader("x-emc-meta", "  a=1,\t\t b=2 \r\n  c=3  ");
    // A header with an empty value still gives a signed line, "x-emc-tags:".
    request.setHeader("x-emc-tags", "");
    request.setQuery("metadata/user");
    // The id is signed in lower case, 4A5B as 4a5b. Without a range or date header both lines stay
    // empty but keep their newlines.
    EXPECT_EQ(request.buildStringToSign(),
              "GET\napplication/octet-stream\n\n\n/rest/objects/4a5b?metadata/user\n"
              "x-emc-date:Thu, 06 Jun 2013 09:05:07 GMT\nx-emc-meta:a=1, b=2 c=3\nx-emc-tags:\nx-emc-uid:u");
    // The path sent keeps its case.
    EXPECT_EQ(request.buildResourcePath(), "/rest/objects/4A5B?metadata/user");
}

namespace {

// The name is passed already percent-escaped. The default ACL headers are removed because they
// would add signed lines that the known signatures do not cover.
AtmosRestHeader namespaceRequest(int method, const std::string& name) {
    AtmosRestHeader request(method, AtmosEndpoint("objstore", "fredsmagicuid", kKey2011), ObjectId(name));
    request.setResourceBase("/rest/namespace");
    request.removeHeader("x-emc-useracl");
    request.removeHeader("x-emc-groupacl");
    request.setHeader("date", "Mon, 04 Jul 2011 07:39:19 GMT");
    return request;
}

}  // namespace

TEST(AtmosAuthTest, KnownNamespaceSignatures) {
    FixedClock clock(k2011);
    struct Case {
        int method;
        const char* name;
        const char* query;
        // Null means that no header is set; an empty string would add a signed "x-emc-meta:" line
        // and change the signature.
        const char* meta;
        const char* signature;
    };
    const Case cases[] = {
        {HTTP_GET, "foo", "", nullptr, "WfSASIA25TuqO2n0aO9k/dtg6S0="},
        {HTTP_POST, "foo", "", nullptr, "oYKdsF+1DOuUT7iX5CJCDym2EQk="},
        {HTTP_PUT, "foo", "", nullptr, "JleF9dpSWhaT3B2swZI3s41qqs4="},
        {HTTP_DELETE, "foo", "", nullptr, "2IX+Bd5XZF5YY+g4P59qXV1uLpo="},
        {HTTP_GET, "foo%20%26%20bar", "", nullptr, "vmlqXqcInxxoP4YX5mR09BonjX4="},
        {HTTP_POST, "foo", "metadata/user", "fakemeta=fake, othermeta=faketoo", "7sLx1nxPIRAtocfv02jz9h1BjbU="},
    };
    for (const Case& c : cases) {
        // The signature labels the case, since method and name alone do not tell all of them
        // apart.
        SCOPED_TRACE(c.signature);
        AtmosRestHeader request = namespaceRequest(c.method, c.name);
        request.setQuery(c.query);
        if (c.meta != nullptr) {
            request.setHeader("x-emc-meta", c.meta);
        }
        request.signRequest();
        EXPECT_EQ(request.getHeader("x-emc-signature"), c.signature);
    }
    // The resource is unescaped for signing: %20 becomes a blank and %26 an ampersand.
    AtmosRestHeader escaped = namespaceRequest(HTTP_GET, "foo%20%26%20bar");
    EXPECT_EQ(escaped.getCanonicalResource(), "/rest/namespace/foo & bar");
}

TEST(AtmosAuthTest, OwnReadExample) {
    FixedClock clock(k2013);
    AtmosRestHeader request(HTTP_GET, AtmosEndpoint("objstore", "tenant1/user1", kKey2008), ObjectId("4a5b"));
    request.setHeader("range", ByteRange(0, 99).toHeaderValue());
    // Expect is neither one of the fixed lines nor an x-emc header, so it must not show up in the
    // signed text.
    request.setHeader("Expect", "");
    request.signRequest();
    // The default user ACL names only the part of the uid after the slash, user1 of tenant1/user1.
    EXPECT_EQ(request.buildStringToSign(),
              "GET\napplication/octet-stream\nBytes=0-99\n\n/rest/objects/4a5b\n"
              "x-emc-date:Thu, 06 Jun 2013 09:05:07 GMT\nx-emc-groupacl:other=NONE\n"
              "x-emc-uid:tenant1/user1\nx-emc-useracl:user1=FULL_CONTROL");
    EXPECT_EQ(request.getHeader("x-emc-signature"), "HQPzaIfvmx3bPRit/hzy0PE2i9o=");
}

TEST(AtmosAuthTest, EachAttemptSignsItsOwnDate) {
    FixedClock clock(k2013);
    AtmosRestHeader request(HTTP_GET, AtmosEndpoint("objstore", "tenant1/user1", kKey2008), ObjectId("4a5b"));
    request.signRequest();
    // Date and signature are copied now because the next signRequest overwrites both headers.
    const std::string firstDate = request.getHeader("x-emc-date");
    const std::string firstSignature = request.getHeader("x-emc-signature");

    // One second is enough, as the date is written to the second.
    clock.set(k2013 + 1);
    request.signRequest();
    EXPECT_EQ(firstDate, "Thu, 06 Jun 2013 09:05:07 GMT");
    EXPECT_EQ(request.getHeader("x-emc-date"), "Thu, 06 Jun 2013 09:05:08 GMT");
    EXPECT_NE(request.getHeader("x-emc-signature"), firstSignature);
    // The new signature covers the new date (the signature line itself is not signed).
    EXPECT_NE(request.buildStringToSign().find("x-emc-date:Thu, 06 Jun 2013 09:05:08 GMT"), std::string::npos);
    EXPECT_EQ(request.computeSignature(), request.getHeader("x-emc-signature"));
}

TEST(AtmosAuthTest, ZeroByteInDecodedSecretKeysTheDigest) {
    // "YWIAY2Q=" decodes to a, b, NUL, c, d.
    const std::string text = "GET\napplication/octet-stream\n\n\n/rest/objects\nx-emc-uid:u";
    // The explicit length keeps all five bytes; built from the literal alone, the string would end
    // at the NUL.
    EXPECT_EQ(Base64::decode("YWIAY2Q="), std::string("ab\0cd", 5));
    EXPECT_EQ(AtmosAuth(text, "YWIAY2Q=").sign(), "mxjQpNU6u0tZ6F1pgcdYsxkuUK8=");
    // What a key cut at the zero byte would give.
    EXPECT_EQ(AtmosAuth(text, "YWI=").sign(), "JySVknF1C2Cz0fSJILMAYcpD5bM=");
    // hmacSha1 answers the raw SHA-1 digest of 20 bytes, which sign turns into 28 Base64
    // characters.
    EXPECT_EQ(AtmosAuth::hmacSha1(text, "YWIAY2Q=").size(), 20u);
}

TEST(AtmosAuthTest, SignedLinesAndTheirOrder) {
    FixedClock clock(k2013);
    AtmosRestHeader request(HTTP_GET, AtmosEndpoint("h", "t/u", kKey2008));
    request.setHeader("x-emc-user-tags", "lsu_name");
    // An old signature must stay out of the lines, or signing a request again would depend on the
    // attempt before.
    request.setHeader("x-emc-signature", "stale");
    // The prefix test is case-sensitive, so this header is skipped; content-length is skipped for
    // lack of the prefix.
    request.setHeader("X-Emc-Meta", "not signed");
    request.setHeader("content-length", "5");
    // Lines sort by byte: "uid" precedes "user" because i comes before s, and "user-tags" precedes
    // "useracl" because the hyphen (0x2D) is less than a (0x61).
    const std::vector<std::string> expected = {
        "x-emc-date:Thu, 06 Jun 2013 09:05:07 GMT", "x-emc-groupacl:other=NONE", "x-emc-uid:t/u",
        "x-emc-user-tags:lsu_name", "x-emc-useracl:u=FULL_CONTROL",
    };
    EXPECT_EQ(request.getSignedHeaderLines(), expected);

    EXPECT_TRUE(AtmosRestHeader::hasXEmcPrefix("x-emc-"));
    EXPECT_FALSE(AtmosRestHeader::hasXEmcPrefix("x-emc"));
    EXPECT_FALSE(AtmosRestHeader::hasXEmcPrefix("X-EMC-date"));

    EXPECT_TRUE(AtmosRestHeader::lessHeaderLine("x-emc-uid:a", "x-emc-useracl:a"));
    EXPECT_TRUE(AtmosRestHeader::lessHeaderLine("x-emc-user-tags:a", "x-emc-useracl:a"));
    EXPECT_TRUE(AtmosRestHeader::lessHeaderLine("ab", "abc"));
    EXPECT_FALSE(AtmosRestHeader::lessHeaderLine("abc", "ab"));
    // Equal lines are not less than each other, as a sort predicate requires.
    EXPECT_FALSE(AtmosRestHeader::lessHeaderLine("ab", "ab"));
    // Bytes compare as signed values: 0x80 sorts before any ASCII byte.
    EXPECT_TRUE(AtmosRestHeader::lessHeaderLine("x:\x80", "x:a"));
}

TEST(AtmosAuthTest, RequestWithoutRangeOrQuery) {
    FixedClock clock(k2013);
    AtmosRestHeader request(HTTP_DELETE, AtmosEndpoint("h", "u", kKey2008));
    // A uid without a slash is used whole as the name in the default user ACL.
    EXPECT_EQ(request.buildStringToSign(),
              "DELETE\napplication/octet-stream\n\n\n/rest/objects\nx-emc-date:Thu, 06 Jun 2013 09:05:07 GMT\n"
              "x-emc-groupacl:other=NONE\nx-emc-uid:u\nx-emc-useracl:u=FULL_CONTROL");
}

TEST(Base64Test, EncodeLineBreaks) {
    struct Case {
        size_t bytes;
        size_t length;
        size_t lineBreakAt;  // npos when none
    };
    // A newline follows 64 characters only when more text comes: 48 bytes fill exactly 64 and get
    // none, while 49 bytes give 68 characters plus one newline, 69 in all.
    const Case cases[] = {{20, 28, std::string::npos}, {48, 64, std::string::npos}, {49, 69, 64}, {0, 0, std::string::npos}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string bytes;
        for (size_t i = 0; i < c.bytes; ++i) {
            bytes += static_cast<char>(i * 37 + 1);
        }
        const std::string text = Base64::encode(bytes);
        EXPECT_EQ(text.size(), c.length);
        EXPECT_EQ(text.find('\n'), c.lineBreakAt);
        // 20 bytes are six groups of three and two left over, so the text ends in one padding
        // sign.
        if (c.bytes == 20) {
            EXPECT_EQ(text.back(), '=');
        }
        // Only texts without a line break are decoded back; the 49-byte case checks encoding
        // alone.
        if (c.lineBreakAt == std::string::npos) {
            EXPECT_EQ(Base64::decode(text), bytes);
        }
    }
    // Zero bytes count as data: three of them give four characters, not an empty text.
    EXPECT_EQ(Base64::encode(std::string("\0\0\0", 3)), "AAAA");
}

TEST(Base64Test, Decode) {
    EXPECT_EQ(Base64::decode("c3Iuz5MbxBibpS52d8BnnmO3r8G9"), "ssssshhhhhmysecretkey");
    EXPECT_EQ(Base64::decode("LJLuryj6zs8ste6Y3jTGQp71xq0=").size(), 20u);
    EXPECT_EQ(Base64::decode(""), "");
    // Text outside the alphabet decodes to an empty string, the same answer as for empty input, so
    // the result alone does not tell a caller which it was.
    EXPECT_EQ(Base64::decode("!!!!"), "");
}
