// Throughput: one image backed up and restored through the plug-in and
// through the direct client, with the default settings and with 10 MiB
// chunks, each pass in a process of its own.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_parts.h"

namespace bench {

// 1024 MiB in 8 seconds give 128. A duration of zero gives 0 instead of a division by zero.
double mibPerSecond(uint64_t bytes, double seconds) { return seconds > 0 ? bytes / double(kMiB) / seconds : 0; }

// Writes one image through the plug-in and reads it back, in a process of its own, so that peak
// memory and CPU time belong to this pass alone. The results come back through the report under
// fixed keys, which directTransferPass uses as well; printSpeeds and the ratios depend on both
// passes using the same names.
PassOutcome pluginTransferPass(Context& c, const Endpoint& via, const PluginSettings& settings,
                               const Layout& layout) {
    // Fetched before runPass, in the parent: what the lambda changes in the pass's own process
    // does not reach this Context.
    const std::string installDir = c.installDir();
    return runPass(c.options.caseTimeout, [&](PassReport& report) {
        PluginClient plugin;
        if (!openWithLsu(c, installDir, via, settings, plugin, report)) return;
        std::string error;
        const stsp_lsu lsu = plugin.lsu(kBenchLsu);
        Pattern pattern(layout.hostChunk);

        // The clocks start after the plug-in is open and the pattern is built, so neither counts
        // as writing time.
        double cpu = cpuSeconds();
        auto start = std::chrono::steady_clock::now();
        if (!plugin.writeImage(lsu, "bench-image", pattern, layout.size, layout.hostChunk, error))
            return report.fail(error);
        report.put("write_s", secondsSince(start));
        report.put("write_cpu_s", cpuSeconds() - cpu);

        // Both clocks restart, so the read figures contain nothing of the write.
        cpu = cpuSeconds();
        start = std::chrono::steady_clock::now();
        if (!plugin.readImage(lsu, "bench-image", pattern, layout.size, layout.hostChunk, error))
            return report.fail(error);
        report.put("read_s", secondsSince(start));
        report.put("read_cpu_s", cpuSeconds() - cpu);
        // Taken at the end, so the peak covers the write and the read together, along with the
        // pattern and whatever else this process holds.
        report.put("peak_mib", peakMiB());
    });
}

// The yardstick: the same image and layout sent by the direct client, with at most inFlight
// requests at a time. It has to measure at the same points as pluginTransferPass, or the ratio of
// the two means nothing.
PassOutcome directTransferPass(Context& c, const Endpoint& via, int inFlight, const Layout& layout) {
    return runPass(c.options.caseTimeout, [&](PassReport& report) {
        // Runs inside the pass's process and before the client exists, because libcurl wants its
        // global setup done ahead of other calls.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        DirectClient client(via, inFlight);
        Pattern pattern(layout.hostChunk);
        // Carries the objects from write to read, so both calls need the same vector, and in this
        // order.
        std::vector<std::string> objects;
        std::string error;

        double cpu = cpuSeconds();
        auto start = std::chrono::steady_clock::now();
        if (!client.write(pattern, layout, objects, error)) return report.fail(error);
        report.put("write_s", secondsSince(start));
        report.put("write_cpu_s", cpuSeconds() - cpu);

        cpu = cpuSeconds();
        start = std::chrono::steady_clock::now();
        if (!client.read(pattern, layout, objects, error)) return report.fail(error);
        report.put("read_s", secondsSince(start));
        report.put("read_cpu_s", cpuSeconds() - cpu);
        report.put("peak_mib", peakMiB());
        report.put("connections", static_cast<double>(client.connections()));
        // More connections than requests in flight would mean that connections are not being
        // reused, and their extra handshakes would slow the yardstick and flatter the plug-in.
        // With inFlight 1, a second connection already fails the pass, although its numbers were
        // reported.
        if (client.connections() > inFlight) {
            report.fail("the direct client opened " + std::to_string(client.connections()) +
                        " connections for " + std::to_string(inFlight) + " requests in flight");
        }
    });
}

namespace {

// One row of runThroughput's table: the host's chunk size, the plug-in's settings and the ratio to
// reach.
struct Config {
    // The heading printed above the results of this configuration.
    const char* name;
    // Goes into the labels of the summary table.
    const char* shortName;
    uint64_t hostChunk;
    PluginSettings plugin;
    double target;  // plug-in / direct, write and read
};

// The column widths must match the "store requests" heading that runThroughput prints. The casts
// make the arguments fit %llu on platforms where the 64-bit type is unsigned long.
void printCounts(const char* who, const RequestCounts& n) {
    std::printf("  %-16s %8llu %8llu %8llu %9llu %6llu %7llu %6llu %9llu\n", who,
                static_cast<unsigned long long>(n.post), static_cast<unsigned long long>(n.put),
                static_cast<unsigned long long>(n.getObject), static_cast<unsigned long long>(n.getListing),
                static_cast<unsigned long long>(n.head), static_cast<unsigned long long>(n.del),
                static_cast<unsigned long long>(n.other), static_cast<unsigned long long>(n.total()));
}

// Prints one row under the heading of runThroughput, or the reason when the pass failed.
void printSpeeds(const char* who, uint64_t size, const PassOutcome& pass) {
    if (!pass.ok()) {
        std::printf("  %-16s failed: %s\n", who, pass.failure().c_str());
        return;
    }
    // CPU time is given per GiB so that runs with different image sizes compare: 2 CPU seconds for
    // 512 MiB show as 4.000.
    const double gib = double(size) / kGiB;
    std::printf("  %-16s %11.1f %11.1f %9.1f %15.3f %15.3f\n", who, mibPerSecond(size, pass.number("write_s")),
                mibPerSecond(size, pass.number("read_s")), pass.number("peak_mib"),
                pass.number("write_cpu_s") / gib, pass.number("read_cpu_s") / gib);
}

// Four write buffers of 10 MiB, the host writing in chunks of 1 MiB and of
// 10 MiB (a whole buffer at a time). The two alternate, twice each, and the
// faster round of each counts, so that a burst of other work on the machine
// does not decide the ratio.
void fourBuffers(Context& c) {
    const uint64_t size = c.options.size;
    // Buffer size, number of write buffers and read window, in that order; the window of 0 turns
    // it off.
    const PluginSettings settings{10 * kMiB, 4, 0};
    const uint64_t chunks[] = {kMiB, 10 * kMiB};
    double bestWrite[2] = {0, 0}, bestRead[2] = {0, 0}, peak[2] = {0, 0};
    std::string why;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 2; ++i) {
            // Every pass starts on a reset store, so an image left by the pass before cannot
            // influence it. If the reset fails, the comparison ends without a summary row.
            if (!c.resetStore()) return;
            const Layout layout{size, chunks[i], settings.writeBufferSize};
            const PassOutcome pass = pluginTransferPass(c, c.store, settings, layout);
            if (!pass.ok()) {
                // One failed pass is enough to set the reason, even if the other round with that
                // chunk size succeeds. The ratio line is then left out, and the summary row
                // carries the reason; after several failures the last one stands.
                why = pass.failure();
                continue;
            }
            // Write and read keep their best speeds separately, so the two may come from different
            // rounds.
            bestWrite[i] = std::max(bestWrite[i], mibPerSecond(size, pass.number("write_s")));
            bestRead[i] = std::max(bestRead[i], mibPerSecond(size, pass.number("read_s")));
            // For memory the larger value counts: here the maximum is the worse round, not the
            // better one.
            peak[i] = std::max(peak[i], pass.number("peak_mib"));
        }
    }
    std::printf("\nfour write buffers of 10 MiB, no read window: host writes of 1 MiB and of 10 MiB (the faster of "
                "two rounds each)\n");
    std::printf("  %-16s %11s %11s %9s\n", "host chunks", "write MiB/s", "read MiB/s", "peak MiB");
    for (int i = 0; i < 2; ++i) {
        std::printf("  %-16s %11.1f %11.1f %9.1f\n", i == 0 ? "1 MiB" : "10 MiB", bestWrite[i], bestRead[i],
                    peak[i]);
    }
    // Above 1 when the large chunks are faster. 380 MiB/s against 400 gives 0.95 and meets the
    // target of 0.9. Without a usable 1 MiB speed the ratio is 0.
    const double ratio = bestWrite[0] > 0 ? bestWrite[1] / bestWrite[0] : 0;
    if (why.empty()) std::printf("  %-16s %11.2f\n", "10 MiB / 1 MiB", ratio);
    c.summary.atLeast("throughput, 4 write buffers: write in 10 MiB host chunks / in 1 MiB", ratio, 0.9, why);
}

}  // namespace

