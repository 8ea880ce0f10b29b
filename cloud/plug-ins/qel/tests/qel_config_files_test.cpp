// Reading and writing the ".pref" and ".conf" settings files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform.h"
#include "qel_globals.h"
#include "qel_log.h"
#include "qel_server_handle.h"
#include "qel_util.h"
#include "sts_status.h"
#include "support/settings_support.h"

namespace {

using settings_test::catalogueXml;
using settings_test::InstallDir;
using settings_test::LogLine;
using settings_test::RecordingSession;

const char kPref[] = "libstspiqel.pref";
const char kConf[] = "libstspiqel.conf";

// Every field as text, so that one table can name any of them.
std::string field(const plugin_config& c, const std::string& name) {
    if (name == "lsu_name") return c.lsu_name;
    if (name == "log_curl") return c.log_curl;
    if (name == "curl_connect_timeout") return std::to_string(c.curl_connect_timeout);
    if (name == "curl_timeout") return std::to_string(c.curl_timeout);
    if (name == "write_buffer_num") return std::to_string(c.write_buffer_num);
    if (name == "write_buffer_size") return std::to_string(c.write_buffer_size);
    if (name == "read_buffer_size") return std::to_string(c.read_buffer_size);
    if (name == "log_level") return std::to_string(c.log_level);
    if (name == "proxy_type") return c.proxy_type;
    if (name == "proxy_ip") return c.proxy_ip;
    if (name == "proxy_port") return std::to_string(c.proxy_port);
    if (name == "proxy_tunnel") return c.proxy_tunnel;
    ADD_FAILURE() << "no field " << name;
    return "";
}

const char* const kFields[] = {"lsu_name",          "log_curl",         "curl_connect_timeout", "curl_timeout",
                               "write_buffer_num",  "write_buffer_size", "read_buffer_size",    "log_level",
                               "proxy_type",        "proxy_ip",         "proxy_port",           "proxy_tunnel"};

void expectSameSettings(const plugin_config& actual, const plugin_config& expected) {
    for (const char* name : kFields) EXPECT_EQ(field(actual, name), field(expected, name)) << name;
}

void expectDefaults(const plugin_config& c) {
    EXPECT_EQ(c.lsu_name, "");
    EXPECT_EQ(c.log_curl, "NO");
    EXPECT_EQ(c.curl_connect_timeout, 300u);
    EXPECT_EQ(c.curl_timeout, 900u);
    EXPECT_EQ(c.write_buffer_num, 1u);
    EXPECT_EQ(c.write_buffer_size, 10485760u);
    EXPECT_EQ(c.read_buffer_size, 0u);
    EXPECT_EQ(c.log_level, 0u);
    EXPECT_EQ(c.proxy_type, "NONE");
    EXPECT_EQ(c.proxy_ip, "");
    EXPECT_EQ(c.proxy_port, 70000u);
    EXPECT_EQ(c.proxy_tunnel, "NO");
}

// The lines the reader logs, without the tag and function part.
std::vector<std::pair<int, std::string>> messages(const RecordingSession& session, const std::string& tag) {
    const std::string head = tag + ": [read_config_file]";
    std::vector<std::pair<int, std::string>> out;
    for (const LogLine& line : session.lines()) {
        EXPECT_EQ(line.text.compare(0, head.size(), head), 0) << line.text;
        out.emplace_back(line.level, line.text.substr(head.size()));
    }
    return out;
}

std::vector<std::pair<int, std::string>> warnings(const RecordingSession& session, const std::string& tag) {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& m : messages(session, tag)) {
        if (m.first != QEL_LOG_DEBUG) out.push_back(m);
    }
    return out;
}

TEST(DefaultSettings, RecordHoldsTheDefaults) { expectDefaults(plugin_config()); }

class ReadConfigFile : public ::testing::Test {
protected:
    plugin_config readPref(const std::string& text) {
        dir.write(kPref, text);
        session.clear();
        return read_config_file(kPref, "qel:host", session.get());
    }
    InstallDir dir;
    RecordingSession session;
};

