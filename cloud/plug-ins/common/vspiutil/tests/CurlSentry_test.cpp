// CurlSentry against a stand-in for libcurl's global start and release (the
// test program's definitions take the place of libcurl's at link time).
#include "CurlSentry.h"

#include <curl/curl.h>

#include <gtest/gtest.h>

namespace {
int initCalls = 0;
int cleanupCalls = 0;
CURLcode initAnswer = CURLE_OK;
}  // namespace

extern "C" CURLcode curl_global_init(long) {
    ++initCalls;
    return initAnswer;
}

extern "C" void curl_global_cleanup(void) { ++cleanupCalls; }

namespace {

using Qstr::Plugin::Common::CurlSentry;

class CurlSentryTest : public ::testing::Test {
protected:
    void SetUp() override {
        while (CurlSentry::instance()->cleanup() == 0) {
        }
        initCalls = cleanupCalls = 0;
        initAnswer = CURLE_OK;
    }
};

TEST_F(CurlSentryTest, OneInstanceStartsAndReleasesOnce) {
    EXPECT_EQ(CurlSentry::instance(), CurlSentry::instance());
    EXPECT_EQ(CurlSentry::instance()->initialize(), 0);
    EXPECT_EQ(CurlSentry::instance()->initialize(), 0);  // already started
    EXPECT_EQ(initCalls, 1);
    EXPECT_EQ(CurlSentry::instance()->cleanup(), 0);
    EXPECT_EQ(cleanupCalls, 1);
    EXPECT_NE(CurlSentry::instance()->cleanup(), 0);  // nothing left to release
    EXPECT_EQ(cleanupCalls, 1);
}

TEST_F(CurlSentryTest, FailedStartAnswersNonZeroAndReleasesNothing) {
    initAnswer = CURLE_OUT_OF_MEMORY;
    EXPECT_NE(CurlSentry::instance()->initialize(), 0);
    EXPECT_NE(CurlSentry::instance()->cleanup(), 0);
    EXPECT_EQ(cleanupCalls, 0);
    // A later start is tried afresh.
    initAnswer = CURLE_OK;
    EXPECT_EQ(CurlSentry::instance()->initialize(), 0);
    EXPECT_EQ(initCalls, 2);
    EXPECT_EQ(CurlSentry::instance()->cleanup(), 0);
}

}  // namespace