// Takes each configuration through the plug-in pass and then the direct pass, each on a reset
// store and each followed by reading the request counters. A failed pass still gets its summary
// rows, with the reason; a failed reset ends the whole part.
void runThroughput(Context& c) {
    const uint64_t size = c.options.size;
    // The number closing each entry is the share of the direct client's speed that the plug-in has
    // to reach, used for writing and reading alike.
    const Config configs[] = {
        {"default settings: host chunks of 1 MiB, one write buffer of 10 MiB, no read window", "default settings",
         kMiB, PluginSettings{10 * kMiB, 1, 0}, 0.9},
        {"10 MiB chunks: host chunks, write buffer and read window of 10 MiB", "10 MiB chunks", 10 * kMiB,
         PluginSettings{10 * kMiB, 1, 10 * kMiB}, 0.95},
    };
    std::printf("\n== Throughput: an image of %llu MiB written and read back ==\n",
                static_cast<unsigned long long>(size / kMiB));
    for (const Config& config : configs) {
        // The object size is the plug-in's write buffer size, so the direct client stores pieces
        // as large as the buffers the plug-in is set to. The host's chunk size sets the size of
        // its GETs.
        const Layout layout{size, config.hostChunk, config.plugin.writeBufferSize};
        std::printf("\n%s\n", config.name);
        std::printf("  direct client: a POST and a PUT per %llu MiB object, GETs of %llu MiB, one connection\n",
                    static_cast<unsigned long long>(layout.objectSize / kMiB),
                    static_cast<unsigned long long>(layout.hostChunk / kMiB));
        RequestCounts pluginCounts, directCounts;
        std::string error;
        if (!c.resetStore()) return;
        const PassOutcome plugin = pluginTransferPass(c, c.store, config.plugin, layout);
        // Has to happen before the direct pass, whose requests go to the same store. Unreadable
        // counters are noted and do not spoil the timing.
        if (!readCountsApart(c.store, pluginCounts, error)) std::printf("  (counters: %s)\n", error.c_str());
        if (!c.resetStore()) return;
        // One request in flight, to match the single write buffer of both configurations.
        const PassOutcome direct = directTransferPass(c, c.store, 1, layout);
        if (!readCountsApart(c.store, directCounts, error)) std::printf("  (counters: %s)\n", error.c_str());

        std::printf("  %-16s %11s %11s %9s %15s %15s\n", "", "write MiB/s", "read MiB/s", "peak MiB",
                    "CPU s/GiB write", "CPU s/GiB read");
        printSpeeds("plug-in", size, plugin);
        printSpeeds("direct", size, direct);
        const std::string label = config.shortName;
        // When both passes failed, the plug-in's reason is the one shown.
        const std::string why = !plugin.ok() ? plugin.failure() : direct.failure();
        // Both ratios stay 0 when a pass failed, as there is nothing to compare.
        double write = 0, read = 0;
        if (plugin.ok() && direct.ok()) {
            // Times are divided the other way round to give a ratio of speeds, since both passes
            // move the same number of bytes. 8 seconds direct against 10 through the plug-in give
            // 0.80, short of a target of 0.9.
            write = direct.number("write_s") / plugin.number("write_s");
            read = direct.number("read_s") / plugin.number("read_s");
            std::printf("  %-16s %11.2f %11.2f\n", "plug-in / direct", write, read);
        }
        c.summary.atLeast("throughput, " + label + ": write, plug-in / direct", write, config.target, why);
        c.summary.atLeast("throughput, " + label + ": read, plug-in / direct", read, config.target, why);
        // The bench's own chunk and read buffer are the host's memory, not the plug-in's.
        const double budget = (config.plugin.configuredBytes() + 2 * config.hostChunk) / double(kMiB) + 32;
        // The budget is explained just for a pass that ran, while the summary row below is added
        // in both cases. With host chunks of 1 MiB, the budget is the configured buffers plus 2
        // MiB plus 32 MiB.
        if (plugin.ok()) {
            std::printf("  peak memory budget of the plug-in pass: %.0f MiB (configured buffers %llu MiB, the "
                        "host's chunk and read buffer %llu MiB, and 32 MiB)\n",
                        budget, static_cast<unsigned long long>(config.plugin.configuredBytes() / kMiB),
                        static_cast<unsigned long long>(2 * config.hostChunk / kMiB));
        }
        c.summary.atMost("throughput, " + label + ": peak memory of the plug-in pass", plugin.number("peak_mib"),
                         budget, "MiB", plugin.failure());
        // The widths here and in printCounts have to change together.
        std::printf("  store requests   %8s %8s %8s %9s %6s %7s %6s %9s\n", "POST", "PUT", "GET", "listings",
                    "HEAD", "DELETE", "other", "total");
        printCounts("plug-in", pluginCounts);
        printCounts("direct", directCounts);
    }
    // Runs last and resets the store itself, so it needs nothing from the configurations above. A
    // failed reset in the loop means it is not reached.
    fourBuffers(c);
}

}  // namespace bench