TEST_F(ReadConfigFile, MissingFileOrNameGivesDefaultsWithoutLogLines) {
    setPropertyPrefix("before");
    expectDefaults(read_config_file(kPref, "qel:host", session.get()));
    expectDefaults(read_config_file("", "qel:host", session.get()));
    EXPECT_TRUE(session.lines().empty());
    // The prefix is refreshed only from a file that was opened.
    EXPECT_EQ(getPropertyPrefix(), "before");
}

TEST_F(ReadConfigFile, FileNameThatDoesNotFitCountsAsMissing) {
    std::string name(250, 'n');
    dir.write(name, "qel:CURL_TIMEOUT=5\n");
    if (!dir.exists(name)) GTEST_SKIP() << "file system refuses long names";
    expectDefaults(read_config_file(name, "qel:host", session.get()));
    EXPECT_TRUE(session.lines().empty());
}

TEST_F(ReadConfigFile, EveryKeyIsReadAndLoggedUnderTheBarePrefix) {
    plugin_config c = readPref(
        "qel:LSU_NAME=lsu1\nqel:LOG_CURL=YES\nqel:LOG_LEVEL=7\nqel:CURL_CONNECT_TIMEOUT=30\n"
        "qel:CURL_TIMEOUT=60\nqel:WRITE_BUFFER_NUM=2\nqel:WRITE_BUFFER_SIZE=2097152\n"
        "qel:READ_BUFFER_SIZE=524288\nqel:PROXY_TYPE=SOCKS5\nqel:PROXY_IP=10.0.0.1\nqel:PROXY_PORT=1080\n"
        "qel:PROXY_TUNNEL=YES\n");
    EXPECT_EQ(c.lsu_name, "lsu1");
    EXPECT_EQ(c.log_curl, "YES");
    EXPECT_EQ(c.log_level, 7u);
    EXPECT_EQ(c.curl_connect_timeout, 30u);
    EXPECT_EQ(c.curl_timeout, 60u);
    EXPECT_EQ(c.write_buffer_num, 2u);
    EXPECT_EQ(c.write_buffer_size, 2097152u);
    EXPECT_EQ(c.read_buffer_size, 524288u);
    EXPECT_EQ(c.proxy_type, "SOCKS5");
    EXPECT_EQ(c.proxy_ip, "10.0.0.1");
    EXPECT_EQ(c.proxy_port, 1080u);
    EXPECT_EQ(c.proxy_tunnel, "YES");
    std::vector<std::pair<int, std::string>> expected = {
        {3, "qel:LSU_NAME=lsu1"},           {3, "qel:LOG_CURL=YES"},
        {3, "qel:LOG_LEVEL=7"},             {3, "qel:CURL_CONNECT_TIMEOUT=30"},
        {3, "qel:CURL_TIMEOUT=60"},         {3, "qel:WRITE_BUFFER_NUM=2"},
        {3, "qel:WRITE_BUFFER_SIZE=2097152"}, {3, "qel:READ_BUFFER_SIZE=524288"},
        {3, "qel:PROXY_TYPE=SOCKS5"},       {3, "qel:PROXY_IP=10.0.0.1"},
        {3, "qel:PROXY_PORT=1080"},         {3, "qel:PROXY_TUNNEL=YES"},
    };
    EXPECT_EQ(messages(session, "qel"), expected);
    ASSERT_FALSE(session.lines().empty());
    EXPECT_EQ(session.lines()[0].text, "qel: [read_config_file]qel:LSU_NAME=lsu1");
}

// One setting line: the field it sets, the value expected and the warning
// (level and text) it must draw, if any.
struct ValueCase {
    std::string line;
    std::string fieldName;
    std::string expected;
    int warnLevel;  // 0: no warning
    std::string warning;
};

