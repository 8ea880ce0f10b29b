// Growth: how the plug-in's costs grow with the block map and with the
// number of images, and what one small request costs.
//
// A block map of n entries is built through the plug-in's own entry points:
// n host writes of kBlockBytes, each kBlockBytes past the end of the one
// before, with the smallest write buffer. A write that does not continue the
// buffered range makes the plug-in store the buffer, so every write becomes
// a block object of its own (a POST and a PUT) and an entry of the map, and
// the store holds only n * kBlockBytes bytes.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_parts.h"

namespace bench {

namespace {

// Serves as the length of a write and as the gap after it, so writes start 512 bytes apart.
constexpr uint64_t kBlockBytes = 256;


// Store requests the emulator counted so far, into the report under key.
bool putRequests(Context& c, PassReport& report, const std::string& key) {
    RequestCounts counts;
    std::string error;
    if (!readCounts(c.store, counts, error)) {
        report.fail(error);
        return false;
    }
    report.put(key, static_cast<double>(counts.total()));
    return true;
}

// Builds the map, then closes the image, with time, CPU and requests kept apart for the two
// phases. Figures go into the report as soon as they are known, so blockMaps() can tell how far a
// failed pass came.
PassOutcome blockMapPass(Context& c, uint64_t entries) {
    const std::string installDir = c.installDir();
    return runPass(c.options.caseTimeout, [&](PassReport& report) {
        PluginClient plugin;
        if (!openWithLsu(c, installDir, c.store, PluginSettings{kMiB, 1, 0}, plugin, report)) return;
        const stsp_lsu lsu = plugin.lsu(kBenchLsu);
        const sts_image_def_v10_t definition = PluginClient::imageDefinition("growth-image");
        stsp_image_handle_s* image = nullptr;
        std::string error;
        if (failed(plugin.createImage(&lsu, &definition, 0, &image), "stspi_create_image_v10", error))
            return report.fail(error);
        // Read before the clocks start, so that neither the setup nor this query counts as build
        // cost.
        if (!putRequests(c, report, "setup_requests")) return;
        std::vector<unsigned char> block(kBlockBytes, 0x5a);
        const double cpu = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        auto lastReport = start;
        for (uint64_t i = 0; i < entries; ++i) {
            uint64_t done = 0;
            // Write 3 starts at 1536 while write 2 ended at 1280, so the range in the buffer is
            // not continued.
            const int status = plugin.write(image, nullptr, block.data(), kBlockBytes, 2 * i * kBlockBytes, &done);
            if (failed(status, "stspi_write_image", error)) return report.fail(error);
            // What was built shows even when the case runs out of time.
            if ((i & 63) == 0 && secondsSince(lastReport) > 2) {
                // The index is tested before the clock, so the clock is read on one write in 64
                // and the loop is hardly disturbed. A report follows when more than two seconds
                // have passed since the last.
                lastReport = std::chrono::steady_clock::now();
                report.put("built", static_cast<double>(i));
                report.put("built_s", secondsSince(start));
            }
        }
        // The time is taken before the request count is read, which keeps that query out of the
        // figure.
        report.put("build_s", secondsSince(start));
        report.put("build_cpu_s", cpuSeconds() - cpu);
        if (!putRequests(c, report, "build_requests")) return;
        // New starting points, because reading the counters after the build took time of its own.
        const double closeCpu = cpuSeconds();
        const auto closeStart = std::chrono::steady_clock::now();
        // The close stores the last buffer, the reference list and the map.
        if (failed(plugin.closeImage(image, 0, nullptr), "stspi_close_image", error)) return report.fail(error);
        report.put("close_s", secondsSince(closeStart));
        report.put("close_cpu_s", cpuSeconds() - closeCpu);
        // The result can be ignored: nothing follows, and a failure is already recorded.
        putRequests(c, report, "close_requests");
    });
}

// Times the creation of all images together and then one listing of them. Needs a freshly reset
// store, since images left from an earlier pass would spoil the comparison of the count at the
// end.
PassOutcome imagesPass(Context& c, uint64_t count) {
    const std::string installDir = c.installDir();
    return runPass(c.options.caseTimeout, [&](PassReport& report) {
        PluginClient plugin;
        if (!openWithLsu(c, installDir, c.store, PluginSettings{}, plugin, report)) return;
        if (!putRequests(c, report, "setup_requests")) return;
        const stsp_lsu lsu = plugin.lsu(kBenchLsu);
        Pattern pattern(kMiB);
        std::string error;
        auto start = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < count; ++i) {
            // Image size and host write are both 1 MiB, so an image takes a single write. The
            // numbered names keep the images distinct.
            if (!plugin.writeImage(lsu, "image-" + std::to_string(i), pattern, kMiB, kMiB, error))
                return report.fail(error);
        }
        report.put("create_s", secondsSince(start));
        if (!putRequests(c, report, "create_requests")) return;
        // Restarted after the counters were read, so the listing is timed alone.
        start = std::chrono::steady_clock::now();
        uint64_t listed = 0;
        if (!plugin.countImages(lsu, listed, error)) return report.fail(error);
        report.put("list_s", secondsSince(start));
        report.put("listed", static_cast<double>(listed));
        if (!putRequests(c, report, "list_requests")) return;
        // Compared after the figures are stored: a wrong count fails the pass, but what was
        // measured stays in the report.
        if (listed != count) report.fail("the list held " + std::to_string(listed) + " images");
    });
}

// The mean of many calls that each make a small request (the create of an LSU
// that exists looks it up and stops), then the delete of an empty LSU.
PassOutcome smallRequestPass(Context& c) {
    const std::string installDir = c.installDir();
    const int calls = c.options.smallRequests;
    return runPass(c.options.caseTimeout, [&](PassReport& report) {
        PluginClient plugin;
        if (!openWithLsu(c, installDir, c.store, PluginSettings{}, plugin, report)) return;
        std::string error;
        // The first call may open what later calls keep.
        if (plugin.createLsu(kBenchLsu) != STS_EEXIST) return report.fail("a second create of an LSU did not refuse");
        // Comes after the untimed first call, so the requests of that call are not part of the
        // mean.
        if (!putRequests(c, report, "before_small")) return;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) {
            // The LSU was made by openWithLsu, so STS_EEXIST is the answer wanted here; even a
            // success would mean that another path had been measured.
            const int status = plugin.createLsu(kBenchLsu);
            if (status != STS_EEXIST) return report.fail("stspi_create_lsu_v11 of an LSU that exists answered " +
                                                        qelhost::statusText(status));
        }
        // Stored before the part with the empty LSU begins, so smallRequests() can still use it
        // when that part fails. The number of calls must not be 0.
        report.put("small_s", secondsSince(start) / calls);
        if (!putRequests(c, report, "after_small")) return;

        // Created outside the timed section, so that empty_s covers the delete alone.
        if (failed(plugin.createLsu("bench-empty"), "stspi_create_lsu_v11", error)) return report.fail(error);
        if (!putRequests(c, report, "before_empty")) return;
        const auto check = std::chrono::steady_clock::now();
        if (failed(plugin.deleteLsu("bench-empty"), "stspi_delete_lsu", error)) return report.fail(error);
        report.put("empty_s", secondsSince(check));
        putRequests(c, report, "after_empty");
    });
}

