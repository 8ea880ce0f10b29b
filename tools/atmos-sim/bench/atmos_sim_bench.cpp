// Throughput of the emulator: uploads an object in ranged PUTs through
// libcurl over HTTPS (verification on), then reads it back in ranged GETs.
// usage: atmos-sim-bench [total MiB (1024)] [chunk MiB (64)]
#include "atmos_sim.h"
#include "support/sim_client.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

// Exit status is 2 for bad arguments and 1 for a failed request, so a script can tell them apart.
// Requests go out one after the other, so the figures are for a single stream.
int main(int argc, char** argv) {
  const std::uint64_t totalMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t chunkMiB = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
  // Text that is no number reads as 0 and ends here too. The zero tests come first because the
  // remainder by a zero chunk size would be undefined. The defaults give 1024 / 64 = 16 chunks.
  if (totalMiB == 0 || chunkMiB == 0 || totalMiB % chunkMiB) {
    std::fprintf(stderr, "usage: atmos-sim-bench [total MiB] [chunk MiB dividing it]\n");
    return 2;
  }
  const std::uint64_t chunk = chunkMiB << 20;
  const std::uint64_t chunks = totalMiB / chunkMiB;

  simtest::Emulator emulator;
  auto client = emulator.client();
  client.setTimeoutMs(600000);
  // The object is created empty, and the ranged PUTs then fill it from offset 0 upwards.
  const std::string id = simtest::locationId(client.send("POST", "/rest/objects", {}, std::string()));
  if (id.empty()) {
    std::fprintf(stderr, "create failed\n");
    return 1;
  }
  std::string data(chunk, '\0');
  // Every eighth byte is set to a value that steps once per 4096 bytes and wraps after 1 MiB. The
  // chunk is a whole number of MiB, so i stays inside the buffer.
  for (std::uint64_t i = 0; i < chunk; i += 8) data[i] = static_cast<char>(i >> 12);

  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  for (std::uint64_t c = 0; c < chunks; ++c) {
    const std::uint64_t first = c * chunk;
    // Both ends of a byte range are inclusive, hence the - 1: with 64 MiB chunks the second one is
    // Bytes=67108864-134217727.
    auto r = client.send("PUT", "/rest/objects/" + id,
                         {{"range", "Bytes=" + std::to_string(first) + "-" +
                                        std::to_string(first + chunk - 1)}},
                         data.data(), data.size());
    if (r.status != 200) {
      std::fprintf(stderr, "PUT %llu failed: curl %d, HTTP %ld\n",
                   static_cast<unsigned long long>(c), r.curl, r.status);
      return 1;
    }
  }
  const double up = std::chrono::duration<double>(Clock::now() - t0).count();

  t0 = Clock::now();
  for (std::uint64_t c = 0; c < chunks; ++c) {
    const std::uint64_t first = c * chunk;
    auto r = client.send("GET", "/rest/objects/" + id,
                         {{"range", "Bytes=" + std::to_string(first) + "-" +
                                        std::to_string(first + chunk - 1)}});
    // A 200 would mean that the range was not honoured, and a short body would make the rate too
    // high, so either one ends the run.
    if (r.status != 206 || r.body.size() != chunk) {
      std::fprintf(stderr, "GET %llu failed: curl %d, HTTP %ld\n",
                   static_cast<unsigned long long>(c), r.curl, r.status);
      return 1;
    }
  }
  const double down = std::chrono::duration<double>(Clock::now() - t0).count();

  const double mib = static_cast<double>(totalMiB);
  std::printf("upload   %llu MiB in %llu MiB ranged PUTs: %.2f s, %.0f MiB/s\n",
              static_cast<unsigned long long>(totalMiB), static_cast<unsigned long long>(chunkMiB),
              up, mib / up);
  std::printf("download %llu MiB in %llu MiB ranged GETs: %.2f s, %.0f MiB/s\n",
              static_cast<unsigned long long>(totalMiB), static_cast<unsigned long long>(chunkMiB),
              down, mib / down);
  return 0;
}
