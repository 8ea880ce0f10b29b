// The transport without a store: its callbacks, its debug trace, and the
// retries of a request to a loopback port where nothing listens (every
// attempt fails at once as a network error).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "AtmosRestHeader.h"
#include "CurlRequest.h"
#include "curl_test_support.h"
#include "qel_globals.h"
#include "qel_log.h"

using curltest::LogCapture;
using curltest::SleepRecorder;

namespace {

// Port 1 on loopback: connection refused, so every attempt is a network error.
const char* const kDeadAddress = "127.0.0.1:1";
const char* const kUid = "tenant1/user1";
const char* const kSecret = "LJLuryj6zs8ste6Y3jTGQp71xq0=";

TEST(CurlRequestCallbacks, WriteToBufferStopsAtCapacity) {
    char target[8] = {};
    CurlRequest::GetBuffer buffer;
    buffer.data = target;
    buffer.capacity = 6;
    char chunk[] = "abcd";
    EXPECT_EQ(CurlRequest::writeToBuffer(chunk, 1, 4, &buffer), 4u);
    // Only two bytes of room left: the short answer makes libcurl stop.
    EXPECT_EQ(CurlRequest::writeToBuffer(chunk, 2, 2, &buffer), 2u);
    EXPECT_EQ(CurlRequest::writeToBuffer(chunk, 1, 4, &buffer), 0u);
    EXPECT_EQ(buffer.offset, 6u);
    EXPECT_EQ(std::string(target, 6), "abcdab");
    EXPECT_EQ(target[6], 0);
}

TEST(CurlRequestCallbacks, ReadFromBufferFeedsWholeBodyThenEnds) {
    const char body[] = "0123456789";
    CurlRequest::PutBuffer buffer;
    char out[16];
    EXPECT_EQ(CurlRequest::readFromBuffer(out, 1, 16, &buffer), 0u);  // no buffer
    EXPECT_EQ(CurlRequest::readFromBuffer(out, 1, 16, nullptr), 0u);
    buffer.data = body;
    buffer.length = 10;
    std::string fed;
    size_t n;
    while ((n = CurlRequest::readFromBuffer(out, 2, 2, &buffer)) > 0) fed.append(out, n);
    EXPECT_EQ(fed, "0123456789");
    EXPECT_EQ(buffer.offset, 10u);
}

TEST(CurlRequestCallbacks, AppendToStringTakesEverything) {
    std::string text = "x";
    char data[] = "abcdef";
    EXPECT_EQ(CurlRequest::appendToString(data, 3, 2, &text), 6u);
    EXPECT_EQ(text, "xabcdef");
}

TEST(CurlRequestCallbacks, DebugTraceLogsExactlySizeBytesMaskedToFileOnly) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    FILE* savedFile = logFile;
    int savedThreshold = logThreshold;
    logFile = file;
    logThreshold = 5;  // let the file take debug lines

    LogCapture log;  // the session handed to the callback
    char header[] = "x-emc-signature:HQPzaIfvmx3bPRit/hzy0PE2i9o=\r\nx-emc-uid:tenant1/user1\r\nrange:Bytes=0-9\r\nTAIL";
    EXPECT_EQ(CurlRequest::debugTrace(nullptr, 2, header, sizeof header - 1 - 4, &log.session), 0);
    char text[] = "Connected to x";
    EXPECT_EQ(CurlRequest::debugTrace(nullptr, 0, text, 9, &log.session), 0);
    char in[] = "HTTP/1.1 200 OK\r\n";
    EXPECT_EQ(CurlRequest::debugTrace(nullptr, 1, in, sizeof in - 1, &log.session), 0);
    char data[] = "body bytes";
    EXPECT_EQ(CurlRequest::debugTrace(nullptr, 3, data, sizeof data - 1, &log.session), 0);
    EXPECT_EQ(CurlRequest::debugTrace(nullptr, 5, data, sizeof data - 1, &log.session), 0);

