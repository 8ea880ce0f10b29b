// Configuration files and their lock files.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform.h"
#include "support/td_test_support.h"
#include "tdconfig.h"

namespace {

using tdtest::addDrive;
using tdtest::drivesOf;
using tdtest::FakeTime;
using tdtest::readFile;
using tdtest::TempDir;
using tdtest::writeFile;

// Expected start of the file for twoDrives(). Seed 1 gives mode 1, operation 2, state 3, networkop
// 4 and localcachemode 5, so a swapped pair of numbers would show.
const char* const kHeader =
    "TDC:stype=qel\nTDC:sserver=s1\nTDC:LSU=l1\nTDC:mode=1\nTDC:operation=2\nTDC:state=3\n"
    "TDC:networkop=4\nTDC:localcachemode=5\nTDC:tdlist=2\n";

// The drives are allocated, so each test that calls this ends with reset_td_config. The values
// must stay in step with kHeader and with the drive lines spelled out in the first test.
transferdrive_config twoDrives() {
    transferdrive_config c = tdtest::makeConfig("qel", "s1", "l1", 1);
    c.tdlist = 2;
    addDrive(c, "/drives/a", "{A}", "first drive", 1, 10);
    addDrive(c, "/drives/b", "{B}", "second drive", 0, 11);
    return c;
}

// Compares the rendered entries, not the memory, because equal records still hold different drive
// pointers.
void expectSameConfig(const transferdrive_config& a, const transferdrive_config& b) {
    EXPECT_EQ(tdtest::entriesOf(a), tdtest::entriesOf(b));
}

class TdConfigFile : public ::testing::Test {
protected:
    TempDir dir;
    // Initialised from dir, so it must stay declared after it. The name is the one the server form
    // builds for s1 and l1; the file does not exist until a test writes it.
    std::string path = dir.file("td_s1_l1");
    tderrmsg msg = "";
};

TEST_F(TdConfigFile, TwoDrivesAreWrittenInOrderAndReadBack) {
    transferdrive_config c = twoDrives();
    ASSERT_EQ(write_td_config_file_from_var(path.c_str(), &c, msg), 0) << msg;
    // Pins the exact bytes: the header once, then five lines for each drive in list order,
    // starting with its id.
    EXPECT_EQ(readFile(path), std::string(kHeader) +
                                  "TDC:id={A}\nTDC:path=/drives/a\nTDC:tdstate=1\nTDC:sequence=10\n"
                                  "TDC:description=first drive\n"
                                  "TDC:id={B}\nTDC:path=/drives/b\nTDC:tdstate=0\nTDC:sequence=11\n"
                                  "TDC:description=second drive\n");
    EXPECT_FALSE(tdtest::exists(path + "_tdlock"));

    // Zeroed because a record handed to a reading function must hold no drives.
    transferdrive_config back{};
    ASSERT_EQ(read_td_config_file_to_var(path.c_str(), &back, msg), 0) << msg;
    expectSameConfig(back, c);
    for (transferdrive* d : drivesOf(back)) EXPECT_EQ(d->id_created, 0);
    EXPECT_FALSE(tdtest::exists(path + "_tdlock"));
    reset_td_config(&back);
    reset_td_config(&c);
}

TEST_F(TdConfigFile, ServerFormUsesTheFileOfServerAndLsu) {
    transferdrive_config c = twoDrives();
    // The stype arguments differ from each other and from the record's "qel"; finding the same
    // file both times shows that they play no part in the name.
    ASSERT_EQ(write_td_config_file_from_var("ignored", "s1", "l1", dir.path().c_str(), &c, msg), 0) << msg;
    EXPECT_TRUE(tdtest::exists(path));
    transferdrive_config back{};
    ASSERT_EQ(read_td_config_file_to_var("other", "s1", "l1", dir.path().c_str(), &back, msg), 0) << msg;
    expectSameConfig(back, c);
    reset_td_config(&back);
    reset_td_config(&c);
}

TEST_F(TdConfigFile, ReadingHandwrittenFiles) {
    // One complete group: a drive counts once all five keys have been seen.
    const std::string drive = "TDC:id={A}\nTDC:path=/a\nTDC:tdstate=1\nTDC:sequence=2\nTDC:description=d\n";
    struct Case {
        const char* what;
        std::string content;
        int status;
        int tdlist;
        size_t drives;
    };
    // The tdlist column is the number stated in the file, which the reader keeps even when fewer
    // drives follow: tdlist 3 with two groups answers 3 and two drives. A key repeated before its
    // group is complete is an error, while a group cut short by the end of the file is dropped
    // with status 0.
    const Case cases[] = {
        {"tdlist 0 ignores drive lines", "TDC:sserver=s1\nTDC:tdlist=0\n" + drive, 0, 0, 0},
        {"tdlist 3 with two groups", "TDC:tdlist=3\n" + drive + drive, 0, 3, 2},
        {"repeated key in a group",
         "TDC:tdlist=1\nTDC:path=/a\nTDC:path=/b\nTDC:tdstate=1\nTDC:sequence=2\nTDC:description=d\n", 2060001, 1, 0},
        {"incomplete last group is dropped", "TDC:tdlist=2\n" + drive + "TDC:id=x\nTDC:path=/p\n", 0, 2, 1},
        {"lines without = and unknown keys", "junk line\nTDC:unknown=5\n\nTDC:tdlist=1\nno equals\n" + drive, 0, 1, 1},
        {"last line without line feed",
         "TDC:tdlist=1\nTDC:id={A}\nTDC:path=/a\nTDC:tdstate=1\nTDC:sequence=2\nTDC:description=last", 0, 1, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        writeFile(path, k.content);
        transferdrive_config back{};
        // No case sets stype, so this value must survive the refused read as well.
        std::strcpy(back.stype, "kept");
        msg[0] = '\0';
        EXPECT_EQ(read_td_config_file_to_var(path.c_str(), &back, msg), k.status);
        EXPECT_EQ(back.tdlist, k.tdlist);
        EXPECT_EQ(drivesOf(back).size(), k.drives);
        EXPECT_STREQ(back.stype, "kept") << "fields the file does not set keep their values";
        if (k.status == 2060001) {
            EXPECT_STREQ(msg, "read_config_file_to_var: Invalid input");
        }
        if (std::strcmp(k.what, "last line without line feed") == 0) {
            EXPECT_STREQ(back.drives->description, "last");
        }
        EXPECT_FALSE(tdtest::exists(path + "_tdlock"));
        reset_td_config(&back);
    }
}

TEST_F(TdConfigFile, ATextReachingTheLimitIsRefusedAndTheOldFileStays) {
    transferdrive_config c = tdtest::makeConfig("qel", "s1", "l1");
    c.tdlist = 1;
    // Nine descriptions of 1000 characters come close to the file limit while each stays below the
    // 1023 allowed for one text. The writer goes by the list, not by tdlist, which stays 1 here.
    for (int i = 0; i < 9; ++i) addDrive(c, "/p", "{A}", std::string(1000, 'x'), 0, 0);
    ASSERT_EQ(write_td_config_file_from_var(path.c_str(), &c, msg), 0) << msg;
    const size_t nine = readFile(path).size();
    transferdrive* last = addDrive(c, "/p", "{A}", "", 0, 0);
    ASSERT_EQ(write_td_config_file_from_var(path.c_str(), &c, msg), 0) << msg;
    // Sizes are measured rather than computed, so the test does not depend on the key names. Here
    // the nine drives give 9750 characters and the empty tenth adds 69, which leaves 10239 - 9750
    // - 69 = 420 for its description.
    const size_t emptyDrive = readFile(path).size() - nine;

    // A text of 10239 characters is written whole.
    std::string desc(10239 - nine - emptyDrive, 'y');
    std::strcpy(last->description, desc.c_str());
    ASSERT_EQ(write_td_config_file_from_var(path.c_str(), &c, msg), 0) << msg;
    EXPECT_EQ(readFile(path).size(), 10239u);

    // One more character reaches the limit: refused, the old file stays.
    writeFile(path, "old");
    // The total is now 10240. The description has only 421 characters, so it is the whole text
    // that is refused and not this field.
    std::strcat(last->description, "y");
    msg[0] = '\0';
    EXPECT_EQ(write_td_config_file_from_var(path.c_str(), &c, msg), 2060031);
    // This status comes without a message, so the cleared buffer must stay empty.
    EXPECT_STREQ(msg, "");
    EXPECT_EQ(readFile(path), "old");
    EXPECT_FALSE(tdtest::exists(path + "_tdlock"));
    reset_td_config(&c);
}

TEST_F(TdConfigFile, OpenFailures) {
    transferdrive_config c = twoDrives();
    // A directory under the target name lets the lock file be created beside it but makes opening
    // the target fail, which separates this status from a lock error.
    std::string sub = dir.makeDir("td_dir_x");
    EXPECT_EQ(write_td_config_file_from_var(sub.c_str(), &c, msg), 2060013);
    EXPECT_EQ(std::string(msg), "write_config_file_from_var: File open for file [" + sub + "] failed.");
    EXPECT_FALSE(tdtest::exists(sub + "_tdlock"));

    transferdrive_config back = tdtest::makeConfig("a", "b", "c", 9);
    EXPECT_EQ(read_td_config_file_to_var(path.c_str(), &back, msg), 2060013);
    EXPECT_EQ(std::string(msg), "read_config_file_to_var: File open for file [" + path + "] failed.");
    // A failed open must leave the caller's record as it was.
    EXPECT_EQ(back.mode, 9);
    EXPECT_FALSE(tdtest::exists(path + "_tdlock"));
    reset_td_config(&c);
}

TEST_F(TdConfigFile, PathsBeyondTheirBoundAreRefusedBeforeAnyFileIsTouched) {
    transferdrive_config c = twoDrives();
    std::string prefix = dir.path() + platform::kPathSeparator;
    // The bound is 248 because the seven characters of "_tdlock" must still fit in 255.
    // Subtracting the prefix makes the whole path 248 or 249 characters long, whatever the
    // temporary directory is called.
    std::string fits = prefix + std::string(248 - prefix.size(), 'f');
    std::string tooLong = prefix + std::string(249 - prefix.size(), 'g');
    EXPECT_EQ(write_td_config_file_from_var(fits.c_str(), &c, msg), 0) << msg;
    EXPECT_EQ(write_td_config_file_from_var(tooLong.c_str(), &c, msg), 2060001);
    EXPECT_EQ(std::string(msg).rfind("write_config_file_from_var: Path [", 0), 0u) << msg;
    transferdrive_config back{};
    EXPECT_EQ(read_td_config_file_to_var(tooLong.c_str(), &back, msg), 2060001);
    // Only the accepted file may be there: the refused calls left neither a file nor a lock.
    EXPECT_EQ(tdtest::listTree(dir.path()), (std::set<std::string>{fits.substr(prefix.size())}));
    // A message longer than 255 characters is cut and terminated.
    std::string huge = prefix + std::string(1000, 'h');
    // Removes every terminator from the buffer, so the length of 255 proves that the module wrote
    // one itself.
    std::memset(msg, 'z', sizeof msg);
    EXPECT_EQ(write_td_config_file_from_var(huge.c_str(), &c, msg), 2060001);
    EXPECT_EQ(std::strlen(msg), 255u);
    reset_td_config(&c);
}

TEST_F(TdConfigFile, ServerAndLsuNamesThatLeaveTheDirectoryAreRefused) {
    std::string conf = dir.makeDir("conf");
    // With this directory present, conf/td_x/../../evil_l1 leads to evil_l1 above conf. Without it
    // the open would fail by itself and the test would pass even if the name check were gone.
    dir.makeDir("conf/td_x");  // would let "x/../../evil" resolve
    writeFile(dir.file("td_victim_l1"), "precious");
    const auto before = tdtest::listTree(dir.path());
    struct Case {
        const char* sserver;
        const char* LSU;
    };
    // Covers a bare ".." and a separator in either name; the backslash is refused too.
    const Case cases[] = {{"x/../../evil", "l1"}, {"..", "l1"}, {"s1", ".."},  {"a/b", "l1"},
                          {"s1", "../../victim"},  {"s\\1", "l1"}, {"s1", "l/1"}};
    transferdrive_config c = twoDrives();
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.sserver) + " " + k.LSU);
        msg[0] = '\0';
        EXPECT_EQ(write_td_config_file_from_var("qel", k.sserver, k.LSU, conf.c_str(), &c, msg), 2060001);
        EXPECT_NE(std::strstr(msg, "write_config_file_from_var: Invalid"), nullptr) << msg;
        transferdrive_config back{};
        // The reader must refuse the same names, or it could be led to files outside the
        // directory.
        EXPECT_EQ(read_td_config_file_to_var("qel", k.sserver, k.LSU, conf.c_str(), &back, msg), 2060001);
    }
    EXPECT_EQ(tdtest::listTree(dir.path()), before);
    EXPECT_EQ(readFile(dir.file("td_victim_l1")), "precious");
    reset_td_config(&c);
}

