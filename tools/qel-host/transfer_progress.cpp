/*
 * Measures a transfer from construction on a steady clock, which changes to the system time do not
 * disturb, and prints progress to stderr.
 */
#include "transfer_progress.h"

#include <cstdio>

namespace qelhost {

namespace {
constexpr double kMiB = 1024.0 * 1024.0;
}

TransferProgress::TransferProgress(std::string verb, uint64_t total)
    : verb_(std::move(verb)), total_(total), start_(std::chrono::steady_clock::now()) {}

double TransferProgress::seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

double TransferProgress::rate(uint64_t done) const {
    double s = seconds();
    return s > 0 ? done / kMiB / s : 0;
}

void TransferProgress::update(uint64_t done) {
    // Also keeps a total of 0 away from the division below.
    if (total_ < kProgressThreshold) return;
    // With 12 of 100 MiB done, 240 / 100 truncates to step 2, shown as 10%.
    int step = static_cast<int>(done * 20 / total_);  // 5 % steps
    if (step <= lastStep_) return;
    lastStep_ = step;
    std::fprintf(stderr, "%s: %3d%%  %.1f of %.1f MiB, %.1f MiB/s\n", verb_.c_str(), step * 5, done / kMiB,
                 total_ / kMiB, rate(done));
}

}  // namespace qelhost
