// Logging to the host's session callback and to the plug-in log file.
#include "qel_log.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"
#include "qel_server_handle.h"

namespace {

struct Delivered {
    void* context;
    std::string text;
    int level;
};

std::vector<Delivered> delivered;

int recordCallback(void* context, const char* text, int32_t level) {
    delivered.push_back({context, text, level});
    return 0;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        delivered.clear();
        std::memset(&session, 0, sizeof session);
        session.sd_log_context = context;
        session.sd_log_func = recordCallback;
        session.sd_log_mask = 0xF;
    }
    void TearDown() override {
        closeLogFile();
        logThreshold = 0;
        logDirectory = platform::kLogDirectory;
        platform::setClockHook(nullptr);
    }

    // A fresh directory for the log file.
    std::string makeDirectory() {
        char pattern[] = "/tmp/qel-log-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        return made ? made : "";
    }

    static time_t localDate(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
        struct tm t {};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        t.tm_isdst = -1;
        return std::mktime(&t);
    }

    static std::string fileContent(const std::string& path) {
        std::ifstream in(path);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

    char context[16] = "host-session";
    sts_session_def_v7_t session;
};

TEST_F(LogTest, LevelMaskFiltersEachLevelByItsOwnBit) {
    struct Case {
        uint32_t mask;
        int level;
        bool reaches;
    };
    const Case cases[] = {
        {0x1, QEL_LOG_DEBUG, true},  {0x1, QEL_LOG_ERROR, false}, {0x1, QEL_LOG_INFO, false}, {0x1, QEL_LOG_WARN, false},
        {0x2, QEL_LOG_INFO, true},   {0x2, QEL_LOG_DEBUG, false}, {0x4, QEL_LOG_WARN, true},  {0x4, QEL_LOG_ERROR, false},
        {0x8, QEL_LOG_ERROR, true},  {0x8, QEL_LOG_DEBUG, false}, {0x8, QEL_LOG_WARN, false}, {0x8, QEL_LOG_INFO, false},
        {0x0, QEL_LOG_DEBUG, false}, {0x0, QEL_LOG_ERROR, false}, {0x0, QEL_LOG_INFO, false}, {0x0, QEL_LOG_WARN, false},
        {0xF, QEL_LOG_DEBUG, true},  {0xF, QEL_LOG_ERROR, true},  {0x7, QEL_LOG_ERROR, false},
        // Levels without a bit of their own pass whatever the mask.
        {0x0, 5, true},              {0x0, 0, true},              {0x0, -1, true},          {0xF, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mask " << c.mask << " level " << c.level);
        delivered.clear();
        session.sd_log_mask = c.mask;
        EXPECT_EQ(logSessionMessage(&session, "f", c.level, "tag", "message"), 0);
        ASSERT_EQ(delivered.size(), c.reaches ? 1u : 0u);
        if (c.reaches) {
            EXPECT_EQ(delivered[0].level, c.level);
        }
    }
}

TEST_F(LogTest, CallbackGetsContextAndTaggedText) {
    logSessionMessage(&session, "stspi_open_server", QEL_LOG_DEBUG, "qel:[host]", "lsu %s, %d", "one", 2);
    logSessionMessage(&session, nullptr, QEL_LOG_ERROR, "qel:[host]", "no name");
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].context, static_cast<void*>(context));
    EXPECT_EQ(delivered[0].text, "qel:[host]: [stspi_open_server]lsu one, 2");
    EXPECT_EQ(delivered[0].level, QEL_LOG_DEBUG);
    EXPECT_EQ(delivered[1].text, "qel:[host]: [no-func]no name");
}

TEST_F(LogTest, LongMessageReachesTheCallbackCutTo4095Characters) {
    std::string longText(5000, 'x');
    logSessionMessage(&session, "f", QEL_LOG_DEBUG, "tag", "%s", longText.c_str());
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].text.size(), 4095u);
    EXPECT_EQ(delivered[0].text.compare(0, 9, "tag: [f]x"), 0);
}

TEST_F(LogTest, SessionWithoutCallbackOrNoSessionGetsNothing) {
    session.sd_log_func = nullptr;
    EXPECT_EQ(logSessionMessage(&session, "f", QEL_LOG_ERROR, "tag", "lost"), 0);
    EXPECT_EQ(logSessionMessage(nullptr, "f", QEL_LOG_ERROR, "tag", "lost"), 0);
    EXPECT_EQ(logSessionMessage(&session, "f", QEL_LOG_ERROR, nullptr, "lost"), 0);
    EXPECT_TRUE(delivered.empty());
}

