// "TDC:" entries of the configuration text: writing, storing, filling and
// removing configurations.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "platform.h"
#include "support/td_test_support.h"
#include "tdconfig.h"

namespace {

using tdtest::addDrive;
using tdtest::drivesOf;
using tdtest::entriesOf;
using tdtest::entry;
using tdtest::exists;
using tdtest::FakeTime;
using tdtest::makeConfig;
using tdtest::readFile;
using tdtest::TempDir;
using tdtest::writeFile;

std::string driveEntries(const std::string& id, const std::string& path, const std::string& sequence = "1") {
    return entry("TDC:id", id) + entry("TDC:path", path) + entry("TDC:description", "desc") +
           entry("TDC:tdstate", "0") + entry("TDC:sequence", sequence);
}

int validations = 0;
int acceptAll(transferdrive_config*, char*, size_t) {
    ++validations;
    return 0;
}

class TdText : public ::testing::Test {
protected:
    TempDir dir;
    FakeTime time;
    tderrmsg msg = "";
    std::deque<transferdrive_config> configs;  // stable references
    std::string sep = platform::kPathSeparatorText;

    void SetUp() override { validations = 0; }
    void TearDown() override {
        for (transferdrive_config& c : configs) reset_td_config(&c);
    }
    // A configuration owned by the fixture, with `drives` drives in dir.
    transferdrive_config& config(const char* sserver, const char* LSU, int seed, int drives,
                                 const char* id = "{ID}") {
        configs.push_back(makeConfig("a", sserver, LSU, seed));
        transferdrive_config& c = configs.back();
        c.tdlist = drives;
        for (int i = 0; i < drives; ++i) {
            addDrive(c, dir.file(std::string("drive_") + sserver + LSU + std::to_string(i)), id,
                     "desc " + std::to_string(i), i, seed + i);
        }
        return c;
    }
    std::string configFile(const std::string& sserver, const std::string& LSU) {
        return dir.file("td_" + sserver + "_" + LSU);
    }
    // The configuration stored for sserver and LSU, as entries.
    std::string stored(const std::string& sserver, const std::string& LSU) {
        transferdrive_config back{};
        tderrmsg m = "";
        int rc = read_td_config_file_to_var(configFile(sserver, LSU).c_str(), &back, m);
        std::string text = rc == 0 ? entriesOf(back) : "status " + std::to_string(rc);
        reset_td_config(&back);
        return text;
    }
    int store(const std::string& text, td_validate_callback v = acceptAll) {
        return write_td_config_from_buf(text.c_str(), dir.path().c_str(), nullptr, v, msg);
    }
};

TEST_F(TdText, EntriesOfAConfigurationInTableOrder) {
    transferdrive_config& c = config("s1", "l1", 1, 2);
    std::string text = "QEL:x;";
    text.resize(8192, '\0');
    uint64_t room = 8192 - 6;
    ASSERT_EQ(write_td_var_to_buf(&text[0], room, &c), 0);
    std::string got = text.c_str();
    const std::string header =
        "QEL:x;"
        "name=TDC:stype,description=storage server type,type=string,value=a,fixed=n;"
        "name=TDC:sserver,description=Storage server,type=string,value=s1,fixed=n;"
        "name=TDC:LSU,description=LSU name,type=string,value=l1,fixed=n;"
        "name=TDC:mode,description=Transfer Drive mode (ON[1]/OFF[0]),type=int,value=1,fixed=n;"
        "name=TDC:operation,description=Transfer Drive (read/write),type=int,value=2,fixed=n;"
        "name=TDC:state,description=Transfer Drive  state,type=int,value=3,fixed=n;"
        "name=TDC:networkop,description=TDC:networkop,type=int,value=4,fixed=n;"
        "name=TDC:localcachemode,description=Transfer Drive local cache (ON[1]/OFF[0]),type=int,value=5,fixed=n;"
        "name=TDC:tdlist,description=No. of Transfer Drives,type=int,value=2,fixed=n;";
    std::string drives;
    for (int i = 0; i < 2; ++i) {
        drives += "name=TDC:id,description=Transfer Drive  ID,type=string,value={ID},fixed=n;"
                  "name=TDC:path,description=Transfer Drive path,type=string,value=" +
                  dir.file("drive_s1l1" + std::to_string(i)) +
                  ",fixed=n;"
                  "name=TDC:description,description=Transfer Drive description,type=string,value=desc " +
                  std::to_string(i) +
                  ",fixed=n;"
                  "name=TDC:tdstate,description=Transfer Drive path state,type=int,value=" +
                  std::to_string(i) +
                  ",fixed=n;"
                  "name=TDC:sequence,description=Transfer Drive sequence number,type=int,value=" +
                  std::to_string(1 + i) + ",fixed=n;";
    }
    EXPECT_EQ(got, header + drives);
    EXPECT_EQ(room, 8192 - got.size());
}

TEST_F(TdText, TooLittleRoomKeepsWhatWasAppended) {
    transferdrive_config& c = config("s1", "l1", 1, 2);
    const std::string full = entriesOf(c);
    std::vector<char> text(full.size() + 1, '\0');
    uint64_t room = full.size();  // the last entry is not below the room left
    EXPECT_EQ(write_td_var_to_buf(text.data(), room, &c), 2060031);
    std::string got = text.data();
    EXPECT_EQ(got, full.substr(0, full.rfind("name=")));
    std::fill(text.begin(), text.end(), '\0');
    text.push_back('\0');
    room = full.size() + 1;
    EXPECT_EQ(write_td_var_to_buf(text.data(), room, &c), 0);
    EXPECT_EQ(room, 1u);
}

TEST_F(TdText, ConfigurationsOfATextAreStored) {
    transferdrive_config& a = config("s1", "l1", 1, 0);
    transferdrive_config& b = config("s2", "l2", 20, 2);
    // The plug-in's own entries and those of the local cache pass unseen.
    std::string text = entry("QEL:LSU_NAME", "lsu") + entriesOf(a) + entry("TDC:ldlist", "1") + entriesOf(b);
    ASSERT_EQ(store(text), 0) << msg;
    EXPECT_EQ(validations, 1) << "a configuration without drives is written without validation";
    EXPECT_EQ(stored("s1", "l1"), entriesOf(a));
    EXPECT_EQ(stored("s2", "l2"), entriesOf(b));
}

TEST_F(TdText, ARefusedConfigurationLeavesTheEarlierOneAndItsOwnFilesAreCleanedUp) {
    std::string d1 = dir.makeDir("d1"), d2 = dir.makeDir("d2");
    writeFile(dir.file("td_old_l"), "old");
    std::string text = entry("TDC:stype", "a") + entry("TDC:sserver", "s1") + entry("TDC:LSU", "l1") +
                       entry("TDC:tdlist", "1") + driveEntries("NULL", d1) +
                       // the second: a new drive, then one whose directory is missing
                       entry("TDC:stype", "a") + entry("TDC:sserver", "s2") + entry("TDC:LSU", "l2") +
                       entry("TDC:tdlist", "2") + driveEntries("NULL", d2) +
                       driveEntries("NULL", dir.file("missing")) + entry("TDC:TDconfigremove", "a|old|l");
    EXPECT_EQ(store(text, nullptr), 2060001);
    EXPECT_EQ(std::string(msg), "Transfer Drive path [" + dir.file("missing") + "] doesn't exist.");
    EXPECT_TRUE(exists(configFile("s1", "l1")));
    EXPECT_TRUE(exists(d1 + sep + "td_id"));
    EXPECT_FALSE(exists(configFile("s2", "l2")));
    EXPECT_FALSE(exists(d2 + sep + "td_id")) << "made by the refused validation";
    EXPECT_TRUE(exists(dir.file("td_old_l"))) << "no removal after a failure";

    // The stored configuration carries the new identity of its drive.
    transferdrive_config back{};
    ASSERT_EQ(read_td_config_file_to_var(configFile("s1", "l1").c_str(), &back, msg), 0);
    ASSERT_EQ(drivesOf(back).size(), 1u);
    EXPECT_EQ(readFile(d1 + sep + "td_id"), std::string(back.drives->id) + "\ns1\nl1\n");
    EXPECT_EQ(back.drives->id_created, 0);
    reset_td_config(&back);
}

TEST_F(TdText, AFailedWriteRemovesTheIdentitiesOfItsValidation) {
    std::string d1 = dir.makeDir("d1");
    dir.makeDir("td_s1_l1");  // the configuration file cannot be opened
    std::string text = entry("TDC:sserver", "s1") + entry("TDC:LSU", "l1") + entry("TDC:tdlist", "1") +
                       driveEntries("NULL", d1);
    EXPECT_EQ(store(text, nullptr), 2060013);
    EXPECT_EQ(std::string(msg), "write_config_file_from_var: File open for file [" + configFile("s1", "l1") +
                                    "] failed.");
    EXPECT_FALSE(exists(d1 + sep + "td_id"));
}

TEST_F(TdText, BrokenDriveGroupsAreRefused) {
    writeFile(dir.file("td_old_l"), "old");
    const std::string head = entry("TDC:sserver", "s1") + entry("TDC:LSU", "l1") + entry("TDC:tdlist", "1");
    const std::string remove = entry("TDC:TDconfigremove", "a|old|l");
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"path twice, no sequence", head + entry("TDC:id", "x") + entry("TDC:path", "/p") +
                                        entry("TDC:path", "/q") + entry("TDC:tdstate", "0") +
                                        entry("TDC:description", "d") + remove},
        {"another key among the drive entries",
         head + entry("TDC:id", "x") + entry("TDC:path", "/p") + entry("TDC:mode", "1") +
             entry("TDC:tdstate", "0") + entry("TDC:description", "d") + remove},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(store(k.text), 2060001);
        EXPECT_STREQ(msg, "write_config_file_from_buf: All fields of transfer drive not found in config blob");
        EXPECT_FALSE(exists(configFile("s1", "l1")));
        EXPECT_TRUE(exists(dir.file("td_old_l")));
        EXPECT_EQ(validations, 0);
    }
}

