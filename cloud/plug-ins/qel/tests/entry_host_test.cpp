// The entry layer as the host meets it: the library loaded with dlopen, every
// case in its own process so that it starts from a fresh load.
#include <curl/curl.h>
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/loaded_plugin.h"

// libcurl's global start and release, as the plug-in calls them. The library
// resolves these names through the test program first, so the program's own
// definitions (visible, and exported by the link options of this test) take
// libcurl's place: a case can count the calls and make the start fail.
// Otherwise they pass the call on to the real libcurl.
namespace {
// The cases compare these counts as absolute numbers, which works because each case that reads
// them runs in a child process of its own and so starts from 0.
int curlInitCalls = 0;
int curlCleanupCalls = 0;
// Any value but CURLE_OK makes the replacement start answer it without reaching libcurl. A case
// sets this before the init that is meant to fail.
CURLcode curlInitAnswer = CURLE_OK;

// Opens libcurl once and keeps the handle for the life of the process. Lookups go through this
// handle because calling curl_global_init by name from this program would reach the replacement
// below and recurse.
void* realCurl() {
    static void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    return library;
}
}  // namespace

// C linkage keeps the name unmangled, so that it matches the symbol the plug-in asks for.
extern "C" __attribute__((visibility("default"))) CURLcode curl_global_init(long flags) {
    // Counted before the answer is chosen, so a start that is made to fail still counts as one
    // attempt; the failed-start case expects 1.
    ++curlInitCalls;
    if (curlInitAnswer != CURLE_OK) return curlInitAnswer;
    auto real = reinterpret_cast<CURLcode (*)(long)>(dlsym(realCurl(), "curl_global_init"));
    return real ? real(flags) : CURLE_FAILED_INIT;
}

// Has no result to force, so it just counts and passes on. The count tells whether a terminate
// really released libcurl or only lowered the plug-in's own count.
extern "C" __attribute__((visibility("default"))) void curl_global_cleanup(void) {
    ++curlCleanupCalls;
    auto real = reinterpret_cast<void (*)(void)>(dlsym(realCurl(), "curl_global_cleanup"));
    if (real) real();
}

namespace {

// Differs from 0, so a byte the plug-in filled with NUL can be told from one it left alone.
constexpr unsigned char kHostByte = 0xA5;
// The last field checked ends at 0x250, which leaves 0x300 - 0x250 = 176 bytes behind it that must
// keep the host's value.
constexpr size_t kRecordRoom = 0x300;  // more than the record, to see writes past its end

// A host-owned definition record, filled with the host's own bytes.
struct HostRecord {
    // Aligned to 8 because the bytes are also read through a PluginDefinition pointer, and the
    // record holds a pointer to the entry table.
    alignas(8) unsigned char bytes[kRecordRoom];
    HostRecord() { std::memset(bytes, kHostByte, sizeof bytes); }
    PluginDefinition* definition() { return reinterpret_cast<PluginDefinition*>(bytes); }
    // The end is exclusive, so (0, kRecordRoom) covers the whole buffer and neighbouring ranges
    // can share a bound without checking a byte twice.
    bool untouched(size_t from, size_t to) const {  // [from, to)
        return std::all_of(bytes + from, bytes + to, [](unsigned char b) { return b == kHostByte; });
    }
};

// One fresh load of the plug-in and a view of its process-wide state.
struct Plugin {
    // Must stay the first member: the initialisers below run in declaration order and look their
    // symbols up in this library. The pointers they get are into the loaded library and are of use
    // only while it is loaded.
    LoadedPlugin library;
    int32_t* initCount = library.internal<int32_t>("initCount");
    char* installPath = library.internal<char>("installPath");
    // Taken by symbol rather than from the entry table, so a case can call it when no init has
    // succeeded and no record holds a table yet.
    stspi_terminate_fn terminate = reinterpret_cast<stspi_terminate_fn>(library.internal<void>("stspi_terminate"));

