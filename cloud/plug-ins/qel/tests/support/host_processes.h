// Host processes of a test's own: forked from the test, each runs with the
// loaded plug-in on server handles it opens itself and reports lines through
// a pipe; the test can kill one while the emulator holds one of its requests,
// so that the point of the kill is exact and never a matter of timing.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "atmos_sim.h"

namespace hosttest {

class HostProcess {
public:
    // Forks; the child runs body and ends without returning into the test.
    explicit HostProcess(const std::function<void(HostProcess&)>& body) {
        int fds[2];
        if (pipe(fds) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        int go[2];
        if (pipe(go) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            close(go[1]);
            out_ = fds[1];
            go_ = go[0];
            body(*this);
            std::fflush(nullptr);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        close(fds[1]);
        close(go[0]);
        in_ = fds[0];
        go_ = go[1];
        if (pid_ < 0) ADD_FAILURE() << "fork";
    }
    ~HostProcess() {
        if (pid_ > 0 && !ended_) kill();
        if (in_ >= 0) close(in_);
        if (go_ >= 0) close(go_);
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // In the child: a line for the test.
    void say(const std::string& line) {
        const std::string text = line + "\n";
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(out_, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // In the child: waits until the test lets it go (start).
    void awaitStart() {
        char c = 0;
        while (read(go_, &c, 1) < 0) {
        }
    }
    // In the test: lets a child waiting in awaitStart go.
    void start() {
        char c = 'g';
        if (write(go_, &c, 1) != 1) ADD_FAILURE() << "start";
    }

    // In the test.
    bool ended() {
        if (ended_) return true;
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) finish(status);
        return ended_;
    }
    void kill() {
        if (ended_) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        finish(status);
        killed_ = true;
    }
    // The exit code; -1 when it was killed or died of a signal.
    int wait() {
        if (!ended_) {
            int status = 0;
            waitpid(pid_, &status, 0);
            finish(status);
        }
        return exitCode_;
    }
    bool killed() const { return killed_; }
    // Everything the child said, once it has ended.
    const std::vector<std::string>& lines() {
        wait();
        return lines_;
    }

private:
    void finish(int status) {
        ended_ = true;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::string text;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = read(in_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) break;  // a line cut by the kill
            lines_.push_back(text.substr(at, end - at));
            at = end + 1;
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int go_ = -1;
    bool ended_ = false;
    bool killed_ = false;
    int exitCode_ = -1;
    std::vector<std::string> lines_;
};

// Lets a process waiting in awaitStart go and holds the request that comes
// after `skip` others (applied first when `applied`); when the emulator holds
// it, kills the process and lets the request go without an answer. True when
// the kill happened, false when the process ended before it made that many
// requests.
inline bool killAtRequest(atmossim::Server& store, HostProcess& process, int skip, bool applied) {
    atmossim::Fault hold;
    hold.kind = applied ? atmossim::FaultKind::HoldApplied : atmossim::FaultKind::Hold;
    hold.skip = skip;
    hold.count = 1;
    store.injectFault(hold);
    process.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool killed = false;
    for (;;) {
        if (store.heldCount() > 0) {
            process.kill();
            killed = true;
            break;
        }
        if (process.ended()) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the host process neither ended nor reached request " << skip + 1;
            process.kill();
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    store.clearFaults();
    store.releaseHeld();
    return killed;
}

}  // namespace hosttest
