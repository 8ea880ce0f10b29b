// Growth of reads: an image made of n inclusions of the ranges of one block,
// one after the other, read back in host reads of 1 MiB; and what one read of
// 1 MiB adds to the memory of a process that holds a map of a million entries.
//
// The plug-in keeps inclusions that follow on in one block as one entry, so an
// image it makes that way has a map of one entry. A map of n entries (as the
// plug-in stored such images before it joined them) is laid down by the bench
// itself: the plug-in makes the image with one inclusion of the whole block,
// then the bench's direct client replaces the image object's body by the text
// of n entries, each naming the next range of the block ("side by side"), or
// the ranges in the block's reverse order ("backwards", which no entry can
// join).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_parts.h"

namespace bench {

namespace {

constexpr uint64_t kSourceBytes = 8000000;  // the one block
// Images made by the plug-in's own inclusions cost two requests each, so
// only the smaller counts are made that way.
constexpr uint64_t kMostInclusionsMade = 10000;

enum class Arrangement { Made, SideBySide, Backwards };

const char* describe(Arrangement how) {
    switch (how) {
        case Arrangement::Made: return "inclusions made by the plug-in";
        case Arrangement::SideBySide: return "map of n entries, side by side";
        default: return "map of n entries, backwards";
    }
}

uint64_t pieceBytes(uint64_t entries) { return entries > kSourceBytes ? 1 : kSourceBytes / entries; }

// Where the target's byte at offset came from in the block.
uint64_t sourceOffset(Arrangement how, uint64_t entries, uint64_t offset) {
    if (how != Arrangement::Backwards) return offset;
    const uint64_t piece = pieceBytes(entries);
    return (entries - 1 - offset / piece) * piece + offset % piece;
}

// The map text of a version-2 block map (README, "Block-map text").
std::string mapText(Arrangement how, uint64_t entries, const std::string& blockId) {
    const uint64_t piece = pieceBytes(entries);
    const std::string name = "#S/block0";
    std::string text = "qel-block-map 2 " + std::to_string(entries) + " " + std::to_string(entries) + "\n";
    const std::string tail = " " + std::to_string(name.size()) + " " + name + " " + std::to_string(blockId.size()) +
                             " " + blockId + "\n";
    for (uint64_t k = 0; k < entries; ++k) {
        const uint64_t from = how == Arrangement::Backwards ? (entries - 1 - k) * piece : k * piece;
        text += std::to_string(k * piece) + " " + std::to_string(from) + " " + std::to_string(piece) + tail;
    }
    return text;
}


// The source S (one block) and the target T.
PassOutcome buildPass(Context& c, uint64_t entries, Arrangement how) {
    const std::string installDir = c.installDir();
    return runPass(c.options.caseTimeout, [&](PassReport& report) {
        PluginClient plugin;
        if (!openWithLsu(c, installDir, c.store, PluginSettings{kSourceBytes, 1, 0}, plugin, report)) return;
        const stsp_lsu lsu = plugin.lsu(kBenchLsu);
        Pattern pattern(kMiB);
        std::string error;
        if (!plugin.writeImage(lsu, "S", pattern, kSourceBytes, kMiB, error)) return report.fail(error);

        const sts_image_def_v10_t source = PluginClient::imageDefinition("S");
        const sts_image_def_v10_t target = PluginClient::imageDefinition("T");
        stsp_image_handle_s* reader = nullptr;
        stsp_image_handle_s* image = nullptr;
        if (failed(plugin.openImage(&lsu, &source, kImageModeRead, &reader), "stspi_open_image_v10", error) ||
            failed(plugin.createImage(&lsu, &target, 0, &image), "stspi_create_image_v10", error))
            return report.fail(error);
        const uint64_t piece = pieceBytes(entries);
        const uint64_t inclusions = how == Arrangement::Made ? entries : 1;
        const uint64_t length = how == Arrangement::Made ? piece : piece * entries;
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t k = 0; k < inclusions; ++k) {
            uint64_t included = 0;
            const int status = plugin.include(image, k * piece, reader, k * piece, length, &included);
            if (failed(status, "stspi_include_in_image", error)) return report.fail(error);
        }
        plugin.closeImage(reader, 0, nullptr);
        if (failed(plugin.closeImage(image, 0, nullptr), "stspi_close_image", error)) return report.fail(error);
        report.put("build_s", secondsSince(start));

        std::string mapId, blockId;
        uint64_t mapBytes = 0, blockBytes = 0;
        if (!findStoredObject(c.store, "T", "is_block_map/", mapId, mapBytes, error) ||
            !findStoredObject(c.store, "S:block0", "is_block_data/", blockId, blockBytes, error))
            return report.fail(error);
        if (how != Arrangement::Made) {
            const std::string text = mapText(how, entries, blockId);
            curl_global_init(CURL_GLOBAL_DEFAULT);
            DirectClient client(c.store, 1);
            if (!client.replace("/rest/objects/" + mapId, text, error)) return report.fail(error);
            mapBytes = text.size();
        }
        report.put("map_bytes", static_cast<double>(mapBytes));
    });
}

// T read back in host reads of 1 MiB, every byte checked.
PassOutcome readPass(Context& c, uint64_t entries, Arrangement how) {
    const std::string installDir = c.installDir();
    return runPass(c.options.caseTimeout, [&](PassReport& report) {
        PluginClient plugin;
        if (!openWithLsu(c, installDir, c.store, PluginSettings{}, plugin, report)) return;
        const stsp_lsu lsu = plugin.lsu(kBenchLsu);
        // The block's bytes as the source wrote them.
        Pattern pattern(kMiB);
        std::vector<unsigned char> block(kSourceBytes);
        for (uint64_t at = 0; at < kSourceBytes; at += kMiB)
            std::memcpy(block.data() + at, pattern.chunk(at / kMiB), std::min(kMiB, kSourceBytes - at));
        std::vector<unsigned char> buffer(kMiB);
        const uint64_t size = pieceBytes(entries) * entries;
        std::string error;
        RequestCounts before, after;

        const sts_image_def_v10_t target = PluginClient::imageDefinition("T");
        stsp_image_handle_s* image = nullptr;
        auto start = std::chrono::steady_clock::now();
        if (failed(plugin.openImage(&lsu, &target, kImageModeRead, &image), "stspi_open_image_v10", error))
            return report.fail(error);
        report.put("open_s", secondsSince(start));
        if (!readCounts(c.store, before, error)) return report.fail(error);
        // From here on the peak is the read's own.
        const double peakOpen = peakMiB();
        if (!resetPeak()) return report.fail("the peak resident size cannot be reset");
        report.put("resident_mib", residentMiB());
        start = std::chrono::steady_clock::now();
        for (uint64_t offset = 0; offset < size; offset += kMiB) {
            const uint64_t length = std::min(kMiB, size - offset);
            uint64_t got = 0;
            if (failed(plugin.read(image, buffer.data(), length, offset, &got), "stspi_read_image", error))
                return report.fail(error);
            if (offset == 0) report.put("peak_read_mib", peakSinceResetMiB());
            bool same = got == length;
            for (uint64_t k = 0; same && k < length; ++k) same = buffer[k] == block[sourceOffset(how, entries, offset + k)];
            if (!same) return report.fail("the bytes read at offset " + std::to_string(offset) + " differ");
        }
        report.put("read_s", secondsSince(start));
        if (!readCounts(c.store, after, error)) return report.fail(error);
        report.put("gets", static_cast<double>(after.getObject - before.getObject));
        report.put("peak_mib", std::max(peakOpen, peakSinceResetMiB()));
        plugin.closeImage(image, 0, nullptr);
    });
}

}  // namespace

