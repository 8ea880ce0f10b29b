// The configuration calls as the host makes them: stspi_ioctl 13 and 14 and
// the API-11 get and set, through the loaded plug-in's table, on a server of
// the store emulator.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/default_config_text.h"
#include "support/host_server_fixture.h"

using namespace hosttest;

namespace {

// These signatures have to match the functions behind the plug-in's table entries exactly: slot()
// is only told the type to use, so a wrong parameter here would compile and fail at the call.
typedef int (*stspi_ioctl_fn)(stsp_server_handle_s* handle, int32_t operation, void* buffer);
typedef int (*stspi_get_server_config_v11_fn)(stsp_server_handle_s* handle, char* buffer, uint32_t bufferSize,
                                              uint32_t* needed);
typedef int (*stspi_set_server_config_v11_fn)(stsp_server_handle_s* handle, const char* text, char* message,
                                              uint32_t messageSize);

constexpr size_t kTextSize = 10240;
// The text area is followed directly by a 32-bit length word, so the word sits at offset 10240 and
// the whole buffer is 10244 bytes.
constexpr size_t kIoctlBufferSize = kTextSize + 4;
// Fill value for buffers before a call. It is not zero, so bytes the plug-in cleared can be told
// from bytes it never touched.
constexpr unsigned char kHostByte = 0x5A;

// The own entries of a server opened without settings files.
const std::string kDefaultText = qeltest::kDefaultConfigText;

// Builds one entry in the form the plug-in parses. The type is int whatever the key is; the
// LOG_CURL case relies on the refusal coming from the key's own rule, not from this field.
std::string entry(const std::string& key, const std::string& value) {
    return "name=qel:" + key + ",description=d,type=int,value=" + value + ",fixed=n;";
}

// A transfer-drive configuration without drives, as the plug-in reads it back.
std::string driveConfigText(const std::string& server, const std::string& lsu) {
    // The tests compare this text byte for byte with what the plug-in returns, so the wording, the
    // order and even the double space before "state" matter. Mode, operation, state and networkop
    // carry the different values 1 to 4, so two fields that were swapped on the way would show.
    return "name=TDC:stype,description=storage server type,type=string,value=qel,fixed=n;"
           "name=TDC:sserver,description=Storage server,type=string,value=" + server + ",fixed=n;"
           "name=TDC:LSU,description=LSU name,type=string,value=" + lsu + ",fixed=n;"
           "name=TDC:mode,description=Transfer Drive mode (ON[1]/OFF[0]),type=int,value=1,fixed=n;"
           "name=TDC:operation,description=Transfer Drive (read/write),type=int,value=2,fixed=n;"
           "name=TDC:state,description=Transfer Drive  state,type=int,value=3,fixed=n;"
           "name=TDC:networkop,description=TDC:networkop,type=int,value=4,fixed=n;"
           "name=TDC:localcachemode,description=Transfer Drive local cache (ON[1]/OFF[0]),type=int,value=0,"
           "fixed=n;"
           "name=TDC:tdlist,description=No. of Transfer Drives,type=int,value=0,fixed=n;";
}

class ConfigHostTest : public PluginHostTest {
protected:
    void SetUp() override {
        // The base set-up has to come first, because library() is used right after it. The fatal
        // check then keeps a test body from running with a null path, from which installFile()
        // could not build a string.
        PluginHostTest::SetUp();
        installPath_ = library().internal<char>("installPath");
        ASSERT_NE(installPath_, nullptr);
    }