    // Takes the path as a std::string, which cannot stand for a null path; the case for null
    // arguments calls library.init directly.
    int init(uint32_t version, const std::string& path, HostRecord& record) {
        return library.init(version, path.c_str(), record.definition());
    }
};

// Compared as text with the stored installPath; no case here creates the directory.
const char* const kInstallDir = "/tmp/qel-entry-install";

// Needs no child process, since it only loads the library and reads its symbols and calls neither
// init nor terminate. An export added with C linkage makes this case fail until it is listed here.
TEST(EntryExports, OnlyTheInitialisationFunctionsAndTheDataWord) {
    LoadedPlugin library;
    ASSERT_TRUE(library.loaded());
    // The transfer-drive functions are exported with C++ linkage and checked
    // by their own test; every C-linkage export is the host's.
    std::vector<std::string> names;
    for (const std::string& name : library.exportedNames()) {
        // rfind with position 0 can match only at the start, so this tests for the prefix of
        // mangled C++ names.
        if (name.rfind("_Z", 0) != 0) names.push_back(name);
    }
    // Sorted so that the comparison does not depend on the order in which the exports were listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"stspi_init", "stspi_init2", "stspi_ismt"}));
    ASSERT_NE(library.ismt, nullptr);
    EXPECT_EQ(*library.ismt, 0u);
}

TEST(EntryInit, VersionBelowNineIsRefusedAndChangesNothing) {
    // 8 is the last version refused and 0 the smallest possible one; the next case starts at 9,
    // the first that passes.
    for (uint32_t version : {0u, 1u, 8u}) {
        SCOPED_TRACE(version);
        runInChild([version] {
            Plugin plugin;
            ASSERT_TRUE(plugin.library.loaded());
            HostRecord record;
            EXPECT_EQ(plugin.init(version, kInstallDir, record), STS_EVERSION);
            // A host that gets STS_EVERSION finds its record exactly as it was, to the last byte
            // of the spare room.
            EXPECT_TRUE(record.untouched(0, kRecordRoom));
            EXPECT_EQ(*plugin.initCount, 0);
            EXPECT_STREQ(plugin.installPath, "");
            EXPECT_EQ(curlInitCalls, 0);
            // Still uninitialised: a terminate has nothing to match.
            EXPECT_EQ(plugin.terminate(), STS_ENOTINIT);
        });
    }
}

TEST(EntryInit, VersionsFromNineUpPassAndTheRecordSaysEleven) {
    runInChild([] {
        Plugin plugin;
        ASSERT_TRUE(plugin.library.loaded());
        // Unsigned compare: versions with the top bit set are not "below 9".
        for (uint32_t version : {9u, 10u, 11u, 12u, 0x80000000u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(version);
            // Each round has a new record and ends with a terminate, so the count is back at 0 and
            // every version goes through a first initialisation.
            HostRecord record;
            EXPECT_EQ(plugin.init(version, kInstallDir, record), STS_EOK);
            // The record names the plug-in's own version, not the one asked for: a host that
            // passes 9 reads 11, and so does one that passes 12.
            EXPECT_EQ(record.definition()->pd_api_version, 11u);
            EXPECT_EQ(plugin.terminate(), STS_EOK);
        }
    });
}

TEST(EntryInit, FillsItsFieldsOfTheDefinitionRecordAndNoOthers) {
    runInChild([] {
        Plugin plugin;
        ASSERT_TRUE(plugin.library.loaded());
        HostRecord record;
        ASSERT_EQ(plugin.init(11, kInstallDir, record), STS_EOK);
        const PluginDefinition* d = record.definition();
        EXPECT_EQ(d->pd_api_version, 11u);
        // The record holds the address of the library's own table rather than of a copy.
        EXPECT_EQ(static_cast<const void*>(d->pd_entry_points), plugin.library.internal<void>("stspiEntryPointsV11"));

        // Prefixes are NUL-filled to their width; descriptions and the version
        // text are only terminated, the host's bytes after them stay.
        const unsigned char* b = record.bytes;
        // Checks a field 32 bytes wide. For "qel:" at 0x010 the text takes 4 bytes, and 0x014 up
        // to 0x030 must be 0.
        auto expectPrefix = [&](size_t at, const char* text) {
            size_t n = std::strlen(text);
            EXPECT_EQ(std::memcmp(b + at, text, n), 0) << text;
            EXPECT_TRUE(std::all_of(b + at + n, b + at + 32, [](unsigned char c) { return c == 0; })) << text;
        };
        // Compares n + 1 bytes to include the NUL. For "qel Plugin" at 0x030 that is 11 bytes, so
        // 0x03B up to 0x050 must still hold the host's value.
        auto expectTerminated = [&](size_t at, const char* text, size_t width) {
            size_t n = std::strlen(text);
            EXPECT_EQ(std::memcmp(b + at, text, n + 1), 0) << text;
            EXPECT_TRUE(record.untouched(at + n + 1, at + width)) << text;
        };
        expectPrefix(0x010, "qel:");
        expectTerminated(0x030, "qel Plugin", 32);
        expectPrefix(0x050, "atmos:");
        expectTerminated(0x070, "qel Plugin", 32);
        // The gap between the second description and the host words belongs to the host; a plug-in
        // that cleared the whole record first would fail here.
        EXPECT_TRUE(record.untouched(0x090, 0x210));
        EXPECT_EQ(d->pd_host_word1, 1u);
        EXPECT_EQ(d->pd_host_word2, 1u);
        EXPECT_EQ(d->pd_host_word3, 11u);
        EXPECT_EQ(d->pd_host_word4, 0u);
        EXPECT_EQ(d->pd_host_word5, 11u);
        expectTerminated(0x230, "v1.1.2.75000_2013.0419", 32);
        EXPECT_TRUE(record.untouched(0x250, kRecordRoom));
    });
}

TEST(EntryInit, NullInstallPathOrRecordIsRefusedBeforeCounting) {
    runInChild([] {
        Plugin plugin;
        ASSERT_TRUE(plugin.library.loaded());
        HostRecord record;
        // Both calls pass a version that is accepted, so the refusal can only come from the null
        // argument.
        EXPECT_EQ(plugin.library.init(11, nullptr, record.definition()), STS_EINVAL);
        EXPECT_EQ(plugin.library.init(11, kInstallDir, nullptr), STS_EINVAL);
        EXPECT_TRUE(record.untouched(0, kRecordRoom));
        // A refused call is not counted, so the host owes no terminate for it.
        EXPECT_EQ(*plugin.initCount, 0);
        EXPECT_EQ(curlInitCalls, 0);
    });
}

// Follows the count through 1, 2, 1, 0. libcurl starts on the step from 0 to 1 and is released on
// the step from 1 to 0; the calls between only move the count.
TEST(EntryInit, NestedCallsAreCountedAndOnlyTheLastTerminateReleases) {
    runInChild([] {
        Plugin plugin;
        ASSERT_TRUE(plugin.library.loaded());
        HostRecord first, second;
        ASSERT_EQ(plugin.init(11, "/first/install", first), STS_EOK);
        ASSERT_EQ(plugin.init(11, "/second/install", second), STS_EOK);
        EXPECT_EQ(second.definition()->pd_api_version, 11u);  // every successful call fills
        EXPECT_EQ(*plugin.initCount, 2);
        // The path of a nested init is ignored: the first one holds until the count has returned
        // to 0, as the third init shows.
        EXPECT_STREQ(plugin.installPath, "/first/install");
        EXPECT_EQ(curlInitCalls, 1);

        EXPECT_EQ(plugin.terminate(), STS_EOK);
        EXPECT_EQ(*plugin.initCount, 1);
        EXPECT_EQ(curlCleanupCalls, 0);
        EXPECT_EQ(plugin.terminate(), STS_EOK);
        EXPECT_EQ(*plugin.initCount, 0);
        EXPECT_EQ(curlCleanupCalls, 1);

        // One too many: reset to 0, nothing released.
        EXPECT_EQ(plugin.terminate(), STS_ENOTINIT);
        EXPECT_EQ(*plugin.initCount, 0);
        EXPECT_EQ(curlCleanupCalls, 1);

        // The next init is a first initialisation again.
        HostRecord third;
        ASSERT_EQ(plugin.init(11, "/third/install", third), STS_EOK);
        EXPECT_STREQ(plugin.installPath, "/third/install");
        EXPECT_EQ(curlInitCalls, 2);
        EXPECT_EQ(plugin.terminate(), STS_EOK);
    });
}

// The log file is silent at the shipped threshold; the case raises the
// library's threshold and points its log directory at a fresh one to see which
// calls open, write and close it.
TEST(EntryInit, OnlyTheFirstInitOpensTheLogFileAndOnlyTheLastTerminateClosesIt) {
    runInChild([] {
        Plugin plugin;
        ASSERT_TRUE(plugin.library.loaded());
        char pattern[] = "/tmp/qel-entry-log-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and is copied only after the call.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        std::string dir = pattern;
        // A std::string carries the C++11 ABI tag in its mangled name.
        auto* logDirectory = plugin.library.internal<std::string>("_Z12logDirectoryB5cxx11");
        // The directory and threshold have to be set before the first init, because that is the
        // call that opens the file.
        auto* logThreshold = plugin.library.internal<int>("logThreshold");
        FILE** logFile = plugin.library.internal<FILE*>("logFile");
        ASSERT_TRUE(logDirectory && logThreshold && logFile);
        *logDirectory = dir;
        *logThreshold = 5;

        HostRecord first, second;
        ASSERT_EQ(plugin.init(11, kInstallDir, first), STS_EOK);
        ASSERT_NE(*logFile, nullptr);
        FILE* opened = *logFile;
        ASSERT_EQ(plugin.init(11, kInstallDir, second), STS_EOK);
        // The same pointer shows that the nested init neither reopened nor replaced the file.
        EXPECT_EQ(*logFile, opened);
        EXPECT_EQ(plugin.terminate(), STS_EOK);
        EXPECT_EQ(*logFile, opened);
        EXPECT_EQ(plugin.terminate(), STS_EOK);
        EXPECT_EQ(*logFile, nullptr);
        EXPECT_EQ(plugin.terminate(), STS_ENOTINIT);

        std::vector<std::string> lines;
        DIR* listing = opendir(dir.c_str());
        ASSERT_NE(listing, nullptr);
        std::string name;
        while (dirent* entry = readdir(listing)) {
            // Picks the log by the start of its name, as the rest of it is not known here; this
            // also skips "." and "..".
            if (std::strncmp(entry->d_name, "qellog_", 7) == 0) name = entry->d_name;
        }
        closedir(listing);
        ASSERT_FALSE(name.empty());
        std::ifstream in(dir + "/" + name);
        std::string line;
        // Keep the level label and what follows the session label.
        while (std::getline(in, line)) {
            // Joins the first word of the line with the part from the last bracket of "][" on,
            // which drops the varying text between them. A line without "][" is appended whole,
            // since npos + 1 is 0, and then fails the comparison.
            lines.push_back(line.substr(0, line.find(' ')) + " " + line.substr(line.find("][") + 1));
        }
        // Two inits leave one entry line, so the nested one logs nothing, and an init writes no
        // leave line. The terminate that is one too many adds nothing either, the file being
        // closed by then.
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "[DEBUG] [stspi_init]entry",
                             "[DEBUG] [stspi_terminate]entry",
                             "[DEBUG] [stspi_terminate]leave",
                             "[DEBUG] [stspi_terminate]entry",
                             "[DEBUG] [stspi_terminate]leave",
                         }));
        // Reached even when the lines differ, as EXPECT_EQ does not end the case. The file has to
        // go first because rmdir removes only an empty directory.
        unlink((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    });
}

TEST(EntryInit, InstallPathIsCutAt259Characters) {
    struct Case {
        size_t length;
        size_t kept;
    };
    // Lengths 258 and 259 are kept whole, while 260 loses one character and 300 loses 41. In each
    // case init still answers STS_EOK, so the host is not told of the cut.
    for (Case c : {Case{258, 258}, Case{259, 259}, Case{260, 259}, Case{300, 259}}) {
        SCOPED_TRACE(c.length);
        runInChild([c] {
            Plugin plugin;
            ASSERT_TRUE(plugin.library.loaded());
            std::string path = "/";
            // Starts at 1 because the slash is already the first character, which makes the length
            // exactly c.length. The changing letters let the comparison see wrong content as well
            // as a wrong length.
            for (size_t i = 1; i < c.length; ++i) path += static_cast<char>('a' + i % 26);
            HostRecord record;
            ASSERT_EQ(plugin.init(11, path, record), STS_EOK);
            EXPECT_EQ(std::string(plugin.installPath), path.substr(0, c.kept));
            EXPECT_EQ(plugin.terminate(), STS_EOK);
        });
    }
}

// A terminate without an init must leave no trace: the count does not drop to -1, so the init
// after it is still a first one and starts libcurl.
TEST(EntryTerminate, OnAFreshLoadAnswersNotInitialised) {
    runInChild([] {
        Plugin plugin;
        ASSERT_TRUE(plugin.library.loaded());
        EXPECT_EQ(plugin.terminate(), STS_ENOTINIT);
        EXPECT_EQ(*plugin.initCount, 0);
        EXPECT_EQ(curlCleanupCalls, 0);
        HostRecord record;
        ASSERT_EQ(plugin.init(11, kInstallDir, record), STS_EOK);
        EXPECT_EQ(*plugin.initCount, 1);
        EXPECT_STREQ(plugin.installPath, kInstallDir);
        EXPECT_EQ(curlInitCalls, 1);
        EXPECT_EQ(plugin.terminate(), STS_EOK);
    });
}

TEST(EntryInit, FailedCurlStartAnswersSystemCallFailedAndLeavesTheRecord) {
    runInChild([] {
        Plugin plugin;
        ASSERT_TRUE(plugin.library.loaded());
        // Set after the load and before the init, so the plug-in's first attempt to start libcurl
        // is the one that fails.
        curlInitAnswer = CURLE_FAILED_INIT;
        HostRecord failed;
        EXPECT_EQ(plugin.init(11, kInstallDir, failed), STS_ESYS);
        EXPECT_TRUE(failed.untouched(0, kRecordRoom));
        // The failed call is counted and its path is stored, unlike a call refused for its version
        // or a null argument. A host has to match it with a terminate even though it answered
        // STS_ESYS.
        EXPECT_EQ(*plugin.initCount, 1);
        EXPECT_STREQ(plugin.installPath, kInstallDir);
        EXPECT_EQ(curlInitCalls, 1);

        // Initialised despite the failure: the next call fills the record and
        // does not try libcurl again.
        curlInitAnswer = CURLE_OK;
        HostRecord next;
        EXPECT_EQ(plugin.init(11, "/other", next), STS_EOK);
        EXPECT_EQ(next.definition()->pd_api_version, 11u);
        EXPECT_EQ(curlInitCalls, 1);
        EXPECT_EQ(*plugin.initCount, 2);

        // The count went to 1 with the failed init and to 2 with the next, so two terminates are
        // needed to bring it back to 0.
        EXPECT_EQ(plugin.terminate(), STS_EOK);
        EXPECT_EQ(*plugin.initCount, 1);
        // The last terminate has nothing of libcurl's to release; that is only
        // logged.
        EXPECT_EQ(plugin.terminate(), STS_EOK);
        EXPECT_EQ(*plugin.initCount, 0);
        EXPECT_EQ(curlCleanupCalls, 0);
    });
}

// Checks both directions: a listed slot holds the named function, and every other slot is null. A
// new operation therefore needs a row here, or its slot fails the null check.
TEST(EntryTables, MainTableHoldsExactlyTheOfferedOperations) {
    runInChild([] {
        Plugin plugin;
        ASSERT_TRUE(plugin.library.loaded());
        HostRecord record;
        ASSERT_EQ(plugin.init(11, kInstallDir, record), STS_EOK);
        const stspi_entry_points_v11_t* table = record.definition()->pd_entry_points;
        ASSERT_NE(table, nullptr);
        struct Offered {
            int slot;
            const char* operation;
        };
        const Offered offered[] = {
            {STSPI_SLOT_CLAIM, "stspi_claim"},
            {STSPI_SLOT_CLOSE_LSU_LIST, "stspi_close_lsu_list"},
            {STSPI_SLOT_CLOSE_SERVER, "stspi_close_server"},
            {STSPI_SLOT_GET_LSU_PROP_BYNAME_V11, "stspi_get_lsu_prop_byname_v11"},
            {STSPI_SLOT_GET_SERVER_PROP, "stspi_get_server_prop"},
            {STSPI_SLOT_GET_SERVER_PROP_BYNAME, "stspi_get_server_prop_byname"},
            {STSPI_SLOT_IOCTL, "stspi_ioctl"},
            {STSPI_SLOT_LIST_LSU, "stspi_list_lsu"},
            {STSPI_SLOT_OPEN_LSU_LIST_V11, "stspi_open_lsu_list_v11"},
            {STSPI_SLOT_OPEN_SERVER, "stspi_open_server"},
            {STSPI_SLOT_TERMINATE, "stspi_terminate"},
            {STSPI_SLOT_UNSUPPORTED, "stspi_unsupported"},
            {STSPI_SLOT_CLOSE_IMAGE, "stspi_close_image"},
            {STSPI_SLOT_CLOSE_IMAGE_LIST, "stspi_close_image_list"},
            {STSPI_SLOT_CREATE_IMAGE_V10, "stspi_create_image_v10"},
            {STSPI_SLOT_GET_IMAGE_PROP_V10, "stspi_get_image_prop_v10"},
            {STSPI_SLOT_GET_IMAGE_PROP_BYNAME_V10, "stspi_get_image_prop_byname_v10"},
            {STSPI_SLOT_INCLUDE_IN_IMAGE, "stspi_include_in_image"},
            {STSPI_SLOT_LIST_IMAGE_V10, "stspi_list_image_v10"},
            {STSPI_SLOT_OPEN_IMAGE_V10, "stspi_open_image_v10"},
            {STSPI_SLOT_OPEN_IMAGE_LIST, "stspi_open_image_list"},
            {STSPI_SLOT_READ_IMAGE, "stspi_read_image"},
            {STSPI_SLOT_WRITE_IMAGE, "stspi_write_image"},
            {STSPI_SLOT_GET_SERVER_CONFIG_V11, "stspi_get_server_config_v11"},
            {STSPI_SLOT_SET_SERVER_CONFIG_V11, "stspi_set_server_config_v11"},
            {STSPI_SLOT_DELETE_IMAGE_V10, "stspi_delete_image_v10"},
            {STSPI_SLOT_READ_IMAGE_META, "stspi_read_image_meta"},
            {STSPI_SLOT_WRITE_IMAGE_META, "stspi_write_image_meta"},
        };
        for (int slot = 0; slot < STSPI_ENTRY_POINTS_V11_SLOTS; ++slot) {
            SCOPED_TRACE(slot);
            // Searches by slot number, so the rows may stand in any order.
            const Offered* o = std::find_if(std::begin(offered), std::end(offered),
                                            [slot](const Offered& x) { return x.slot == slot; });
            void* held = reinterpret_cast<void*>(table->ep_slot[slot]);
            if (o == std::end(offered)) {
                EXPECT_EQ(held, nullptr);
            } else {
                // Comparing with the address of the named symbol catches a function that was put
                // into another one's slot, which a check for non-null would miss.
                EXPECT_EQ(held, plugin.library.internal<void>(o->operation)) << o->operation;
            }
        }
        EXPECT_EQ(plugin.terminate(), STS_EOK);
    });
}

TEST(EntryTables, Init2HandsOutTheLsuTableWithoutInit) {
    runInChild([] {
        Plugin plugin;
        ASSERT_TRUE(plugin.library.loaded());
        // The version is acceptable, so STS_EINVAL is for the missing result alone.
        EXPECT_EQ(plugin.library.init2(9, nullptr), STS_EINVAL);
        // The first word receives the version and the second the table's address. Starting both at
        // 7 shows that a refused call writes neither.
        uint64_t result[2] = {7, 7};
        EXPECT_EQ(plugin.library.init2(8, result), STS_EVERSION);
        EXPECT_EQ(result[0], 7u);
        EXPECT_EQ(result[1], 7u);

        EXPECT_EQ(plugin.library.init2(11, result), STS_EOK);
        EXPECT_EQ(result[0], 11u);
        EXPECT_EQ(reinterpret_cast<void*>(result[1]), plugin.library.internal<void>("stspiLsuEntryPointsV11"));
        // init2 leaves the count alone, so this case has no terminate to make.
        EXPECT_EQ(*plugin.initCount, 0);
        const auto* lsuTable = reinterpret_cast<const stspi_lsu_entry_points_v11_t*>(result[1]);
        for (int slot = 0; slot < STSPI_LSU_ENTRY_POINTS_V11_SLOTS; ++slot) {
            // The three operations this table offers; all other slots must be null. The first name
            // begins with "stsp_" while the other two begin with "stspi_", and the symbol lookup
            // needs it spelled that way.
            const char* operation = slot == STSPI_LSU_SLOT_CLOSE_LSU          ? "stsp_close_lsu"
                                    : slot == STSPI_LSU_SLOT_CREATE_LSU_V11   ? "stspi_create_lsu_v11"
                                    : slot == STSPI_LSU_SLOT_DELETE_LSU       ? "stspi_delete_lsu"
                                                                              : nullptr;
            void* expected = operation ? plugin.library.internal<void>(operation) : nullptr;
            EXPECT_EQ(reinterpret_cast<void*>(lsuTable->ep_slot[slot]), expected) << slot;
        }
    });
}

// The prefix is what stands before the first colon, or the whole name if there is none. So
// "qel:type:host" and plain "qel" are claimed, while ":qel" has an empty prefix and is not. Case
// matters, and "atmos:host" is refused although the record lists that prefix.
TEST(EntryClaim, OnlyNamesWhosePrefixIsExactlyQel) {
    runInChild([] {
        Plugin plugin;
        ASSERT_TRUE(plugin.library.loaded());
        HostRecord record;
        ASSERT_EQ(plugin.init(11, kInstallDir, record), STS_EOK);
        // Fetched from the table by slot, the way a host reaches it.
        auto claim = reinterpret_cast<stspi_claim_fn>(record.definition()->pd_entry_points->ep_slot[STSPI_SLOT_CLAIM]);
        ASSERT_NE(claim, nullptr);
        struct Case {
            const char* name;
            int answer;
        };
        const Case cases[] = {
            {"qel:host", STS_EOK},       {"qel:type:host", STS_EOK}, {"qel", STS_EOK},
            {"qel:", STS_EOK},           {"QEL:host", STS_ECLAIM},   {"qelx:host", STS_ECLAIM},
            {"atmos:host", STS_ECLAIM},  {"qe:host", STS_ECLAIM},    {"", STS_ECLAIM},
            {":qel", STS_ECLAIM},
        };
        for (const Case& c : cases) EXPECT_EQ(claim(c.name), c.answer) << '"' << c.name << '"';
        // Null is an invalid argument and not merely a name of someone else's, so it gets a
        // different answer from the empty string.
        EXPECT_EQ(claim(nullptr), STS_EINVAL);
        EXPECT_EQ(plugin.terminate(), STS_EOK);
    });
}

TEST(EntryUnsupported, Slot38AnswersNotSupported) {
    runInChild([] {
        Plugin plugin;
        ASSERT_TRUE(plugin.library.loaded());
        HostRecord record;
        ASSERT_EQ(plugin.init(11, kInstallDir, record), STS_EOK);
        auto unsupported = reinterpret_cast<stspi_unsupported_fn>(
            record.definition()->pd_entry_points->ep_slot[STSPI_SLOT_UNSUPPORTED]);
        ASSERT_NE(unsupported, nullptr);
        int dummy = 0;
        EXPECT_EQ(unsupported(nullptr, nullptr), STS_ENOTSUP);
        // The answer is the same for null and for real pointers, so it does not depend on the
        // arguments.
        EXPECT_EQ(unsupported(&dummy, &record), STS_ENOTSUP);
        // The call leaves the count as init set it, so one terminate still closes the case.
        EXPECT_EQ(*plugin.initCount, 1);
        EXPECT_EQ(plugin.terminate(), STS_EOK);
    });
}

}  // namespace
