// Opening and closing storage servers and the server information record,
// through the plug-in's table, against the store emulator.
#include <cstring>
#include <string>
#include <vector>

#include "support/host_server_fixture.h"

using namespace hosttest;

namespace {

// Gives the tests one way to read a server record through the plug-in's table and one way to judge
// it. serverProps hands the plug-in a dirty buffer, and expectServerRecord then compares the whole
// struct, so a field left unwritten fails just as a wrong one does.
class ServerHostTest : public PluginHostTest {
protected:
    // The record as stspi_get_server_prop fills it, from a host buffer of
    // bytes that are not zero.
    std::unique_ptr<sts_server_info_t> serverProps(stsp_server_handle_s* handle, int* status) {
        std::unique_ptr<sts_server_info_t> info(new sts_server_info_t());
        // With zeros here, a byte that the plug-in forgot to clear would pass as one that it had
        // cleared.
        std::memset(info.get(), 0x5A, sizeof *info);
        *status = slot<stspi_get_server_prop_fn>(STSPI_SLOT_GET_SERVER_PROP)(handle, info.get());
        return info;
    }

    // The record every byte of it: the name, 22, the two flags, zeros elsewhere.
    static void expectServerRecord(const sts_server_info_t& info, const std::string& name) {
        // The expected record is built as raw bytes at fixed offsets, not through the struct's
        // fields, so a change of layout fails too. The zeros also end the name, which is copied
        // without a terminator.
        std::vector<unsigned char> expected(sizeof info, 0);
        std::memcpy(expected.data(), name.data(), name.size());
        const uint32_t word = 22, flags1 = 0x100000, flags2 = 0x400000;
        std::memcpy(expected.data() + 1024, &word, 4);
        std::memcpy(expected.data() + 1056, &flags1, 4);
        std::memcpy(expected.data() + 1092, &flags2, 4);
        EXPECT_EQ(std::memcmp(expected.data(), &info, sizeof info), 0);
        // The comparison above says only that some byte differs; this one prints both names when
        // they do.
        EXPECT_EQ(std::string(info.si_server_name), name);
    }
};

// One name to open and what must come of it. storageServerName and splitLine are null for a
// refused name, because the loop moves on before it reads them; tag is compared in either case.
struct NameCase {
    const char* name;
    int status;
    const char* storageServerName;  // what the record shows
    const char* splitLine;          // the open's line on the split
    const char* tag;
};

}  // namespace

