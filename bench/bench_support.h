// What every part of qel-bench shares: the emulator child process, passes run
// in processes of their own under a time limit, the emulator's control surface
// and the image bytes.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bench {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;
extern const char kUid[];

// Where a client finds the store: the port (the emulator's or a proxy's in
// front of it), the emulator's CA and the user's secret.
struct Endpoint {
    unsigned short port = 0;
    std::string caFile;
    std::string secret;
};

double secondsSince(std::chrono::steady_clock::time_point start);
// User and system CPU seconds of this process so far.
double cpuSeconds();
// Peak resident memory of this process in MiB (getrusage).
double peakMiB();
// Resident memory of this process now, in MiB.
double residentMiB();
// The peak resident memory since the last resetPeak (the kernel's high-water
// mark, which resetPeak sets to what is resident now), in MiB; 0 when the
// kernel does not tell.
bool resetPeak();
double peakSinceResetMiB();

// The image bytes: one random chunk, each chunk stamped with its index in its
// first eight bytes, so that a chunk read back in the wrong place shows.
class Pattern {
public:
    explicit Pattern(uint64_t chunk);
    uint64_t chunkSize() const { return bytes_.size(); }
    const unsigned char* chunk(uint64_t index);
    bool matches(uint64_t index, const unsigned char* data, size_t length);

private:
    std::vector<unsigned char> bytes_;
};

// ---- passes in processes of their own ----

// The pass side: each line reaches the parent at once, so that what a pass
// measured before it ran out of time is still known.
class PassReport {
public:
    explicit PassReport(int fd) : fd_(fd) {}
    void put(const std::string& key, double value);
    void put(const std::string& key, const std::string& text);
    // Ends the pass with a failure; what was put before stays.
    void fail(const std::string& message) { put("error", message); }

private:
    int fd_;
};

// The parent side.
struct PassOutcome {
    bool finished = false;  // the pass ran to its end
    bool timedOut = false;
    int timeoutSeconds = 0;
    std::map<std::string, std::string> values;

    bool has(const std::string& key) const { return values.count(key) != 0; }
    double number(const std::string& key) const;
    std::string text(const std::string& key) const;
    // Finished without an error.
    bool ok() const { return finished && !has("error"); }
    // Why the pass gave no full result: its error, or the time limit.
    std::string failure() const;
};

// Runs pass in a child process, which is killed after timeoutSeconds.
PassOutcome runPass(int timeoutSeconds, const std::function<void(PassReport&)>& pass);

// A child process that runs body until it is stopped; body must not return.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // body gets the write end of a pipe whose first line start() answers.
    bool start(const std::function<void(int fd)>& body, std::string& firstLine);
    void stop(int signal = SIGKILL);

private:
    pid_t pid_ = -1;
};

// The emulator as a child process.
class Emulator {
public:
    // Starts the program with a fresh CA written to dir/cacert.pem and a user
    // with the given secret; false with the reason in error.
    bool start(const std::string& simPath, const std::string& dir, const std::string& secret, std::string& error);
    void stop() { process_.stop(SIGTERM); }
    unsigned short port() const { return port_; }

private:
    ChildProcess process_;
    unsigned short port_ = 0;
};

// ---- the emulator's control surface ----

// The store requests the emulator counted since its last reset.
struct RequestCounts {
    uint64_t post = 0;
    uint64_t put = 0;
    uint64_t getObject = 0;
    uint64_t getListing = 0;  // tag listings and child-tag listings
    uint64_t head = 0;
    uint64_t del = 0;
    uint64_t other = 0;
    uint64_t total() const { return post + put + getObject + getListing + head + del + other; }
};

// An unsigned request to the control surface, in this process; false with the
// reason in error. An answer of another status than 200 is a failure.
bool controlRequest(const Endpoint& store, const char* method, const std::string& path, std::string& body,
                    std::string& error);
bool readCounts(const Endpoint& store, RequestCounts& counts, std::string& error);
// Drops the objects, the counters and the faults.
bool resetStore(const Endpoint& store, std::string& error);
// The same from the parent, which keeps libcurl and OpenSSL out of its own
// process so that every pass starts from a clean one.
bool resetStoreApart(const Endpoint& store, std::string& error);
bool readCountsApart(const Endpoint& store, RequestCounts& counts, std::string& error);
// The object of the emulator's dump whose "image_name" is imageName and that
// carries a listable tag beginning with tagPrefix: its id and size; false with
// the reason in error when there is none.
bool findStoredObject(const Endpoint& store, const std::string& imageName, const std::string& tagPrefix,
                      std::string& id, uint64_t& size, std::string& error);

// ---- the machine ----

std::string cpuModel();
unsigned cpuCount();
double memoryGiB();
std::string libcurlVersion();
std::string opensslVersion();

// "0,5,20" as numbers; false when a word is no number.
bool parseList(const std::string& text, std::vector<uint64_t>& out);

}  // namespace bench