    // Joins path and name without a separator, so the plug-in's install path has to bring its own
    // trailing slash.
    std::string installFile(const std::string& name) const { return std::string(installPath_) + name; }
    bool installFileExists(const std::string& name) const { return std::filesystem::exists(installFile(name)); }
    // A file that cannot be opened yields an empty string, so a search for an expected line simply
    // fails instead of throwing. Binary mode keeps the line ends as they were written.
    std::string readInstallFile(const std::string& name) const {
        std::ifstream in(installFile(name), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The three wrappers fetch the function from the plug-in's table on each call, so the tests go
    // the way the host goes and not through a directly linked symbol.
    int ioctl(stsp_server_handle_s* handle, int32_t operation, void* buffer) {
        return slot<stspi_ioctl_fn>(STSPI_SLOT_IOCTL)(handle, operation, buffer);
    }
    int getConfig(stsp_server_handle_s* handle, char* buffer, uint32_t size, uint32_t* needed) {
        return slot<stspi_get_server_config_v11_fn>(STSPI_SLOT_GET_SERVER_CONFIG_V11)(handle, buffer, size, needed);
    }
    int setConfig(stsp_server_handle_s* handle, const char* text, char* message, uint32_t size) {
        return slot<stspi_set_server_config_v11_fn>(STSPI_SLOT_SET_SERVER_CONFIG_V11)(handle, text, message, size);
    }

    // The text of an API-11 get with ample room.
    std::string getText(stsp_server_handle_s* handle) {
        // With 30720 bytes the size of the host's buffer is never the reason for a failure here.
        // The fill of 'x' means that the terminator found below was written by the call.
        std::vector<char> buffer(3 * kTextSize, 'x');
        uint32_t needed = 0;
        // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand
        // in a function that returns a string.
        EXPECT_EQ(getConfig(handle, buffer.data(), static_cast<uint32_t>(buffer.size()), &needed), STS_EOK)
            << session.dump();
        std::string text = buffer.data();
        // The reported size counts the terminating NUL, unlike the length word of ioctl 13, which
        // holds the bare text length.
        EXPECT_EQ(needed, text.size() + 1);
        return text;
    }

    // The text and length word of an ioctl 13 read.
    std::string ioctlText(stsp_server_handle_s* handle, int expected = STS_EOK, uint32_t* lengthWord = nullptr) {
        // Sixteen guard bytes follow the 10244 the host really provides. They are checked whatever
        // status is expected, so a read that fails for lack of space must respect the end of the
        // buffer too.
        std::vector<unsigned char> buffer(kIoctlBufferSize + 16, kHostByte);
        EXPECT_EQ(ioctl(handle, 13, buffer.data()), expected) << session.dump();
        // Nothing beyond the length word is written.
        EXPECT_TRUE(std::all_of(buffer.begin() + kIoctlBufferSize, buffer.end(),
                                [](unsigned char b) { return b == kHostByte; }));
        uint32_t length = 0;
        std::memcpy(&length, buffer.data() + kTextSize, sizeof length);
        // The length word goes to the caller only on request; it is not compared here, because a
        // failed read need not leave a matching one.
        if (lengthWord) *lengthWord = length;
        const char* text = reinterpret_cast<const char*>(buffer.data());
        // The search for the NUL is bounded by the text area, so a text that filled all 10240
        // bytes would not run on into the length word.
        return std::string(text, strnlen(text, kTextSize));
    }

    std::string serverAddress() const { return Emulator::instance().address(); }
    // The stored drive configuration is found by file name, made of server address and LSU name.
    // The tests use this both to plant such files and to look for the ones a write creates.
    std::string driveFileName(const std::string& lsu) const { return "td_" + serverAddress() + "_" + lsu; }

    // Points at the plug-in's own buffer; the fixture reads it and does not own it.
    char* installPath_ = nullptr;
};

}  // namespace

// ---- stspi_ioctl -------------------------------------------------------------

TEST_F(ConfigHostTest, IoctlAnswersNotSupportedForOtherOperations) {
    stsp_server_handle_s* handle = openEmulator();
    ASSERT_NE(handle, nullptr);
    // 12 and 15 are the direct neighbours of the two supported operations, so a range check that
    // is off by one would be noticed.
    for (int32_t operation : {12, 15, 0, -1}) {
        SCOPED_TRACE(operation);
        // Clearing the log for each operation lets the counts below expect exactly one entry and
        // one leave line; otherwise they would add up over the loop.
        session.clear();
        std::vector<unsigned char> buffer(kIoctlBufferSize, kHostByte);
        EXPECT_EQ(ioctl(handle, operation, buffer.data()), STS_ENOTSUP);
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b == kHostByte; }));
        EXPECT_EQ(session.count("[stspi_ioctl]entry", 3), 1u) << session.dump();
        EXPECT_EQ(session.count("[stspi_ioctl]leave stspi_ioctl", 3), 1u) << session.dump();
    }
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

