// The transport against the emulator over HTTPS on loopback, with peer and
// host verification on: success, TLS failures, and every failure class
// through injected faults. Waits are recorded, not slept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "AtmosRestHeader.h"
#include "CurlRequest.h"
#include "atmos_sim.h"
#include "curl_test_support.h"
#include "platform.h"
#include "qel_log.h"
#include "scripted_peer.h"
#include "transport_fixture.h"

using atmossim::Fault;
using atmossim::FaultKind;
using curltest::fault;
using curltest::kService;

namespace {

// Environment registers this pair with the shared store, and HostVerificationTest registers it
// again with the store it starts itself.
const char* const kUid = "tenant1/user1";
const char* const kSecret = "LJTiyfk3nm3xmx1M2nYGWh12mx6=";

// Files of this run only: other test runs on the machine write their own CAs.
std::string tempPath(const std::string& name) {
    return ::testing::TempDir() + "transport_" + std::to_string(platform::processId()) + "_" + name;
}

// Shared by all tests of this program. Environment::SetUp fills all three before the first test
// runs, so code that runs during static initialisation or test registration finds them still
// empty.
std::unique_ptr<atmossim::Server> server;
std::string caFile;
std::string otherCaFile;

// Starts one store for the whole run and removes the PEM files at its end. Objects, counters and
// injected faults therefore live in a server that outlasts a single test.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        // A CA of another store: a valid certificate that did not sign ours.
        otherCaFile = tempPath("other_cacert.pem");
        {
            // This store runs only long enough to write its CA file. The file stays after the
            // stop, and TlsFailureTest uses it as a well-formed CA that did not sign the
            // certificate of the shared store.
            atmossim::Server other;
            atmossim::Options options;
            options.caCertFile = otherCaFile;
            other.start(options);
            other.stop();
        }
        caFile = tempPath("cacert.pem");
        server = std::make_unique<atmossim::Server>();
        atmossim::Options options;
        options.caCertFile = caFile;
        options.users.push_back({kUid, kSecret});
        options.users.push_back({"tenant1/other", "c2Vjb25kIHNlY3JldA=="});
        server->start(options);
    }
    void TearDown() override {
        server->stop();
        // Destroyed here and not with the other globals at program exit, so that the server ends
        // while the rest of the program is still in place.
        server.reset();
        // The foreign files exist only if a test that makes them ran. The result of remove is not
        // looked at, so a missing file does no harm.
        for (const char* name : {"other_cacert.pem", "cacert.pem", "foreign_ca.pem", "foreign_cert.pem", "foreign_key.pem"})
            std::remove(tempPath(name).c_str());
    }
};

// The initialiser is what matters: it registers the environment before main, and so before the
// tests start. Googletest takes ownership of the object and deletes it, which is why there is no
// delete here.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// A CA and a server certificate that it signed for another host name only,
// written as PEM files: the peer verifies, the host name does not.
struct ForeignIdentity {
    std::string caFile, certFile, keyFile;
};

// Without an issuer this makes a self-signed CA, with one it makes a server certificate signed by
// issuerKey, so issuer and issuerKey must be given together. A null san leaves out the alternative
// names. The caller owns the result and frees it with X509_free.
X509* makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, const char* san) {
    X509* cert = X509_new();
    // The field counts from zero, so 2 stands for X.509 version 3, the version that allows the
    // extensions added below.
    X509_set_version(cert, 2);
    // The CA counts as its own issuer, so both certificates come from the same issuer and need
    // different serial numbers: 1 for the CA, 2 for the one it signs.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), issuer ? 2 : 1);
    // Valid from an hour ago until a day from now, so that a small difference between clocks does
    // not make the certificate "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // The issuer name must equal the subject of the CA, or the chain cannot be built. For the CA
    // it is its own name, which is copied here, so the CN has to be added first.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    // X509_add_ext stores a copy, so the extension made here is freed at once. The index -1
    // appends it after those already present.
    auto add = [&](int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    };
    // A verifier accepts a certificate as an issuer only if it is marked as a CA and, where key
    // usage is present, may sign certificates. The server certificate is marked as not being one.
    add(NID_basic_constraints, issuer ? "critical,CA:FALSE" : "critical,CA:TRUE");
    if (!issuer) add(NID_key_usage, "critical,keyCertSign,cRLSign");
    if (san) add(NID_subject_alt_name, san);
    // The signature covers all that was set above, so it has to come last: a change after it would
    // make the certificate invalid. The CA signs with its own key.
    X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
    return cert;
}