TEST_F(ServerHostTest, NamesSplitIntoTypeAddressAndStorageServerName) {
    // With two or more colons the leading qel is dropped and the next part is the type:
    // qel:abc:host gives type abc, host, and abc:host in the record. With one colon or none the
    // type is qel and the record shows the name as given. Colons after the type stay in the server
    // name, as b:c does. A name with nothing after its last colon is refused.
    const NameCase cases[] = {
        {"qel:host", STS_EOK, "qel:host", "Qel stype: qel, server name: host, sts server name: qel:host", "qel:[host]"},
        {"qel:abc:host", STS_EOK, "abc:host", "Qel stype: abc, server name: host, sts server name: abc:host",
         "qel:[host]"},
        {"qel:a:b:c", STS_EOK, "a:b:c", "Qel stype: a, server name: b:c, sts server name: a:b:c", "qel:[b:c]"},
        {"justahost", STS_EOK, "justahost",
         "Qel stype: qel, server name: justahost, sts server name: justahost", "qel:[justahost]"},
        {"qel:", STS_EINVAL, nullptr, nullptr, "qel:[]"},
        {"qel:abc:", STS_EINVAL, nullptr, nullptr, "qel:[]"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        session.clear();
        // A value that is not null and is never dereferenced: the null expected after a refusal
        // must then have been written by the open itself.
        stsp_server_handle_s* handle = reinterpret_cast<stsp_server_handle_s*>(0x1);
        // Without credentials: no request, so any address will do.
        ASSERT_EQ(openServer(c.name, nullptr, &handle), c.status) << session.dump();
        ASSERT_FALSE(session.lines().empty());
        // The first line already carries the tag with the split name, even for a name that is
        // refused afterwards, where the brackets are empty.
        EXPECT_EQ(session.lines().front().text, std::string(c.tag) + ": [stspi_open_server]entry");
        if (c.status != STS_EOK) {
            EXPECT_EQ(handle, nullptr);
            EXPECT_EQ(session.count("Qel server name is empty", 4), 1u) << session.dump();
            continue;
        }
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(session.count(c.splitLine, 3), 1u) << session.dump();
        EXPECT_EQ(session.count("[stspi_open_server]leave", 3), 1u);
        int status = 0;
        auto info = serverProps(handle, &status);
        EXPECT_EQ(status, STS_EOK);
        expectServerRecord(*info, c.storageServerName);
        EXPECT_EQ(closeServer(handle), STS_EOK);
    }
    EXPECT_EQ(server().requestCount(""), 0u);
}

TEST_F(ServerHostTest, WithoutCredentialsNoRequestIsMadeEvenWhenTheStoreIsDown) {
    // A store that is not there: a port that was just free.
    atmossim::Server gone;
    atmossim::Options options;
    unsigned short port = gone.start(options);
    gone.stop();

    // The first store is up and the second is down. Both opens must answer 0, which the second
    // could not do if it depended on a reply.
    for (const std::string& name : {emulatorName(), "qel:qel:127.0.0.1:" + std::to_string(port)}) {
        SCOPED_TRACE(name);
        stsp_server_handle_s* handle = nullptr;
        ASSERT_EQ(openServer(name, nullptr, &handle), STS_EOK) << session.dump();
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(closeServer(handle), STS_EOK);
    }
    EXPECT_EQ(server().requestCount(""), 0u);
    EXPECT_FALSE(session.mentions("Server is alive."));
}

// Pairs each set of credentials with the status, the log line and its level. A refused open must
// leave a null handle, an accepted one a handle to close.
TEST_F(ServerHostTest, CredentialsAreCheckedAtOnce) {
    struct CredentialCase {
        const char* uid;
        const char* secret;
        int status;
        const char* line;
        int level;
    };
    const CredentialCase cases[] = {
        {kUid, kSecret, STS_EOK, "Server is alive.", 3},
        {kUid, "d3LihmkmQwI8NPhyiFlfBo7ubGMc", STS_EAUTH, "Credential error.", 4},
        {"", "", STS_EAUTH, "Credential error.", 4},
    };
    for (const CredentialCase& c : cases) {
        SCOPED_TRACE(std::string("uid ") + c.uid);
        session.clear();
        // The counters add up over the cases, so without this the second case would find two
        // requests instead of one.
        server().resetCounters();
        auto block = credentialBlock(c.uid, c.secret);
        stsp_server_handle_s* handle = reinterpret_cast<stsp_server_handle_s*>(0x1);
        EXPECT_EQ(openServer(emulatorName(), asCredentials(block), &handle), c.status) << session.dump();
        // Empty texts are credentials too: the service-version request goes out.
        EXPECT_EQ(server().requestCount("GET", "/rest/service"), 1u);
        EXPECT_EQ(session.count(c.line, c.level), 1u) << session.dump();
        if (c.status == STS_EOK) {
            ASSERT_NE(handle, nullptr);
            EXPECT_EQ(closeServer(handle), STS_EOK);
        } else {
            EXPECT_EQ(handle, nullptr);
        }
        // The secret reaches no log line.
        if (c.secret[0] != '\0') {
            // An empty secret is left out, as an empty text is part of any line.
            EXPECT_FALSE(session.mentions(c.secret));
        }
    }
}

// Only a refusal of the credentials is reported as STS_EAUTH. Here the store's 404 with code 1003
// comes back as STS_ENOOBJ, and the log names it by the number 2060018.
TEST_F(ServerHostTest, ACheckThatFailsOtherwiseAnswersItsStatus) {
    // A failure that the transport does not retry, so that no wait is needed.
    atmossim::Fault fault;
    fault.method = "GET";
    fault.path = "/rest/service";
    fault.httpStatus = 404;
    fault.atmosCode = 1003;
    server().injectFault(fault);

    auto block = credentialBlock(kUid, kSecret);
    stsp_server_handle_s* handle = reinterpret_cast<stsp_server_handle_s*>(0x1);
    EXPECT_EQ(openServer(emulatorName(), asCredentials(block), &handle), STS_ENOOBJ) << session.dump();
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(session.count("Error:2060018 occurs when check credential.", 4), 1u) << session.dump();
}

TEST_F(ServerHostTest, UnusableProxySettingsAreWarnedOfOnceAndDropped) {
    // Written before the open, which reads it. It has a proxy type and a port but no address,
    // hence the empty parentheses in the warning below.
    writeInstallFile("libstspiqel.pref", "qel:PROXY_TYPE=HTTP\nqel:PROXY_PORT=8080\n");
    auto block = credentialBlock(kUid, kSecret);
    stsp_server_handle_s* handle = nullptr;
    // Without the proxy the check reaches the emulator directly.
    ASSERT_EQ(openServer(emulatorName(), asCredentials(block), &handle), STS_EOK) << session.dump();
    EXPECT_EQ(session.count("CURL proxy is enabled, but either the proxy IP address () or the proxy port (8080) is "
                            "invalid. Disabling proxy.",
                            2),
              1u)
        << session.dump();
    EXPECT_EQ(server().requestCount("GET", "/rest/service"), 1u);
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

TEST_F(ServerHostTest, MissingLsuNameAndOddLogCurlAreWarnings) {
    struct ConfCase {
        const char* conf;
        size_t lsuWarnings;
    };
    // The case without a file has to come first, since nothing in the loop removes a file once
    // written. The placeholder in angle brackets counts as no name and is warned of like a missing
    // one.
    const ConfCase cases[] = {{nullptr, 1}, {"qel:LSU_NAME=<%_lsu>\n", 1}, {"qel:LSU_NAME=lsu1\n", 0}};
    for (const ConfCase& c : cases) {
        SCOPED_TRACE(c.conf ? c.conf : "no .conf");
        session.clear();
        if (c.conf) writeInstallFile("libstspiqel.conf", c.conf);
        stsp_server_handle_s* handle = nullptr;
        ASSERT_EQ(openServer("qel:host", nullptr, &handle), STS_EOK);
        EXPECT_EQ(session.count("Warning: no lsu name specified.", 2), c.lsuWarnings) << session.dump();
        EXPECT_EQ(closeServer(handle), STS_EOK);
    }
}

TEST_F(ServerHostTest, ServerRecordByName) {
    auto byName = slot<stspi_get_server_prop_byname_fn>(STSPI_SLOT_GET_SERVER_PROP_BYNAME);
    std::unique_ptr<sts_server_info_t> info(new sts_server_info_t());

    const std::string longName = "qel:" + std::string(596, 'n');
    ASSERT_EQ(longName.size(), 600u);
    std::memset(info.get(), 0x5A, sizeof *info);
    ASSERT_EQ(byName(session.get(), longName.c_str(), info.get()), STS_EOK);
    // Of the 600 characters the first 511 are kept, the qel: prefix among them, and the byte after
    // them must be zero.
    expectServerRecord(*info, longName.substr(0, 511));

    // The call above has filled the record, so the pattern is laid again. The first byte, checked
    // after the three refusals, then shows that none of them wrote there.
    std::memset(info.get(), 0x5A, sizeof *info);
    EXPECT_EQ(byName(nullptr, "qel:host", info.get()), STS_EINVAL);
    EXPECT_EQ(byName(session.get(), nullptr, info.get()), STS_EINVAL);
    EXPECT_EQ(byName(session.get(), "qel:host", nullptr), STS_EINVAL);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(info.get())[0], 0x5A);
    EXPECT_EQ(server().requestCount(""), 0u);
}

TEST_F(ServerHostTest, MissingArgumentsAnswerInvalidWithoutALogLine) {
    // A refused argument hands out no handle either.
    stsp_server_handle_s* handle = reinterpret_cast<stsp_server_handle_s*>(0x1);
    // Called through its slot, so that the session can be null as well.
    auto open = slot<stspi_open_server_fn>(STSPI_SLOT_OPEN_SERVER);
    EXPECT_EQ(open(nullptr, "qel:host", nullptr, nullptr, &handle), STS_EINVAL);
    EXPECT_EQ(handle, nullptr);
    handle = reinterpret_cast<stsp_server_handle_s*>(0x1);
    EXPECT_EQ(open(session.get(), nullptr, nullptr, nullptr, &handle), STS_EINVAL);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(open(session.get(), "qel:host", nullptr, nullptr, nullptr), STS_EINVAL);
    EXPECT_EQ(closeServer(nullptr), STS_EINVAL);
    std::unique_ptr<sts_server_info_t> info(new sts_server_info_t());
    EXPECT_EQ(slot<stspi_get_server_prop_fn>(STSPI_SLOT_GET_SERVER_PROP)(nullptr, info.get()), STS_EINVAL);
    // This covers the calls that did have a session to log to: a null name is refused silently,
    // whereas the empty name in qel: logs an error.
    EXPECT_TRUE(session.lines().empty()) << session.dump();
}