TEST_F(ReadConfigFile, ValuesAreTestedAndFallBackWithTheirWarning) {
    const std::string timeoutWarn = " value must within the range 1 to 10000 seconds. Found ";
    const ValueCase cases[] = {
        // time-outs: 1 to 10000
        {"qel:CURL_CONNECT_TIMEOUT=0", "curl_connect_timeout", "300", 2,
         "qel:CURL_CONNECT_TIMEOUT" + timeoutWarn + "0. Default to 300"},
        {"qel:CURL_CONNECT_TIMEOUT=1", "curl_connect_timeout", "1", 0, ""},
        {"qel:CURL_CONNECT_TIMEOUT=10000", "curl_connect_timeout", "10000", 0, ""},
        {"qel:CURL_CONNECT_TIMEOUT=10001", "curl_connect_timeout", "300", 2,
         "qel:CURL_CONNECT_TIMEOUT" + timeoutWarn + "10001. Default to 300"},
        {"qel:CURL_TIMEOUT=0", "curl_timeout", "900", 2, "qel:CURL_TIMEOUT" + timeoutWarn + "0. Default to 900"},
        {"qel:CURL_TIMEOUT=1", "curl_timeout", "1", 0, ""},
        {"qel:CURL_TIMEOUT=10000", "curl_timeout", "10000", 0, ""},
        {"qel:CURL_TIMEOUT=10001", "curl_timeout", "900", 2, "qel:CURL_TIMEOUT" + timeoutWarn + "10001. Default to 900"},
        // numbers: leading digits, 0 without digits, saturation, negation within the width
        {"qel:CURL_TIMEOUT=12abc", "curl_timeout", "12", 0, ""},
        {"qel:CURL_TIMEOUT=abc", "curl_timeout", "900", 2, "qel:CURL_TIMEOUT" + timeoutWarn + "0. Default to 900"},
        {"qel:CURL_TIMEOUT=99999999999", "curl_timeout", "900", 2,
         "qel:CURL_TIMEOUT" + timeoutWarn + "-1. Default to 900"},
        {"qel:CURL_TIMEOUT=-1", "curl_timeout", "900", 2, "qel:CURL_TIMEOUT" + timeoutWarn + "-1. Default to 900"},
        {"qel:LOG_LEVEL=-1", "log_level", "4294967295", 0, ""},
        // write buffers
        {"qel:WRITE_BUFFER_NUM=0", "write_buffer_num", "1", 2, "qel:WRITE_BUFFER_NUM cannot be 0. Default to 1"},
        {"qel:WRITE_BUFFER_NUM=10", "write_buffer_num", "10", 0, ""},
        {"qel:WRITE_BUFFER_NUM=11", "write_buffer_num", "1", 2, "qel:WRITE_BUFFER_NUM cannot be 11. Default to 1"},
        {"qel:WRITE_BUFFER_SIZE=1048575", "write_buffer_size", "10485760", 2,
         "qel:WRITE_BUFFER_SIZE value 1048575 is outside of valid range 1048576 through 1073741824. Default to "
         "10485760"},
        {"qel:WRITE_BUFFER_SIZE=1048576", "write_buffer_size", "1048576", 0, ""},
        {"qel:WRITE_BUFFER_SIZE=1073741824", "write_buffer_size", "1073741824", 0, ""},
        {"qel:WRITE_BUFFER_SIZE=18446744073709551616", "write_buffer_size", "10485760", 2,
         "qel:WRITE_BUFFER_SIZE value 18446744073709551615 is outside of valid range 1048576 through 1073741824. "
         "Default to 10485760"},
        // read buffer: 0 means not set and passes
        {"qel:READ_BUFFER_SIZE=0", "read_buffer_size", "0", 0, ""},
        {"qel:READ_BUFFER_SIZE=524287", "read_buffer_size", "0", 2,
         "qel:READ_BUFFER_SIZE value 524287 is outside of valid range 524288 through 1073741824. Default to 0"},
        {"qel:READ_BUFFER_SIZE=1073741824", "read_buffer_size", "1073741824", 0, ""},
        {"qel:READ_BUFFER_SIZE=1073741825", "read_buffer_size", "0", 2,
         "qel:READ_BUFFER_SIZE value 1073741825 is outside of valid range 524288 through 1073741824. Default to 0"},
        // yes/no words: LOG_CURL is upper-cased first, PROXY_TUNNEL is not
        {"qel:LOG_CURL=yes", "log_curl", "YES", 0, ""},
        {"qel:LOG_CURL=maybe", "log_curl", "NO", 2, "qel:LOG_CURL value must be YES or NO. Found MAYBE. Default to NO"},
        {"qel:PROXY_TUNNEL=YES", "proxy_tunnel", "YES", 0, ""},
        {"qel:PROXY_TUNNEL=yes", "proxy_tunnel", "NO", 4, "Invalid qel:PROXY_TUNNEL value yes. Using default NO."},
        // proxy
        {"qel:PROXY_TYPE=HTTP", "proxy_type", "HTTP", 0, ""},
        {"qel:PROXY_TYPE=FTP", "proxy_type", "NONE", 4, "Invalid qel:PROXY_TYPE value FTP. Default to NONE."},
        {"qel:PROXY_IP=proxy.example.com", "proxy_ip", "proxy.example.com", 0, ""},
        {"qel:PROXY_IP=<YOUR_PROXY_IP>", "proxy_ip", "<YOUR_PROXY_IP>", 0, ""},
        {"qel:PROXY_IP=a;b", "proxy_ip", "", 4, "Invalid qel:PROXY_IP value a;b. No value is set."},
        {"qel:PROXY_PORT=70000", "proxy_port", "70000", 0, ""},
        {"qel:PROXY_PORT=65535", "proxy_port", "65535", 0, ""},
        {"qel:PROXY_PORT=65536", "proxy_port", "70000", 4,
         "Invalid qel:PROXY_PORT value 65536. Using placeholder 70000 to indicate not set."},
        {"qel:PROXY_PORT=abc", "proxy_port", "70000", 4,
         "Invalid qel:PROXY_PORT value abc. Using placeholder 70000 to indicate not set."},
        // LSU names
        {"qel:LSU_NAME=lsu1", "lsu_name", "lsu1", 0, ""},
        {"qel:LSU_NAME=<%_lsu>", "lsu_name", "", 0, ""},
        {"qel:LSU_NAME=", "lsu_name", "", 0, ""},
        {"qel:LSU_NAME=a:b", "lsu_name", "a:b", 0, ""},  // no name test here
        {"qel:LSU_NAME=" + std::string(300, 'x'), "lsu_name", std::string(260, 'x'), 0, ""},
        // keys match without regard to case
        {"QEL:curl_timeout=5", "curl_timeout", "5", 0, ""},
        // a bare key takes the whole token as its value
        {"qel:CURL_TIMEOUT", "curl_timeout", "900", 2, "qel:CURL_TIMEOUT" + timeoutWarn + "0. Default to 900"},
        {"qel:LSU_NAME", "lsu_name", "qel:LSU_NAME", 0, ""},
        // comments cover one token only
        {"#qel:CURL_TIMEOUT=5", "curl_timeout", "900", 0, ""},
        {"# qel:CURL_TIMEOUT=5", "curl_timeout", "5", 0, ""},
        // unknown keys are skipped
        {"other:CURL_TIMEOUT=5 qel:CURL_TIMEOUTS=5", "curl_timeout", "900", 0, ""},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.line);
        plugin_config config = readPref(c.line + "\n");
        EXPECT_EQ(field(config, c.fieldName), c.expected);
        auto found = warnings(session, "qel");
        if (c.warnLevel == 0) {
            EXPECT_TRUE(found.empty()) << found.front().second;
        } else {
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].first, c.warnLevel);
            EXPECT_EQ(found[0].second, c.warning);
        }
    }
}