void inclusionReads(Context& c) {
    std::printf("\nreads of an image of n inclusions of the ranges of one block of %llu bytes, one after the other,"
                " in host reads of 1 MiB\n",
                static_cast<unsigned long long>(kSourceBytes));
    std::printf("  %10s  %-34s %11s %8s %8s %9s %7s %11s %12s\n", "n", "image", "map bytes", "build s", "open s",
                "read s", "GETs", "peak MiB", "1st read +MiB");
    double mostGetsOf1k = 0, slowest1M = 0, mostAdded1M = 0;
    std::string why1k, why1M;
    bool seen1k = false, seen1M = false;
    for (uint64_t entries : c.options.inclusionEntries) {
        for (Arrangement how : {Arrangement::Made, Arrangement::SideBySide, Arrangement::Backwards}) {
            if (how == Arrangement::Made && entries > kMostInclusionsMade) continue;
            if (!c.resetStore()) return;
            const PassOutcome built = buildPass(c, entries, how);
            const PassOutcome read = built.ok() ? readPass(c, entries, how) : built;
            const std::string label = std::to_string(entries);
            if (!read.ok()) {
                std::printf("  %10s  %-34s %s\n", label.c_str(), describe(how), read.failure().c_str());
                if (entries == 1000) why1k = read.failure();
                if (entries == 1000000) why1M = read.failure();
                continue;
            }
            // How far the first read raised the resident size above what the
            // process held once the image was open.
            const double added = read.number("peak_read_mib") - read.number("resident_mib");
            std::printf("  %10s  %-34s %11.0f %8.2f %8.3f %9.3f %7.0f %11.1f %12.1f\n", label.c_str(),
                        describe(how), built.number("map_bytes"), built.number("build_s"), read.number("open_s"),
                        read.number("read_s"), read.number("gets"), read.number("peak_mib"), added);
            if (entries == 1000) {
                mostGetsOf1k = std::max(mostGetsOf1k, read.number("gets"));
                seen1k = true;
            }
            if (entries == 1000000) {
                slowest1M = std::max(slowest1M, read.number("open_s") + read.number("read_s"));
                mostAdded1M = std::max(mostAdded1M, added);
                seen1M = true;
            }
        }
    }
    if (!seen1k && why1k.empty()) why1k = "no case of 1,000 inclusions in this run";
    if (!seen1M && why1M.empty()) why1M = "no case of 1,000,000 entries in this run";
    std::printf("  (open: the image's open, which reads and parses the map; GETs: the ranged reads of the block\n"
                "  after it; build: the inclusions and the close; peak: of the whole pass;\n"
                "  1st read +MiB: the peak during the first read of 1 MiB less the resident size before it)\n");
    c.summary.atMost("growth: GETs of a read of 1,000 inclusions side by side", mostGetsOf1k, 20, "GETs", why1k);
    c.summary.atMost("growth: open and read of an image of 1,000,000 entries", slowest1M, 10, "s", why1M);
    c.summary.atMost("growth: memory the first 1 MiB read over 1,000,000 entries adds", mostAdded1M, 64, "MiB",
                     why1M);
}

}  // namespace bench