    logFile = savedFile;
    logThreshold = savedThreshold;
    std::fflush(file);
    std::rewind(file);
    std::string content;
    char chunk[512];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) content.append(chunk, n);
    std::fclose(file);

    EXPECT_NE(content.find("[Curl Debug]=> Send header: x-emc-signature:****\r\nx-emc-uid:****\r\nrange:Bytes=0-9\r\n"),
              std::string::npos)
        << content;
    EXPECT_EQ(content.find("TAIL"), std::string::npos);
    EXPECT_EQ(content.find("HQPz"), std::string::npos);
    EXPECT_EQ(content.find("tenant1"), std::string::npos);
    EXPECT_NE(content.find("[Curl Debug]== Info: Connected\n"), std::string::npos) << content;
    EXPECT_NE(content.find("[Curl Debug]<= Recv header: HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_EQ(content.find("body bytes"), std::string::npos);
    // The plug-in's own trace lines reach no host callback: only CurlDebug's do.
    for (const auto& line : log.lines) EXPECT_EQ(line.function, "CurlDebug::logger");
}

TEST(CurlRequestSetup, StartsWithVerificationAndNoProxy) {
    std::snprintf(installPath, sizeof installPath, "%s", "/opt/qel/lib/libstspiqel.so");
    CurlRequest request;
    installPath[0] = '\0';
    // The install directory keeps its own trailing separator.
    EXPECT_EQ(request.getCaFile(), "/opt/qel/lib//cacert.pem");
    EXPECT_TRUE(request.getVerifyPeer());
    EXPECT_EQ(request.getDirectRead(), 0);
    char buffer[4];
    request.setGetBuffer(buffer, sizeof buffer);
    EXPECT_EQ(request.getDirectRead(), 1);
    EXPECT_EQ(request.takeReceivedLength(), 0u);
    EXPECT_EQ(request.getDirectRead(), 0);
}

class DeadPortTest : public ::testing::Test {
protected:
    int run(int method) {
        request.setSession(&log.session);
        request.setLogOwner(&log.owner);
        request.setSettings(log.settings);
        request.setVerifyPeer(false);
        AtmosRestHeader header(method, AtmosEndpoint(kDeadAddress, kUid, kSecret));
        return request.perform(header, method);
    }
    LogCapture log;
    SleepRecorder sleeps;
    CurlRequest request;
};

TEST_F(DeadPortTest, HeaderValueWithLineBreakIsRefusedBeforeAnyAttempt) {
    request.setSession(&log.session);
    request.setLogOwner(&log.owner);
    for (const char* value : {"a\r\nx-emc-uid:intruder", "a\nb", "a\r"}) {
        SCOPED_TRACE(value);
        AtmosRestHeader header(HTTP_POST, AtmosEndpoint(kDeadAddress, kUid, kSecret));
        header.setHeader("x-emc-meta", value);
        EXPECT_EQ(request.perform(header, HTTP_POST), 2060001);
    }
    EXPECT_EQ(log.count("CurlRequest::perform", "a request header holds a line break, request refused."), 3);
    EXPECT_EQ(log.withPrefix("CurlRequest::perform", "check_curl_perform_result").size(), 0u);
    EXPECT_TRUE(sleeps.seconds.empty());
}

TEST_F(DeadPortTest, NineNetworkFailuresBackOffThenAbort) {
    EXPECT_EQ(run(HTTP_GET), 2060019);
    EXPECT_EQ(sleeps.seconds, (std::vector<uint32_t>{2, 4, 8, 16, 32, 60, 60, 60}));
    auto retries = log.withPrefix("CurlRequest::perform", "Curl perform error, retrying");
    ASSERT_EQ(retries.size(), 8u);
    const int waits[] = {2, 4, 8, 16, 32, 60, 60, 60};
    for (int i = 0; i < 8; ++i) {
        char expected[128];
        std::snprintf(expected, sizeof expected, "Curl perform error, retrying (max: %d) after %d seconds...", 8 - i,
                      waits[i]);
        EXPECT_EQ(retries[i].text, expected);
        EXPECT_EQ(retries[i].level, 3);
    }
    const auto* aborted = log.find("CurlRequest::perform", "Error: Curl perform error, aborted");
    ASSERT_NE(aborted, nullptr);
    EXPECT_EQ(aborted->level, 4);
    EXPECT_EQ(log.count("CurlRequest::perform", "check_curl_perform_result return:2060019."), 9);
    auto curlErrors = log.withPrefix("Curl Debug", "Error returned from libcurl: ");
    ASSERT_EQ(curlErrors.size(), 9u);
    EXPECT_EQ(curlErrors[0].text, "Error returned from libcurl: Couldn't connect to server (7)");
    EXPECT_EQ(curlErrors[0].level, 4);
}

TEST_F(DeadPortTest, HeaderLogLeavesOutSignatureAndUid) {
    run(HTTP_GET);
    auto lines = log.withPrefix("CurlRequest::headers", "hd:");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(log.find("CurlRequest::headers", "hd:x-emc-groupacl:other=NONE"), nullptr);
    EXPECT_NE(log.find("CurlRequest::headers", "hd:x-emc-useracl:user1=FULL_CONTROL"), nullptr);
    EXPECT_NE(log.find("CurlRequest::headers", "hd:Expect:"), nullptr);
    EXPECT_FALSE(log.anyContains("x-emc-signature"));
    EXPECT_FALSE(log.anyContains("x-emc-uid"));
    EXPECT_FALSE(log.anyContains(kUid));
    EXPECT_FALSE(log.anyContains(kSecret));
}

// The connect time-out seen by each attempt, and after the last one.
struct ConnectCase {
    const char* name;
    int proxyType;
    const char* proxyAddress;
    uint32_t connectTimeout;
    std::vector<long> expected;  // attempts 1..9
};

class ConnectTimeoutTest : public DeadPortTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectTimeoutTest, ShrinksBeforeEveryNetworkRetry) {
    const ConnectCase& c = GetParam();
    log.settings.connectTimeoutSeconds = c.connectTimeout;
    request.setProxy(c.proxyType, c.proxyAddress, 1, 0);
    std::vector<long> seen;
    // A wait comes before the change for the next attempt, so it sees the
    // time-out of the attempt that just failed.
    sleeps.onSleep = [&] { seen.push_back(request.getCurrentConnectTimeout()); };
    EXPECT_EQ(run(HTTP_GET), 2060019);
    seen.push_back(request.getCurrentConnectTimeout());
    EXPECT_EQ(seen, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, ConnectTimeoutTest,
    ::testing::Values(
        ConnectCase{"direct30", 0, "", 30, {30, 10, 1, 1, 1, 1, 1, 1, 1}},
        ConnectCase{"direct300", 0, "", 300, {300, 280, 260, 240, 220, 200, 180, 160, 140}},
        // A dead proxy is as unreachable as a dead store.
        ConnectCase{"proxy10", 1, "127.0.0.1", 10, {10, 5, 2, 1, 0, 0, 0, 0, 0}},
        ConnectCase{"proxy300", 1, "127.0.0.1", 300, {300, 150, 75, 37, 18, 9, 4, 2, 1}},
        // A proxy that the checks reject is not used, but still shortens the time-out.
        ConnectCase{"rejectedProxy", 1, "not an address", 10, {10, 5, 2, 1, 0, 0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<ConnectCase>& info) { return std::string(info.param.name); });

TEST_F(DeadPortTest, RejectedProxyIsLoggedAndRequestGoesDirect) {
    request.setProxy(1, "not an address", 8080, 0);
    EXPECT_EQ(run(HTTP_GET), 2060019);
    auto warnings = log.withPrefix("CurlRequest::start", "Curl Proxy is enabled (");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, 4);
    EXPECT_NE(warnings[0].text.find("but proxy IP (not an address) or proxy port (8080) is invalid"), std::string::npos);
    EXPECT_EQ(log.withPrefix("CurlRequest::start", "Setting proxy ip").size(), 0u);
}

TEST_F(DeadPortTest, UsableProxyIsLogged) {
    request.setProxy(1, "127.0.0.1", 3128, 1);
    EXPECT_EQ(run(HTTP_GET), 2060019);
    auto set = log.withPrefix("CurlRequest::start", "Setting proxy ip: 127.0.0.1; port = 3128; proxy type: ");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].level, 3);
    EXPECT_EQ(log.count("CurlRequest::start", "Setting HTTP Tunneling"), 1);
}

TEST_F(DeadPortTest, FailedPutAndDirectReadRewindAfterEveryFailure) {
    const char body[] = "hello";
    request.setPutBuffer(body, 5);
    EXPECT_EQ(run(HTTP_PUT), 2060019);
    EXPECT_EQ(log.count("CurlRequest::perform", "setting putBuffer_.offset to 0"), 9);
    EXPECT_EQ(log.count("CurlRequest::perform", "setting getBuffer_.offset to 0"), 0);

    log.lines.clear();
    char target[16];
    request.setGetBuffer(target, sizeof target);
    EXPECT_EQ(run(HTTP_GET), 2060019);
    EXPECT_EQ(log.count("CurlRequest::perform", "setting getBuffer_.offset to 0"), 9);
    EXPECT_EQ(request.takeReceivedLength(), 0u);
}

}  // namespace