// Writes one item per call: the certificate if there is one, else the key. The key goes out
// without a passphrase, so a server can load it unattended. False means that the file could not be
// opened or written.
bool writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    return ok;
}

// Each call makes a new CA and writes over the same three files, so an identity is good only until
// the next call. The private key of the CA is not written: it is needed only to sign the one
// certificate here.
ForeignIdentity makeForeignIdentity(const char* san) {
    ForeignIdentity id{tempPath("foreign_ca.pem"), tempPath("foreign_cert.pem"), tempPath("foreign_key.pem")};
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* ca = makeCert(caKey, "transport test CA", nullptr, nullptr, nullptr);
    X509* cert = makeCert(key, "wrong.example", ca, caKey, san);
    writePem(id.caFile, ca, nullptr);
    writePem(id.certFile, cert, nullptr);
    writePem(id.keyFile, nullptr, key);
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);
    return id;
}

// The transport fixture against this program's own store, which knows a
// second user and has a CA of its own.
class TransportTest : public curltest::TransportFixture {
protected:
    atmossim::Server& store() override { return *server; }
    std::string storeCaFile() override { return caFile; }
};

TEST_F(TransportTest, FirstAttemptSuccessLogsOneResultAndNoRetry) {
    EXPECT_EQ(getService(), 0);
    EXPECT_EQ(log.count("CurlRequest::perform", "check_curl_perform_result return:0."), 1);
    // The transport writes one such line per attempt, whatever its outcome. Later tests count
    // these lines to learn how many attempts were made, also when the store never saw a request.
    EXPECT_EQ(log.withPrefix("CurlRequest::perform", "check_curl_perform_result").size(), 1u);
    EXPECT_EQ(log.count("Curl Debug", "HTTP code:(200)"), 1);
    EXPECT_FALSE(log.anyContains("retrying"));
    EXPECT_TRUE(sleeps.seconds.empty());
    EXPECT_NE(request.takeBody().find("<Atmos>2.1.4</Atmos>"), std::string::npos);
    EXPECT_NE(request.getResponseHeaders().find("HTTP/1.1 200"), std::string::npos);
    EXPECT_EQ(count("GET", kService), 1u);
}

TEST_F(TransportTest, ObjectLifecycleThroughEveryMethod) {
    std::string id = createObject();
    ASSERT_FALSE(id.empty());
    std::string data = "0123456789";
    EXPECT_EQ(putRange(id, data), 0);
    std::string stored;
    // The write is checked in the store itself before it is read back, so that a mistake made
    // alike in writing and reading cannot cancel out.
    ASSERT_TRUE(server->objectData(id, &stored));
    EXPECT_EQ(stored, data);

    char buffer[10];
    EXPECT_EQ(readRange(id, buffer, sizeof buffer), 0);
    EXPECT_EQ(request.takeReceivedLength(), 10u);
    EXPECT_EQ(std::string(buffer, 10), data);

    AtmosRestHeader head(HTTP_HEAD, endpoint(), ObjectId(id));
    EXPECT_EQ(request.perform(head, HTTP_HEAD), 0);
    AtmosRestHeader remove(HTTP_DELETE, endpoint(), ObjectId(id));
    EXPECT_EQ(request.perform(remove, HTTP_DELETE), 0);
    EXPECT_FALSE(server->objectData(id, &stored));
}

// A create whose list holds no entry of one kind sends that header empty;
// the signature covers it, so the store must receive it.
struct EmptyMetaCase {
    // The name becomes part of the test's name, where googletest allows only letters, digits and
    // underscores.
    const char* name;
    const char* meta;
    const char* listable;
    size_t entries;  // what the store keeps
};

class EmptyMetaTest : public TransportTest, public ::testing::WithParamInterface<EmptyMetaCase> {};

