/*
 * Checks how Atmos REST requests and responses are put together as text. Request tests build an
 * AtmosRestHeader from a method code, an endpoint and sometimes an object id, then change entries
 * in its header map and read back header lines, the resource path or the URL. Response tests hand
 * the raw header text to another constructor of the same class, which fills the same kind of map,
 * and read values or the new object's id from it. The clock hook is state shared by the process,
 * so tests that compare a date set it through a scoped object.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "AtmosRestHeader.h"
#include "platform.h"

namespace {

// Fixes the clock at Thu, 06 Jun 2013 09:05:07 GMT for one test.
class FixedClock {
public:
    // The lambda keeps its own copy of t, so the hook does not depend on the constructor's
    // parameter staying alive.
    explicit FixedClock(time_t t) {
        platform::setClockHook([t] { return t; });
    }
    // Clears the hook on any way out of the scope, including an early return. It sets null and not
    // the hook that was there before, so two of these must not be nested: the end of the inner one
    // would also end the outer one.
    ~FixedClock() { platform::setClockHook(nullptr); }
};

// Day, month, hour, minute and second all have one digit here, so the expected text also proves
// the padding with zeros.
constexpr time_t k20130606 = 1370509507;

// The uid has a tenant part before the slash, so tests can tell the whole uid (x-emc-uid) from the
// user part (x-emc-useracl).
AtmosEndpoint endpoint() { return AtmosEndpoint("objstore", "tenant1/user1", "LJLuryj6zs8ste6Y3jTGQp71xq0="); }

}  // namespace

TEST(AtmosEndpointTest, OneTrailingSlashIsDropped) {
    struct Case {
        const char* given;
        const char* kept;
    };
    // At most one slash goes: "objstore//" keeps its first one and becomes "objstore/", while "/"
    // becomes empty.
    const Case cases[] = {{"objstore/", "objstore"}, {"objstore//", "objstore/"}, {"", ""}, {"objstore", "objstore"},
                          {"/", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        AtmosEndpoint e(c.given, "u", "s");
        EXPECT_EQ(e.getUrl(), c.kept);
        // A copy keeps the text as it is; the rule runs only at construction.
        AtmosEndpoint copy(e);
        EXPECT_EQ(copy.getUrl(), c.kept);
    }
    // Assignment over a default endpoint must carry all three fields. The temporary lost its slash
    // when it was built, so the assigned URL has none.
    AtmosEndpoint assigned;
    assigned = AtmosEndpoint("host:443/", "uid", "secret");
    EXPECT_EQ(assigned.getUrl(), "host:443");
    EXPECT_EQ(assigned.getUid(), "uid");
    EXPECT_EQ(assigned.getSecret(), "secret");
}

TEST(AtmosEndpointTest, UidUserAndAcl) {
    struct Case {
        const char* uid;
        const char* user;
    };
    // The user is what follows the first slash, so "a/b/c" gives "b/c". Without a slash the whole
    // uid is the user, and an empty uid gives the bare grant "=FULL_CONTROL".
    const Case cases[] = {{"tenant1/user1", "user1"}, {"a/b/c", "b/c"}, {"loner", "loner"}, {"", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        AtmosEndpoint e("h", c.uid, "s");
        EXPECT_EQ(getUidUser(e), c.user);
        AtmosRestHeader request(HTTP_GET, e);
        EXPECT_EQ(request.getHeader("x-emc-useracl"), std::string(c.user) + "=FULL_CONTROL");
        EXPECT_EQ(request.getUserAcl(), std::string(c.user) + "=FULL_CONTROL");
        EXPECT_EQ(request.getHeader("x-emc-uid"), c.uid);
    }
}

TEST(GrantTest, PermissionNames) {
    EXPECT_EQ(permissionName(0), "FULL_CONTROL");
    EXPECT_EQ(permissionName(1), "WRITE");
    EXPECT_EQ(permissionName(2), "READ");
    EXPECT_EQ(permissionName(3), "NONE");
    // Codes on either side of 0 to 3 read as the name of code 0.
    EXPECT_EQ(permissionName(4), "FULL_CONTROL");
    EXPECT_EQ(permissionName(-1), "FULL_CONTROL");
    EXPECT_EQ(grantToString(Grant("mary", 1)), "mary=WRITE");
}

TEST(AtmosRestHeaderTest, MethodNames) {
    // The position in this array is the method code, so the order of the names is part of what is
    // tested.
    const char* names[] = {"POST", "GET", "PUT", "DELETE", "HEAD", "OPTIONS"};
    for (int m = 0; m < 6; ++m) {
        EXPECT_EQ(AtmosRestHeader::httpMethodName(m), names[m]);
        EXPECT_EQ(AtmosRestHeader(m, endpoint()).getMethodName(), names[m]);
    }
    // Codes outside the table read as POST, the name of code 0.
    EXPECT_EQ(AtmosRestHeader::httpMethodName(6), "POST");
    EXPECT_EQ(AtmosRestHeader::httpMethodName(-1), "POST");
}

TEST(AtmosRestHeaderTest, DefaultHeadersInWireOrder) {
    // The clock stays fixed while the request is built and while its lines are read, so the date
    // is the same whichever step fills it in.
    FixedClock clock(k20130606);
    AtmosRestHeader request(HTTP_GET, endpoint(), ObjectId("4a5b"));
    const std::vector<std::string> expected = {
        "content-length:0",
        "content-type:application/octet-stream",
        "transfer-encoding:",
        "x-emc-date:Thu, 06 Jun 2013 09:05:07 GMT",
        "x-emc-groupacl:other=NONE",
        "x-emc-uid:tenant1/user1",
        "x-emc-useracl:user1=FULL_CONTROL",
    };
    // An entry with an empty value still gives a line, as transfer-encoding shows. There is no
    // signature line because signRequest was not called.
    EXPECT_EQ(request.getHeaderLines(), expected);
}

TEST(AtmosRestHeaderTest, EveryHeaderInWireOrder) {
    FixedClock clock(k20130606);
    AtmosRestHeader request(HTTP_PUT, endpoint(), ObjectId("4a5b"));
    // Set in an order of their own; the map puts them in byte order.
    request.setHeader("x-emc-user-tags", "lsu_name");
    request.setHeader("x-emc-token", "t");
    request.setHeader("x-emc-tags", "is_lsu");
    request.setHeader("x-emc-system-tags", "size");
    request.setHeader("x-emc-meta", "a=1");
    request.setHeader("x-emc-listable-meta", "t=1");
    request.setHeaderNumber("x-emc-limit", 1000);
    // Both ends of the range count: 100 to 199 is 100 bytes, which matches the content-length set
    // next.
    request.setHeader("range", ByteRange(100, 199).toHeaderValue());
    // Replaces the default of 0; the expected names hold content-length just once.
    request.setHeaderNumber("content-length", 100);
    request.setHeader("Expect", "");
    // Adds x-emc-signature, a name the test never sets itself. It runs after the last header is
    // set, and as the lists below compare names, the value of the signature does not matter.
    request.signRequest();
    std::vector<std::string> names;
    for (const std::string& line : request.getHeaderLines()) {
        // Cuts at the first colon, since the date value has colons of its own.
        names.push_back(line.substr(0, line.find(':')));
    }
    // Byte order puts the capital of "Expect" before all small letters, and "x-emc-user-tags"
    // before "x-emc-useracl" because '-' sorts before 'a'.
    const std::vector<std::string> expected = {
        "Expect",         "content-length",    "content-type",     "range",       "transfer-encoding",
        "x-emc-date",     "x-emc-groupacl",    "x-emc-limit",      "x-emc-listable-meta", "x-emc-meta",
        "x-emc-signature", "x-emc-system-tags", "x-emc-tags",      "x-emc-token", "x-emc-uid",
        "x-emc-user-tags", "x-emc-useracl",
    };
    EXPECT_EQ(names, expected);
    EXPECT_EQ(request.getHeader("range"), "Bytes=100-199");
    EXPECT_EQ(request.getHeaderLine("x-emc-limit"), "x-emc-limit:1000");
    EXPECT_EQ(request.getHeaderLine("content-length"), "content-length:100");
}

TEST(AtmosRestHeaderTest, HeaderMap) {
    AtmosRestHeader request(HTTP_POST, endpoint());
    EXPECT_EQ(request.getHeader("x-emc-meta"), "");
    request.setHeader("x-emc-meta", "a=1");
    request.setHeader("x-emc-meta", "b=2");
    EXPECT_EQ(request.getHeader("x-emc-meta"), "b=2");
    // Names are exact: another spelling is another header.
    EXPECT_EQ(request.getHeader("X-Emc-Meta"), "");
    request.removeHeader("x-emc-meta");
    // Removing a name that was never set must do nothing.
    request.removeHeader("never-set");
    // A missing header still gives a line with its name and colon, so a line alone does not prove
    // that the header is in the map.
    EXPECT_EQ(request.getHeaderLine("x-emc-meta"), "x-emc-meta:");
    EXPECT_EQ(AtmosRestHeader::joinHeaderLine("a", "b c"), "a:b c");
    EXPECT_EQ(request.getContentType(), "application/octet-stream");
    EXPECT_EQ(request.getRange(), "");
    EXPECT_EQ(request.getDate(), "");
}

TEST(AtmosRestHeaderTest, ResourcePathAndUrl) {
    struct Case {
        const char* what;
        const char* id;
        const char* query;
        const char* base;
        const char* path;
    };
    // The path is the base, then "/" and the id if there is one, then "?" and the query if there
    // is one. A null base leaves the default of a new request in place.
    const Case cases[] = {
        {"create and listing", "", "", nullptr, "/rest/objects"},
        {"object", "4a5b", "", nullptr, "/rest/objects/4a5b"},
        {"metadata update", "4a5b", "metadata/user", nullptr, "/rest/objects/4a5b?metadata/user"},
        {"child tags", "", "listabletags", nullptr, "/rest/objects?listabletags"},
        {"service version", "", "", "/rest/service", "/rest/service"},
        {"unknown base is ignored", "", "", "/rest/other", "/rest/objects"},
        {"namespace base", "", "", "/rest/namespace", "/rest/namespace"},
        {"nothing escaped", "a b&c", "x=1 2", nullptr, "/rest/objects/a b&c?x=1 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AtmosRestHeader request(HTTP_GET, endpoint(), ObjectId(c.id));
        request.setQuery(c.query);
        if (c.base != nullptr) {
            request.setResourceBase(c.base);
        }
        EXPECT_EQ(request.buildResourcePath(), c.path);
        EXPECT_EQ(request.buildUrl(), std::string("https://objstore") + c.path);
    }
    // An empty host is not refused; the scheme's two slashes are followed directly by the path.
    AtmosRestHeader noHost(HTTP_GET, AtmosEndpoint("", "u", "s"));
    EXPECT_EQ(noHost.buildUrl(), "https:///rest/objects");
}

TEST(AtmosRestHeaderTest, HttpDate) {
    struct Case {
        time_t t;
        const char* text;
    };
    const Case cases[] = {
        {k20130606, "Thu, 06 Jun 2013 09:05:07 GMT"},
        {1309765159, "Mon, 04 Jul 2011 07:39:19 GMT"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
    };
    for (const Case& c : cases) {
        // Lives for one turn of the loop, so its hook is cleared before the next case sets
        // another.
        FixedClock clock(c.t);
        EXPECT_EQ(AtmosRestHeader::formatHttpDate(), c.text);
    }
}

TEST(ResponseHeaderTest, ParserCases) {
    struct Case {
        const char* what;
        std::string text;
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {"lower-case location", "HTTP/1.1 201 Created\r\nlocation: /rest/objects/4a5b\r\n\r\n", "location",
         "/rest/objects/4a5b"},
        {"capital Location is another name", "HTTP/1.1 201 Created\r\nLocation: /rest/objects/4a5b\r\n\r\n",
         "Location", "/rest/objects/4a5b"},
        {"capital Location leaves the preset empty", "Location: /rest/objects/4a5b\r\n", "location", ""},
        {"token trimmed of blanks and tabs", "x-emc-token:  t1 \t\r\n", "x-emc-token", "t1"},
        {"later line of a name wins", "x-emc-token: t1\r\nx-emc-token: t2\r\n", "x-emc-token", "t2"},
        {"last line without CR LF is lost", "x-emc-token: t1\r\nx-emc-token: t2", "x-emc-token", "t1"},
        {"later colons stay in the value", "date: Thu, 06 Jun 2013 09:05:07 GMT\r\n", "date",
         "Thu, 06 Jun 2013 09:05:07 GMT"},
        {"only blanks become empty", "x-emc-policy: \t \r\n", "x-emc-policy", ""},
        {"blanks around the name", " x-emc-delta \t: 12\r\n", "x-emc-delta", "12"},
        {"second header block counts too",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nx-emc-listable-tags: a, b,c\r\n\r\n",
         "x-emc-listable-tags", "a, b,c"},
        {"presets start empty", "", "x-emc-unencodale-meta", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Lines are split at their first colon and need their CR LF to count. For " x-emc-delta
        // \t: 12" both sides are trimmed, giving the name "x-emc-delta" and the value "12".
        AtmosRestHeader response(c.text);
        // getHeader gives "" for a missing name as well as for a preset one, so this cannot tell
        // them apart; the count of lines in the next test covers the presets.
        EXPECT_EQ(response.getHeader(c.name), c.value);
    }
}

TEST(ResponseHeaderTest, NoDefaultRequestHeaders) {
    AtmosRestHeader response(std::string("HTTP/1.1 200 OK\r\n\r\n"));
    const std::vector<std::string> lines = response.getHeaderLines();
    // The text has a status line and no headers, so these lines all come from names the
    // constructor presets.
    EXPECT_EQ(lines.size(), 23u);
    EXPECT_EQ(response.getHeader("x-emc-uid"), "");
    EXPECT_EQ(response.getHeader("content-type"), "");
    EXPECT_EQ(response.getHeader("transfer-encoding"), "");
    EXPECT_EQ(response.getMethodName(), "POST");
    EXPECT_EQ(response.buildResourcePath(), "/rest/objects");
}

TEST(ResponseHeaderTest, ReadLocationId) {
    struct Case {
        std::string text;
        const char* id;
    };
    // An id needs text after "/rest/objects/"; a path that stops at or before that slash gives an
    // empty id, as does a capital "Location".
    const Case cases[] = {
        {"HTTP/1.1 201 Created\r\nlocation: /rest/objects/4a5b\r\nx-emc-delta: 0\r\n\r\n", "4a5b"},
        {"location: /rest/objects/4ee696e4a11f549604f0b753939bed0501310c023a4f\r\n",
         "4ee696e4a11f549604f0b753939bed0501310c023a4f"},
        {"Location: /rest/objects/4a5b\r\n", ""},
        {"location: /rest/objects/\r\n", ""},
        {"location: /rest/objects\r\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        AtmosRestHeader response(c.text);
        const ObjectId id = response.readLocationId();
        EXPECT_EQ(id.getId(), c.id);
        // The response fills in the id alone; the other fields keep the values of a new ObjectId.
        EXPECT_EQ(id.getSize(), 0u);
        EXPECT_EQ(id.getImageName(), "");
    }
}