TEST_F(TdText, DriveEntriesThatEndEarlyAreNotStoredButRemovalsApply) {
    writeFile(dir.file("td_old_l"), "old");
    std::string text = entry("TDC:sserver", "s1") + entry("TDC:LSU", "l1") + entry("TDC:tdlist", "2") +
                       driveEntries("x", "/p") + entry("TDC:TDconfigremove", "a|old|l");
    EXPECT_EQ(store(text), 0) << msg;
    EXPECT_FALSE(exists(configFile("s1", "l1")));
    EXPECT_FALSE(exists(dir.file("td_old_l")));
}

TEST_F(TdText, FillModeFindsTheNamedConfiguration) {
    transferdrive_config& a = config("s1", "l1", 1, 1);
    transferdrive_config& b = config("s2", "l2", 20, 2);
    transferdrive_config& c = config("s4", "l4", 40, 0);
    const std::string text = entriesOf(a) + entriesOf(b) + entriesOf(c);
    struct Case {
        const char* sserver;
        const char* LSU;
        int status;
        const transferdrive_config* expected;
    };
    const Case cases[] = {{"s2", "l2", 0, &b}, {"s1", "l1", 0, &a}, {"s4", "l4", 0, &c}, {"s3", "l3", 2000000, nullptr}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sserver);
        transferdrive_config g = makeConfig("a", k.sserver, k.LSU, 99);
        EXPECT_EQ(fill_td_var_from_buf(text.c_str(), &g), k.status);
        if (k.expected) {
            EXPECT_EQ(entriesOf(g), entriesOf(*k.expected));
        } else {
            EXPECT_EQ(g.drives, nullptr);
        }
        reset_td_config(&g);
        // The general form with a record writes nothing.
        g = makeConfig("a", k.sserver, k.LSU, 99);
        EXPECT_EQ(write_td_config_from_buf(text.c_str(), dir.path().c_str(), &g, acceptAll, msg), k.status);
        reset_td_config(&g);
    }
    EXPECT_EQ(validations, 0);
    EXPECT_TRUE(tdtest::listTree(dir.path()).empty());
}