TEST_F(ConfigHostTest, MissingArgumentsAnswerInvalid) {
    stsp_server_handle_s* handle = openEmulator();
    ASSERT_NE(handle, nullptr);
    char buffer[kIoctlBufferSize] = {};
    // The 7 here and the "keep" below are markers: a rejected call must leave the host's output
    // variables as they were.
    uint32_t needed = 7;
    char message[16] = "keep";

    session.clear();
    EXPECT_EQ(ioctl(nullptr, 13, buffer), STS_EINVAL);
    EXPECT_EQ(getConfig(nullptr, buffer, sizeof buffer, &needed), STS_EINVAL);
    EXPECT_EQ(getConfig(handle, nullptr, 10, &needed), STS_EINVAL);
    EXPECT_EQ(getConfig(handle, buffer, sizeof buffer, nullptr), STS_EINVAL);
    EXPECT_EQ(setConfig(nullptr, "", message, sizeof message), STS_EINVAL);
    EXPECT_EQ(setConfig(handle, nullptr, message, sizeof message), STS_EINVAL);
    EXPECT_EQ(setConfig(handle, "", nullptr, 0), STS_EINVAL);
    // None of the seven calls may log anything. The null handle in the ioctl is therefore caught
    // before its entry line, while its null buffer, tried further down, is caught after it.
    EXPECT_TRUE(session.lines().empty()) << session.dump();
    EXPECT_EQ(needed, 7u);
    EXPECT_STREQ(message, "keep");

    // The ioctl checks its buffer after it logged its entry.
    EXPECT_EQ(ioctl(handle, 13, nullptr), STS_EINVAL);
    EXPECT_EQ(session.count("[stspi_ioctl]entry", 3), 1u);
    // The log was still empty before this call, so the entry line is the only one: this early
    // return writes no leave line.
    EXPECT_EQ(session.lines().size(), 1u) << session.dump();
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

TEST_F(ConfigHostTest, IoctlReadFillsTheTextAndItsLengthWord) {
    stsp_server_handle_s* handle = openEmulator();
    ASSERT_NE(handle, nullptr);
    session.clear();
    std::vector<unsigned char> buffer(kIoctlBufferSize, kHostByte);
    ASSERT_EQ(ioctl(handle, 13, buffer.data()), STS_EOK) << session.dump();
    // Taking the text up to the first NUL is enough here, as the check that follows proves
    // everything behind it up to offset 10240 to be zero.
    const std::string text = reinterpret_cast<const char*>(buffer.data());
    EXPECT_EQ(text, kDefaultText);
    // The rest of the text area is zero and the word holds the text's length.
    EXPECT_TRUE(std::all_of(buffer.begin() + text.size(), buffer.begin() + kTextSize,
                            [](unsigned char b) { return b == 0; }));
    uint32_t length = 0;
    std::memcpy(&length, buffer.data() + kTextSize, sizeof length);
    EXPECT_EQ(length, text.size());
    EXPECT_EQ(session.count("[stspi_ioctl]leave stspi_ioctl", 3), 1u);
    // The store's secret is in neither the text nor the log.
    EXPECT_EQ(text.find(kSecret), std::string::npos);
    EXPECT_FALSE(session.mentions(kSecret));
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

TEST_F(ConfigHostTest, IoctlWriteRewritesTheFilesAndPassesTheDriveEntriesOn) {
    stsp_server_handle_s* handle = openEmulator();
    ASSERT_NE(handle, nullptr);
    const std::string drives = driveConfigText(serverAddress(), "lsu1");
    std::string text = entry("CURL_TIMEOUT", "600") + drives;
    // Pads with NULs to the 10244 bytes a host would pass, and keeps at least one NUL behind the
    // text even if that were longer than the buffer.
    text.resize(std::max(text.size() + 1, kIoctlBufferSize), '\0');
    ASSERT_EQ(ioctl(handle, 14, &text[0]), STS_EOK) << session.dump();
    EXPECT_EQ(session.count("[stspi_ioctl]leave stspi_ioctl", 3), 1u);
    EXPECT_NE(readInstallFile("libstspiqel.pref").find("qel:CURL_TIMEOUT=600\n"), std::string::npos);
    ASSERT_TRUE(installFileExists(driveFileName("lsu1")));

    // The next read shows the live settings (the time-out the server was
    // opened with) followed by the stored drive configuration.
    uint32_t length = 0;
    const std::string read = ioctlText(handle, STS_EOK, &length);
    // CURL_TIMEOUT still has its default although 600 was just written to the file, because own
    // entries come from the settings loaded at the open. The drive part comes back exactly as it
    // was sent, which shows that storing and reading it loses nothing.
    EXPECT_EQ(read, kDefaultText + drives);
    EXPECT_EQ(length, read.size());
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

// The host's buffer of a write holds the 10240 text bytes and the length
// word, nothing beyond: a text without a NUL there is read no further. The
// buffer ends where an unmapped page begins, so a read past it faults.
TEST_F(ConfigHostTest, IoctlWriteReadsNoFurtherThanTheHostsBuffer) {
    stsp_server_handle_s* handle = openEmulator();
    ASSERT_NE(handle, nullptr);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds the buffer up to whole pages and adds one for the guard. With 4096-byte pages, 10244
    // bytes need 3 pages, so 4 are mapped and the last one loses its access rights.
    const size_t pages = (kIoctlBufferSize + page - 1) / page + 1;
    char* mapping = static_cast<char*>(mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mapping, MAP_FAILED);
    ASSERT_EQ(mprotect(mapping + (pages - 1) * page, page, PROT_NONE), 0);
    // Placed by its end, not its start: with 4096-byte pages the buffer begins at offset 2044, and
    // its last byte is the one just before the guard page at 12288.
    char* buffer = mapping + (pages - 1) * page - kIoctlBufferSize;
    // An entry, then comment items up to the end of the text, then a length
    // word whose bytes are no NUL either.
    std::string text = entry("CURL_TIMEOUT", "601");
    while (text.size() < kTextSize) text += text.size() + 1 < kTextSize ? "#;" : "#";
    text.resize(kTextSize);
    std::memcpy(buffer, text.data(), kTextSize);
    // Without a NUL in the word, a plug-in that looked for the terminator past the text area would
    // run on into the guard page and fault.
    std::memset(buffer + kTextSize, 0x7F, kIoctlBufferSize - kTextSize);
    EXPECT_EQ(ioctl(handle, 14, buffer), STS_EOK) << session.dump();
    EXPECT_NE(readInstallFile("libstspiqel.pref").find("qel:CURL_TIMEOUT=601\n"), std::string::npos);
    munmap(mapping, pages * page);
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

TEST_F(ConfigHostTest, IoctlWriteOfARefusedTextTouchesNoFile) {
    stsp_server_handle_s* handle = openEmulator();
    ASSERT_NE(handle, nullptr);
    session.clear();
    std::string text = entry("CURL_TIMEOUT", "0") + driveConfigText(serverAddress(), "lsu1");
    // The time-out of 0 is below the lower limit of 1. The drive entries behind it are valid, so
    // their missing file below shows that a refused own entry stops the whole write before the
    // drive part.
    ASSERT_EQ(ioctl(handle, 14, &text[0]), STS_ESOFTWARE);
    EXPECT_EQ(session.count("[stspi_ioctl]write config fail, code = 2060022.", 4), 1u) << session.dump();
    EXPECT_EQ(session.count(" Cannot change qel:CURL_TIMEOUT to an invalid value 0. Must be within the range of 1 "
                            "to 10000.",
                            4),
              1u);
    EXPECT_EQ(session.count("leave stspi_ioctl", 3), 0u);
    EXPECT_FALSE(installFileExists("libstspiqel.pref"));
    EXPECT_FALSE(installFileExists(driveFileName("lsu1")));
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

TEST_F(ConfigHostTest, ReadsStopWhenTheDriveEntriesDoNotFit) {
    // A stored configuration of 30 drives takes more than the whole text.
    std::string file = "TDC:stype=qel\nTDC:sserver=" + serverAddress() +
                       "\nTDC:LSU=big\nTDC:mode=1\nTDC:operation=0\nTDC:state=0\nTDC:networkop=0\n"
                       "TDC:localcachemode=0\nTDC:tdlist=30\n";
    // The ids repeat after ten drives; path and sequence number tell the drives apart. The file
    // stays below 5 KB, so it is the longer entry form, with a name, description and type for each
    // value, that has to exceed the text area.
    for (int i = 0; i < 30; ++i) {
        file += "TDC:id={0000000" + std::to_string(i % 10) + "-0000-0000-0000-000000000000}\nTDC:path=/drives/d" +
                std::to_string(i) + "\nTDC:tdstate=1\nTDC:sequence=" + std::to_string(i) +
                "\nTDC:description=a drive with a fairly long description\n";
    }
    writeInstallFile(driveFileName("big"), file);
    stsp_server_handle_s* handle = openEmulator();
    ASSERT_NE(handle, nullptr);

    session.clear();
    // The returned text is of no interest. The call matters for the expected status and for the
    // check of the guard bytes inside ioctlText().
    ioctlText(handle, STS_ENOSPC);
    EXPECT_EQ(session.count("[stspi_ioctl]get config for Transfer drive failed.", 4), 1u) << session.dump();
    EXPECT_EQ(session.count("[stspi_ioctl]read_config_file_to_buf: Not enough space in the buffer", 4), 1u);

    session.clear();
    // The host offers 40960 bytes and still gets STS_ENOSPC, so the space for the drive entries is
    // limited inside the plug-in and a larger host buffer does not help.
    std::vector<char> buffer(4 * kTextSize, 'x');
    uint32_t needed = 0;
    EXPECT_EQ(getConfig(handle, buffer.data(), static_cast<uint32_t>(buffer.size()), &needed), STS_ENOSPC);
    EXPECT_EQ(session.count("[stspi_get_server_config_v11]get config for Transfer drive failed.", 4), 1u);
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

// ---- stspi_get_server_config_v11 -------------------------------------------

TEST_F(ConfigHostTest, GetNeedsRoomForTheWholeTextAndItsTerminator) {
    // The values are those of driveConfigText(), so the same helper gives the expected text
    // although this file was written by the test and not by a set call.
    writeInstallFile(driveFileName("lsu1"),
                     "TDC:stype=qel\nTDC:sserver=" + serverAddress() +
                         "\nTDC:LSU=lsu1\nTDC:mode=1\nTDC:operation=2\nTDC:state=3\nTDC:networkop=4\n"
                         "TDC:localcachemode=0\nTDC:tdlist=0\n");
    // Another server's configuration stays out of the text.
    writeInstallFile("td_otherhost_lsu1", "TDC:stype=qel\nTDC:sserver=otherhost\nTDC:LSU=lsu1\nTDC:tdlist=0\n");
    stsp_server_handle_s* handle = openEmulator();
    ASSERT_NE(handle, nullptr);
    const std::string expected = kDefaultText + driveConfigText(serverAddress(), "lsu1");
    const uint32_t needed = static_cast<uint32_t>(expected.size() + 1);

    // Both sides of the limit are tried: exactly text plus terminator must succeed, and one byte
    // less, further down, must fail.
    std::vector<char> exact(needed, 'x');
    uint32_t reported = 0;
    session.clear();
    ASSERT_EQ(getConfig(handle, exact.data(), needed, &reported), STS_EOK) << session.dump();
    EXPECT_EQ(reported, needed);
    EXPECT_EQ(std::string(exact.data()), expected);
    EXPECT_EQ(session.count("[stspi_get_server_config_v11]leave.", 3), 1u);

    std::vector<char> small(needed - 1, 'x');
    // Reset so that the size seen after the failing call is its own report. A host can use that
    // size to allocate and ask again.
    reported = 0;
    session.clear();
    EXPECT_EQ(getConfig(handle, small.data(), needed - 1, &reported), STS_ENOSPC);
    EXPECT_EQ(reported, needed);
    // A text that does not fit is not handed over in part: the whole buffer is cleared.
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](char c) { return c == 0; }));
    EXPECT_EQ(session.count("[stspi_get_server_config_v11]the buffer space is not enough.", 4), 1u)
        << session.dump();
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

// ---- stspi_set_server_config_v11 -------------------------------------------

TEST_F(ConfigHostTest, SetOfARefusedTextAnswersTheReasonsAndTouchesNoFile) {
    stsp_server_handle_s* handle = openEmulator();
    ASSERT_NE(handle, nullptr);
    session.clear();
    // Two bad entries in one text: the check must go on after the first, as the message is
    // expected to hold both reasons in order, each starting with a space.
    const std::string text = entry("CURL_TIMEOUT", "0") + entry("LOG_CURL", "maybe") +
                             driveConfigText(serverAddress(), "lsu1");
    char message[512];
    // The comparison below stops at a NUL, and with this fill only the call can have written it.
    std::memset(message, 'x', sizeof message);
    EXPECT_EQ(setConfig(handle, text.c_str(), message, sizeof message), STS_ESOFTWARE);
    EXPECT_STREQ(message,
                 " Cannot change qel:CURL_TIMEOUT to an invalid value 0. Must be within the range of 1 to 10000."
                 " Cannot change qel:LOG_CURL to an invalid value 'maybe'. Should be 'YES' or 'NO'.");
    EXPECT_EQ(session.count("[stspi_set_server_config_v11]write config fail, code = 2060022.", 4), 1u);
    EXPECT_FALSE(installFileExists("libstspiqel.pref"));
    EXPECT_FALSE(installFileExists("libstspiqel.conf"));
    EXPECT_FALSE(installFileExists(driveFileName("lsu1")));
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

TEST_F(ConfigHostTest, SetChangesTheFilesWhileTheOpenServerKeepsItsSettings) {
    // Has to exist before the open, which is when the settings are read; the 600 sets the open
    // server apart from both the default and the 800 set later.
    writeInstallFile("libstspiqel.pref", "qel:CURL_TIMEOUT=600\n");
    stsp_server_handle_s* handle = openEmulator();
    ASSERT_NE(handle, nullptr);
    char message[64] = "";
    session.clear();
    ASSERT_EQ(setConfig(handle, (entry("CURL_TIMEOUT", "800") + driveConfigText(serverAddress(), "lsu1")).c_str(),
                        message, sizeof message),
              STS_EOK)
        << message << session.dump();
    EXPECT_EQ(session.count("[stspi_set_server_config_v11]leave.", 3), 1u);
    EXPECT_NE(readInstallFile("libstspiqel.pref").find("qel:CURL_TIMEOUT=800\n"), std::string::npos);
    EXPECT_TRUE(installFileExists(driveFileName("lsu1")));

    // The open server still runs with 600; the next open takes 800.
    EXPECT_NE(getText(handle).find("name=qel:CURL_TIMEOUT,description=CURL calls timeout value[seconds],type=int,"
                                   "value=600,fixed=n;"),
              std::string::npos);
    EXPECT_EQ(closeServer(handle), STS_EOK);
    handle = openEmulator();
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(getText(handle).find(",value=800,"), std::string::npos);
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

TEST_F(ConfigHostTest, AnEmptiedLsuNameLeavesTheConfFileInPlace) {
    configureLsu("lsu1");
    stsp_server_handle_s* handle = openEmulator();
    ASSERT_NE(handle, nullptr);
    // rfind with position 0 tests only the start of the text, so this means "begins with": once an
    // LSU is configured, its entry comes first.
    ASSERT_EQ(getText(handle).rfind("name=qel:LSU_NAME,description=Name of LSU,type=string,value=lsu1,fixed=n;", 0),
              0u);
    char message[64] = "";
    // The value "<%_lsu>" counts as no name. It is neither refused nor written, and the entry
    // after it in the same text still takes effect.
    const std::string text = "name=qel:LSU_NAME,description=Name of LSU,type=string,value=<%_lsu>,fixed=n;" +
                             entry("CURL_TIMEOUT", "700");
    ASSERT_EQ(setConfig(handle, text.c_str(), message, sizeof message), STS_EOK) << message;
    EXPECT_EQ(readInstallFile("libstspiqel.conf"), "qel:LSU_NAME=lsu1\n");
    EXPECT_NE(readInstallFile("libstspiqel.pref").find("qel:CURL_TIMEOUT=700\n"), std::string::npos);

    // A new name is written.
    const std::string rename = "name=qel:LSU_NAME,description=Name of LSU,type=string,value=lsu2,fixed=n;";
    ASSERT_EQ(setConfig(handle, rename.c_str(), message, sizeof message), STS_EOK) << message;
    EXPECT_EQ(readInstallFile("libstspiqel.conf"), "qel:LSU_NAME=lsu2\n");
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

TEST_F(ConfigHostTest, ADriveFailureAfterAnAcceptedTextReachesTheHostCut) {
    stsp_server_handle_s* handle = openEmulator();
    ASSERT_NE(handle, nullptr);
    // A storage-server name with a separator cannot name a drive file.
    const std::string badServer = "a/" + std::string(200, 's');
    const std::string text = entry("CURL_TIMEOUT", "900") + driveConfigText(badServer, "lsu1");
    char message[100];
    std::memset(message, 'x', sizeof message);
    session.clear();
    const int status = setConfig(handle, text.c_str(), message, sizeof message);
    EXPECT_NE(status, STS_EOK);
    // STS_ESOFTWARE would mean that the own entries were refused; the test needs the failure of
    // the later drive step, so that status is excluded.
    EXPECT_NE(status, STS_ESOFTWARE);
    EXPECT_EQ(session.count("[stspi_set_server_config_v11]set config for Transfer Drive failed.", 4), 1u);
    // The module's message is logged whole and handed over cut to 99.
    std::string driveMessage;
    const std::string marker = "[stspi_set_server_config_v11]";
    // The failure logs two lines at level 4 with this marker. The general "Transfer Drive failed."
    // line is skipped, which leaves the one holding the module's message.
    for (const auto& line : session.lines()) {
        size_t at = line.text.find(marker);
        const bool reported = line.text.find("Transfer Drive failed.") != std::string::npos;
        if (line.level == 4 && at != std::string::npos && !reported) {
            driveMessage = line.text.substr(at + marker.size());
        }
    }
    // With fewer than 100 characters the message would fit beside its terminator and the
    // comparison with the first 99 would prove nothing about the cut.
    ASSERT_GE(driveMessage.size(), 100u) << session.dump();
    EXPECT_EQ(std::string(message), driveMessage.substr(0, 99));
    // The own part was accepted first: its file is rewritten.
    EXPECT_TRUE(installFileExists("libstspiqel.pref"));

    // The ioctl reports the same failure without a message buffer.
    session.clear();
    // The ioctl takes a writable buffer, so it gets a copy and the constant text stays untouched.
    std::string copy = text;
    EXPECT_EQ(ioctl(handle, 14, &copy[0]), status);
    EXPECT_EQ(session.count("[stspi_ioctl]set config for Transfer Drive failed.", 4), 1u);
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

// ---- the prefix of the open, files that cannot be written -------------------

struct PrefixCase {
    // Names the case in the trace when one of its checks fails.
    const char* what;
    const char* serverName;     // opened without credentials: no request is made
    const char* openedAfter;    // another server opened before the call, or null
    const char* prefix;         // the keys the calls take
};

TEST_F(ConfigHostTest, ConfigurationCallsUseThePrefixTheOpenChose) {
    // Written before any open, since the open picks the prefix. The atmos entry also shows that
    // "atmos:somehost", with its two fields, is not taken as naming that provider.
    writeInstallFile("CloudProvider.xml",
                     "<CloudProviders><Provider type=\"qel\" prefix=\"qel\"/><Provider type=\"atmos\" "
                     "prefix=\"ATMOS\"/><Provider type=\"acme\" prefix=\"ACME\"/></CloudProviders>");
    // In the last two cases a server with a different prefix is opened in between. If the prefix
    // were kept once for the whole plug-in, the calls on the first handle would use ACME instead
    // of qel, or ATMOS instead of ACME.
    const PrefixCase cases[] = {
        {"a name of two fields has the default provider", "atmos:somehost", nullptr, "qel"},
        {"an unknown provider falls back to qel", "qel:unknown:somehost", "qel:acme:otherhost", "qel"},
        {"a known provider", "qel:acme:somehost", "qel:atmos:otherhost", "ACME"},
    };
    for (const PrefixCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Files left by the case before would break the check that no other settings file exists:
        // the first two cases write libstspiqel.pref, which the ACME case must not find. Removing
        // a missing file is no error.
        for (const char* name : {"libstspiqel.pref", "libstspiatmos.pref", "libstspiacme.pref"}) {
            std::filesystem::remove(installFile(name));
        }
        stsp_server_handle_s* handle = nullptr;
        ASSERT_EQ(openServer(c.serverName, nullptr, &handle), STS_EOK) << session.dump();
        stsp_server_handle_s* other = nullptr;
        if (c.openedAfter != nullptr) {
            ASSERT_EQ(openServer(c.openedAfter, nullptr, &other), STS_EOK);
        }

        const std::string prefix = c.prefix;
        EXPECT_EQ(getText(handle).rfind("name=" + prefix + ":WRITE_BUFFER_NUM,", 0), 0u);
        const std::string text = "name=" + prefix + ":CURL_TIMEOUT,description=d,type=int,value=77,fixed=n;";
        char message[64] = "";
        ASSERT_EQ(setConfig(handle, text.c_str(), message, sizeof message), STS_EOK) << message;
        // Only the file name is in lower case. For ACME the file is libstspiacme.pref, while the
        // key inside it stays "ACME:CURL_TIMEOUT".
        std::string lower = prefix;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        const std::string written = "libstspi" + lower + ".pref";
        EXPECT_NE(readInstallFile(written).find(prefix + ":CURL_TIMEOUT=77\n"), std::string::npos);
        for (const char* name : {"libstspiqel.pref", "libstspiatmos.pref", "libstspiacme.pref"}) {
            if (name != written) {
                EXPECT_FALSE(installFileExists(name)) << name;
            }
        }
        if (other != nullptr) {
            EXPECT_EQ(closeServer(other), STS_EOK);
        }
        EXPECT_EQ(closeServer(handle), STS_EOK);
    }
}

TEST_F(ConfigHostTest, ASettingsFileThatCannotBeWrittenFailsTheSetAndKeepsTheOldFiles) {
    configureLsu("lsu1");
    stsp_server_handle_s* handle = openEmulator();
    // Created after the open, so the server still starts with its normal settings and only the
    // later write meets the directory.
    ASSERT_NE(handle, nullptr);
    // A directory where the ".pref" file belongs: the new file cannot take its place.
    std::filesystem::create_directory(installFile("libstspiqel.pref"));
    // The text has something for all three places: the .pref file, the .conf file and the drive
    // file. Since the first cannot be written, the other two must stay as they were.
    const std::string text = entry("CURL_TIMEOUT", "600") +
                             "name=qel:LSU_NAME,description=Name of LSU,type=string,value=lsu2,fixed=n;" +
                             driveConfigText(serverAddress(), "lsu1");
    char message[512];
    std::memset(message, 'x', sizeof message);
    session.clear();
    EXPECT_EQ(setConfig(handle, text.c_str(), message, sizeof message), STS_ESYS);
    // The message adds a slash of its own between install path and file name, so the expected text
    // does too. 21 is the Linux number of EISDIR.
    const std::string reason = "Writing user config file (" + installFile("") + "/libstspiqel.pref) failed with "
                               "error [21 : Is a directory]. The file keeps what it held.";
    // The host's message starts with a space before the reason, as refused entries do; the log
    // line carries the reason without it.
    EXPECT_EQ(std::string(message), " " + reason);
    EXPECT_EQ(session.count("[write_config_buffer]" + reason, 4), 1u) << session.dump();
    EXPECT_EQ(session.count("[stspi_set_server_config_v11]write config fail, code = 2060017.", 4), 1u);
    EXPECT_FALSE(session.mentions("write config OK."));
    EXPECT_EQ(readInstallFile("libstspiqel.conf"), "qel:LSU_NAME=lsu1\n");
    EXPECT_FALSE(installFileExists(driveFileName("lsu1")));

    session.clear();
    std::string copy = text;
    // The directory is still in place, so the ioctl meets the same obstacle and must answer the
    // same status, here without a message for the host.
    EXPECT_EQ(ioctl(handle, 14, &copy[0]), STS_ESYS);
    EXPECT_EQ(session.count("[stspi_ioctl]write config fail, code = 2060017.", 4), 1u);
    EXPECT_EQ(readInstallFile("libstspiqel.conf"), "qel:LSU_NAME=lsu1\n");
    EXPECT_EQ(closeServer(handle), STS_EOK);
}