TEST_F(ReadConfigFile, SuccessLinesComeBeforeTheTestWhereTheTableSaysSo) {
    readPref("qel:CURL_TIMEOUT=0\nqel:WRITE_BUFFER_NUM=0\nqel:WRITE_BUFFER_SIZE=5\n");
    std::vector<std::pair<int, std::string>> expected = {
        {3, "qel:CURL_TIMEOUT=0"},
        {2, "qel:CURL_TIMEOUT value must within the range 1 to 10000 seconds. Found 0. Default to 900"},
        {3, "qel:WRITE_BUFFER_NUM=0"},
        {2, "qel:WRITE_BUFFER_NUM cannot be 0. Default to 1"},
        {3, "qel:WRITE_BUFFER_SIZE=5"},
        {2, "qel:WRITE_BUFFER_SIZE value 5 is outside of valid range 1048576 through 1073741824. Default to 10485760"},
    };
    EXPECT_EQ(messages(session, "qel"), expected);
}

TEST_F(ReadConfigFile, CommentsAreLoggedAsSingleTokens) {
    readPref("# qel:CURL_TIMEOUT=5 #x qel:LOG_LEVEL=2\n");
    std::vector<std::pair<int, std::string>> expected = {
        {3, "Comment:#"}, {3, "qel:CURL_TIMEOUT=5"}, {3, "Comment:#x"}, {3, "qel:LOG_LEVEL=2"}};
    EXPECT_EQ(messages(session, "qel"), expected);
}