TEST_F(TdText, RemovalEntriesDeleteIdentityFilesAndConfigurations) {
    std::string d1 = dir.makeDir("d1"), d2 = dir.makeDir("d2"), d3 = dir.makeDir("d3");
    writeFile(d1 + sep + "td_id", "{ONE}\ns1\nl1\n");
    writeFile(d2 + sep + "td_id", "{TWO}\ns2\nl2\n");
    writeFile(d3 + sep + "td_id", "{THREE}\ns3\nl3\n");
    transferdrive_config& c = config("s3", "l3", 1, 0);
    c.tdlist = 1;
    addDrive(c, d3, "{THREE}", "", 0, 0);
    ASSERT_EQ(write_td_config_file_from_var(configFile("s3", "l3").c_str(), &c, msg), 0);

    std::string text = entry("TDC:TDremove", "a|s1|l1|{ONE}|" + d1) + entry("QEL:LOG_CURL", "NO") +
                       entry("TDC:TDremove", "b||s2|l2|{TWO}|" + d2 + "|") +
                       entry("TDC:TDconfigremove", "a|s3|l3");
    EXPECT_EQ(remove_transfer_drive_config(text.c_str(), dir.path().c_str(), msg), 0);
    EXPECT_FALSE(exists(d1 + sep + "td_id"));
    EXPECT_FALSE(exists(d2 + sep + "td_id"));
    EXPECT_FALSE(exists(d3 + sep + "td_id"));
    EXPECT_FALSE(exists(configFile("s3", "l3")));
    EXPECT_EQ(std::string(msg), "Delete : Removing Transfer Drive config [" + configFile("s3", "l3") +
                                    "] for [a / s3 / l3]");
}