TEST_P(EmptyMetaTest, EmptySignedHeaderReachesTheStore) {
    const EmptyMetaCase& c = GetParam();
    // The store is shared between tests, so objects left by others are removed first. Otherwise
    // the dump below would hold more than the one created here.
    server->resetObjects();
    AtmosRestHeader header(HTTP_POST, endpoint());
    header.setHeader("x-emc-meta", c.meta);
    header.setHeader("x-emc-listable-meta", c.listable);
    EXPECT_EQ(request.perform(header, HTTP_POST), 0);
    // The log shows the value as it was set, blanks included, even where the store has to receive
    // it as empty.
    EXPECT_EQ(log.count("CurlRequest::headers", std::string("hd:x-emc-meta:") + c.meta), 1);
    EXPECT_EQ(log.count("CurlRequest::headers", std::string("hd:x-emc-listable-meta:") + c.listable), 1);
    // A header object can also be built from the text of a response. The id of the new object is
    // read from its Location line.
    AtmosRestHeader response(request.getResponseHeaders());
    std::string id = response.readLocationId().getId();
    ASSERT_FALSE(id.empty());
    auto objects = server->dump();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].id, id);
    EXPECT_EQ(objects[0].metadata.size(), c.entries);
}

INSTANTIATE_TEST_SUITE_P(Create, EmptyMetaTest,
                         ::testing::Values(EmptyMetaCase{"noPlainEntries", "", "is_test/empty", 1},
                                           EmptyMetaCase{"noTags", "kind=test", "", 1},
                                           EmptyMetaCase{"nothingAtAll", "", "", 0},
                                           // Signed as empty, so it must arrive as empty.
                                           EmptyMetaCase{"onlyBlanks", " \t ", "is_test/blank", 1}),
                         [](const ::testing::TestParamInfo<EmptyMetaCase>& info) {
                             return std::string(info.param.name);
                         });

struct TlsCase {
    const char* name;
    // A pointer and not a copy, because the cases are built when the tests are registered, before
    // Environment::SetUp has set the path. The test follows it only when it runs.
    std::string* caPath;  // null: a file that does not exist
};

class TlsFailureTest : public TransportTest, public ::testing::WithParamInterface<TlsCase> {};

// The handshake fails before any HTTP is sent, so the store counts no request. The single result
// line and the empty list of waits show that a certificate failure is not tried again.
TEST_P(TlsFailureTest, WrongCaFileFailsAtOnce) {
    std::string missing = tempPath("no_such_cacert.pem");
    request.setCaFile(GetParam().caPath != nullptr ? *GetParam().caPath : missing);
    EXPECT_EQ(getService(), 2060017);
    EXPECT_EQ(log.withPrefix("CurlRequest::perform", "check_curl_perform_result").size(), 1u);
    auto errors = log.withPrefix("Curl Debug", "Error returned from libcurl: ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, 4);
    EXPECT_TRUE(sleeps.seconds.empty());
    EXPECT_EQ(count("GET", kService), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ca, TlsFailureTest,
                         ::testing::Values(TlsCase{"otherStoresCa", &otherCaFile}, TlsCase{"missingFile", nullptr}),
                         [](const ::testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.name); });

struct HostCase {
    const char* name;
    const char* san;  // the names the store's certificate holds
    int expected;
};

class HostVerificationTest : public TransportTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostVerificationTest, CertificateMustNameTheHost) {
    ForeignIdentity identity = makeForeignIdentity(GetParam().san);
    atmossim::Server store;
    atmossim::Options options;
    options.certFile = identity.certFile;
    options.keyFile = identity.keyFile;
    options.users.push_back({kUid, kSecret});
    // The store answers with the port it listens on, which goes into the endpoint below. It runs
    // beside the shared store and is stopped at the end of the test.
    unsigned short port = store.start(options);
    request.setCaFile(identity.caFile);
    EXPECT_EQ(getService(AtmosEndpoint("127.0.0.1:" + std::to_string(port), kUid, kSecret)), GetParam().expected);
    // A refused certificate is not retried.
    EXPECT_EQ(log.withPrefix("CurlRequest::perform", "check_curl_perform_result").size(), 1u);
    // Both certificates come from a CA the client accepts, so the name alone makes the difference:
    // one request arrives if it matches, none if it does not.
    EXPECT_EQ(store.requestCount("GET", kService), GetParam().expected == 0 ? 1u : 0u);
    store.stop();
}

