// The configuration property-list text: the live settings written as entries,
// and a host text checked and turned into the configuration files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qel_config_text.h"
#include "support/default_config_text.h"
#include "qel_globals.h"
#include "qel_server_handle.h"
#include "qel_util.h"
#include "sts_status.h"
#include "support/settings_support.h"

namespace {

using settings_test::catalogueXml;
using settings_test::InstallDir;
using settings_test::RecordingSession;

// The names belong to a server of type qel. The ".pref" file takes the settings and the ".conf"
// file takes only the LSU name, so a test can check that one was written and the other left alone.
const char kPref[] = "libstspiqel.pref";
const char kConf[] = "libstspiqel.conf";
// No entry ever yields this line, so a file that still equals it was not rewritten, and a file
// that lost it was.
const char kSentinel[] = "untouched\n";

// The text of a server with the default settings, no LSU and no proxy.
const std::string kDefaultText = qeltest::kDefaultConfigText;

// The ".pref" file of the default settings.
const char kDefaultPref[] =
    "qel:WRITE_BUFFER_SIZE=10485760\n"
    "qel:WRITE_BUFFER_NUM=1\n"
    "qel:READ_BUFFER_SIZE=0\n"
    "qel:LOG_CURL=NO\n"
    "qel:CURL_CONNECT_TIMEOUT=300\n"
    "qel:CURL_TIMEOUT=900\n"
    "qel:PROXY_TYPE=NONE\n"
    "qel:PROXY_PORT=70000\n";

// One entry as the host writes it.
std::string entry(const std::string& key, const std::string& value, const char* type = "int") {
    // The order of the fields matters, because the value is taken from the fourth one and not
    // looked up by its label. The closing ";" lets calls be joined with "+" into a text of several
    // entries.
    return "name=qel:" + key + ",description=d,type=" + type + ",value=" + value + ",fixed=n;";
}

// Each test gets its own install directory, recording session and handle filled in by hand, so no
// server is opened. A test changes the live settings in the handle, calls readText() or send(),
// then looks at the files through dir and at the log through session.
class ConfigText : public ::testing::Test {
protected:
    ConfigText() {
        // A server opened with the defaults and without LSU name.
        handle.storageServerName = "qel:host";
        handle.connectTimeout = 300;
        handle.timeout = 900;
        handle.writeBufferNum = 1;
        handle.writeBufferSize = 10485760;
        handle.readBufferSize = 0;
        handle.session = session.get();
        handle.logTag = "qel:[host]";
        handle.propertyPrefix = "qel";
    }

    std::string readText() {
        std::string text;
        // Starts at a value no text here can have, so the comparison below fails if the call
        // leaves the length unset.
        uint32_t length = 0xFFFFFFFF;
        // EXPECT and not ASSERT, because an ASSERT macro returns without a value and can't stand
        // in a function that returns a string.
        EXPECT_EQ(read_config_buffer(&handle, text, length), STS_EOK);
        EXPECT_EQ(length, text.size());
        return text;
    }

    // Sends text; answers the status and leaves the reasons in errors.
    int send(const std::string& text) {
        // The fill shows whether the call wrote to the buffer: after a success the first character
        // must still be '#'. The terminator in the last place keeps the untouched buffer
        // printable, as the tests stream it into their failure messages.
        std::memset(errors, '#', sizeof errors);
        errors[sizeof errors - 1] = '\0';
        return write_config_buffer(&handle, text.c_str(), errors, sizeof errors);
    }

    // Call this before a send() that is to be refused. expectFilesUntouched() compares with what
    // is placed here, so the pair also covers a refusal that comes after one of the two files was
    // already written.
    void placeSentinels() {
        dir.write(kPref, kSentinel);
        dir.write(kConf, kSentinel);
    }
    void expectFilesUntouched() {
        EXPECT_EQ(dir.read(kPref), kSentinel);
        EXPECT_EQ(dir.read(kConf), kSentinel);
    }
    // Matches the end of a line because logged lines begin with the handle's log tag, as in
    // "qel:[host]: [write_config_buffer]...". The level must fit as well: the tests expect 3 for
    // progress and 4 for refusals.
    bool logged(const std::string& ending, int level) const {
        for (const auto& line : session.endingWith(ending)) {
            if (line.level == level) return true;
        }
        return false;
    }

