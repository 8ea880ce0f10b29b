/*
 * Decides which injected fault a request meets, and keeps the counts of requests and of those
 * being served at once. take counts a request and looks for its fault in one step; enter and leave
 * bracket the serving of a request and must be called in pairs with the same method. The Control
 * methods here lock one mutex, so they can be called from several threads. requestMatches holds
 * the matching rules that faults and count queries share.
 */
#include "sim_control.h"


namespace atmossim {

namespace {

bool sameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool requestMatches(const std::string& wantMethod, const std::string& wantPath,
                    const std::string& wantTag, const std::string& method,
                    const std::string& path, const std::string& tag) {
  // "*" stands for any method here, as the empty string does.
  if (!wantMethod.empty() && wantMethod != "*" && !sameIgnoringCase(wantMethod, method))
    return false;
  if (!wantTag.empty() && wantTag != tag) return false;
  if (wantPath.empty()) return true;
  // A pattern without "?" names the path whatever the query.
  const std::string subject =
      wantPath.find('?') == std::string::npos ? path.substr(0, path.find('?')) : path;
  // Compares what precedes the star, so "*" alone matches every path. "/rest/objects*" has no "?",
  // so it is held against the path with its query cut off.
  if (wantPath.back() == '*')
    return subject.compare(0, wantPath.size() - 1, wantPath, 0, wantPath.size() - 1) == 0;
  return subject == wantPath;
}

void Control::injectFault(const Fault& fault) {
  // take applies a fault before it lowers the count, so one stored with a count of 0 would still
  // strike once.
  if (fault.count <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(fault);
}

void Control::clearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

bool Control::take(const std::string& method, const std::string& path, const std::string& tag,
                   Fault* fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before the faults are looked at, so a request that a fault then drops is in the
  // counters too.
  ++counts_[std::make_tuple(method, path, tag)];
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!requestMatches(it->method, it->path, it->tag, method, path, tag)) continue;
    // A skipped request ends the search, so later faults neither see it nor lower their own
    // numbers. With skip 2 and count 1, the third matching request gets the fault.
    if (it->skip > 0) {
      --it->skip;
      return false;
    }
    *fault = *it;
    // The caller's copy is made first, since erasing ends the life of the stored fault; its count
    // is the one before this use.
    if (--it->count <= 0) faults_.erase(it);
    return true;
  }
  return false;
}

std::vector<Counter> Control::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Counter> out;
  for (const auto& c : counts_) {
    Counter counter;
    counter.method = std::get<0>(c.first);
    counter.path = std::get<1>(c.first);
    counter.tag = std::get<2>(c.first);
    counter.count = c.second;
    out.push_back(counter);
  }
  return out;
}

std::uint64_t Control::requestCount(const std::string& method, const std::string& path,
                                    const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t sum = 0;
  for (const auto& c : counts_)
    if (requestMatches(method, path, tag, std::get<0>(c.first), std::get<1>(c.first),
                       std::get<2>(c.first)))
      sum += c.second;
  return sum;
}

void Control::resetCounters() {
  std::lock_guard<std::mutex> lock(mutex_);
  counts_.clear();
  // What is being served now still counts towards the next peak.
  peaks_ = serving_;
}

void Control::enter(const std::string& method) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The empty key holds the total over the methods, which is what peakInFlight answers for an
  // empty method.
  for (const std::string& key : {method, std::string()}) {
    const std::uint64_t now = ++serving_[key];
    std::uint64_t& peak = peaks_[key];
    if (now > peak) peak = now;
  }
}

void Control::leave(const std::string& method) {
  std::lock_guard<std::mutex> lock(mutex_);
  --serving_[method];
  --serving_[std::string()];
}

std::uint64_t Control::peakInFlight(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The method is looked up exactly as enter got it, with neither "*" nor another case accepted. A
  // method not served since the last reset answers 0.
  auto found = peaks_.find(method);
  return found == peaks_.end() ? 0 : found->second;
}

}  // namespace atmossim
