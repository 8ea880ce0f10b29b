// The test-only side of the emulator: the faults waiting for requests and the
// request counters.
#pragma once

#include "atmos_sim.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace atmossim {

// method "" matches any; path exact, or a prefix when it ends in "*"; tag "" any.
bool requestMatches(const std::string& wantMethod, const std::string& wantPath,
                    const std::string& wantTag, const std::string& method,
                    const std::string& path, const std::string& tag);

class Control {
 public:
  void injectFault(const Fault& fault);
  void clearFaults();
  // Counts the request and takes the first fault waiting for it, if any; a
  // first matching fault that still skips lets the request pass untouched.
  bool take(const std::string& method, const std::string& path, const std::string& tag,
            Fault* fault);

  std::vector<Counter> counters() const;
  std::uint64_t requestCount(const std::string& method, const std::string& path,
                             const std::string& tag) const;
  void resetCounters();

  // A request of the method is being served (from its fault to its answer),
  // and has been.
  void enter(const std::string& method);
  void leave(const std::string& method);
  // The most requests of the method ("" any) served at once since the last
  // reset of the counters.
  std::uint64_t peakInFlight(const std::string& method) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> serving_;  // by method, "" for all
  std::map<std::string, std::uint64_t> peaks_;
  std::vector<Fault> faults_;
  std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> counts_;
};

}  // namespace atmossim
