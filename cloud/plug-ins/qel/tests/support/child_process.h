// Runs a test case in a forked child, so that every case meets a freshly loaded
// plug-in and no process-wide state leaks from one case into the next.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

inline void runInChild(const std::function<void()>& body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        body();
        std::fflush(nullptr);
        // The child's failures were printed by the child; its exit code carries them.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "the case's process ended abnormally, wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the case failed in its own process (see above)";
}