TEST_F(TdText, ARemovalThatDoesNotMatchTheIdentityFileIsRefused) {
    std::string d1 = dir.makeDir("d1");
    const std::string file = "{ONE}\ns1\nl1\n";
    writeFile(d1 + sep + "td_id", file);
    struct Case {
        std::string value;
        std::string message;
    };
    const std::string n = "remove_transfer_drive_config: Delete : ";
    const Case cases[] = {
        {"a|s1|l1|{TWO}|" + d1, n + "Transfer Drive ID for path [" + d1 + "] mismatch [(file){ONE}\n (blob){TWO}]"},
        {"a|s9|l1|{ONE}|" + d1,
         n + "Transfer Drive storage server for path [" + d1 + "] mismatch [(file)s1\n (blob)s9]"},
        {"a|s1|l9|{ONE}|" + d1, n + "Transfer Drive lsu for path [" + d1 + "] mismatch [(file)l1\n (blob)l9]"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(remove_transfer_drive_config(entry("TDC:TDremove", k.value).c_str(), dir.path().c_str(), msg),
                  2060001);
        EXPECT_EQ(std::string(msg), k.message);
        EXPECT_EQ(readFile(d1 + sep + "td_id"), file);
    }
    // A missing identity file answers the system's error number.
    msg[0] = '\0';
    std::string missing = "a|s1|l1|{ONE}|" + dir.file("nodrive");
    EXPECT_EQ(remove_transfer_drive_config(entry("TDC:TDremove", missing).c_str(), dir.path().c_str(), msg), ENOENT);
    EXPECT_STREQ(msg, "");
}

TEST_F(TdText, MalformedRemovalEntriesAreRefusedBeforeAnyDeletion) {
    std::string d1 = dir.makeDir("d1");
    writeFile(d1 + sep + "td_id", "{ONE}\ns1\nl1\n");
    writeFile(configFile("s1", "l1"), "TDC:tdlist=0\n");
    const std::string first = entry("TDC:TDremove", "a|s1|l1|{ONE}|" + d1);
    const std::string values[] = {
        entry("TDC:TDremove", "a|s1|l1|{ONE}"),                  // a field short
        entry("TDC:TDremove", "a|s1|l1|{ONE}|" + d1 + "|extra"),  // six fields
        entry("TDC:TDconfigremove", "a|s1"),
        entry("TDC:TDconfigremove", "a|b|c|d|e|f"),
        entry("TDC:TDconfigremove", std::string(300, 'v')),
    };
    for (const std::string& bad : values) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(remove_transfer_drive_config((first + bad).c_str(), dir.path().c_str(), msg), 2060001);
        EXPECT_EQ(std::string(msg).rfind("remove_transfer_drive_config: ", 0), 0u) << msg;
        EXPECT_TRUE(exists(d1 + sep + "td_id"));
        EXPECT_TRUE(exists(configFile("s1", "l1")));
    }
}