// Same CA and chain in both cases: only the name differs.
INSTANTIATE_TEST_SUITE_P(Names, HostVerificationTest,
                         ::testing::Values(HostCase{"namesTheHost", "DNS:wrong.example,IP:127.0.0.1", 0},
                                           HostCase{"namesAnotherHost", "DNS:wrong.example", 2060017}),
                         [](const ::testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

TEST_F(TransportTest, RealSignatureAndUserFailuresAreAuthorisationFailures) {
    // Two real refusals without injected faults: first a wrong secret for a known user, then an
    // unknown user. The sum of two requests at the end shows that neither was retried.
    EXPECT_EQ(getService(endpoint(kUid, "d3Jvbmcgc2VjcmV0")), 2060029);
    EXPECT_EQ(log.count("Curl Debug", "HTTP code:(403)"), 1);
    auto atmos = log.withPrefix("Curl Debug", "Error returned from atmos : ");
    ASSERT_EQ(atmos.size(), 1u);
    EXPECT_EQ(atmos[0].level, 4);
    EXPECT_NE(atmos[0].text.find("(1032)"), std::string::npos);
    EXPECT_EQ(getService(endpoint("tenant1/nobody", kSecret)), 2060029);
    EXPECT_EQ(count("GET", kService), 2u);
}

// One kind of answer, repeated count times, then the store answers normally.
struct FaultCase {
    // The count is the number of faulty answers in a row, attempts the requests expected in all,
    // the first included. In these cases each retry waits, so waits has one entry fewer than
    // attempts.
    const char* name;
    FaultKind kind;
    int httpStatus;
    int atmosCode;
    int count;
    int expected;
    uint64_t attempts;
    std::vector<uint32_t> waits;
    const char* lastLine;  // under CurlRequest::perform, or null
};

class FaultTest : public TransportTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, ClassifiesAndRetriesByClass) {
    const FaultCase& c = GetParam();
    // Only the first count requests meet the fault. If the retries of its class last longer than
    // that, the next request gets the normal answer and the result is 0.
    server->injectFault(fault(c.kind, "GET", kService, c.count, c.httpStatus, c.atmosCode));
    EXPECT_EQ(getService(), c.expected);
    EXPECT_EQ(count("GET", kService), c.attempts);
    EXPECT_EQ(sleeps.seconds, c.waits);
    EXPECT_EQ(log.withPrefix("CurlRequest::perform", "check_curl_perform_result").size(), c.attempts);
    uint64_t retryLines = 0;
    for (const auto& line : log.lines)
        if (line.function == "CurlRequest::perform" && line.text.find(", retrying (max: ") != std::string::npos)
            ++retryLines;
    // The first attempt needs no retry line, and a last failed attempt writes its abort line
    // instead, so there is one line fewer than attempts.
    EXPECT_EQ(retryLines, c.attempts - 1);
    if (c.lastLine != nullptr) {
        const auto* line = log.find("CurlRequest::perform", c.lastLine);
        ASSERT_NE(line, nullptr) << c.lastLine;
        EXPECT_EQ(line->level, 4);
    }
}

const std::vector<uint32_t> kNone;
// The wait doubles from 2 seconds and is capped at 60, so 64 becomes 60. Eight waits mean nine
// attempts for a network failure. The server-error list has six waits, which means seven attempts.
const std::vector<uint32_t> kNetworkWaits = {2, 4, 8, 16, 32, 60, 60, 60};
const std::vector<uint32_t> kServerWaits = {2, 4, 8, 16, 32, 60};

// Cases that use up their retries inject exactly as many faults as there are attempts, so one
// retry too many would meet the normal answer and return 0. The Atmos code takes precedence over
// the HTTP status: a 403 with code 1032 ends at once, a bare 403 is tried three times. Busy
// answers wait a constant 2 seconds, nine times.
INSTANTIATE_TEST_SUITE_P(
    Classes, FaultTest,
    ::testing::Values(
        FaultCase{"nineDrops", FaultKind::Drop, 0, 0, 9, 2060019, 9, kNetworkWaits,
                  "Error: Curl perform error, aborted"},
        FaultCase{"twoDropsThenSuccess", FaultKind::Drop, 0, 0, 2, 0, 3, {2, 4}, nullptr},
        FaultCase{"notFound1003", FaultKind::Status, 404, 1003, 1, 2060018, 1, kNone, nullptr},
        FaultCase{"signature1032", FaultKind::Status, 403, 1032, 1, 2060029, 1, kNone, nullptr},
        FaultCase{"forbiddenWithoutBody", FaultKind::Status, 403, 0, 3, 2060037, 3, {2, 2},
                  "Error: The server may encounter an internal error."},
        FaultCase{"internal1001", FaultKind::Status, 500, 1001, 7, 2060022, 7, kServerWaits,
                  "Error: The server encountered an internal error."},
        FaultCase{"internalNotXml", FaultKind::NotXml, 500, 0, 7, 2060022, 7, kServerWaits,
                  "Error: The server encountered an internal error."},
        FaultCase{"internalOnceThenSuccess", FaultKind::Status, 500, 1001, 1, 0, 2, {2}, nullptr},
        FaultCase{"exists1016", FaultKind::Status, 409, 1016, 1, 2060006, 1, kNone, nullptr},
        FaultCase{"busy1006", FaultKind::Status, 0, 1006, 10, 2060005, 10, {2, 2, 2, 2, 2, 2, 2, 2, 2},
                  "Error: The server is busy now."},
        FaultCase{"gatewayTimeout504", FaultKind::Status, 504, 0, 3, 2060001, 3, {2, 2},
                  "Error: The server may encounter an internal error."},
        FaultCase{"badRequest1002", FaultKind::Status, 400, 1002, 3, 2060001, 3, {2, 2},
                  "Error: The server may encounter an internal error."},
        FaultCase{"unauthorised401", FaultKind::Status, 401, 0, 1, 2060029, 1, kNone, nullptr},
        FaultCase{"movedIsSuccess301", FaultKind::Status, 301, 0, 1, 0, 1, kNone, nullptr},
        // A body cut short is a partial transfer, which is not retried.
        FaultCase{"cutBody", FaultKind::Cut, 0, 0, 1, 2060017, 1, kNone, nullptr}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(TransportTest, NineDroppedConnectionsGiveEightRetryLines) {
    server->injectFault(fault(FaultKind::Drop, "GET", kService, 9));
    EXPECT_EQ(getService(), 2060019);
    auto retries = log.withPrefix("CurlRequest::perform", "Curl perform error, retrying (max: ");
    ASSERT_EQ(retries.size(), 8u);
    EXPECT_EQ(retries.front().text, "Curl perform error, retrying (max: 8) after 2 seconds...");
    // The number in the line is the count of retries left, this one included, so it runs from 8
    // down to 1.
    EXPECT_EQ(retries.back().text, "Curl perform error, retrying (max: 1) after 60 seconds...");
    for (const auto& r : retries) EXPECT_EQ(r.level, 3);
}

// A body that cannot be parsed gives no Atmos code, so the 500 alone decides: the attempt counts
// as a server error, is retried, and the second answer makes the call succeed.
TEST_F(TransportTest, NotXmlBodyLogsNoErrorMessage) {
    server->injectFault(fault(FaultKind::NotXml, "GET", kService, 1, 500));
    EXPECT_EQ(getService(), 0);
    const auto* line = log.find("Curl Debug", "Failed to parse atmos error code: No error message found");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, 4);
    EXPECT_EQ(log.count("CurlRequest::perform", "check_curl_perform_result return:2060022."), 1);
}

TEST_F(TransportTest, TimeOutsRetriedTwiceThenAborted) {
    // The limit must stay below the delay of 1500 ms, or the slow answers would arrive in time.
    // Only waits between attempts are recorded, not the time-outs, so this test really takes about
    // three seconds.
    log.settings.timeoutSeconds = 1;
    request.setSettings(log.settings);
    Fault slow = fault(FaultKind::Delay, "GET", kService, 3);
    slow.delayMs = 1500;
    server->injectFault(slow);
    EXPECT_EQ(getService(), 2060014);
    EXPECT_EQ(log.count("CurlRequest::perform", "Curl timed out, retrying (max: 2)..."), 1);
    EXPECT_EQ(log.count("CurlRequest::perform", "Curl timed out, retrying (max: 1)..."), 1);
    const auto* aborted = log.find("CurlRequest::perform", "Error: Curl timed out, perform aborted");
    ASSERT_NE(aborted, nullptr);
    EXPECT_EQ(aborted->level, 4);
    EXPECT_EQ(log.count("CurlRequest::perform", "check_curl_perform_result return:2060014."), 3);
    EXPECT_TRUE(sleeps.seconds.empty());  // a time-out is retried without a wait
}

TEST_F(TransportTest, InvalidArgumentAndAccessRefusalShareOneBudget) {
    server->injectFault(fault(FaultKind::Status, "GET", kService, 1, 404));
    server->injectFault(fault(FaultKind::Status, "GET", kService, 1, 403));
    server->injectFault(fault(FaultKind::Status, "GET", kService, 1, 404));
    server->injectFault(fault(FaultKind::Status, "GET", kService, 1, 404));
    // The bare 404s (2060001) and the bare 403 (2060037) draw on the same two retries, so the
    // third attempt is the last and the fourth fault is never met. With a budget for each class
    // there would be four requests.
    EXPECT_EQ(getService(), 2060001);
    EXPECT_EQ(count("GET", kService), 3u);
    EXPECT_EQ(log.count("CurlRequest::perform", "check_curl_perform_result return:2060037."), 1);
    EXPECT_EQ(log.count("CurlRequest::perform", "The server may encounter an internal error, retrying (max: 2)..."), 1);
    EXPECT_EQ(log.count("CurlRequest::perform", "The server may encounter an internal error, retrying (max: 1)..."), 1);
    EXPECT_EQ(log.count("CurlRequest::perform", "Error: The server may encounter an internal error."), 1);
}

TEST_F(TransportTest, BudgetsOfDifferentClassesAreSeparate) {
    // Two of each retried class, then success: no class runs out.
    server->injectFault(fault(FaultKind::Drop, "GET", kService, 2));
    server->injectFault(fault(FaultKind::Status, "GET", kService, 2, 500, 1001));
    server->injectFault(fault(FaultKind::Status, "GET", kService, 2, 0, 1006));
    server->injectFault(fault(FaultKind::Status, "GET", kService, 2, 403));
    EXPECT_EQ(getService(), 0);
    // Two faults of each of four classes and the good answer make nine requests. None of the
    // classes reaches its own limit, the smallest being two retries.
    EXPECT_EQ(count("GET", kService), 9u);
    // Network and server-error back-offs double separately.
    EXPECT_EQ(sleeps.seconds, (std::vector<uint32_t>{2, 4, 2, 4, 2, 2, 2, 2}));
}

TEST_F(TransportTest, MissingObjectOnDirectReadIsRetriedAsRefused) {
    std::string id = createObject();
    AtmosRestHeader remove(HTTP_DELETE, endpoint(), ObjectId(id));
    ASSERT_EQ(request.perform(remove, HTTP_DELETE), 0);
    server->resetCounters();
    log.lines.clear();

    // The same error document with a body string is "not found" at once.
    AtmosRestHeader read(HTTP_GET, endpoint(), ObjectId(id));
    EXPECT_EQ(request.perform(read, HTTP_GET), 2060018);
    EXPECT_EQ(count("GET", "/rest/objects/" + id), 1u);

    // In direct-read mode the error document lands in the caller's buffer,
    // so only the HTTP status is seen.
    std::vector<char> buffer(4096);
    EXPECT_EQ(readRange(id, buffer.data(), buffer.size()), 2060001);
    // One buffered request and three direct ones.
    EXPECT_EQ(count("GET", "/rest/objects/" + id), 4u);
    // The offset is put back after each failed attempt, the last one included, so three failures
    // give three lines. That is also why the received length is 0 at the end.
    EXPECT_EQ(log.count("CurlRequest::perform", "setting getBuffer_.offset to 0"), 3);
    EXPECT_EQ(sleeps.seconds, (std::vector<uint32_t>{2, 2}));
    EXPECT_EQ(request.takeReceivedLength(), 0u);
}

TEST_F(TransportTest, ErrorAnswerOfADirectReadNeverReachesTheCallersBuffer) {
    std::string id = createObject();
    AtmosRestHeader remove(HTTP_DELETE, endpoint(), ObjectId(id));
    ASSERT_EQ(request.perform(remove, HTTP_DELETE), 0);
    // Smaller than the error document (once a write error) and larger.
    for (size_t capacity : {16u, 4096u}) {
        SCOPED_TRACE(capacity);
        // The log and the recorded waits grow over both passes, so they are emptied for the counts
        // below to speak of one capacity only.
        log.lines.clear();
        sleeps.seconds.clear();
        // A fill byte in the whole buffer: if all of them are still there after three refused
        // attempts, nothing was written to it, at its start or elsewhere.
        std::vector<char> buffer(capacity, '\x5a');
        EXPECT_EQ(readRange(id, buffer.data(), buffer.size()), 2060001);
        EXPECT_EQ(request.takeReceivedLength(), 0u);
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), '\x5a'), static_cast<long>(capacity));
        EXPECT_EQ(log.count("CurlRequest::perform", "check_curl_perform_result return:2060001."), 3);
        EXPECT_EQ(sleeps.seconds, (std::vector<uint32_t>{2, 2}));
        EXPECT_TRUE(log.withPrefix("Curl Debug", "Error returned from libcurl").empty());
        // The document is kept, but the status alone decides.
        EXPECT_NE(request.takeBody().find("<Code>1003</Code>"), std::string::npos);
        EXPECT_EQ(log.count("Curl Debug", "Failed to parse atmos error code: No error message found"), 3);
    }
}