TEST_F(TdConfigFile, AHeldLockMakesTheWriterWaitThirtyTimesAndAnswerEexist) {
    // Thirty waits of 2000 ms would take a minute; the fake clock makes them instant.
    FakeTime time;
    writeFile(path, "old");
    // The mere existence of this file is the lock, so an empty one is enough to block both
    // functions.
    writeFile(path + "_tdlock", "");
    transferdrive_config c = twoDrives();
    EXPECT_EQ(write_td_config_file_from_var(path.c_str(), &c, msg), EEXIST);
    EXPECT_EQ(std::string(msg), "write_config_file_from_var: Accquire File lock [" + path +
                                    "_tdlock] failed with error [17] ");
    EXPECT_EQ(time.waits(), std::vector<uint32_t>(30, 2000));
    EXPECT_EQ(readFile(path), "old");
    // The lock belongs to someone else here, so giving up must not delete it.
    EXPECT_TRUE(tdtest::exists(path + "_tdlock"));

    transferdrive_config back{};
    EXPECT_EQ(read_td_config_file_to_var(path.c_str(), &back, msg), EEXIST);
    EXPECT_NE(std::strstr(msg, "read_config_file_to_var: Accquire File lock"), nullptr);
    EXPECT_TRUE(tdtest::exists(path + "_tdlock"));
    reset_td_config(&c);
}