TEST_F(TdText, NamesThatWouldLeaveTheDirectoryAreRefused) {
    // The configuration directory sits inside a root that holds other files.
    std::string conf = dir.makeDir("conf");
    dir.makeDir("conf/td_x");
    std::string drive = dir.makeDir("drive");
    writeFile(dir.file("victim_l1"), "precious");
    writeFile(drive + sep + "td_id", "{D}\ns\nl\n");
    const auto before = tdtest::listTree(dir.path());
    const std::string names[][2] = {
        {"x/../..", "l1"}, {"..", "l1"}, {"s1", ".."}, {"s1", "../../victim"}, {"a\\b", "l1"},
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name[0] + " " + name[1]);
        std::string withDrive = entry("TDC:sserver", name[0]) + entry("TDC:LSU", name[1]) +
                                entry("TDC:tdlist", "1") + driveEntries("NULL", drive);
        EXPECT_EQ(write_td_config_from_buf(withDrive.c_str(), conf.c_str(), nullptr, nullptr, msg), 2060001);
        EXPECT_EQ(std::string(msg).rfind("write_config_file_from_buf: Invalid", 0), 0u) << msg;
        std::string noDrive = entry("TDC:sserver", name[0]) + entry("TDC:LSU", name[1]) + entry("TDC:tdlist", "0");
        EXPECT_EQ(write_td_config_from_buf(noDrive.c_str(), conf.c_str(), nullptr, nullptr, msg), 2060001);
        std::string removal = entry("TDC:TDremove", "a|s|l|{D}|" + drive) +
                              entry("TDC:TDconfigremove", "a|" + name[0] + "|" + name[1]);
        EXPECT_EQ(remove_transfer_drive_config(removal.c_str(), conf.c_str(), msg), 2060001);
        EXPECT_EQ(std::string(msg).rfind("remove_transfer_drive_config: Invalid", 0), 0u) << msg;
        EXPECT_EQ(tdtest::listTree(dir.path()), before);
    }
    EXPECT_TRUE(time.waits().empty()) << "no identity was generated";
}

TEST_F(TdText, OverlongNamesAndValuesAreRefused) {
    std::string text = entry("TDC:sserver", std::string(256, 's')) + entry("TDC:tdlist", "0");
    EXPECT_EQ(store(text), 2060001);
    EXPECT_NE(std::strstr(msg, "write_config_file_from_buf: "), nullptr) << msg;
    text = entry("TDC:stype", std::string(255, 't')) + entry("TDC:sserver", "s") + entry("TDC:LSU", "l") +
           entry("TDC:tdlist", "0");
    EXPECT_EQ(store(text), 0) << msg;
    EXPECT_NE(stored("s", "l").find("value=" + std::string(255, 't') + ","), std::string::npos);
}

class TdReadFiles : public TdText {
protected:
    std::vector<char> buffer = std::vector<char>(20000, '\0');
    int readAll(const char* filter, uint64_t room, const std::string& directory = "") {
        return read_td_config_files_to_buf(buffer.data(), room, filter,
                                           directory.empty() ? dir.path().c_str() : directory.c_str(), msg);
    }
    std::string text() const { return buffer.data(); }
    void put(const transferdrive_config& c) {
        ASSERT_EQ(write_td_config_file_from_var(configFile(c.sserver, c.LSU).c_str(), &c, msg), 0) << msg;
    }
};