    // The order of these members counts. They are built from top to bottom before the constructor
    // body runs, so session.get() is valid there, and they are destroyed in reverse, so the handle
    // goes before the session it points to.
    InstallDir dir;
    RecordingSession session;
    stsp_server_handle_s handle;
    char errors[2048];
};

// ---- Reading ---------------------------------------------------------------

TEST_F(ConfigText, DefaultServerTextHasNoLsuEntryAndEndsWithThePlaceholders) {
    EXPECT_EQ(readText(), kDefaultText);
    EXPECT_TRUE(logged("[read_config_buffer]Read config OK.", 3));
}

// Every live value differs from the defaults, and the files hold a third set (700, HTTP, other),
// so a value from the wrong source shows up in the comparison. The tunnel flag is set too, but the
// text has no entry for it. The buffer count appears as the live 3 and is the one entry marked
// fixed=y.
TEST_F(ConfigText, TextShowsTheLiveSettingsNotTheFiles) {
    handle.lsuName = "lsu1";
    handle.logCurl = 1;
    handle.connectTimeout = 30;
    handle.timeout = 60;
    handle.writeBufferNum = 3;
    handle.writeBufferSize = 2097152;
    handle.readBufferSize = 524288;
    handle.proxyType = 4;  // SOCKS5
    handle.proxyAddress = "10.0.0.1";
    handle.proxyPort = 1080;
    handle.proxyTunnel = 1;
    dir.write(kPref, "qel:CURL_TIMEOUT=700\nqel:PROXY_TYPE=HTTP\n");
    dir.write(kConf, "qel:LSU_NAME=other\n");
    EXPECT_EQ(readText(),
              "name=qel:LSU_NAME,description=Name of LSU,type=string,value=lsu1,fixed=n;"
              "name=qel:WRITE_BUFFER_NUM,description=Number of buffers used for write requests,type=int,value=3,"
              "fixed=y;"
              "name=qel:WRITE_BUFFER_SIZE,description=Size of buffer used for write requests[byte],type=int,"
              "value=2097152,fixed=n;"
              "name=qel:READ_BUFFER_SIZE,description=Size of read buffer used for read/restore requests[byte],"
              "type=int,value=524288,fixed=n;"
              "name=qel:LOG_CURL,description=Log CURL messages,type=string,value=YES,fixed=n;"
              "name=qel:CURL_CONNECT_TIMEOUT,description=CURL Connect calls timeout value[seconds],type=int,"
              "value=30,fixed=n;"
              "name=qel:CURL_TIMEOUT,description=CURL calls timeout value[seconds],type=int,value=60,fixed=n;"
              "name=qel:PROXY_TYPE,description=Specify CURL proxy type(NONE HTTP SOCKS SOCKS4 SOCKS5 SOCKS4A),"
              "type=string,value=SOCKS5,fixed=n;"
              "name=qel:PROXY_IP,description=Specify CURL proxy IP,type=string,value=10.0.0.1,fixed=n;"
              "name=qel:PROXY_PORT,description=Specify CURL proxy port number,type=int,value=1080,fixed=n;");
}

// Keys carry the prefix as the handle spells it, "ACME", while the file name has it in small
// letters, libstspiacme.pref. The default file must not appear, or settings of one server type
// would end up in the file of another.
TEST_F(ConfigText, KeysAndFilesFollowThePrefixOfTheOpen) {
    // The server was opened as qel:acme:host: the handle keeps acme:host and
    // the prefix the open found for acme.
    dir.writeCatalogue(catalogueXml({{"qel", "qel"}, {"acme", "ACME"}}));
    handle.storageServerName = "acme:host";
    handle.propertyPrefix = "ACME";
    const std::string text = readText();
    // rfind with start position 0 can only match at index 0, so this asks whether the text begins
    // with that entry. WRITE_BUFFER_NUM comes first because the LSU name is empty and its entry is
    // left out.
    EXPECT_EQ(text.rfind("name=ACME:WRITE_BUFFER_NUM,", 0), 0u) << text;

    ASSERT_EQ(send("name=ACME:CURL_TIMEOUT,description=d,type=int,value=42,fixed=n;"), STS_EOK) << errors;
    EXPECT_NE(dir.read("libstspiacme.pref").find("ACME:CURL_TIMEOUT=42\n"), std::string::npos);
    EXPECT_FALSE(dir.exists(kPref));
}

// ---- Writing: accepted texts ------------------------------------------------

TEST_F(ConfigText, TheReadTextSentBackRewritesThePrefWithTheLiveSettings) {
    handle.lsuName = "lsu1";
    handle.timeout = 600;
    // Settings written earlier but not in force yet, and a line the writer
    // never produces.
    dir.write(kPref, "qel:CURL_TIMEOUT=700\nqel:LOG_LEVEL=5\n");
    // Reads and sends back in one step, so the text carries the live time-out 600 and not the 700
    // of the file. The whole file is compared below, which also proves that the LOG_LEVEL line is
    // gone: the file is replaced, not merged.
    ASSERT_EQ(send(readText()), STS_EOK) << errors;
    std::string expected = kDefaultPref;
    // 16 is the length of "CURL_TIMEOUT=900". The search can't hit the connect time-out, whose key
    // reads CURL_CONNECT_TIMEOUT.
    expected.replace(expected.find("CURL_TIMEOUT=900"), 16, "CURL_TIMEOUT=600");
    // The placeholder address of the text is taken as the address written.
    expected.insert(expected.find("qel:PROXY_PORT"), "qel:PROXY_IP=<your_proxy_ip>\n");
    EXPECT_EQ(dir.read(kPref), expected);
    EXPECT_EQ(dir.read(kConf), "qel:LSU_NAME=lsu1\n");
    EXPECT_TRUE(logged("[write_config_buffer]write config OK.", 3));
    EXPECT_TRUE(session.atLevel(4).empty());
    // The caller's buffer is not touched on success.
    EXPECT_EQ(errors[0], '#');
}

// With no entry to apply, the live settings alone make up the file, so the 700 gives way to the
// live 900. The address is empty and gets no PROXY_IP line, and without an LSU name no ".conf"
// file is created.
TEST_F(ConfigText, AnEmptyTextRewritesTheLiveSettings) {
    dir.write(kPref, "qel:CURL_TIMEOUT=700\n");
    ASSERT_EQ(send(""), STS_EOK);
    EXPECT_EQ(dir.read(kPref), kDefaultPref);
    EXPECT_FALSE(dir.exists(kConf));
}

// One text that must be accepted. It runs on the same handle as the cases before it, and its lines
// are looked for singly, so settings it does not name need not be listed.
struct Accepted {
    const char* what;
    std::string text;
    std::vector<std::string> prefLines;  // each must stand in the ".pref" file
    const char* conf;                    // the ".conf" file afterwards, null: not written
};

TEST_F(ConfigText, AcceptedEntriesChangeTheWrittenSettings) {
    const std::string fifty(50, 'a');
    // Where an entry is to be skipped, it mostly holds a value that would be refused if it were
    // looked at, such as a time-out of 0 or "bad" for LOG_CURL. The status STS_EOK therefore
    // proves the skipping. An entry behind a blank or a line end is skipped because its key part
    // is cut at that first character and nothing remains of it.
    const std::vector<Accepted> cases = {
        {"timeout bounds", entry("CURL_TIMEOUT", "1") + entry("CURL_CONNECT_TIMEOUT", "10000"),
         {"qel:CURL_TIMEOUT=1", "qel:CURL_CONNECT_TIMEOUT=10000"}, nullptr},
        {"timeout upper bound", entry("CURL_TIMEOUT", "10000"), {"qel:CURL_TIMEOUT=10000"}, nullptr},
        {"write buffer count is always one", entry("WRITE_BUFFER_NUM", "4"), {"qel:WRITE_BUFFER_NUM=1"}, nullptr},
        {"buffer sizes at their lower bounds",
         entry("WRITE_BUFFER_SIZE", "1048576") + entry("READ_BUFFER_SIZE", "524288"),
         {"qel:WRITE_BUFFER_SIZE=1048576", "qel:READ_BUFFER_SIZE=524288"}, nullptr},
        {"buffer sizes at their upper bounds",
         entry("WRITE_BUFFER_SIZE", "1073741824") + entry("READ_BUFFER_SIZE", "1073741824"),
         {"qel:WRITE_BUFFER_SIZE=1073741824", "qel:READ_BUFFER_SIZE=1073741824"}, nullptr},
        {"curl logging", entry("LOG_CURL", "YES", "string"), {"qel:LOG_CURL=YES"}, nullptr},
        {"a whole proxy",
         entry("PROXY_TYPE", "HTTP", "string") + entry("PROXY_IP", "proxy.example", "string") +
             entry("PROXY_PORT", "3128"),
         {"qel:PROXY_TYPE=HTTP", "qel:PROXY_IP=proxy.example", "qel:PROXY_PORT=3128"}, nullptr},
        {"proxy placeholders", entry("PROXY_IP", "<your_proxy_ip>", "string") + entry("PROXY_PORT", "70000"),
         {"qel:PROXY_IP=<your_proxy_ip>", "qel:PROXY_PORT=70000"}, nullptr},
        {"an LSU name of 50 characters", entry("LSU_NAME", fifty, "string"), {}, nullptr},
        {"the later of two accepted values wins", entry("CURL_TIMEOUT", "5") + entry("CURL_TIMEOUT", "6"),
         {"qel:CURL_TIMEOUT=6"}, nullptr},
        {"names the text does not set are skipped",
         entry("LOG_LEVEL", "9") + entry("PROXY_TUNNEL", "maybe", "string") + entry("OTHER", "x") +
             entry("CURL_TIMEOUT", "7"),
         {"qel:CURL_TIMEOUT=7"}, nullptr},
        {"a key in another letter case is skipped",
         "name=QEL:CURL_TIMEOUT,description=d,type=int,value=0,fixed=n;" + entry("CURL_TIMEOUT", "8"),
         {"qel:CURL_TIMEOUT=8"}, nullptr},
        {"an entry after a blank or a line end is skipped",
         entry("CURL_TIMEOUT", "9") + " " + entry("CURL_TIMEOUT", "0") + "\n" + entry("LOG_CURL", "bad"),
         {"qel:CURL_TIMEOUT=9"}, nullptr},
        {"a comment item", entry("CURL_TIMEOUT", "10") + "#" + entry("CURL_TIMEOUT", "0"), {"qel:CURL_TIMEOUT=10"},
         nullptr},
        {"the fourth field is the value whatever its label",
         "name=qel:CURL_TIMEOUT,description=d,fixed=n,other=11,type=int;", {"qel:CURL_TIMEOUT=11"}, nullptr},
        {"the number is read from its leading digits", entry("CURL_TIMEOUT", "12s"), {"qel:CURL_TIMEOUT=12"},
         nullptr},
        {"transfer-drive entries are passed over",
         "name=TDC:stype,description=storage server type,type=string,value=qel,fixed=n;"
         "name=TDC:tdlist,description=No. of Transfer Drives,type=int,value=0,fixed=n;" +
             entry("CURL_TIMEOUT", "13"),
         {"qel:CURL_TIMEOUT=13"}, nullptr},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts back known contents before each case, so that lines written by the case before
        // can't satisfy this one.
        dir.write(kPref, kSentinel);
        // The case with the LSU name leaves a ".conf" file behind, and the cases after it expect
        // none.
        std::remove(dir.file(kConf).c_str());
        ASSERT_EQ(send(c.text), STS_EOK) << errors;
        const std::string pref = dir.read(kPref);
        // The line end belongs to the search: without it "qel:CURL_TIMEOUT=1" would also be found
        // in "qel:CURL_TIMEOUT=10000".
        for (const std::string& line : c.prefLines) EXPECT_NE(pref.find(line + "\n"), std::string::npos) << pref;
        // Only a text that names an LSU may create the ".conf" file. Later cases use the same
        // handle and again expect no file, so an accepted name must not carry over from one send
        // to the next.
        if (c.text.find("LSU_NAME") != std::string::npos) {
            EXPECT_EQ(dir.read(kConf), "qel:LSU_NAME=" + fifty + "\n");
        } else {
            EXPECT_FALSE(dir.exists(kConf));
        }
    }
}

// Both the placeholder and an empty value count as no name. The placeholder passes although the
// refusal message lists "<" and "%" among the characters not allowed. The old ".conf" line stays,
// while the ".pref" file is still rewritten with the 20, so the text as a whole was accepted.
TEST_F(ConfigText, AnEmptiedLsuNameLeavesTheConfFileInPlace) {
    handle.lsuName = "lsu1";
    for (const char* value : {"<%_lsu>", ""}) {
        SCOPED_TRACE(value);
        dir.write(kConf, "qel:LSU_NAME=lsu1\n");
        dir.write(kPref, kSentinel);
        ASSERT_EQ(send(entry("LSU_NAME", value, "string") + entry("CURL_TIMEOUT", "20")), STS_EOK) << errors;
        EXPECT_EQ(dir.read(kConf), "qel:LSU_NAME=lsu1\n");
        EXPECT_NE(dir.read(kPref).find("qel:CURL_TIMEOUT=20\n"), std::string::npos);
    }
}

// ---- Writing: refused texts -------------------------------------------------

struct Refused {
    const char* what;
    std::string text;
    std::string reasons;
};

// A single bad entry refuses the whole text: in the case with two reasons, the valid 50 after the
// refused 0 does not make up for it, and neither file is written. Some messages quote the value as
// sent and others show the number read from it, so "zero" is reported as 0. The files hold one
// setting per line, so "a\nqel:PROXY_TYPE=HTTP" as an LSU name would add a second line; values
// with control characters are refused and not repeated in the reason.
TEST_F(ConfigText, RefusedEntriesAnswerSoftwareErrorWithTheirReasons) {
    const std::string fiftyOne(51, 'b');
    const std::vector<Refused> cases = {
        {"LSU name of 51 characters", entry("LSU_NAME", fiftyOne, "string"),
         " qel:LSU_NAME=" + fiftyOne + " is to long. Please choose a shorter name (less than 50 characters)."},
        {"LSU name with a blank", entry("LSU_NAME", "my lsu", "string"),
         " INVALID CHAR in qel:LSU_NAME my lsu. The characters \\/:?|*\"<>[]~`'!@%^&()+={};'  are not allowed."},
        {"LSU name with a colon", entry("LSU_NAME", "a:b", "string"),
         " INVALID CHAR in qel:LSU_NAME a:b. The characters \\/:?|*\"<>[]~`'!@%^&()+={};'  are not allowed."},
        {"LSU name with a line feed", entry("LSU_NAME", "a\nqel:PROXY_TYPE=HTTP", "string"),
         " INVALID CHAR in qel:LSU_NAME. Control characters are not allowed."},
        {"LSU name with a carriage return", entry("LSU_NAME", "a\rb", "string"),
         " INVALID CHAR in qel:LSU_NAME. Control characters are not allowed."},
        {"LSU name with a tab", entry("LSU_NAME", "a\tb", "string"),
         " INVALID CHAR in qel:LSU_NAME. Control characters are not allowed."},
        {"curl logging in lower case", entry("LOG_CURL", "yes", "string"),
         " Cannot change qel:LOG_CURL to an invalid value 'yes'. Should be 'YES' or 'NO'."},
        {"connect time-out 0", entry("CURL_CONNECT_TIMEOUT", "0"),
         " Cannot change qel:CURL_CONNECT_TIMEOUT to an invalid value '0'. Must be within the range of 1 to 10000."},
        {"connect time-out 10001", entry("CURL_CONNECT_TIMEOUT", "10001"),
         " Cannot change qel:CURL_CONNECT_TIMEOUT to an invalid value '10001'. Must be within the range of 1 to "
         "10000."},
        {"time-out 0", entry("CURL_TIMEOUT", "zero"),
         " Cannot change qel:CURL_TIMEOUT to an invalid value 0. Must be within the range of 1 to 10000."},
        {"write buffer too small", entry("WRITE_BUFFER_SIZE", "1048575"),
         " Cannot change qel:WRITE_BUFFER_SIZE to an invalid value 1048575. Should be within the range of 1048576 - "
         "1073741824."},
        {"read buffer too large", entry("READ_BUFFER_SIZE", "1073741825"),
         " Cannot change qel:READ_BUFFER_SIZE to an invalid value '1073741825'. Should be within the range of 524288 "
         "- 1073741824."},
        {"unknown proxy type", entry("PROXY_TYPE", "FTP", "string"),
         " Attempted to change qel:PROXY_TYPE to an invalid value 'FTP'. No change."},
        {"proxy address with a blank", entry("PROXY_IP", "a b", "string"),
         " Attempted to change qel:PROXY_IP to an invalid value 'a b'. No change."},
        {"placeholder address in another case", entry("PROXY_IP", "<YOUR_PROXY_IP>", "string"),
         " Attempted to change qel:PROXY_IP to an invalid value '<YOUR_PROXY_IP>'. No change."},
        {"proxy port 0 as letters", entry("PROXY_PORT", "abc"),
         " Attempted to change qel:PROXY_PORT to an invalid value 'abc'. No change."},
        {"a key without a value field", "name=qel:CURL_TIMEOUT,description=d,type=int;",
         " Cannot change qel:CURL_TIMEOUT. The entry holds no value."},
        {"two refused entries, in item order",
         entry("CURL_TIMEOUT", "0") + entry("CURL_TIMEOUT", "50") + entry("PROXY_TYPE", "X", "string"),
         " Cannot change qel:CURL_TIMEOUT to an invalid value 0. Must be within the range of 1 to 10000."
         " Attempted to change qel:PROXY_TYPE to an invalid value 'X'. No change."},
        {"a transfer-drive value with a line end",
         "name=TDC:path,description=Transfer Drive path,type=string,value=/d\nTDC:tdlist=9,fixed=n;",
         " Cannot change TDC:path to a value that holds a line end."},
        {"a transfer-drive value with a carriage return",
         "name=TDC:LSU,description=LSU name,type=string,value=l\r1,fixed=n;",
         " Cannot change TDC:LSU to a value that holds a line end."},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        placeSentinels();
        // Forgets the lines of the case before, or the count of level 4 lines below would grow
        // with each case.
        session.clear();
        EXPECT_EQ(send(c.text), STS_ESOFTWARE);
        EXPECT_EQ(std::string(errors), c.reasons);
        expectFilesUntouched();
        // The reasons are logged once, at level 4, as they are.
        const auto errorLines = session.atLevel(4);
        // Also holds for the case with two refused entries: the reasons are collected first and
        // logged together, not entry by entry.
        ASSERT_EQ(errorLines.size(), 1u);
        EXPECT_EQ(errorLines[0].text, "qel:[host]: [write_config_buffer]" + c.reasons);
        EXPECT_FALSE(logged("write config OK.", 3));
    }
}

TEST_F(ConfigText, ATransferDriveValueBeyondTheOwnLimitIsStillChecked) {
    // The transfer-drive module reads the whole text; the own entries only
    // the first 4095 characters.
    std::string text = entry("OTHER", std::string(5000, 'x'));
    text += "name=TDC:id,description=Transfer Drive  ID,type=string,value=a\nb,fixed=n;";
    placeSentinels();
    EXPECT_EQ(send(text), STS_ESOFTWARE);
    EXPECT_EQ(std::string(errors), " Cannot change TDC:id to a value that holds a line end.");
    expectFilesUntouched();
}

TEST_F(ConfigText, OnlyTransferDriveValuesTheModuleTakesAreChecked) {
    // The module takes a value up to its closing "," and walks on behind it:
    // a "name=TDC:" inside a value, and a last value without its ",", never
    // reach its files.
    const std::string text =
        "name=TDC:description,description=d,type=string,value=x;name=TDC:id,description=d,type=string,"
        "value=a\nb,fixed=n;"
        "name=TDC:path,description=d,type=string,value=/d\n";
    // The first value runs from "x;" to the "," behind the inner "name=TDC:id", so that name is
    // part of a value and the line end in "a\nb" is not checked. The last value, "/d\n", has no
    // "," after it and is not taken either. The qel settings stay at their defaults, since no
    // entry names one.
    ASSERT_EQ(send(text), STS_EOK) << errors;
    EXPECT_EQ(dir.read(kPref), kDefaultPref);
}

// Each of the two entries is valid by itself. The refusal comes from the check of type, address
// and port together: HTTP needs an address, and neither the text nor the live settings give one,
// hence the gap after "IP =" in the reason.
TEST_F(ConfigText, AnInvalidProxyAsAWholeIsRefusedWithoutALogLine) {
    placeSentinels();
    EXPECT_EQ(send(entry("PROXY_TYPE", "HTTP", "string") + entry("PROXY_PORT", "8080")), STS_ESOFTWARE);
    EXPECT_EQ(std::string(errors), " Proxy settings are not valid. Type = HTTP IP =  port = 8080.");
    expectFilesUntouched();
    EXPECT_TRUE(session.atLevel(4).empty());
}

TEST_F(ConfigText, ReasonsAreCutToTheCallersBuffer) {
    placeSentinels();
    const std::string text = entry("PROXY_TYPE", "FTP", "string");
    const std::string reasons = " Attempted to change qel:PROXY_TYPE to an invalid value 'FTP'. No change.";
    // One byte longer than the size passed on, so a write past the given 10 bytes would overwrite
    // the last '#'. Of the 10 bytes, 9 hold text and the tenth the terminator.
    char small[11];
    std::memset(small, '#', sizeof small);
    EXPECT_EQ(write_config_buffer(&handle, text.c_str(), small, 10), STS_ESOFTWARE);
    EXPECT_EQ(std::string(small), reasons.substr(0, 9));
    EXPECT_EQ(small[10], '#');

    char none[4];
    std::memset(none, '#', sizeof none);
    // A size of 0 leaves no room even for the terminator, so nothing may be written, yet the
    // status must still tell of the refusal.
    EXPECT_EQ(write_config_buffer(&handle, text.c_str(), none, 0), STS_ESOFTWARE);
    EXPECT_EQ(std::string(none, sizeof none), "####");
    expectFilesUntouched();
}

// Comment items are numbered like the others, so the entry behind "#note" is item[1]. The logged
// item lacks its ";", which the splitting removes: the entry has 62 characters and substr keeps
// 61.
TEST_F(ConfigText, TheItemsAreLoggedAndHostTextNeverActsAsAFormat) {
    ASSERT_EQ(send("#note;" + entry("CURL_TIMEOUT", "30")), STS_EOK);
    EXPECT_TRUE(logged("[write_config_buffer]item[0]=#note", 3));
    EXPECT_TRUE(logged("[write_config_buffer]Comment:#note", 3));
    EXPECT_TRUE(logged("[write_config_buffer]item[1]=" + entry("CURL_TIMEOUT", "30").substr(0, 61), 3));
    EXPECT_TRUE(logged("[write_config_buffer]qel:CURL_TIMEOUT=30", 3));

    session.clear();
    // Used as a format, this value would make the logging call read arguments that were never
    // passed, and "%n" would even write through one. It has to come out in the log letter by
    // letter.
    EXPECT_EQ(send(entry("LOG_CURL", "%s%n%s", "string")), STS_ESOFTWARE);
    EXPECT_TRUE(logged("invalid value '%s%n%s'. Should be 'YES' or 'NO'.", 4));
}

// If the limit were not kept, the result would differ in two ways: the first entry would give 6000
// instead of 60, and the second, with its 0, would get the text refused.
TEST_F(ConfigText, OnlyTheFirst4095CharactersAreLookedAt) {
    // A filler item, then an entry that straddles the limit: its value is
    // cut there.
    const std::string head = entry("CURL_TIMEOUT", "6000");
    const size_t cutAt = head.find("value=60") + 8;  // behind "60"
    // The 2 stands for the "#" and the ";" around the fill. In numbers: "value=60" ends 53
    // characters into the entry, so the filler has 4040 letters and 4042 characters in all, and
    // 4042 + 53 = 4095.
    const std::string filler = "#" + std::string(4095 - cutAt - 2, 'f') + ";";
    const std::string text = filler + head + entry("CURL_TIMEOUT", "0");
    // Guards the sum above: if the layout made by entry() changes, the test stops here and does
    // not go on with a cut in the wrong place.
    ASSERT_EQ(text.find("value=60") + 8, 4095u);
    ASSERT_EQ(send(text), STS_EOK) << errors;
    EXPECT_NE(dir.read(kPref).find("qel:CURL_TIMEOUT=60\n"), std::string::npos);
}

// ---- The pieces -------------------------------------------------------------

TEST(ConfigTextPieces, SplitStringKeepsNonEmptyPiecesWithinItsLimits) {
    EXPECT_EQ(splitString(";a;;b;", ";", false), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(splitString("a,b;c", ",;", false), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(splitString("abc", "", false), (std::vector<std::string>{"abc"}));
    EXPECT_TRUE(splitString("", ";", false).empty());
    // Only the first 15 delimiters count.
    EXPECT_EQ(splitString("aZb", "0123456789abcdeZ", false), (std::vector<std::string>{"Z"}));

    // The text is cut at 4095 characters, a piece at 1023, the list at 512.
    const std::vector<std::string> cut = splitString(std::string(5000, 'x'), ";", false);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0], std::string(1023, 'x'));
    std::string many;
    // 600 pieces take 1200 characters, well below the text limit, so only the limit on the list
    // can cut here.
    for (int i = 0; i < 600; ++i) many += "p;";
    EXPECT_EQ(splitString(many, ";", false).size(), 512u);
    // The ";" is character 4095 and the last one looked at, so "zz" never becomes a piece.
    const std::vector<std::string> tail = splitString(std::string(4094, 'y') + ";zz", ";", false);
    ASSERT_EQ(tail.size(), 1u);  // ";zz" lies beyond the limit
}

// A piece without "=" is all key, so "key word" loses everything from the blank on. With a "=",
// the value keeps blanks and colons, as in "Ab9~_.-=v a". A bad character ahead of the "=" takes
// the value away too: "ke:y=1" becomes "ke".
TEST(ConfigTextPieces, CuttingEndsTheKeyPartAtItsFirstBadCharacter) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"name=qel:CURL_TIMEOUT", "name=qel:CURL_TIMEOUT"},  // only the part before "=" is looked at
        {" name=x", ""},
        {"\nname=x", ""},
        {"Ab9~_.-=v a", "Ab9~_.-=v a"},
        {"key word", "key"},
        {"ke:y=1", "ke"},
        {"value", "value"},
    };
    for (const auto& c : cases) {
        std::string piece = c.first;
        truncateAtBadKeyChar(piece);
        EXPECT_EQ(piece, c.second) << c.first;
    }
    // The third argument turns this cutting on for each piece: "a b" shrinks to "a", and "c" is
    // unaffected by what happened to the piece before it.
    EXPECT_EQ(splitString("a b,c", ",", true), (std::vector<std::string>{"a", "c"}));
}

// The blank in "ls u" is the third character, so a count of 4 finds it and a count of 2 does not.
// A count beyond the length is allowed, because the check ends at the terminator.
TEST(ConfigTextPieces, CheckInvalidCharsLooksAtTheFirstCountCharacters) {
    EXPECT_EQ(checkInvalidChars("lsu1", invalidNameCharacters.c_str(), 4), STS_EOK);
    EXPECT_EQ(checkInvalidChars("ls u", invalidNameCharacters.c_str(), 4), STS_ESOFTWARE);
    EXPECT_EQ(checkInvalidChars("ls u", invalidNameCharacters.c_str(), 2), STS_EOK);
    EXPECT_EQ(checkInvalidChars("a'", invalidNameCharacters.c_str(), 2), STS_ESOFTWARE);
    EXPECT_EQ(checkInvalidChars("ab", invalidNameCharacters.c_str(), 10), STS_EOK);  // stops at the end
}

}  // namespace
