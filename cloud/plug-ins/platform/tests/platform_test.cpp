/*
 * Checks the platform layer against the real file system, in temporary directories under /tmp, and
 * swaps sleeping, the clock and write failures for hooks. The plain tests cover wildcards,
 * exclusive creation and time; the OddFiles fixture lays out its regular files, link and FIFO anew
 * for each of its tests. Hooks outlive the test that sets them, so each has to be reset with a
 * null function before the next test runs.
 */
#include "platform.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace {

// mkdtemp writes the chosen name over the X characters, so the template is a local array and not a
// pointer to a literal. A failure gives an empty string, which callers assert on before they build
// paths from it.
std::string tempDir() {
    char tmpl[] = "/tmp/qel-platform-XXXXXX";
    char* d = mkdtemp(tmpl);
    return d ? std::string(d) : std::string();
}

// A file that cannot be opened reads as empty text, so a match with non-empty text also proves
// that the file is there.
std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void putContent(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A directory with a regular file, a link to a file outside it, and a FIFO.
class OddFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tempDir();
        ASSERT_FALSE(dir.empty());
        regular = dir + "/regular";
        outside = dir + "/outside";
        link = dir + "/link";
        fifo = dir + "/fifo";
        putContent(regular, "regular text");
        putContent(outside, "outside text");
        ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }
    // Runs after a failed assertion too, so a write fault left set cannot reach the next test. The
    // error_code overload keeps a failed removal from throwing, and remove_all deletes links
    // without following them.
    void TearDown() override {
        platform::setWriteFaultHook(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    // The names in the directory, beside the four of the set-up.
    std::vector<std::string> others() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::string name = entry.path().filename().string();
            if (name != "regular" && name != "outside" && name != "link" && name != "fifo") names.push_back(name);
        }
        return names;
    }
    std::string dir, regular, outside, link, fifo;
};