TEST_F(TdConfigFile, ALockReleasedDuringTheWaitsIsTaken) {
    FakeTime time;
    writeFile(path + "_tdlock", "");
    // Runs after the wait has been recorded, so the size is 3 during the third wait. The lock then
    // disappears, the next try succeeds and the count stays at 3.
    time.onWait([&](uint32_t) {
        if (time.waits().size() == 3) platform::removeFile(path + "_tdlock");
    });
    transferdrive_config c = twoDrives();
    EXPECT_EQ(write_td_config_file_from_var(path.c_str(), &c, msg), 0) << msg;
    EXPECT_EQ(time.waits().size(), 3u);
    EXPECT_FALSE(tdtest::exists(path + "_tdlock"));
    reset_td_config(&c);
}

TEST_F(TdConfigFile, ALockThatCannotBeCreatedEndsAtOnce) {
    FakeTime time;
    // The parent directory does not exist, so creating the lock fails with ENOENT. Waiting is only
    // for a lock that already exists; other errors are answered at once.
    std::string missing = dir.file("missing") + platform::kPathSeparator + "td_s_l";
    transferdrive_config c = twoDrives();
    EXPECT_EQ(write_td_config_file_from_var(missing.c_str(), &c, msg), ENOENT);
    EXPECT_EQ(std::string(msg), "write_config_file_from_var: Accquire File lock [" + missing +
                                    "_tdlock] failed with error [" + std::to_string(ENOENT) + "] ");
    EXPECT_TRUE(time.waits().empty());
    reset_td_config(&c);
}