TEST_F(TransportTest, BufferedBodyPastItsBoundEndsTheRequestAtOnce) {
    const uint64_t bound = CurlRequest::kMaxBufferedBody;
    std::string id = createObject();
    // One byte past the bound, the smallest object that must be refused.
    std::string data(bound + 1, '\0');
    // Marks the start of each 4096-byte block with its number, which wraps after 256 blocks. The
    // other bytes stay zero.
    for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i / 4096);
    ASSERT_EQ(putRange(id, data), 0);
    // The store has its own copy by now, so ours is given up before the reads below build another
    // string of that size.
    data.clear();
    data.shrink_to_fit();

    // Up to the bound the body is taken.
    AtmosRestHeader upTo(HTTP_GET, endpoint(), ObjectId(id));
    // Both ends of a range are included, so bound - 1 as the last byte asks for exactly bound
    // bytes.
    upTo.setHeader("range", "Bytes=0-" + std::to_string(bound - 1));
    EXPECT_EQ(request.perform(upTo, HTTP_GET), 0);
    EXPECT_EQ(request.takeBody().size(), bound);

    log.lines.clear();
    AtmosRestHeader whole(HTTP_GET, endpoint(), ObjectId(id));
    // The status is that of a server error, which is otherwise retried up to six times. Here it is
    // final, since another attempt would bring the same oversized body again.
    EXPECT_EQ(request.perform(whole, HTTP_GET), 2060022);
    const auto* line = log.find("CurlRequest::perform", "Error: the answer's body passed 67108864 bytes, request ended.");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, 4);
    EXPECT_EQ(log.withPrefix("CurlRequest::perform", "check_curl_perform_result").size(), 1u);
    EXPECT_EQ(retryLines(), 0u);
    EXPECT_TRUE(sleeps.seconds.empty());
    EXPECT_LE(request.takeBody().size(), bound);
}