TEST_F(LogTest, MessageWithoutHandleNeverReachesAHost) {
    stsp_server_handle_s handle;
    handle.session = &session;
    handle.logTag = "qel:[host]";
    EXPECT_EQ(logMessage(&handle, "stspi_close_server", QEL_LOG_DEBUG, "entry"), 0);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].text, "qel:[host]: [stspi_close_server]entry");

    EXPECT_EQ(logMessage(nullptr, "stspi_init", QEL_LOG_ERROR, "entry"), 0);
    EXPECT_EQ(delivered.size(), 1u);

    // A handle without a session reaches no host either.
    handle.session = nullptr;
    EXPECT_EQ(logMessage(&handle, "f", QEL_LOG_ERROR, "x"), 0);
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(LogTest, LogFileNameIsTheDateWithLeadingZeros) {
    struct Case {
        int year, month, day;
        const char* date;
    };
    const Case cases[] = {
        {2013, 4, 9, "20130409"},
        {2013, 10, 9, "20131009"},
        {2013, 4, 19, "20130419"},
        {1999, 12, 31, "19991231"},
        {2024, 1, 1, "20240101"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        time_t when = localDate(c.year, c.month, c.day);
        platform::setClockHook([when] { return when; });
        char name[1024];
        std::memset(name, 'z', sizeof name);
        makeLogFileName(name, sizeof name);
        EXPECT_EQ(std::string(name), std::string(platform::kLogDirectory) + platform::kPathSeparator + "qellog_" + c.date);
        // The buffer is cleared first: no leftovers after the name.
        EXPECT_EQ(name[sizeof name - 1], '\0');
    }
}

TEST_F(LogTest, LogFileIsCreatedButStaysEmptyAtThresholdZero) {
    logDirectory = makeDirectory();
    time_t when = localDate(2013, 4, 19);
    platform::setClockHook([when] { return when; });
    ASSERT_EQ(openLogFile(), 0);
    ASSERT_NE(logFile, nullptr);
    stsp_server_handle_s handle;
    handle.session = &session;
    handle.logTag = "qel:[host]";
    for (int level : {0, 1, 2, 3, 4, 5}) {
        logMessage(&handle, "f", level, "text at %d", level);
        logMessage(nullptr, "f", level, "text at %d", level);
        logSessionMessage(&session, "f", level, "tag", "text at %d", level);
    }
    closeLogFile();
    EXPECT_EQ(logFile, nullptr);
    std::string path = logDirectory + platform::kPathSeparator + "qellog_20130419";
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_size, 0);
    unlink(path.c_str());
    rmdir(logDirectory.c_str());
}

TEST_F(LogTest, RaisedThresholdWritesLinesOfTheFixedShape) {
    logDirectory = makeDirectory();
    time_t when = localDate(2013, 4, 9, 7, 5, 3);
    platform::setClockHook([when] { return when; });
    logThreshold = 5;
    ASSERT_EQ(openLogFile(), 0);
    ASSERT_NE(logFile, nullptr);
    logSessionMessage(&session, "stspi_open_server", QEL_LOG_DEBUG, "qel:[host]", "entry");
    logMessage(nullptr, nullptr, QEL_LOG_ERROR, "%s", "outside %s text");
    logSessionMessage(&session, "f", 5, "t", "beyond the labels");  // not below the threshold
    std::string path = logDirectory + platform::kPathSeparator + "qellog_20130409";
    closeLogFile();
    std::string pid = std::to_string(platform::processId());
    EXPECT_EQ(fileContent(path),
              "[DEBUG] [" + pid + "]13/04/09 07:05:03 qel:[host]: [host-session][stspi_open_server]entry\n" +
                  "[ERROR] [" + pid + "]13/04/09 07:05:03 no session: [no session][unknown func]outside %s text\n");
    unlink(path.c_str());
    rmdir(logDirectory.c_str());
}

TEST_F(LogTest, FailedOpenLeavesTheFileClosed) {
    logDirectory = "/nonexistent-qel-log-directory";
    EXPECT_EQ(openLogFile(), 0);
    EXPECT_EQ(logFile, nullptr);
    EXPECT_EQ(logMessage(nullptr, "f", QEL_LOG_DEBUG, "dropped"), 0);
}

}  // namespace
