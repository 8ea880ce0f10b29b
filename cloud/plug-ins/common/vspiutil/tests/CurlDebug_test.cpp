// libcurl's trace through the common library: masking of the values that
// identify or authenticate the user, and delivery to the session's callback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CurlDebug.h"
#include "sts_session.h"

using Qstr::Plugin::Common::CurlDebug;

namespace {

// Kept outside the tests because the log callback is a plain function that cannot capture a local.
// A test has to clear it before it counts records.
std::vector<std::string> received;

// Level and text are joined, as in "3|text", so one comparison checks both.
int collect(void*, const char* text, int32_t level) {
    received.push_back(std::to_string(level) + "|" + text);
    return 0;
}

std::string mask(const std::string& block) { return CurlDebug::maskHeaderBlock(block.data(), block.size()); }

// Header names match in either case and keep their spelling. The value is masked up to the line
// end, a blank after the colon stays, and a last line without a line end is masked as well.
TEST(CurlDebugMask, HidesSignatureUidAndAccessListValues) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"x-emc-signature:abc=\r\n", "x-emc-signature:****\r\n"},
        {"x-emc-uid: tenant1/user1\r\n", "x-emc-uid: ****\r\n"},
        {"X-EMC-UID:tenant1/user1\r\n", "X-EMC-UID:****\r\n"},
        {"x-emc-useracl:user1=FULL_CONTROL\r\n", "x-emc-useracl:****\r\n"},
        {"x-emc-date:Thu, 06 Jun 2013 09:05:07 GMT\r\n", "x-emc-date:Thu, 06 Jun 2013 09:05:07 GMT\r\n"},
        {"GET /rest/objects/4a5b HTTP/1.1\r\n", "GET /rest/objects/4a5b HTTP/1.1\r\n"},
        {"x-emc-uid:u", "x-emc-uid:****"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mask(c.in), c.out) << c.in;
}

TEST(CurlDebugMask, WholeRequestBlockKeepsOtherLinesAndLineEnds) {
    std::string block =
        "PUT /rest/objects/1 HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-length:5\r\n"
        "x-emc-signature:HQPzaIfvmx3bPRit/hzy0PE2i9o=\r\nx-emc-uid:tenant1/user1\r\n"
        "x-emc-useracl:user1=FULL_CONTROL\r\n\r\n";
    std::string out = mask(block);
    EXPECT_EQ(out.find("HQPz"), std::string::npos);
    // "user1" stands in both the uid and the access list, so this one search covers both lines.
    EXPECT_EQ(out.find("user1"), std::string::npos);
    EXPECT_NE(out.find("Host: 127.0.0.1\r\ncontent-length:5\r\n"), std::string::npos);
    // The empty line that closes a request's headers must survive the masking.
    EXPECT_EQ(out.substr(out.size() - 4), "\r\n\r\n");
}

TEST(CurlDebugLogger, SendsTraceToSessionCallbackMaskedAndSized) {
    sts_session_def_v7_t session;
    std::memset(&session, 0, sizeof session);
    session.sd_log_func = collect;
    session.sd_log_mask = STS_LOGMASK_DEBUG;
    received.clear();

    // No terminating zero: exactly size bytes are read.
    char header[] = "x-emc-uid:tenant1/user1\r\nXYZ";
    // The size leaves off "XYZ". Reading on to the terminating zero would bring it into the first
    // record and fail the comparison below.
    CurlDebug::logger(nullptr, CURLINFO_HEADER_OUT, header, std::strlen(header) - 3, &session);
    char body[] = "secret body";
    // Body data gives no record at all, which is why three calls leave only two entries.
    CurlDebug::logger(nullptr, CURLINFO_DATA_OUT, body, sizeof body - 1, &session);
    char text[] = "Connected";
    CurlDebug::logger(nullptr, CURLINFO_TEXT, text, 4, &session);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], "3|libcurl: [CurlDebug::logger]=> Send header: x-emc-uid:****\r\n");
    EXPECT_EQ(received[1], "3|libcurl: [CurlDebug::logger]== Info: Conn");

    // With only the error bit set, the debug text is filtered out and the count stays at two.
    session.sd_log_mask = STS_LOGMASK_ERROR;
    CurlDebug::logger(nullptr, CURLINFO_TEXT, text, 4, &session);
    EXPECT_EQ(received.size(), 2u);
    // Without a session there is nowhere to log, yet the answer must be 0, as libcurl expects of a
    // debug callback.
    EXPECT_EQ(CurlDebug::logger(nullptr, CURLINFO_TEXT, text, 4, nullptr), 0);
}

}  // namespace