TEST_F(TdReadFiles, TheFilterTakesTdFilesHoldingItAndNoLockFiles) {
    transferdrive_config& a = config("s1", "l1", 1, 2);
    transferdrive_config& b = config("s10", "l2", 10, 1);
    put(a);
    put(b);
    put(config("s2", "l1", 30, 0));
    dir.makeDir("td_s1_dir");
    writeFile(dir.file("x_td_s1"), "TDC:tdlist=0\n");
    // Another holder keeps td_s1_l1 locked until the reader first waits.
    writeFile(dir.file("td_s1_l1_tdlock"), "");
    time.onWait([&](uint32_t) { platform::removeFile(dir.file("td_s1_l1_tdlock")); });

    ASSERT_EQ(readAll("s1", buffer.size()), 0) << msg;
    std::string ab = entriesOf(a) + entriesOf(b), ba = entriesOf(b) + entriesOf(a);
    EXPECT_TRUE(text() == ab || text() == ba) << text();
    EXPECT_EQ(time.waits().size(), 1u);
}

TEST_F(TdReadFiles, TheLocalCacheFileReadsAsAnEmptyConfiguration) {
    writeFile(dir.file("td_local_cache_drives"), "TDC:ldlist=   1\nTDC:ldrive=/c\n");
    put(config("s1", "l1", 1, 0));
    ASSERT_EQ(readAll("local", buffer.size()), 0) << msg;
    transferdrive_config empty{};
    EXPECT_EQ(text(), entriesOf(empty));
}

TEST_F(TdReadFiles, TooLittleRoomKeepsTheFirstFilesEntries) {
    transferdrive_config& a = config("s1", "l1", 1, 1);
    transferdrive_config& b = config("s1", "l2", 1, 1);  // entries of the same length
    put(a);
    put(b);
    ASSERT_EQ(entriesOf(a).size(), entriesOf(b).size());
    EXPECT_EQ(readAll("s1", entriesOf(a).size() + 1), 2060031);
    EXPECT_TRUE(text() == entriesOf(a) || text() == entriesOf(b)) << text();
    EXPECT_STREQ(msg, "read_config_file_to_buf: Not enough space in the buffer");
}

TEST_F(TdReadFiles, FailuresOfTheSearchAndOfAReader) {
    std::string missing = dir.file("missing");
    std::strcpy(buffer.data(), "keep");
    EXPECT_EQ(readAll("", buffer.size(), missing), 0);
    EXPECT_EQ(text(), "keep");
    EXPECT_EQ(std::string(msg), "read_config_file_to_buf: Failed to open dir [" + missing + sep +
                                    "*] error code [" + std::to_string(ENOENT) + "]");

    // A file listed by the search but gone by the time its lock is held.
    writeFile(dir.file("td_s1_gone"), "TDC:tdlist=0\n");
    writeFile(dir.file("td_s1_gone_tdlock"), "");
    time.onWait([&](uint32_t) {
        platform::removeFile(dir.file("td_s1_gone_tdlock"));
        platform::removeFile(dir.file("td_s1_gone"));
    });
    EXPECT_EQ(readAll("s1", buffer.size()), 2060013);
    EXPECT_EQ(std::string(msg), "read_config_file_to_var: File open for file [" + dir.file("td_s1_gone") +
                                    "] failed.");
}

TEST(GetStorageServer, TakesTheFirstValuesOfStypeAndSserver) {
    char stype[1024] = "unchanged", sserver[1024] = "unchanged";
    std::string text = entry("TDC:stype", "qel") + entry("TDC:sserver", "host1") + entry("TDC:sserver", "host2");
    get_storage_server(stype, sserver, text.c_str());
    EXPECT_STREQ(stype, "qel");
    EXPECT_STREQ(sserver, "host1");

    std::strcpy(stype, "unchanged");
    std::strcpy(sserver, "unchanged");
    get_storage_server(stype, sserver, "name=QEL:LSU_NAME,value=x,fixed=n;");
    EXPECT_STREQ(stype, "unchanged");
    EXPECT_STREQ(sserver, "unchanged");

    std::string longValue = "name=TDC:sserver,value=" + std::string(3000, 'h') + ",fixed=n;";
    get_storage_server(stype, sserver, longValue.c_str());
    EXPECT_EQ(std::strlen(sserver), 1023u);
}

}  // namespace