TEST_F(ReadConfigFile, LaterLineWinsAndFailuresFallBackByTheirOwnRule) {
    plugin_config c = readPref(
        "qel:CURL_TIMEOUT=5\nqel:CURL_TIMEOUT=6\n"
        // a bad time-out returns to the default, not to the earlier value
        "qel:CURL_CONNECT_TIMEOUT=5 qel:CURL_CONNECT_TIMEOUT=0\n"
        "qel:LOG_CURL=YES qel:LOG_CURL=bad\n"
        // proxy values keep what an earlier line set, and the messages say so
        "qel:PROXY_TYPE=HTTP qel:PROXY_TYPE=FTP\n"
        "qel:PROXY_PORT=8080 qel:PROXY_PORT=0\n"
        "qel:PROXY_IP=10.0.0.2 qel:PROXY_IP=a,b\n"
        "qel:PROXY_TUNNEL=YES qel:PROXY_TUNNEL=no\n");
    EXPECT_EQ(c.curl_timeout, 6u);
    EXPECT_EQ(c.curl_connect_timeout, 300u);
    EXPECT_EQ(c.log_curl, "NO");
    EXPECT_EQ(c.proxy_type, "HTTP");
    EXPECT_EQ(c.proxy_port, 8080u);
    EXPECT_EQ(c.proxy_ip, "10.0.0.2");
    EXPECT_EQ(c.proxy_tunnel, "YES");
    auto found = warnings(session, "qel");
    std::vector<std::pair<int, std::string>> expected = {
        {2, "qel:CURL_CONNECT_TIMEOUT value must within the range 1 to 10000 seconds. Found 0. Default to 300"},
        {2, "qel:LOG_CURL value must be YES or NO. Found BAD. Default to NO"},
        {4, "Invalid qel:PROXY_TYPE value FTP. Default to HTTP."},
        {4, "Invalid qel:PROXY_PORT value 0. Using placeholder 8080 to indicate not set."},
        {4, "Invalid qel:PROXY_IP value a,b. No value is set."},
        {4, "Invalid qel:PROXY_TUNNEL value no. Using default NO."},
    };
    EXPECT_EQ(found, expected);
}

