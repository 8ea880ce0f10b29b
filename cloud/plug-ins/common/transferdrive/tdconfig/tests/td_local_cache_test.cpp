// The local cache drive file and its text entries.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"
#include "support/td_test_support.h"
#include "tdconfig.h"

namespace {

using tdtest::entry;
using tdtest::exists;
using tdtest::FakeTime;
using tdtest::readFile;
using tdtest::TempDir;
using tdtest::writeFile;

// A list of drives owned by the test.
struct List {
    // The destructor frees whatever this head points to. The tests pass its address to the
    // library's readers, so a list that a reader builds is owned here from then on.
    localcachedrive* first = nullptr;
    List() = default;
    explicit List(const std::vector<std::string>& paths) {
        // tail addresses the link to fill next, first itself and then each node's next, so the
        // first path needs no special case. calloc zeroes each node, which leaves the last next
        // null and ends the list.
        localcachedrive** tail = &first;
        for (const std::string& p : paths) {
            *tail = static_cast<localcachedrive*>(std::calloc(1, sizeof(localcachedrive)));
            // The copy has no bound, so a path must stay below the 1024 bytes of the field. The
            // longest one used here has 1001 characters.
            std::strcpy((*tail)->path, p.c_str());
            tail = &(*tail)->next;
        }
    }
    ~List() { free_localcache_list(first); }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (localcachedrive* d = first; d; d = d->next) out.push_back(d->path);
        return out;
    }
};

class LocalCache : public ::testing::Test {
protected:
    TempDir dir;
    FakeTime time;
    tderrmsg msg = "";
    // This initialiser calls dir.file, so dir has to be declared before it.
    std::string file = dir.file("td_local_cache_drives");
    const char* d() { return dir.path().c_str(); }
};

TEST_F(LocalCache, ThreeDrivesAreWrittenWithTheirCountAndReadBack) {
    List drives({"/cache/a", "/cache/b", "/cache/c"});
    ASSERT_EQ(write_local_cache_drives_from_var(drives.first, d(), msg), 0) << msg;
    // The count is padded on the left to four characters, and each drive gets a line of its own in
    // list order.
    EXPECT_EQ(readFile(file), "TDC:ldlist=   3\nTDC:ldrive=/cache/a\nTDC:ldrive=/cache/b\nTDC:ldrive=/cache/c\n");
    // A lock file left behind would make the next writer wait and then fail, so a finished write
    // has to remove its own.
    EXPECT_FALSE(exists(file + "_tdlock"));
    List back;
    ASSERT_EQ(read_local_cache_drives_into_var(&back.first, d(), msg), 0) << msg;
    EXPECT_EQ(back.paths(), drives.paths());
}

TEST_F(LocalCache, TheDrivesAreTheLinesPresent) {
    // The count says 5 but two drive lines follow. The line without an equals sign and the unknown
    // key are skipped, and the last drive counts although its line has no end.
    writeFile(file, "TDC:ldlist=   5\nno equals\nTDC:other=x\nTDC:ldrive=/one\nTDC:ldrive=/two");
    List back;
    ASSERT_EQ(read_local_cache_drives_into_var(&back.first, d(), msg), 0);
    EXPECT_EQ(back.paths(), (std::vector<std::string>{"/one", "/two"}));
}

TEST_F(LocalCache, EmptyListsAndMissingFiles) {
    writeFile(file, "untouched");
    // A null list answers 0 without rewriting the file, so it cannot be used to empty an existing
    // one.
    EXPECT_EQ(write_local_cache_drives_from_var(nullptr, d(), msg), 0);
    EXPECT_EQ(readFile(file), "untouched");

    platform::removeFile(file);
    List back({"/stale"});
    free_localcache_list(back.first);
    // The nodes behind the head are already freed. The reader must overwrite the head even when
    // there is no file to read, or the destructor would free them a second time.
    EXPECT_EQ(read_local_cache_drives_into_var(&back.first, d(), msg), 0);
    EXPECT_EQ(back.first, nullptr);
    // A missing file answers 0 and still fills the message, so only the status tells success from
    // failure.
    EXPECT_EQ(std::string(msg), "read_local_cache_drives_into_var: File open for file [" + file + "] failed.");

    msg[0] = '\0';
    EXPECT_EQ(read_local_cache_drives_into_var(nullptr, d(), msg), 2060001);
    EXPECT_STREQ(msg, "read_local_cache_drives_into_var: Invalid args: list");
    EXPECT_TRUE(tdtest::listTree(dir.path()).empty());
}

