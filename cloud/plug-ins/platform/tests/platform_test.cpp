#include "platform.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace {

std::string tempDir() {
    char tmpl[] = "/tmp/qel-platform-XXXXXX";
    char* d = mkdtemp(tmpl);
    return d ? std::string(d) : std::string();
}

TEST(Platform, WildcardMatchesLikeWindows) {
    struct Case { const char* pattern; const char* name; bool match; };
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
    rmdir(dir.c_str());
}

TEST(Platform, SleepAndClockCanBeReplaced) {
    std::vector<uint32_t> waits;
    platform::setSleepHook([&](uint32_t ms) { waits.push_back(ms); });
    platform::setClockHook([] { return static_cast<time_t>(1000); });
    platform::sleepMs(2000);
    platform::sleepMs(60000);
    EXPECT_EQ(platform::now(), 1000);
    platform::setSleepHook(nullptr);
    platform::setClockHook(nullptr);
    EXPECT_EQ(waits, (std::vector<uint32_t>{2000, 60000}));
    EXPECT_GT(platform::now(), 1000);
}

}  // namespace
