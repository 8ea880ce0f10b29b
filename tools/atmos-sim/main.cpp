// atmos-sim: runs the emulated Atmos store until SIGINT or SIGTERM.
#include "atmos_sim.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

namespace {

// The defaults named here repeat those of Options (900 is its 15 * 60), so a change to one needs
// the same change in the other.
const char kUsage[] =
    "usage: atmos-sim [options]\n"
    "  --port N            listen on 127.0.0.1:N (default 0: a free port)\n"
    "  --cert FILE --key FILE\n"
    "                      TLS certificate and key (PEM); without them a CA and a\n"
    "                      certificate for 127.0.0.1/localhost are made at start\n"
    "  --ca-out FILE       write the CA certificate made at start to FILE\n"
    "  --user UID:SECRET   a user and its Base64 shared secret (repeatable)\n"
    "  --users FILE        users from FILE, one \"uid secret\" a line\n"
    "  --date-window SECS  allowed distance of x-emc-date from the clock (default 900)\n"
    "  --data-dir DIR      keep the objects in DIR as well as in memory\n"
    "  --page-size N       most entries in one listing page (default 5000)\n"
    "  --version TEXT      the version /rest/service answers (default 2.1.4)\n"
    "  --list-order creation|reverse|shuffle[:SEED]\n"
    "                      the order of listings by tag (default creation)\n";

// Takes the whole text as a decimal number within low and high, both included. Empty text,
// trailing characters such as "80x" and values outside the range answer false and leave *out as it
// was. strtoll clamps a number too large for it to the end of its range, which the bounds then
// refuse.
bool parseInt(const char* text, long long low, long long high, long long* out) {
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  atmossim::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Steps i past the value, so the loop does not read it as an option. It must run once per
    // option at most, and it ends the program with status 2 when the command line stops short.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::cerr << "atmos-sim: " << arg << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    long long n = 0;
    // The name is compared first, so value() consumes an argument only for the matching option.
    // When the number is refused, no later branch matches and the last one reports the option as a
    // bad argument.
    if (arg == "--port" && parseInt(value(), 0, 65535, &n)) {
      options.port = static_cast<unsigned short>(n);
    } else if (arg == "--cert") {
      options.certFile = value();
    } else if (arg == "--key") {
      options.keyFile = value();
    } else if (arg == "--ca-out") {
      options.caCertFile = value();
    } else if (arg == "--user") {
      const std::string text = value();
      // Base64 has no ':', so the last one separates uid and secret.
      const std::size_t colon = text.rfind(':');
      // With "a:b:c2Vj" the uid is "a:b" and the secret "c2Vj". A colon at position 0 would leave
      // the uid empty.
      if (colon == std::string::npos || colon == 0) {
        std::cerr << "atmos-sim: --user wants UID:SECRET\n";
        return 2;
      }
      options.users.push_back({text.substr(0, colon), text.substr(colon + 1)});
    } else if (arg == "--users") {
      std::string error;
      if (!atmossim::readUsersFile(value(), &options.users, &error)) {
        std::cerr << "atmos-sim: " << error << "\n";
        return 2;
      }
    } else if (arg == "--date-window" && parseInt(value(), 0, 100LL * 365 * 86400, &n)) {
      options.dateWindowSeconds = static_cast<int>(n);
    } else if (arg == "--data-dir") {
      options.dataDir = value();
    } else if (arg == "--page-size" && parseInt(value(), 1, 1000000, &n)) {
      options.maxPage = static_cast<std::size_t>(n);
    } else if (arg == "--list-order") {
      if (!atmossim::parseListOrder(value(), &options.listOrder, &options.listSeed)) {
        std::cerr << "atmos-sim: --list-order wants creation, reverse or shuffle[:SEED]\n";
        return 2;
      }
    } else if (arg == "--version") {
      options.version = value();
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "atmos-sim: bad argument " << arg << "\n" << kUsage;
      return 2;
    }
  }

  try {
    boost::asio::io_context io;
    // Registered before the server starts, so a signal that arrives during the start is kept for
    // the wait below and does not kill the process.
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    atmossim::Server server;
    const unsigned short port = server.start(options);
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(port));
    // Stdout is fully buffered when it goes to a pipe or a file, so without the flush a parent
    // process waiting for the port would not see the line.
    std::fflush(stdout);
    // The handler can be empty: this wait is the only work of io, so run() returns once a signal
    // has completed it. The server answers requests on its own threads meanwhile.
    signals.async_wait([](const boost::system::error_code&, int) {});
    io.run();
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "atmos-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