TEST_F(LocalCache, AHeldLockAndATextReachingTheLimit) {
    writeFile(file, "old");
    // The existence of this file is the lock; it needs no content.
    writeFile(file + "_tdlock", "");
    List drives({"/a"});
    EXPECT_EQ(write_local_cache_drives_from_var(drives.first, d(), msg), EEXIST);
    EXPECT_EQ(std::string(msg), "write_local_cache_drive_from_var: Accquire File lock [" + file +
                                    "_tdlock] failed with error [17] ");
    // The writer waits thirty times, 2000 each, before it gives up with EEXIST. FakeTime holds the
    // waits it asked for.
    EXPECT_EQ(time.waits(), std::vector<uint32_t>(30, 2000));
    // A writer that did not get the lock must leave it in place, because it belongs to someone
    // else.
    EXPECT_TRUE(exists(file + "_tdlock"));
    platform::removeFile(file + "_tdlock");

    // 16 + 10 lines of 1013 characters make 10146; an eleventh would pass 10240.
    std::vector<std::string> paths(10, "/" + std::string(1000, 'p'));
    List ten(paths);
    EXPECT_EQ(write_local_cache_drives_from_var(ten.first, d(), msg), 0);
    paths.push_back("/" + std::string(1000, 'p'));
    List eleven(paths);
    // The old content shows that the size is checked before the file is overwritten: with the
    // eleventh line the text would have 16 + 11 * 1013 = 11159 characters.
    writeFile(file, "old");
    EXPECT_EQ(write_local_cache_drives_from_var(eleven.first, d(), msg), 2060031);
    EXPECT_EQ(readFile(file), "old");
    EXPECT_FALSE(exists(file + "_tdlock"));
}

TEST_F(LocalCache, EntriesOfTheList) {
    List drives({"/a", "/b"});
    std::vector<char> text(1024, '\0');
    // Entries are appended to the text already in the buffer, so a buffer has to hold a terminated
    // string before the call.
    std::strcpy(text.data(), "X;");
    ASSERT_EQ(fill_local_cache_drives_var_to_buf(text.data(), 1000, drives.first), 0);
    const std::string count =
        "name=TDC:ldlist,description=No. of drive path for local cache,type=int,value=2,fixed=n;";
    const std::string a = "name=TDC:ldrive,description=drive path for local cache,type=string,value=/a,fixed=n;";
    const std::string b = "name=TDC:ldrive,description=drive path for local cache,type=string,value=/b,fixed=n;";
    EXPECT_EQ(std::string(text.data()), "X;" + count + a + b);

    std::fill(text.begin(), text.end(), '\0');
    // The limit equals the length of the full text, which leaves no place for the terminating
    // null. The last entry is refused whole, and the entries before it stay in the buffer.
    EXPECT_EQ(fill_local_cache_drives_var_to_buf(text.data(), count.size() + a.size() + b.size(), drives.first),
              2060031);
    EXPECT_EQ(std::string(text.data()), count + a);
    EXPECT_EQ(fill_local_cache_drives_var_to_buf(text.data(), 10, nullptr), 0);

    // Through the file.
    ASSERT_EQ(write_local_cache_drives_from_var(drives.first, d(), msg), 0);
    std::fill(text.begin(), text.end(), '\0');
    // The file holds the count as "   2", while the entry carries it as the plain number 2.
    ASSERT_EQ(read_local_cache_drives_into_buf(text.data(), 1000, d(), msg), 0);
    EXPECT_EQ(std::string(text.data()), count + a + b);
    std::fill(text.begin(), text.end(), '\0');
    EXPECT_EQ(read_local_cache_drives_into_buf(text.data(), 20, d(), msg), 2060031);
    EXPECT_STREQ(msg, "read_local_cache_drives_into_buf: error [2060031] encountered while reading local cache drives");
}

