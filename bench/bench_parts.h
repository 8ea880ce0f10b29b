// The three parts of qel-bench, what they share and the summary they fill.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.h"
#include "direct_client.h"
#include "plugin_client.h"

namespace bench {

struct Options {
    std::string pluginPath;
    std::string simPath;
    std::string providerFile;
    bool throughput = true;
    bool growth = true;
    bool latency = true;
    uint64_t size = kGiB;                 // the throughput image
    uint64_t latencySize = 128 * kMiB;    // the image through the delaying proxy
    std::vector<uint64_t> roundTripsMs = {0, 5, 20, 50};
    std::vector<uint64_t> mapEntries = {1000, 10000, 100000, 1000000};
    std::vector<uint64_t> inclusionEntries = {1000, 10000, 100000, 1000000};
    std::vector<uint64_t> imageCounts = {1, 10, 100, 1000};
    int smallRequests = 500;
    int caseTimeout = 900;  // seconds per pass
};

// One line of the closing table: a measure next to its target.
class Summary {
public:
    // value must be at least bound (a ratio). With why set, the row says why
    // the value is missing instead.
    void atLeast(const std::string& what, double value, double bound, const std::string& why = "");
    // value must be at most bound, in unit.
    void atMost(const std::string& what, double value, double bound, const char* unit, const std::string& why = "");
    void print() const;

private:
    struct Row {
        std::string what, value, target, verdict;
    };
    std::vector<Row> rows_;
};

struct Context {
    Options options;
    std::string dir;  // the run's own directory
    Endpoint store;   // the emulator itself
    Summary summary;
    int passes = 0;
    // A fresh install directory for the next plug-in pass.
    std::string installDir();
    // Empties the store before a pass; false (with a line printed) when it cannot.
    bool resetStore();
};

// The LSU every pass works in.
extern const char kBenchLsu[];
// Opens the plug-in through via (the store, or a proxy in front of it) with
// the settings, and makes the bench's LSU unless it exists; false once the
// reason is in the report.
bool openWithLsu(Context& c, const std::string& installDir, const Endpoint& via, const PluginSettings& settings,
                 PluginClient& plugin, PassReport& report);

// The plug-in's share of a transfer: an image written and read back through
// the loaded library. Puts write_s, read_s, write_cpu_s, read_cpu_s, peak_mib.
PassOutcome pluginTransferPass(Context& c, const Endpoint& via, const PluginSettings& settings,
                               const Layout& layout);
// The same bytes through the direct client with inFlight requests at once;
// puts connections as well.
PassOutcome directTransferPass(Context& c, const Endpoint& via, int inFlight, const Layout& layout);

double mibPerSecond(uint64_t bytes, double seconds);

void runThroughput(Context& c);
void runGrowth(Context& c);
// The growth part's reads of images of many inclusions.
void inclusionReads(Context& c);
void runLatency(Context& c);

}  // namespace bench