TEST_F(ReadConfigFile, PrefixIsRefreshedFromTheCatalogueOfTheServersProvider) {
    dir.writeCatalogue(catalogueXml({{"qel", "qel"}, {"abc", "ABC"}}));
    dir.write(kPref, "abc:CURL_TIMEOUT=7\nqel:CURL_TIMEOUT=8\n");
    setPropertyPrefix("qel");
    plugin_config c = read_config_file(kPref, "qel:abc_v2:host", session.get());
    EXPECT_EQ(getPropertyPrefix(), "ABC");
    EXPECT_EQ(c.curl_timeout, 7u);
    ASSERT_FALSE(session.lines().empty());
    EXPECT_EQ(session.lines()[0].text, "ABC: [read_config_file]ABC:CURL_TIMEOUT=7");
}

TEST_F(ReadConfigFile, FailedLookupKeepsThePrefixInForce) {
    dir.writeCatalogue("broken");
    setPropertyPrefix("QEL");
    plugin_config c = readPref("QEL:CURL_TIMEOUT=7\n");
    EXPECT_EQ(getPropertyPrefix(), "QEL");
    EXPECT_EQ(c.curl_timeout, 7u);
}

TEST_F(ReadConfigFile, ConfFileMayHoldAnyKey) {
    dir.write(kConf, "qel:LSU_NAME=lsu9 qel:PROXY_PORT=3128\n");
    plugin_config c = read_config_file(kConf, "qel:host", session.get());
    EXPECT_EQ(c.lsu_name, "lsu9");
    EXPECT_EQ(c.proxy_port, 3128u);
}

class WriteConfigFiles : public ::testing::Test {
protected:
    WriteConfigFiles() {
        setPropertyPrefix("QEL");
        handle.propertyPrefix = "QEL";
        handle.storageServerName = "host";
        handle.session = session.get();
        handle.logTag = "QEL:[host]";
    }
    plugin_config readBack(const std::string& name) {
        // Reading refreshes the prefix from the catalogue; the keys match anyway.
        plugin_config c = read_config_file(name, "qel:host", nullptr);
        setPropertyPrefix("QEL");
        return c;
    }
    InstallDir dir;
    RecordingSession session;
    stsp_server_handle_s handle;
};

TEST_F(WriteConfigFiles, DefaultPrefTextExactly) {
    write_config_files(&handle, plugin_config());
    EXPECT_EQ(dir.read(kPref),
              "QEL:WRITE_BUFFER_SIZE=10485760\n"
              "QEL:WRITE_BUFFER_NUM=1\n"
              "QEL:READ_BUFFER_SIZE=0\n"
              "QEL:LOG_CURL=NO\n"
              "QEL:CURL_CONNECT_TIMEOUT=300\n"
              "QEL:CURL_TIMEOUT=900\n"
              "QEL:PROXY_TYPE=NONE\n"
              "QEL:PROXY_PORT=70000\n");
    EXPECT_FALSE(dir.exists(kConf));
    std::string path = dir.path().string() + platform::kPathSeparator + platform::kPathSeparator + kPref;
    ASSERT_EQ(session.lines().size(), 1u);
    EXPECT_EQ(session.lines()[0].level, QEL_LOG_DEBUG);
    EXPECT_EQ(session.lines()[0].text, "QEL:[host]: [write_config_buffer]Closing user config file (" + path + ")");
}

TEST_F(WriteConfigFiles, OptionalLinesAppearOnlyWhenSet) {
    plugin_config c;
    c.lsu_name = "lsu1";
    c.log_curl = "YES";
    c.curl_connect_timeout = 10;
    c.curl_timeout = 20;
    c.write_buffer_num = 3;
    c.write_buffer_size = 1048576;
    c.read_buffer_size = 524288;
    c.log_level = 4;
    c.proxy_type = "HTTP";
    c.proxy_ip = "10.1.2.3";
    c.proxy_port = 3128;
    c.proxy_tunnel = "YES";
    write_config_files(&handle, c);
    EXPECT_EQ(dir.read(kPref),
              "QEL:WRITE_BUFFER_SIZE=1048576\n"
              "QEL:WRITE_BUFFER_NUM=3\n"
              "QEL:READ_BUFFER_SIZE=524288\n"
              "QEL:LOG_CURL=YES\n"
              "QEL:CURL_CONNECT_TIMEOUT=10\n"
              "QEL:CURL_TIMEOUT=20\n"
              "QEL:PROXY_TYPE=HTTP\n"
              "QEL:PROXY_IP=10.1.2.3\n"
              "QEL:PROXY_PORT=3128\n"
              "QEL:PROXY_TUNNEL=YES\n");
    EXPECT_EQ(dir.read(kConf), "QEL:LSU_NAME=lsu1\n");

    c.proxy_type = "";
    write_config_files(&handle, c);
    EXPECT_EQ(dir.read(kPref).find("PROXY_TYPE"), std::string::npos);
}