// The counterpart of smallRequestPass without the plug-in: a mean over the same number of calls,
// each of them one request.
PassOutcome directSmallRequestPass(Context& c) {
    const int calls = c.options.smallRequests;
    return runPass(c.options.caseTimeout, [&](PassReport& report) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // One slot, so the requests do not overlap and the total divided by the calls is the time
        // of one.
        DirectClient client(c.store, 1);
        std::string error;
        // Opens the connection, TLS handshake included, before the clock starts; the timed
        // requests can then reuse it.
        if (!client.smallRequests(1, error)) return report.fail(error);
        const auto start = std::chrono::steady_clock::now();
        if (!client.smallRequests(calls, error)) return report.fail(error);
        report.put("small_s", secondsSince(start) / calls);
    });
}

// Drops the fraction and sets commas from the right: 1234567 becomes "1234,567" and then
// "1,234,567". The loop stops at position 0, so "100" gets no leading comma. The value must not be
// negative.
std::string thousands(double value) {
    std::string digits = std::to_string(static_cast<unsigned long long>(value));
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<size_t>(at), ",");
    return digits;
}

// Runs one pass per configured size and prints a row for each; the case of 1,000,000 entries also
// supplies the figure for the summary.
void blockMaps(Context& c) {
    std::printf("\nblock maps: one host write of %llu bytes per entry, each %llu bytes past the one before, one "
                "write buffer of 1 MiB\n",
                static_cast<unsigned long long>(kBlockBytes), static_cast<unsigned long long>(kBlockBytes));
    std::printf("  %10s %10s %12s %16s %10s %12s %9s\n", "entries", "build s", "requests", "CPU us/request",
                "close s", "close CPU s", "requests");
    double closeOfLargest = 0;
    // Holds the reason why there is no figure. A failed case of that size replaces it and a
    // successful one clears it, so an empty text goes with a measured value.
    std::string why = "no case of 1,000,000 entries in this run";
    for (uint64_t entries : c.options.mapEntries) {
        // A new store for each size keeps one map's objects out of the next measurement. If the
        // reset fails, the function ends without a summary entry.
        if (!c.resetStore()) return;
        const PassOutcome pass = blockMapPass(c, entries);
        const std::string label = thousands(static_cast<double>(entries));
        if (!pass.ok()) {
            // Tells the two phases apart: without build_s the pass stopped while building, and
            // with it the pass stopped later. It stays empty when the pass failed before its first
            // progress report.
            std::string reached;
            if (!pass.has("build_s") && pass.has("built"))
                reached = " (" + thousands(pass.number("built")) + " entries built in " +
                          std::to_string(static_cast<int>(pass.number("built_s"))) + " s)";
            else if (pass.has("build_s"))
                reached = " (built in " + std::to_string(static_cast<int>(pass.number("build_s"))) +
                          " s, the close did not end)";
            std::printf("  %10s %s%s\n", label.c_str(), pass.failure().c_str(), reached.c_str());
            if (entries == 1000000) why = pass.failure() + reached;
            continue;
        }
        // The counters are totals: readings of 10 after the setup and 2010 after the build make
        // 2000 requests for the build.
        const double buildRequests = pass.number("build_requests") - pass.number("setup_requests");
        // CPU time per request in microseconds: 0.2 s over 2000 requests prints as 100.0. The test
        // for zero avoids a division by zero when no request was counted.
        std::printf("  %10s %10.2f %12s %16.1f %10.3f %12.3f %9.0f\n", label.c_str(), pass.number("build_s"),
                    thousands(buildRequests).c_str(),
                    buildRequests > 0 ? 1e6 * pass.number("build_cpu_s") / buildRequests : 0.0,
                    pass.number("close_s"), pass.number("close_cpu_s"),
                    pass.number("close_requests") - pass.number("build_requests"));
        if (entries == 1000000) {
            closeOfLargest = pass.number("close_s");
            why.clear();
        }
    }
    c.summary.atMost("growth: close of a 1M-entry block map", closeOfLargest, 5, "s", why);
}

