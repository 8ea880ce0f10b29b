// Latency: the store made remote by the delaying proxy; the plug-in with the
// default settings and with four write buffers and a read window of four
// blocks, against the direct client with one and with four requests in flight.
#include <cstdio>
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
        std::string error;
        if (!proxy.start(c.store.port, static_cast<double>(rtt), error)) {
            std::printf("  %6llu  %s\n", static_cast<unsigned long long>(rtt), error.c_str());
            continue;
        }
        Endpoint via = c.store;
        via.port = proxy.port();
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
}

}  // namespace bench