TEST_F(WriteConfigFiles, EmptyLsuNameLeavesTheConfFileAlone) {
    dir.write(kConf, "qel:LSU_NAME=old # kept as it was\n");
    write_config_files(&handle, plugin_config());
    EXPECT_EQ(dir.read(kConf), "qel:LSU_NAME=old # kept as it was\n");
    plugin_config c;
    c.lsu_name = "new";
    write_config_files(&handle, c);
    EXPECT_EQ(dir.read(kConf), "QEL:LSU_NAME=new\n");
}

TEST_F(WriteConfigFiles, LinesTheWriterDoesNotProduceDisappear) {
    dir.write(kPref, "QEL:LOG_LEVEL=5\n# note\nQEL:LSU_NAME=x\nsomething else\nQEL:CURL_TIMEOUT=12\n");
    plugin_config c = readBack(kPref);
    EXPECT_EQ(c.log_level, 5u);
    write_config_files(&handle, c);
    std::string text = dir.read(kPref);
    EXPECT_EQ(text.find("LOG_LEVEL"), std::string::npos);
    EXPECT_EQ(text.find("LSU_NAME"), std::string::npos);
    EXPECT_EQ(text.find("note"), std::string::npos);
    EXPECT_EQ(text.find("something"), std::string::npos);
    EXPECT_NE(text.find("QEL:CURL_TIMEOUT=12\n"), std::string::npos);
}

TEST_F(WriteConfigFiles, WrittenFilesReadBackToTheSameRecord) {
    plugin_config withProxy;
    withProxy.lsu_name = "lsu-a";
    withProxy.log_curl = "YES";
    withProxy.curl_connect_timeout = 1;
    withProxy.curl_timeout = 10000;
    withProxy.write_buffer_num = 10;
    withProxy.write_buffer_size = 1073741824;
    withProxy.read_buffer_size = 1073741824;
    withProxy.proxy_type = "SOCKS4A";
    withProxy.proxy_ip = "proxy.local";
    withProxy.proxy_port = 1;
    withProxy.proxy_tunnel = "YES";
    plugin_config placeholderIp;
    placeholderIp.proxy_ip = "<your_proxy_ip>";
    for (const plugin_config& written : {plugin_config(), withProxy, placeholderIp}) {
        SCOPED_TRACE(written.proxy_type + " " + written.proxy_ip);
        std::remove(dir.file(kConf).c_str());
        RecordingSession readSession;
        write_config_files(&handle, written);
        plugin_config fromPref = read_config_file(kPref, "qel:host", readSession.get());
        setPropertyPrefix("QEL");
        // The ".pref" file carries neither the LSU name nor the log level.
        plugin_config expected = written;
        expected.lsu_name = "";
        expected.log_level = 0;
        expectSameSettings(fromPref, expected);
        EXPECT_TRUE(readSession.atLevel(QEL_LOG_WARN).empty());
        EXPECT_TRUE(readSession.atLevel(QEL_LOG_ERROR).empty());
        EXPECT_EQ(readBack(kConf).lsu_name, written.lsu_name);
    }
}

struct WriteFailure {
    const char* what;
    const char* failingFile;  // the file whose new text cannot be written
    platform::WriteStep step;
};