// Follows the scheme of blockMaps(): a reset and a pass for each count, a row for each result, and
// the case of 1000 images for the summary.
void images(Context& c) {
    std::printf("\nimages: each created, written (one host write of 1 MiB) and closed, then all listed\n");
    std::printf("  %8s %16s %10s %10s %10s %9s\n", "images", "create+write+close s", "requests", "list s", "requests",
                "listed");
    double thousandSeconds = 0;
    std::string why = "no case of 1000 images in this run";
    for (uint64_t count : c.options.imageCounts) {
        if (!c.resetStore()) return;
        const PassOutcome pass = imagesPass(c, count);
        if (!pass.ok()) {
            std::printf("  %8llu %s\n", static_cast<unsigned long long>(count), pass.failure().c_str());
            if (count == 1000) why = pass.failure();
            continue;
        }
        // Each request figure is the difference from the reading before it, so the first covers
        // the creation and the second the listing.
        std::printf("  %8llu %20.3f %10.0f %10.3f %10.0f %9.0f\n", static_cast<unsigned long long>(count),
                    pass.number("create_s"), pass.number("create_requests") - pass.number("setup_requests"),
                    pass.number("list_s"), pass.number("list_requests") - pass.number("create_requests"),
                    pass.number("listed"));
        if (count == 1000) {
            thousandSeconds = pass.number("create_s");
            why.clear();
        }
    }
    c.summary.atMost("growth: 1000 images created, written (1 MiB each) and closed", thousandSeconds, 5, "s", why);
}