// A peer whose answers carry header text of a given size.
std::string answerWithHeaderText(size_t size) {
    // The size asked for counts the whole text: status line, headers, padding and the closing
    // blank line. The two lines here take 36 bytes.
    std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    const std::string line = "x-filler: " + std::string(988, 'f') + "\r\n";  // 1000 bytes
    while (text.size() + line.size() + 2 <= size) text += line;
    // The padding line has 9 bytes besides its filling, and the closing blank line takes 2. For
    // 400000 bytes, 399 filler lines bring the text to 399036, so 953 letters complete it. The
    // count is unsigned, so the size must leave at least 11 bytes after the filler lines.
    text += "x-pad: " + std::string(size - text.size() - 2 - 9, 'p') + "\r\n";
    return text + "\r\n";
}

TEST_F(TransportTest, HeaderTextPastItsBoundEndsTheRequestAtOnce) {
    ForeignIdentity identity = makeForeignIdentity("IP:127.0.0.1");
    request.setCaFile(identity.caFile);
    const size_t bound = CurlRequest::kMaxHeaderText;
    // The bound itself must pass and one byte more must fail, which pins the comparison. The last
    // size goes well past it.
    for (size_t size : {bound, bound + 1, size_t{400000}}) {
        SCOPED_TRACE(size);
        curltest::ScriptedPeer peer(identity.certFile, identity.keyFile, answerWithHeaderText(size));
        log.lines.clear();
        EXPECT_EQ(getService(AtmosEndpoint(peer.address(), kUid, kSecret)), size <= bound ? 0 : 2060022);
        EXPECT_EQ(log.withPrefix("CurlRequest::perform", "check_curl_perform_result").size(), 1u);
        EXPECT_EQ(log.count("CurlRequest::perform", "Error: the answer's header text passed " + std::to_string(bound) +
                                                        " bytes, request ended."),
                  size <= bound ? 0 : 1);
        if (size <= bound) {
            EXPECT_EQ(request.getResponseHeaders().size(), size);
        } else {
            // What was taken before the limit is still there to read, but never more than the
            // bound.
            EXPECT_LE(request.getResponseHeaders().size(), bound);
        }
    }
    EXPECT_TRUE(sleeps.seconds.empty());
}

