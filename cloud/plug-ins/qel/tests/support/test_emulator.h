// One in-process store emulator per test program, on loopback with its own
// CA, shared by the store-client and the host-level fixtures.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "atmos_sim.h"
#include "platform.h"

namespace qeltest {

constexpr const char* kUid = "tenant1/user1";
constexpr const char* kSecret = "LJLuryj6zs8ste6Y3jTGQp71xq0=";
constexpr const char* kVersion = "3.0.1";

// A fault for the requests that match method, path and tag ("" any).
inline atmossim::Fault makeFault(atmossim::FaultKind kind, const std::string& method, const std::string& path,
                                 const std::string& tag, int count, int httpStatus = 0, int atmosCode = 0) {
    atmossim::Fault f;
    f.kind = kind;
    f.method = method;
    f.path = path;
    f.tag = tag;
    f.count = count;
    f.httpStatus = httpStatus;
    f.atmosCode = atmosCode;
    return f;
}

class Emulator {
public:
    static Emulator& instance() {
        static Emulator emulator;
        return emulator;
    }
    atmossim::Server& server() { return server_; }
    const std::string& caFile() const { return caFile_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(server_.port()); }

private:
    Emulator() {
        char pattern[] = "/tmp/qel_test_ca_XXXXXX";
        const char* dir = mkdtemp(pattern);
        caDir_ = dir ? dir : "/tmp";
        caFile_ = caDir_ + platform::kPathSeparatorText + "cacert.pem";
        atmossim::Options options;
        options.caCertFile = caFile_;
        options.users.push_back({kUid, kSecret});
        options.version = kVersion;
        server_.start(options);
    }
    ~Emulator() {
        server_.stop();
        if (caDir_ != "/tmp") {
            std::error_code ignored;
            std::filesystem::remove_all(caDir_, ignored);
        }
    }

    atmossim::Server server_;
    std::string caDir_;
    std::string caFile_;
};

}  // namespace qeltest