// A failure anywhere keeps both files as they were: neither is replaced, no
// new file stays behind, and the caller hears of it.
TEST_F(WriteConfigFiles, AFailedWriteKeepsBothOldFilesAndAnswersSystemError) {
    const std::vector<WriteFailure> cases = {
        {"a write of the .pref file", kPref, platform::WriteStep::Write},
        {"the flush of the .pref file", kPref, platform::WriteStep::Flush},
        {"the close of the .pref file", kPref, platform::WriteStep::Close},
        {"a write of the .conf file", kConf, platform::WriteStep::Write},
        {"the close of the .conf file", kConf, platform::WriteStep::Close},
    };
    plugin_config c;
    c.lsu_name = "new";
    c.curl_timeout = 42;
    for (const WriteFailure& f : cases) {
        SCOPED_TRACE(f.what);
        dir.write(kPref, "QEL:CURL_TIMEOUT=7\n");
        dir.write(kConf, "QEL:LSU_NAME=old\n");
        session.clear();
        // The new file is named after the old one.
        const std::string failing = platform::kPathSeparatorText + std::string(f.failingFile) + ".new-";
        platform::setWriteFaultHook([&](platform::WriteStep step, const std::string& path) {
            return step == f.step && path.find(failing) != std::string::npos ? ENOSPC : 0;
        });
        std::string reason;
        EXPECT_EQ(write_config_files(&handle, c, &reason), STS_ESYS);
        platform::setWriteFaultHook(nullptr);

        EXPECT_EQ(dir.read(kPref), "QEL:CURL_TIMEOUT=7\n");
        EXPECT_EQ(dir.read(kConf), "QEL:LSU_NAME=old\n");
        size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files += entry.is_regular_file();
        EXPECT_EQ(files, 3u) << "the catalogue and the two old files only";
        const std::string line = "Writing user config file (" + std::string(installPath) +
                                 platform::kPathSeparatorText + f.failingFile +
                                 ") failed with error [28 : No space left on device]. The file keeps what it held.";
        ASSERT_EQ(session.lines().size(), 1u);
        EXPECT_EQ(session.lines()[0].level, QEL_LOG_ERROR);
        EXPECT_EQ(session.lines()[0].text, "QEL:[host]: [write_config_buffer]" + line);
        EXPECT_EQ(reason, " " + line);
    }
    // Without a fault both are replaced.
    EXPECT_EQ(write_config_files(&handle, c), STS_EOK);
    EXPECT_NE(dir.read(kPref).find("QEL:CURL_TIMEOUT=42\n"), std::string::npos);
    EXPECT_EQ(dir.read(kConf), "QEL:LSU_NAME=new\n");
}

TEST_F(WriteConfigFiles, AFileThatCannotBeReplacedIsAFailureToo) {
    // A directory where the ".pref" file belongs cannot be renamed over.
    std::filesystem::create_directory(dir.file(kPref));
    dir.write(kConf, "QEL:LSU_NAME=old\n");
    plugin_config c;
    c.lsu_name = "new";
    EXPECT_EQ(write_config_files(&handle, c), STS_ESYS);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file(kPref)));
    EXPECT_EQ(dir.read(kConf), "QEL:LSU_NAME=old\n");
    ASSERT_EQ(session.lines().size(), 1u);
    EXPECT_NE(session.lines()[0].text.find("failed with error [21 : Is a directory]"), std::string::npos)
        << session.lines()[0].text;
}

TEST_F(WriteConfigFiles, NothingIsWrittenWithoutAnInstallDirectory) {
    installPath[0] = '\0';
    write_config_files(&handle, plugin_config());
    EXPECT_TRUE(session.lines().empty());
    EXPECT_FALSE(dir.exists(kPref));
    handle.storageServerName = "";
    write_config_files(&handle, plugin_config());
    write_config_files(nullptr, plugin_config());
}

}  // namespace
