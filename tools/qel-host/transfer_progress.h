// Progress of a long transfer: a line on standard error at every 5 % step, with
// the rate so far, and the totals at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qelhost {

class TransferProgress {
public:
    TransferProgress(std::string verb, uint64_t total);
    // Bytes moved so far.
    void update(uint64_t done);
    double seconds() const;
    // MiB per second over the whole transfer so far.
    double rate(uint64_t done) const;

private:
    std::string verb_;
    uint64_t total_;
    int lastStep_ = 0;
    std::chrono::steady_clock::time_point start_;
};

// Transfers smaller than this print no progress lines.
constexpr uint64_t kProgressThreshold = 32ull * 1024 * 1024;

}  // namespace qelhost