TEST(Platform, WildcardMatchesLikeWindows) {
    struct Case { const char* pattern; const char* name; bool match; };
    // '?' takes exactly one character, so "a?c" refuses "ac", while '*' may take none and matches
    // even an empty name. The dot is literal: "*.*" needs one in the name.
    const Case cases[] = {
        {"td_*", "td_s1_l1", true},      {"td_*", "xtd_s1", false},
        {"*_tdlock", "td_a_b_tdlock", true}, {"TD_*", "td_s1", true},
        {"a?c", "abc", true},             {"a?c", "ac", false},
        {"*", "", true},                  {"*.*", "noext", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::matchWildcard(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
    }
}

TEST(Platform, ExclusiveCreationAndSearch) {
    std::string dir = tempDir();
    ASSERT_FALSE(dir.empty());
    std::string file = dir + platform::kPathSeparator + "td_a_b_tdlock";
    EXPECT_EQ(platform::createExclusive(file), 0);
    EXPECT_EQ(platform::createExclusive(file), EEXIST);
    std::vector<platform::DirEntry> found;
    EXPECT_EQ(platform::findFiles(dir, "*_tdlock", found), 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "td_a_b_tdlock");
    EXPECT_FALSE(found[0].isDirectory);
    EXPECT_EQ(platform::removeFile(file), 0);
    EXPECT_EQ(platform::removeFile(file), ENOENT);
    EXPECT_NE(platform::findFiles(dir + "/missing", "*", found), 0);
    // rmdir removes only an empty directory, which this is once removeFile has deleted the lock
    // file.
    rmdir(dir.c_str());
}

TEST(Platform, SleepAndClockCanBeReplaced) {
    std::vector<uint32_t> waits;
    // The hook holds waits by reference, so it has to be reset before waits goes out of scope.
    platform::setSleepHook([&](uint32_t ms) { waits.push_back(ms); });
    platform::setClockHook([] { return static_cast<time_t>(1000); });
    platform::sleepMs(2000);
    platform::sleepMs(60000);
    EXPECT_EQ(platform::now(), 1000);
    platform::setSleepHook(nullptr);
    platform::setClockHook(nullptr);
    EXPECT_EQ(waits, (std::vector<uint32_t>{2000, 60000}));
    // With the hook gone the real clock answers, far past second 1000 of 1970.
    EXPECT_GT(platform::now(), 1000);
}

TEST_F(OddFiles, OnlyRegularFilesOpenAndNothingElseIsTruncatedOrWaitedFor) {
    for (const char* mode : {"r", "r+", "w", "w+", "a"}) {
        SCOPED_TRACE(mode);
        // A FIFO without a writer would block a plain open; here it is refused at once.
        EXPECT_EQ(platform::openRegular(fifo, mode), nullptr);
        EXPECT_EQ(platform::openRegular(link, mode), nullptr);
        EXPECT_EQ(platform::openRegular(dir, mode), nullptr);
        // Following the link in mode "w" or "w+" would have emptied this file, so its text is
        // checked after each mode.
        EXPECT_EQ(contentOf(outside), "outside text");
    }
    FILE* f = platform::openRegular(regular, "r");
    ASSERT_NE(f, nullptr);
    char text[32] = "";
    ASSERT_NE(std::fgets(text, sizeof text, f), nullptr);
    EXPECT_STREQ(text, "regular text");
    std::fclose(f);

    // "w+" truncates a regular file, "wx" creates only what is not there.
    f = platform::openRegular(regular, "w+");
    ASSERT_NE(f, nullptr);
    std::fputs("new", f);
    std::fclose(f);
    EXPECT_EQ(contentOf(regular), "new");
    // Cleared first so that EEXIST can only come from the call below.
    errno = 0;
    EXPECT_EQ(platform::openRegular(regular, "wx"), nullptr);
    EXPECT_EQ(errno, EEXIST);
    f = platform::openRegular(dir + "/created", "wx");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_TRUE(platform::fileExists(dir + "/created"));
}

TEST_F(OddFiles, TheSearchDescribesLinksAndFifosAsWhatTheyAre) {
    std::vector<platform::DirEntry> found;
    ASSERT_EQ(platform::findFiles(dir, "*", found), 0);
    // Keyed by name, so the comparison does not depend on the order in which findFiles lists the
    // entries.
    std::map<std::string, bool> regularByName;
    for (const auto& e : found) regularByName[e.name] = e.isRegular;
    EXPECT_EQ(regularByName, (std::map<std::string, bool>{
                                 {"fifo", false}, {"link", false}, {"outside", true}, {"regular", true}}));
}

TEST_F(OddFiles, ANewFileBesideHoldsTheTextAndTheOldFilesMode) {
    // The mode putContent leaves depends on the umask; chmod sets exactly 0640 for the new files
    // to take over.
    ASSERT_EQ(chmod(regular.c_str(), 0640), 0);
    std::string first, second;
    ASSERT_EQ(platform::writeNewFileBeside(regular, "one", first), 0);
    ASSERT_EQ(platform::writeNewFileBeside(regular, "two", second), 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(std::filesystem::path(first).parent_path(), std::filesystem::path(dir));
    EXPECT_EQ(contentOf(first), "one");
    EXPECT_EQ(contentOf(regular), "regular text");
    struct stat st;
    ASSERT_EQ(stat(second.c_str(), &st), 0);
    // st_mode carries the file type as well; the mask drops it, turning 0100640 into 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    EXPECT_EQ(platform::renameFile(second, regular), 0);
    EXPECT_EQ(contentOf(regular), "two");
    EXPECT_FALSE(platform::fileExists(second));
    EXPECT_EQ(platform::renameFile(second, regular), ENOENT);

    // A link at the path is replaced, never written through.
    std::string third;
    ASSERT_EQ(platform::writeNewFileBeside(link, "three", third), 0);
    ASSERT_EQ(platform::renameFile(third, link), 0);
    EXPECT_EQ(contentOf(link), "three");
    EXPECT_EQ(contentOf(outside), "outside text");
}

TEST_F(OddFiles, AFailedStepLeavesNoNewFile) {
    for (platform::WriteStep failing : {platform::WriteStep::Write, platform::WriteStep::Flush,
                                        platform::WriteStep::Close}) {
        SCOPED_TRACE(static_cast<int>(failing));
        // Steps before the failing one get 0 and go ahead, so the Close round fails only after the
        // text was written and flushed.
        platform::setWriteFaultHook([failing](platform::WriteStep step, const std::string&) {
            return step == failing ? ENOSPC : 0;
        });
        // The non-empty start value shows that a failed call clears the name.
        std::string created = "unchanged";
        EXPECT_EQ(platform::writeNewFileBeside(regular, "text", created), ENOSPC);
        EXPECT_EQ(created, "");
        EXPECT_EQ(others(), std::vector<std::string>{});
        EXPECT_EQ(contentOf(regular), "regular text");
    }
    platform::setWriteFaultHook(nullptr);
    // A directory that does not exist takes no new file either.
    std::string created;
    EXPECT_EQ(platform::writeNewFileBeside(dir + "/missing/file", "text", created), ENOENT);
}

}  // namespace