TEST_F(LocalCache, TheWalkOfATextStopsAtAnotherName) {
    // Names ahead of the list are passed over, but once the drives have begun, TDC:mode ends the
    // walk and /late is never reached.
    std::string text = entry("QEL:LSU_NAME", "x") + entry("TDC:ldlist", "2") + entry("TDC:ldrive", "/one") +
                       entry("TDC:ldrive", "/two") + entry("TDC:mode", "1") + entry("TDC:ldrive", "/late");
    List out;
    ASSERT_EQ(write_local_cache_drives_from_buf(text.c_str(), d(), &out.first, msg), 0);
    EXPECT_EQ(out.paths(), (std::vector<std::string>{"/one", "/two"}));
    EXPECT_FALSE(exists(file)) << "with an out list nothing is written";

    ASSERT_EQ(write_local_cache_drives_from_buf(text.c_str(), d(), nullptr, msg), 0);
    EXPECT_EQ(readFile(file), "TDC:ldlist=   2\nTDC:ldrive=/one\nTDC:ldrive=/two\n");
}

TEST_F(LocalCache, TheRemovalEntryDeletesTheFileFirst) {
    writeFile(file, "TDC:ldlist=   1\nTDC:ldrive=/old\n");
    std::string removal = entry("TDC:LDconfigremove", "");
    ASSERT_EQ(write_local_cache_drives_from_buf(removal.c_str(), d(), nullptr, msg), 0);
    EXPECT_FALSE(exists(file));

    writeFile(file, "TDC:ldlist=   1\nTDC:ldrive=/old\n");
    // The removal runs before the write, so the file ends up with the new drive alone.
    std::string both = removal + entry("TDC:ldlist", "1") + entry("TDC:ldrive", "/new");
    ASSERT_EQ(write_local_cache_drives_from_buf(both.c_str(), d(), nullptr, msg), 0);
    EXPECT_EQ(readFile(file), "TDC:ldlist=   1\nTDC:ldrive=/new\n");

    // Without a removal entry the call answers 0 and keeps the file.
    EXPECT_EQ(remove_local_cache_drive_config(entry("TDC:ldlist", "1").c_str(), d(), msg), 0);
    EXPECT_TRUE(exists(file));
    EXPECT_EQ(remove_local_cache_drive_config(removal.c_str(), d(), msg), 0);
    EXPECT_FALSE(exists(file));
}

TEST_F(LocalCache, RemoveLocalcacheUnlinksTheDriveWithThePath) {
    List drives({"/a", "/b", "/c"});
    localcachedrive* first = drives.first;
    drives.first = remove_localcache(drives.first, "/b");
    EXPECT_EQ(drives.first, first);
    EXPECT_EQ(drives.paths(), (std::vector<std::string>{"/a", "/c"}));
    drives.first = remove_localcache(drives.first, "/none");
    EXPECT_EQ(drives.paths(), (std::vector<std::string>{"/a", "/c"}));
    // Removing the first drive changes the head, so the returned pointer has to replace the old
    // one.
    drives.first = remove_localcache(drives.first, "/a");
    EXPECT_EQ(drives.paths(), (std::vector<std::string>{"/c"}));
}

TEST_F(LocalCache, ADirectoryTooLongForTheFileIsRefused) {
    std::string prefix = dir.path() + platform::kPathSeparator;
    // The directory path comes to 227 characters. With the separator, the 21 characters of the
    // file name and the 7 of "_tdlock", the lock path has 256; one character less in the directory
    // makes 255, which is accepted below.
    std::string longDir = dir.makeDir(std::string(227 - prefix.size(), 'd'));
    List drives({"/a"});
    EXPECT_EQ(write_local_cache_drives_from_var(drives.first, longDir.c_str(), msg), 2060001);
    EXPECT_EQ(std::string(msg).rfind("write_local_cache_drive_from_var: Path [", 0), 0u) << msg;
    List back;
    EXPECT_EQ(read_local_cache_drives_into_var(&back.first, longDir.c_str(), msg), 2060001);
    EXPECT_TRUE(tdtest::listTree(longDir).empty());
    std::string fits = dir.makeDir(std::string(226 - prefix.size(), 'e'));
    EXPECT_EQ(write_local_cache_drives_from_var(drives.first, fits.c_str(), msg), 0) << msg;
}

}  // namespace