void smallRequests(Context& c) {
    if (!c.resetStore()) return;
    const PassOutcome plugin = smallRequestPass(c);
    // Reset again so that the direct client does not meet what the plug-in's pass left in the
    // store.
    if (!c.resetStore()) return;
    const PassOutcome direct = directSmallRequestPass(c);
    std::printf("\nsmall requests: the mean of %d calls\n", c.options.smallRequests);
    double perRequest = 0;
    std::string why = plugin.failure();
    // Asks for the figure and not for ok(), because a failure in the later part with the empty LSU
    // does not spoil this mean.
    if (plugin.has("small_s")) {
        // A call may make several requests, so the time per call is divided by them. At 0.5 ms and
        // 2 requests a call, perRequest is 0.25 ms, which is within the limit of 0.3.
        const double requests = (plugin.number("after_small") - plugin.number("before_small")) / c.options.smallRequests;
        perRequest = requests > 0 ? plugin.number("small_s") / requests : 0;
        std::printf("  plug-in, stspi_create_lsu_v11 of an LSU that exists: %.3f ms a call, %.2f requests a call, "
                    "%.3f ms a request\n",
                    1e3 * plugin.number("small_s"), requests, 1e3 * perRequest);
        why.clear();
    } else {
        std::printf("  plug-in: %s\n", plugin.failure().c_str());
    }
    // Printed for comparison; the direct figure does not enter the summary.
    if (direct.ok())
        std::printf("  direct, a signed GET /rest/service on its kept connection: %.3f ms a request\n",
                    1e3 * direct.number("small_s"));
    else
        std::printf("  direct: %s\n", direct.failure().c_str());
    c.summary.atMost("growth: one small request of the plug-in", 1e3 * perRequest, 0.3, "ms", why);

    // Has a reason of its own, since the first figure may exist while this one is missing.
    std::string emptyWhy = plugin.failure();
    if (plugin.has("empty_s")) {
        std::printf("  plug-in, stspi_delete_lsu of an LSU without images: %.3f s, %.0f requests\n",
                    plugin.number("empty_s"), plugin.number("after_empty") - plugin.number("before_empty"));
        emptyWhy.clear();
    }
    c.summary.atMost("growth: emptiness check of an empty LSU (stspi_delete_lsu)", plugin.number("empty_s"), 0.5, "s",
                     emptyWhy);
}

}  // namespace

// The first three parts reset the store before their passes, so none of them builds on what an
// earlier one left there.
void runGrowth(Context& c) {
    std::printf("\n== Growth ==\n");
    smallRequests(c);
    images(c);
    blockMaps(c);
    inclusionReads(c);
}

}  // namespace bench
