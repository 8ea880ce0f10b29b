// qel-bench: how fast the plug-in moves images through the store, how its
// costs grow, and how it copes with a remote store, each against a direct
// libcurl client that does the same work in the same store.
//
// Starts atmos-sim as a child process with a fresh CA and a user with a
// random secret, runs the parts asked for (all three by default), each pass in
// a process of its own under a time limit, and ends with a table of every
// measure next to its target. Run by hand; the tests never run it.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_parts.h"

namespace {

using namespace bench;

// Goes to stderr, with exit code 2, whenever parseOptions refuses the command line. No help option
// exists, so asking for help ends here like an unknown argument.
const char kUsage[] =
    "usage: qel-bench [options]\n"
    "  --part NAME            throughput, growth or latency; repeatable (default: all three)\n"
    "  --size-mib N           the throughput image (default 1024)\n"
    "  --latency-size-mib N   the image through the delaying proxy (default 128)\n"
    "  --rtt-ms LIST          round trips of the delaying proxy (default 0,5,20,50)\n"
    "  --entries LIST         block-map sizes of the growth part (default 1000,10000,100000,1000000)\n"
    "  --images LIST          image counts of the growth part (default 1,10,100,1000)\n"
    "  --inclusions LIST      inclusions in the images the growth part reads (default 1000,10000,100000,1000000)\n"
    "  --small-requests N     calls the small-request mean is taken over (default 500)\n"
    "  --case-timeout SECONDS the longest one pass may run (default 900)\n"
    "  --plugin PATH          the plug-in library to measure (default: the one of this build)\n"
    "  --sim PATH             the atmos-sim program (default: the one of this build)\n";

// Accepts a decimal number that fills the whole text and lies in [low, high]; out keeps its value
// on failure. "12x" fails because strtoull stops at the x, and an empty text fails because nothing
// was read. "-1" wraps to the largest 64-bit value and, like an overflowing number, fails the
// upper bound of the callers here.
bool parseCount(const char* text, uint64_t low, uint64_t high, uint64_t& out) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high) return false;
    out = value;
    return true;
}

// True for an empty list too, as no value breaks the range.
bool allWithin(const std::vector<uint64_t>& values, uint64_t low, uint64_t high) {
    for (uint64_t v : values)
        if (v < low || v > high) return false;
    return true;
}

// Reads the arguments as pairs of option and value. On false, o may already hold the options
// before the bad one, so the caller must not go on with it.
bool parseOptions(int argc, char** argv, Options& o) {
    bool partNamed = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option in last place has no value and is refused before its name is looked at.
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        uint64_t n = 0;
        if (arg == "--part") {
            // The first --part clears the default of all three, and later ones add to it: "--part
            // growth --part latency" leaves throughput off.
            if (!partNamed) o.throughput = o.growth = o.latency = false;
            partNamed = true;
            const std::string part = value;
            if (part == "throughput") {
                o.throughput = true;
            } else if (part == "growth") {
                o.growth = true;
            } else if (part == "latency") {
                o.latency = true;
            } else {
                return false;
            }
        } else if (arg == "--size-mib" && parseCount(value, 1, 1024 * 1024, n)) {
            o.size = n * kMiB;
        } else if (arg == "--latency-size-mib" && parseCount(value, 1, 1024 * 1024, n)) {
            o.latencySize = n * kMiB;
        } else if (arg == "--rtt-ms") {
            if (!parseList(value, o.roundTripsMs) || !allWithin(o.roundTripsMs, 0, 10000)) return false;
        } else if (arg == "--entries") {
            if (!parseList(value, o.mapEntries) || !allWithin(o.mapEntries, 1, 100000000)) return false;
        } else if (arg == "--inclusions") {
            if (!parseList(value, o.inclusionEntries) || !allWithin(o.inclusionEntries, 1, 8000000)) return false;
        } else if (arg == "--images") {
            if (!parseList(value, o.imageCounts) || !allWithin(o.imageCounts, 1, 1000000)) return false;
        } else if (arg == "--small-requests" && parseCount(value, 1, 1000000, n)) {
            o.smallRequests = static_cast<int>(n);
        } else if (arg == "--case-timeout" && parseCount(value, 1, 30 * 86400, n)) {
            // The upper bound of 30 days is 2592000 seconds, so the cast to int loses nothing.
            o.caseTimeout = static_cast<int>(n);
        } else if (arg == "--plugin") {
            o.pluginPath = value;
        } else if (arg == "--sim") {
            o.simPath = value;
        } else {
            return false;
        }
    }
    return true;
}

// Makes 40 characters of base64 from 30 random bytes. As 30 is a multiple of 3 there is no "="
// padding, and 48 bytes also hold the terminator that EVP_EncodeBlock adds. An empty result means
// that RAND_bytes failed; main then starts no emulator.
std::string randomSecret() {
    unsigned char key[30];
    if (RAND_bytes(key, sizeof key) != 1) return {};
    unsigned char text[48];
    const int n = EVP_EncodeBlock(text, key, sizeof key);
    return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering lets finished lines appear at once even when stdout is a file or a pipe,
    // where long passes would otherwise show nothing for minutes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Context c;
    // The built-in paths come before parsing so that --plugin and --sim can replace them; the
    // provider file has no option.
    c.options.pluginPath = QEL_PLUGIN_PATH;
    c.options.simPath = ATMOS_SIM_PATH;
    c.options.providerFile = QEL_PROVIDER_FILE;
    if (!parseOptions(argc, argv, c.options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    // A writable array, because mkdtemp puts the name it chose in place of the X characters.
    char pattern[] = "/tmp/qel-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    c.dir = pattern;
    c.store.caFile = c.dir + "/cacert.pem";
    c.store.secret = randomSecret();
    Emulator emulator;
    std::string error;
    // Stays 1 unless the emulator starts. A missed target does not change the exit code: 0 says
    // that the summary was printed, not that the numbers are good.
    int code = 1;
    if (c.store.secret.empty() || !emulator.start(c.options.simPath, c.dir, c.store.secret, error)) {
        std::fprintf(stderr, "cannot start the emulator: %s\n", error.c_str());
    } else {
        // The port is asked for after a successful start, and the parts reach the store through
        // c.store, so this must come before the first of them.
        c.store.port = emulator.port();
        std::printf("plug-in %s\nemulator %s on 127.0.0.1:%u, each pass in a process of its own, at most %d s each\n",
                    c.options.pluginPath.c_str(), c.options.simPath.c_str(), static_cast<unsigned>(c.store.port),
                    c.options.caseTimeout);
        if (c.options.throughput) runThroughput(c);
        if (c.options.growth) runGrowth(c);
        if (c.options.latency) runLatency(c);

        std::printf("\n== Summary ==\n");
        std::printf("machine: %s, %u cores, %.1f GiB memory\n", cpuModel().c_str(), cpuCount(), memoryGiB());
        std::printf("%s; %s\n\n", libcurlVersion().c_str(), opensslVersion().c_str());
        c.summary.print();
        code = 0;
    }
    // Also reached when the start failed. The emulator was given c.dir, so it is stopped before
    // the directory is deleted.
    emulator.stop();
    std::error_code ec;
    // The overload with an error code does not throw for a file it cannot delete, so main still
    // returns its code.
    std::filesystem::remove_all(c.dir, ec);
    return code;
}
