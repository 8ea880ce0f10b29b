/*
 * Forwards TCP connections on the loopback interface and holds the bytes back, so that a nearby
 * store answers as if it were a given round trip away. A child process listens on a port picked by
 * the kernel, reports it as its first line and gives every accepted connection two threads, one
 * for each direction. Each thread queues what it reads with a due time and sends it when that time
 * has come. The threads share the pair of sockets, which closes with the last of them.
 */
#include "delay_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// The most bytes one direction holds back before it stops reading, so that a
// sender far ahead of its receiver cannot fill the memory.
constexpr size_t kMaxHeld = 256 * kMiB;
// The largest piece taken by one read, and thus the largest entry of the queue.
constexpr size_t kReadSize = 256 * 1024;

// Both sockets of one forwarded connection, closed when both directions have ended.
struct Link {
    int client = -1;
    int server = -1;
    ~Link() {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
};

// One piece as it was read; sent counts what a partial send has already delivered.
struct Held {
    Clock::time_point due;
    std::string bytes;
    size_t sent = 0;
};

void setSocketOptions(int fd) {
    int one = 1;
    // Without this, Nagle's algorithm could hold small writes and add waits of its own to the
    // chosen delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A full receiver must not block the thread, which still has to take in and stamp arriving
    // bytes.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads from `from` whenever bytes come, stamps them with their due time and
// writes them to `to` once it has passed; no byte is due before notBefore.
// link keeps both sockets open while either direction runs.
void forward(std::shared_ptr<Link> link, int from, int to, Clock::duration delay, Clock::time_point notBefore) {
    std::deque<Held> held;
    size_t heldBytes = 0;
    bool reading = true;
    bool broken = false;
    std::string buffer(kReadSize, '\0');
    while (!broken && (reading || !held.empty())) {
        Clock::time_point now = Clock::now();
        bool waitWritable = false;
        // Due times do not decrease along the queue, so looking at the front is enough and the
        // byte order is kept.
        while (!held.empty() && held.front().due <= now) {
            Held& next = held.front();
            const ssize_t n = send(to, next.bytes.data() + next.sent, next.bytes.size() - next.sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                waitWritable = true;
                break;
            }
            if (n <= 0) {
                broken = true;
                break;
            }
            next.sent += static_cast<size_t>(n);
            if (next.sent == next.bytes.size()) {
                heldBytes -= next.bytes.size();
                held.pop_front();
            }
        }
        if (broken || (!reading && held.empty())) break;

        struct pollfd fds[2];
        nfds_t count = 0;
        // At the limit the socket is no longer read, and TCP slows the sender down. The test comes
        // before the read, so the total can exceed the limit by up to one piece.
        const bool wantRead = reading && heldBytes < kMaxHeld;
        if (wantRead) fds[count++] = {from, POLLIN, 0};
        if (waitWritable) fds[count++] = {to, POLLOUT, 0};
        struct timespec wait {};
        struct timespec* timeout = nullptr;
        // With nothing held, the wait lasts until input arrives. With a piece waiting for its time
        // it ends when that is due, at once if overdue. A blocked receiver is awaited through
        // POLLOUT instead. ppoll takes nanoseconds, where poll would round to milliseconds.
        if (!waitWritable && !held.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(held.front().due - Clock::now());
            const long long ns = std::max<long long>(0, left.count());
            wait.tv_sec = static_cast<time_t>(ns / 1000000000);
            wait.tv_nsec = static_cast<long>(ns % 1000000000);
            timeout = &wait;
        }
        if (ppoll(fds, count, timeout, nullptr) < 0 && errno != EINTR) break;
        // fds[0] is the reading socket only when wantRead is set; otherwise it may be the writing
        // one or unset.
        if (!wantRead || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = recv(from, &buffer[0], buffer.size(), 0);
        if (n > 0) {
            // The stamp is taken on arrival, so pieces read together also leave together: this
            // adds latency and does not limit the rate. With a delay of 10 ms and notBefore at 20
            // ms, a piece read at 3 ms is due at 30 ms.
            held.push_back(Held{std::max(Clock::now(), notBefore) + delay, buffer.substr(0, static_cast<size_t>(n)), 0});
            heldBytes += static_cast<size_t>(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            // The sender has finished, but the loop goes on until the held bytes have left at
            // their due times.
            reading = false;
        }
    }
    if (broken) {
        // The far side is gone: the other direction must end too.
        shutdown(from, SHUT_RDWR);
        shutdown(to, SHUT_RDWR);
    } else {
        // Closes just this direction, after its last byte, so that an answer can still come back
        // the other way.
        shutdown(to, SHUT_WR);
    }
}

int connectTo(unsigned short port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Runs in the child and does not return. Its first line is "port <n>" or "failed", which
// DelayProxy::start tells apart.
void serve(int reportFd, unsigned short target, double roundTripMs) {
    signal(SIGPIPE, SIG_IGN);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at 0, so bind picks a free one and getsockname writes it back into
    // address.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 128) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const char failure[] = "failed\n";
        (void)!write(reportFd, failure, sizeof failure - 1);
        _exit(1);
    }
    const std::string line = "port " + std::to_string(ntohs(address.sin_port)) + "\n";
    (void)!write(reportFd, line.data(), line.size());
    close(reportFd);

    // Each direction carries half: 20 ms become 10 ms there and 10 ms back.
    const auto halfTrip = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(roundTripMs / 2));
    for (;;) {
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        const int server = connectTo(target);
        if (server < 0) {
            close(client);
            continue;
        }
        auto link = std::make_shared<Link>();
        link->client = client;
        link->server = server;
        setSocketOptions(client);
        setSocketOptions(server);
        // The kernel has completed the client's connect at once; a remote
        // store would have taken a round trip for it, so the client's first
        // bytes leave one round trip after the accept.
        const Clock::time_point connected = Clock::now() + 2 * halfTrip;
        std::thread(forward, link, client, server, halfTrip, connected).detach();
        // The clock's epoch as notBefore has no effect, so answers wait for their half trip alone.
        std::thread(forward, link, server, client, halfTrip, Clock::time_point()).detach();
    }
}

}  // namespace

bool DelayProxy::start(unsigned short target, double roundTripMs, std::string& error) {
    std::string line;
    if (!process_.start([&](int fd) { serve(fd, target, roundTripMs); }, line) ||
        line.compare(0, 5, "port ") != 0) {
        error = "the delaying proxy did not start";
        return false;
    }
    port_ = static_cast<unsigned short>(std::stoi(line.substr(5)));
    return true;
}

}  // namespace bench