// After one 500 the second attempt has to fill the buffer from its first byte. The received length
// is that of the good answer alone, 4096, with nothing added for the error document.
TEST_F(TransportTest, RetriedDirectReadRefillsFromItsStart) {
    std::string id = createObject();
    std::string data(4096, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(putRange(id, data), 0);
    // The first answer is an error document of a few hundred bytes that
    // lands at the start of the buffer.
    server->injectFault(fault(FaultKind::Status, "GET", "/rest/objects/" + id, 1, 500, 1001));
    log.lines.clear();
    std::vector<char> buffer(data.size());
    EXPECT_EQ(readRange(id, buffer.data(), buffer.size()), 0);
    EXPECT_EQ(log.count("CurlRequest::perform", "setting getBuffer_.offset to 0"), 1);
    EXPECT_EQ(request.takeReceivedLength(), data.size());
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), data);
}

// The two ways in which an upload can fail and be tried again: the connection is dropped, or the
// store answers with an internal error.
struct PutRetryCase {
    const char* name;
    FaultKind kind;
    int httpStatus;
    int atmosCode;
};

class PutRetryTest : public TransportTest, public ::testing::WithParamInterface<PutRetryCase> {};

TEST_P(PutRetryTest, RetriedPutResendsWholeBody) {
    std::string id = createObject();
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    server->injectFault(
        fault(GetParam().kind, "PUT", "/rest/objects/" + id, 1, GetParam().httpStatus, GetParam().atmosCode));
    log.lines.clear();
    EXPECT_EQ(putRange(id, data), 0);
    EXPECT_EQ(count("PUT", "/rest/objects/" + id), 2u);
    // The first attempt may have sent part or all of the body. Without this step back the retry
    // would go on from there and send less than its content-length promises.
    EXPECT_EQ(log.count("CurlRequest::perform", "setting putBuffer_.offset to 0"), 1);
    std::string stored;
    ASSERT_TRUE(server->objectData(id, &stored));
    EXPECT_EQ(stored.size(), data.size());
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of 100000 bytes.
    EXPECT_TRUE(stored == data);
}