TEST_F(TdConfigFile, TwoThreadsWritingOneFileNeverInterleave) {
    FakeTime time;
    // A waiting thread really yields, so that the holder can finish; its 30
    // tries must outlast a holder slowed by a loaded machine or a sanitizer.
    time.onWait([](uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
    transferdrive_config a = twoDrives();
    // Differs from a in its numbers, drive count and length, so a mixture of both files, or a long
    // one cut short, would match neither text.
    transferdrive_config b = tdtest::makeConfig("qel", "s1", "l1", 50);
    b.tdlist = 3;
    for (int i = 0; i < 3; ++i) addDrive(b, "/other/" + std::to_string(i), "{B}", std::string(300, 'b'), i, i);
    const std::string textA = tdtest::entriesOf(a);
    const std::string textB = tdtest::entriesOf(b);

    // Atomic because both workers count into it.
    std::atomic<int> failures{0};
    // Each worker has its own message and record; the threads share only the file, its lock and
    // the fake clock.
    auto worker = [&](const transferdrive_config* mine) {
        tderrmsg m = "";
        for (int i = 0; i < 150; ++i) {
            if (write_td_config_file_from_var(path.c_str(), mine, m) != 0) ++failures;
            transferdrive_config back{};
            if (read_td_config_file_to_var(path.c_str(), &back, m) != 0) ++failures;
            std::string seen = tdtest::entriesOf(back);
            // Either text is right, since the other thread may write between this thread's write
            // and its read. Anything else is a torn file.
            if (seen != textA && seen != textB) ++failures;
            reset_td_config(&back);
        }
    };
    std::thread t1(worker, &a);
    std::thread t2(worker, &b);
    // Both threads must end before the records and the fake clock they use go away.
    t1.join();
    t2.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(tdtest::exists(path + "_tdlock"));
    reset_td_config(&a);
    reset_td_config(&b);
}

}  // namespace
