// Latency: the store made remote by the delaying proxy; the plug-in with the
// default settings and with four write buffers and a read window of four
// blocks, against the direct client with one and with four requests in flight.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "bench_parts.h"
#include "delay_proxy.h"

namespace bench {

namespace {

constexpr uint64_t kBlock = 10 * kMiB;

struct Client {
    const char* name;
    PluginSettings plugin;  // for the plug-in
    int inFlight;           // for the direct client; 0 for the plug-in
};

const Client kClients[] = {
    {"plug-in, default settings", PluginSettings{kBlock, 1, 0}, 0},
    {"plug-in, 4 write buffers, 4-block window", PluginSettings{kBlock, 4, 4 * kBlock}, 0},
    {"direct, 1 in flight", PluginSettings{}, 1},
    {"direct, 4 in flight", PluginSettings{}, 4},
};
constexpr int kClientCount = sizeof kClients / sizeof kClients[0];
constexpr int kSequential = 2;  // the direct client every ratio is taken to

// A delaying proxy in front of the store and the endpoint through it; false
// with a line printed when it cannot start.
bool startProxy(Context& c, uint64_t rtt, DelayProxy& proxy, Endpoint& via) {
    std::string error;
    if (!proxy.start(c.store.port, static_cast<double>(rtt), error)) {
        std::printf("  %6llu  %s\n", static_cast<unsigned long long>(rtt), error.c_str());
        return false;
    }
    via = c.store;
    via.port = proxy.port();
    return true;
}

// One image's catalogue operations through the proxy, each timed and its
// store requests counted: the create of an image, its close after three
// blocks were written, and its deletion once another image shares one of
// its blocks. All of it twice, for two images of their own: the first time
// on the connections the server open left, the second on those the first
// time kept, as a host that goes on working has them.
PassOutcome operationsPass(Context& c, const Endpoint& via) {
    const std::string installDir = c.installDir();
    return runPass(c.options.caseTimeout, [&](PassReport& report) {
        PluginClient plugin;
        if (!openWithLsu(c, installDir, via, PluginSettings{kMiB, 1, 0}, plugin, report)) return;
        std::string error;
        const stsp_lsu lsu = plugin.lsu(kBenchLsu);
        // The requests are counted at the emulator itself, past the proxy.
        RequestCounts before, after;
        auto timed = [&](const std::string& key, const std::function<int()>& operation, const char* call) {
            if (!readCounts(c.store, before, error)) return false;
            const auto start = std::chrono::steady_clock::now();
            const int status = operation();
            report.put(key + "_s", secondsSince(start));
            if (failed(status, call, error) || !readCounts(c.store, after, error)) return false;
            report.put(key + "_requests", static_cast<double>(after.total() - before.total()));
            return true;
        };
        for (const char* round : {"", "_kept"}) {
            const std::string suffix = round;
            const sts_image_def_v10_t a = PluginClient::imageDefinition("A" + suffix);
            const sts_image_def_v10_t b = PluginClient::imageDefinition("B" + suffix);
            stsp_image_handle_s* image = nullptr;
            if (!timed("create" + suffix, [&] { return plugin.createImage(&lsu, &a, 0, &image); },
                       "stspi_create_image_v10"))
                return report.fail(error);
            Pattern pattern(kMiB);
            for (uint64_t k = 0; k < 3; ++k) {
                uint64_t done = 0;
                if (failed(plugin.write(image, nullptr, pattern.chunk(k), kMiB, k * kMiB, &done), "stspi_write_image",
                           error))
                    return report.fail(error);
            }
            if (!timed("close" + suffix, [&] { return plugin.closeImage(image, 0, nullptr); }, "stspi_close_image"))
                return report.fail(error);
            stsp_image_handle_s* reader = nullptr;
            stsp_image_handle_s* sharer = nullptr;
            uint64_t included = 0;
            if (failed(plugin.openImage(&lsu, &a, kImageModeRead, &reader), "stspi_open_image_v10", error) ||
                failed(plugin.createImage(&lsu, &b, 0, &sharer), "stspi_create_image_v10", error) ||
                failed(plugin.include(sharer, 0, reader, 0, kMiB, &included), "stspi_include_in_image", error) ||
                failed(plugin.closeImage(reader, 0, nullptr), "stspi_close_image", error) ||
                failed(plugin.closeImage(sharer, 0, nullptr), "stspi_close_image", error))
                return report.fail(error);
            if (!timed("delete" + suffix, [&] { return plugin.deleteImage(&lsu, &a, 0); }, "stspi_delete_image_v10"))
                return report.fail(error);
        }
    });
}

void operationRoundTrips(Context& c) {
    double deletion20 = 0;
    std::string why20 = "no round trip of 20 ms in this run";
    std::printf("\nround trips of one image's operations: its create, its close after three blocks of 1 MiB were\n"
                "written, its deletion while another image shares one block; then all again for other images on\n"
                "the connections kept (requests counted at the emulator; round trips: the time over the round trip)\n");
    std::printf("  %6s  %-12s %9s %10s %12s\n", "RTT ms", "call", "requests", "ms", "round trips");
    for (uint64_t rtt : c.options.roundTripsMs) {
        DelayProxy proxy;
        Endpoint via;
        if (!startProxy(c, rtt, proxy, via)) continue;
        if (!c.resetStore()) return;
        const PassOutcome pass = operationsPass(c, via);
        proxy.stop();
        bool first = true;
        for (const char* call : {"create", "close", "delete", "create_kept", "close_kept", "delete_kept"}) {
            const std::string rttText = first ? std::to_string(rtt) : std::string();
            first = false;
            const std::string key = call;
            if (!pass.has(key + "_requests")) {
                std::printf("  %6s  %-12s %s\n", rttText.c_str(), call, pass.failure().c_str());
                break;
            }
            const double seconds = pass.number(key + "_s");
            std::printf("  %6s  %-12s %9.0f %10.1f", rttText.c_str(), call, pass.number(key + "_requests"),
                        1e3 * seconds);
            if (rtt > 0) std::printf(" %12.1f", 1e3 * seconds / static_cast<double>(rtt));
            std::printf("\n");
            if (rtt == 20 && key == "delete_kept") {
                deletion20 = 1e3 * seconds / static_cast<double>(rtt);
                why20.clear();
            }
        }
        if (rtt == 20 && !why20.empty()) why20 = pass.failure();
    }
    c.summary.atMost("latency, 20 ms: round trips of the deletion of an image with one sharer (connections kept)",
                     deletion20, 5,
                     "round trips", why20);
}

}  // namespace

void runLatency(Context& c) {
    const Layout layout{c.options.latencySize, kMiB, kBlock};
    std::printf("\n== Latency: an image of %llu MiB through the delaying proxy, host chunks of 1 MiB ==\n",
                static_cast<unsigned long long>(layout.size / kMiB));
    std::printf("the direct client writes a POST and a PUT per 10 MiB object and reads with GETs of 1 MiB;\n"
                "ratios are to the direct client with 1 request in flight at the same round trip\n");
    std::printf("  %6s  %-42s %11s %11s %11s %11s\n", "RTT ms", "client", "write MiB/s", "read MiB/s", "write ratio",
                "read ratio");
    // The plug-in's two settings at 20 ms: the ratios, or why they are missing.
    double ratio20[2][2] = {{0, 0}, {0, 0}};  // [default, 4 buffers][write, read]
    std::string why20[2] = {"no round trip of 20 ms in this run", "no round trip of 20 ms in this run"};
    for (uint64_t rtt : c.options.roundTripsMs) {
        DelayProxy proxy;
        Endpoint via;
        if (!startProxy(c, rtt, proxy, via)) continue;
        PassOutcome passes[kClientCount];
        for (int i = 0; i < kClientCount; ++i) {
            if (!c.resetStore()) return;
            passes[i] = kClients[i].inFlight == 0 ? pluginTransferPass(c, via, kClients[i].plugin, layout)
                                                  : directTransferPass(c, via, kClients[i].inFlight, layout);
        }
        proxy.stop();
        const PassOutcome& base = passes[kSequential];
        for (int i = 0; i < kClientCount; ++i) {
            const PassOutcome& pass = passes[i];
            const std::string rttText = i == 0 ? std::to_string(rtt) : std::string();
            if (!pass.ok()) {
                std::printf("  %6s  %-42s %s\n", rttText.c_str(), kClients[i].name, pass.failure().c_str());
                continue;
            }
            std::printf("  %6s  %-42s %11.1f %11.1f", rttText.c_str(), kClients[i].name,
                        mibPerSecond(layout.size, pass.number("write_s")),
                        mibPerSecond(layout.size, pass.number("read_s")));
            if (base.ok()) {
                const double write = base.number("write_s") / pass.number("write_s");
                const double read = base.number("read_s") / pass.number("read_s");
                std::printf(" %11.2f %11.2f", write, read);
                if (rtt == 20 && i < 2) {
                    ratio20[i][0] = write;
                    ratio20[i][1] = read;
                }
            }
            std::printf("\n");
        }
        if (rtt == 20) {
            for (int i = 0; i < 2; ++i) why20[i] = !passes[i].ok() ? passes[i].failure() : base.failure();
        }
    }
    c.summary.atLeast("latency, 20 ms: default settings, write / direct with 1 in flight", ratio20[0][0], 0.9,
                      why20[0]);
    c.summary.atLeast("latency, 20 ms: default settings, read / direct with 1 in flight", ratio20[0][1], 0.9,
                      why20[0]);
    c.summary.atLeast("latency, 20 ms: 4 write buffers, write / direct with 1 in flight", ratio20[1][0], 1.5,
                      why20[1]);
    c.summary.atLeast("latency, 20 ms: 4-block read window, read / direct with 1 in flight", ratio20[1][1], 2.5,
                      why20[1]);
    operationRoundTrips(c);
}

}  // namespace bench