INSTANTIATE_TEST_SUITE_P(Faults, PutRetryTest,
                         ::testing::Values(PutRetryCase{"dropped", FaultKind::Drop, 0, 0},
                                           PutRetryCase{"internalError", FaultKind::Status, 500, 1001}),
                         [](const ::testing::TestParamInfo<PutRetryCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(TransportTest, LibcurlTraceCarriesNoSignatureOrUid) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // logFile and logThreshold are globals of the whole program, so their values are kept here and
    // put back after the request.
    FILE* savedFile = logFile;
    int savedThreshold = logThreshold;
    logFile = file;
    logThreshold = 5;
    log.settings.traceLibcurl = true;
    request.setSettings(log.settings);

    AtmosRestHeader header(HTTP_GET, endpoint());
    header.setResourceBase(kService);
    EXPECT_EQ(request.perform(header, HTTP_GET), 0);
    // Taken from the very header that was sent, so that the text below is searched for the
    // signature this request really used.
    std::string signature = header.getHeader("x-emc-signature");

    // Restored before the first check on the text: an ASSERT leaves the test at once, and later
    // tests would then log into a file that is already closed.
    logFile = savedFile;
    logThreshold = savedThreshold;
    std::fflush(file);
    // The same handle is read back, so what was written is flushed and the position returns to the
    // start.
    std::rewind(file);
    std::string content;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) content.append(chunk, n);
    std::fclose(file);

    // Shows that there is a full signature to look for: 20 bytes in base64 make 28 characters.
    ASSERT_EQ(signature.size(), 28u);
    // These lines must be there, masked values included. Without them an empty log would pass the
    // searches for the signature and the uid further down.
    EXPECT_NE(content.find("[Curl Debug]=> Send header: GET /rest/service HTTP/1.1"), std::string::npos) << content;
    EXPECT_NE(content.find("x-emc-signature:****"), std::string::npos);
    EXPECT_NE(content.find("x-emc-uid:****"), std::string::npos);
    EXPECT_NE(content.find("[Curl Debug]<= Recv header: HTTP/1.1 200"), std::string::npos);
    EXPECT_EQ(content.find(signature), std::string::npos);
    EXPECT_EQ(content.find(kUid), std::string::npos);
    EXPECT_EQ(content.find(kSecret), std::string::npos);
    // The host sees the trace through the common library, masked the same way.
    EXPECT_TRUE(log.anyContains("=> Send header: GET /rest/service"));
    EXPECT_FALSE(log.anyContains(signature));
    EXPECT_FALSE(log.anyContains(kUid));
}

}  // namespace
