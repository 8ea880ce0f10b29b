// qel-bench: how fast the plug-in moves an image through the store, against
// the best a plain client can do over the same connection type.
//
//   qel-bench [--size-mib N] [--chunk-mib N] [--plugin PATH] [--sim PATH]
//
// Starts atmos-sim as a child process with a fresh CA and a user with a random
// secret, then runs two passes, each in a process of its own so that each
// reports its own peak memory:
//   plug-in: the built library loaded with dlopen and driven through its
//            tables: create an image, write it in chunks, close, open, read it
//            back in chunks, close;
//   direct:  the same bytes as one POST and ranged PUTs of the same chunk size
//            on one libcurl easy handle that keeps its connection, then ranged
//            GETs, each request signed for real and TLS verified.
// Both passes check every byte they read back.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host_calls.h"
#include "plugin_host.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
const char kUid[] = "bench/user1";

struct Settings {
    uint64_t size = 1024 * kMiB;
    uint64_t chunk = 10 * kMiB;  // the plug-in's default write buffer size
    std::string pluginPath = QEL_PLUGIN_PATH;
    std::string simPath = ATMOS_SIM_PATH;
    std::string providerFile = QEL_PROVIDER_FILE;
};

// What a pass reports to the parent through a pipe.
struct PassResult {
    int ok = 0;
    double writeSeconds = 0;
    double readSeconds = 0;
    long peakKiB = 0;
    // Requests the emulator counted for the pass before this one and for this one.
    unsigned long long previousRequests = 0;
    unsigned long long requests = 0;
    char message[512] = {0};
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peakKiB() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;  // KiB on Linux
}

std::string base64(const unsigned char* data, size_t length) {
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, static_cast<int>(length));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string randomSecret() {
    unsigned char key[30];
    if (RAND_bytes(key, sizeof key) != 1) return {};
    return base64(key, sizeof key);
}

// The image bytes: one random chunk, each chunk stamped with its index in its
// first eight bytes, so that a chunk read back in the wrong place shows.
class Pattern {
public:
    explicit Pattern(uint64_t chunk) : bytes_(chunk) {
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (size_t i = 0; i < bytes_.size(); ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            bytes_[i] = static_cast<unsigned char>(x >> 32);
        }
    }
    const unsigned char* chunk(uint64_t index) {
        std::memcpy(bytes_.data(), &index, sizeof index);
        return bytes_.data();
    }
    bool matches(uint64_t index, const unsigned char* data, size_t length) {
        return std::memcmp(chunk(index), data, length) == 0;
    }

private:
    std::vector<unsigned char> bytes_;
};

// ---- the emulator as a child process ----

struct Emulator {
    pid_t pid = -1;
    unsigned short port = 0;
};

bool startEmulator(const Settings& s, const std::string& dir, const std::string& secret, Emulator& e) {
    std::string usersFile = dir + "/users";
    {
        std::ofstream users(usersFile);
        users << kUid << " " << secret << "\n";
    }
    chmod(usersFile.c_str(), 0600);
    int fds[2];
    if (pipe(fds) != 0) return false;
    e.pid = fork();
    if (e.pid < 0) return false;
    if (e.pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::string ca = dir + "/cacert.pem";
        execl(s.simPath.c_str(), s.simPath.c_str(), "--ca-out", ca.c_str(), "--users", usersFile.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[256] = {0};
    bool got = out != nullptr && std::fgets(line, sizeof line, out) != nullptr;
    if (out) std::fclose(out);
    unsigned port = 0;
    if (!got || std::sscanf(line, "listening on 127.0.0.1:%u", &port) != 1) return false;
    e.port = static_cast<unsigned short>(port);
    return true;
}

void stopEmulator(Emulator& e) {
    if (e.pid <= 0) return;
    kill(e.pid, SIGTERM);
    waitpid(e.pid, nullptr, 0);
    e.pid = -1;
}

// ---- the plug-in pass ----

int logToStderr(void*, const char* text, int32_t level) {
    std::fprintf(stderr, "plug-in log (%d): %s\n", level, text);
    return 0;
}

template <typename Fn>
bool need(Fn fn, const char* what, PassResult& r) {
    if (fn != nullptr) return true;
    std::snprintf(r.message, sizeof r.message, "the plug-in has no %s", what);
    return false;
}

bool failed(int status, const char* what, PassResult& r) {
    if (status == STS_EOK) return false;
    std::snprintf(r.message, sizeof r.message, "%s answered %s", what, qelhost::statusText(status).c_str());
    return true;
}

void fillImageDefinition(sts_image_def_v10_t& d, const char* name) {
    std::memset(&d, 0, sizeof d);
    d.img_version = 10;
    std::snprintf(d.img_basename, sizeof d.img_basename, "%s", name);
    std::snprintf(d.img_date, sizeof d.img_date, "%lld", static_cast<long long>(std::time(nullptr)));
    std::snprintf(d.img_policy, sizeof d.img_policy, "bench");
}

PassResult pluginPass(const Settings& s, const std::string& dir, const std::string& secret, unsigned short port) {
    PassResult r;
    // The chunk size is also the plug-in's write buffer and read window.
    {
        std::ofstream pref(dir + "/libstspiqel.pref");
        pref << "qel:WRITE_BUFFER_SIZE=" << s.chunk << "\nqel:WRITE_BUFFER_NUM=1\nqel:READ_BUFFER_SIZE=" << s.chunk
             << "\n";
    }
    std::error_code ec;
    std::filesystem::copy_file(s.providerFile, dir + "/CloudProvider.xml",
                               std::filesystem::copy_options::overwrite_existing, ec);

    qelhost::PluginHost host;
    std::string error;
    if (!host.load(s.pluginPath, error)) {
        std::snprintf(r.message, sizeof r.message, "cannot load %s: %s", s.pluginPath.c_str(), error.c_str());
        return r;
    }
    if (failed(host.init(STS_API_VERSION, dir + "/"), "stspi_init", r)) return r;
    host.init2(STS_API_VERSION);

    auto openServer = host.slot<stspi_open_server_fn>(STSPI_SLOT_OPEN_SERVER);
    auto closeServer = host.slot<stspi_close_server_fn>(STSPI_SLOT_CLOSE_SERVER);
    auto createImage = host.slot<stspi_create_image_v10_fn>(STSPI_SLOT_CREATE_IMAGE_V10);
    auto openImage = host.slot<stspi_open_image_v10_fn>(STSPI_SLOT_OPEN_IMAGE_V10);
    auto writeImage = host.slot<stspi_write_image_fn>(STSPI_SLOT_WRITE_IMAGE);
    auto readImage = host.slot<stspi_read_image_fn>(STSPI_SLOT_READ_IMAGE);
    auto closeImage = host.slot<stspi_close_image_fn>(STSPI_SLOT_CLOSE_IMAGE);
    auto createLsu = host.lsuSlot<stspi_create_lsu_v11_fn>(STSPI_LSU_SLOT_CREATE_LSU_V11);
    auto closeLsu = host.lsuSlot<stsp_close_lsu_fn>(STSPI_LSU_SLOT_CLOSE_LSU);
    if (!need(openServer, "stspi_open_server", r) || !need(closeServer, "stspi_close_server", r) ||
        !need(createImage, "stspi_create_image_v10", r) || !need(openImage, "stspi_open_image_v10", r) ||
        !need(writeImage, "stspi_write_image", r) || !need(readImage, "stspi_read_image", r) ||
        !need(closeImage, "stspi_close_image", r)) {
        host.terminate();
        return r;
    }

    sts_session_def_v7_t session;
    std::memset(&session, 0, sizeof session);
    session.sd_log_func = logToStderr;
    // Lookups that find nothing are logged as errors on the way; the answers tell what failed.
    session.sd_log_mask = 0;
    sts_credentials_t credentials;
    std::memset(&credentials, 0, sizeof credentials);
    std::memcpy(credentials.sc_texts, kUid, sizeof kUid);
    std::memcpy(credentials.sc_texts + sizeof kUid, secret.c_str(), secret.size() + 1);

    std::string serverName = "qel:qel:127.0.0.1:" + std::to_string(port);
    stsp_server_handle_s* server = nullptr;
    int status = openServer(&session, serverName.c_str(), &credentials, nullptr, &server);
    std::memset(&credentials, 0, sizeof credentials);
    if (failed(status, "stspi_open_server", r)) {
        host.terminate();
        return r;
    }
    stsp_lsu lsu;
    std::memset(&lsu, 0, sizeof lsu);
    lsu.sl_server_handle = server;
    std::snprintf(lsu.sl_lsu_name, sizeof lsu.sl_lsu_name, "bench-lsu");
    if (createLsu != nullptr && closeLsu != nullptr) {
        sts_lsu_def_v11_t lsuDefinition;
        std::memset(&lsuDefinition, 0, sizeof lsuDefinition);
        lsuDefinition.sld_version = 11;
        std::snprintf(lsuDefinition.sld_name, sizeof lsuDefinition.sld_name, "%s", lsu.sl_lsu_name);
        stsp_lsu_handle_s* lsuHandle = nullptr;
        if (createLsu(server, &lsuDefinition, &lsuHandle) == STS_EOK) closeLsu(lsuHandle);
    }

    sts_image_def_v10_t definition;
    fillImageDefinition(definition, "bench-image");
    Pattern pattern(s.chunk);
    std::vector<unsigned char> readBuffer(s.chunk);
    bool ok = false;
    do {
        auto start = std::chrono::steady_clock::now();
        stsp_image_handle_s* image = nullptr;
        if (failed(createImage(&lsu, &definition, 0, &image), "stspi_create_image_v10", r)) break;
        bool written = true;
        for (uint64_t offset = 0, index = 0; offset < s.size && written; offset += s.chunk, ++index) {
            uint64_t length = std::min(s.chunk, s.size - offset);
            uint64_t done = 0;
            written = !failed(writeImage(image, nullptr, pattern.chunk(index), length, offset, &done),
                              "stspi_write_image", r);
            if (written && done != length) {
                std::snprintf(r.message, sizeof r.message, "stspi_write_image took %llu of %llu bytes",
                              static_cast<unsigned long long>(done), static_cast<unsigned long long>(length));
                written = false;
            }
        }
        status = closeImage(image, 0, nullptr);
        if (!written || failed(status, "stspi_close_image after writing", r)) break;
        r.writeSeconds = secondsSince(start);

        start = std::chrono::steady_clock::now();
        if (failed(openImage(&lsu, &definition, kImageModeRead, &image), "stspi_open_image_v10", r)) break;
        bool read = true;
        for (uint64_t offset = 0, index = 0; offset < s.size && read; offset += s.chunk, ++index) {
            uint64_t length = std::min(s.chunk, s.size - offset);
            uint64_t got = 0;
            read = !failed(readImage(image, readBuffer.data(), length, offset, &got), "stspi_read_image", r);
            if (read && (got != length || !pattern.matches(index, readBuffer.data(), length))) {
                std::snprintf(r.message, sizeof r.message, "the bytes read at offset %llu differ",
                              static_cast<unsigned long long>(offset));
                read = false;
            }
        }
        status = closeImage(image, 0, nullptr);
        if (!read || failed(status, "stspi_close_image after reading", r)) break;
        r.readSeconds = secondsSince(start);
        ok = true;
    } while (false);

    closeServer(server);
    host.terminate();
    r.ok = ok ? 1 : 0;
    r.peakKiB = peakKiB();
    return r;
}

// ---- the direct pass: a plain, correctly signed Atmos client ----

class DirectClient {
public:
    DirectClient(unsigned short port, const std::string& caFile, std::string secret)
        : base_("https://127.0.0.1:" + std::to_string(port)), secret_(std::move(secret)), curl_(curl_easy_init()) {
        curl_easy_setopt(curl_, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &DirectClient::onBody);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &DirectClient::onHeader);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
    }
    ~DirectClient() { curl_easy_cleanup(curl_); }
    DirectClient(const DirectClient&) = delete;
    DirectClient& operator=(const DirectClient&) = delete;

    // One request; answers the HTTP status (0 for a transport failure, with
    // the reason in error). A body read goes into sink, at most sinkSize bytes.
    long send(const char* method, const std::string& resource, const std::string& range, const void* body,
              size_t bodyLength, unsigned char* sink, size_t sinkSize) {
        sink_ = sink;
        sinkSize_ = sinkSize;
        received_ = 0;
        location_.clear();
        std::string date = httpDate();
        std::string toSign = std::string(method) + "\napplication/octet-stream\n" + range + "\n\n" + resource +
                             "\nx-emc-date:" + date + "\nx-emc-uid:" + kUid;
        std::vector<std::string> lines = {"Expect:", "content-type: application/octet-stream",
                                          "x-emc-date: " + date, std::string("x-emc-uid: ") + kUid,
                                          "x-emc-signature: " + signature(toSign)};
        if (!range.empty()) lines.push_back("range: " + range);
        curl_slist* headers = nullptr;
        for (const std::string& line : lines) headers = curl_slist_append(headers, line.c_str());

        std::string url = base_ + resource;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
        if (std::strcmp(method, "GET") == 0) {
            curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
        } else {
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body ? body : "");
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLength));
            curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, std::strcmp(method, "POST") == 0 ? nullptr : method);
        }
        CURLcode code = curl_easy_perform(curl_);
        curl_slist_free_all(headers);
        long httpStatus = 0;
        if (code != CURLE_OK) {
            error = curl_easy_strerror(code);
            return 0;
        }
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &httpStatus);
        long made = 0;
        curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &made);
        connections_ += made;
        return httpStatus;
    }

    const std::string& location() const { return location_; }
    size_t received() const { return received_; }
    // Connections opened over all requests so far.
    long connectionsMade() const { return connections_; }
    std::string error;

private:
    static std::string httpDate() {
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return text;
    }

    // HMAC-SHA1 keyed with the decoded secret, in Base64.
    std::string signature(const std::string& text) const {
        std::vector<unsigned char> key(secret_.size() + 3);
        int keyLength = EVP_DecodeBlock(key.data(), reinterpret_cast<const unsigned char*>(secret_.data()),
                                        static_cast<int>(secret_.size()));
        // EVP_DecodeBlock counts the padding as key bytes.
        for (size_t i = secret_.size(); i > 0 && secret_[i - 1] == '='; --i) --keyLength;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLength = 0;
        HMAC(EVP_sha1(), key.data(), keyLength < 0 ? 0 : keyLength,
             reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &digestLength);
        return base64(digest, digestLength);
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        auto* client = static_cast<DirectClient*>(self);
        size_t n = size * count;
        if (client->sink_ == nullptr) return n;  // error bodies and the like
        if (n > client->sinkSize_ - client->received_) return 0;
        std::memcpy(client->sink_ + client->received_, data, n);
        client->received_ += n;
        return n;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        auto* client = static_cast<DirectClient*>(self);
        std::string line(data, size * count);
        if (line.size() > 9 && strncasecmp(line.c_str(), "location:", 9) == 0) {
            std::string value = line.substr(9);
            value.erase(0, value.find_first_not_of(' '));
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
            client->location_ = value;
        }
        return size * count;
    }

    std::string base_;
    std::string secret_;
    CURL* curl_;
    unsigned char* sink_ = nullptr;
    size_t sinkSize_ = 0;
    size_t received_ = 0;
    long connections_ = 0;
    std::string location_;
};

// The emulator's count of the store requests it served since its last reset.
unsigned long long requestCount(DirectClient& client) {
    unsigned char text[32] = {0};
    long status = client.send("GET", "/_sim/counters?method=", "", nullptr, 0, text, sizeof text - 1);
    return status == 200 ? std::strtoull(reinterpret_cast<char*>(text), nullptr, 10) : 0;
}

std::string byteRange(uint64_t offset, uint64_t length) {
    return "Bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
}

PassResult directPass(const Settings& s, const std::string& dir, const std::string& secret, unsigned short port) {
    PassResult r;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    {
        DirectClient client(port, dir + "/cacert.pem", secret);
        Pattern pattern(s.chunk);
        std::vector<unsigned char> readBuffer(s.chunk);
        bool ok = false;
        do {
            r.previousRequests = requestCount(client);
            // The store drops what the plug-in pass left, so it holds one copy at a time.
            long status = client.send("POST", "/_sim/reset", "", nullptr, 0, nullptr, 0);
            if (status != 200) {
                std::snprintf(r.message, sizeof r.message, "the emulator's reset answered %ld %s", status,
                              client.error.c_str());
                break;
            }
            auto start = std::chrono::steady_clock::now();
            status = client.send("POST", "/rest/objects", "", nullptr, 0, nullptr, 0);
            if (status != 201 || client.location().empty()) {
                std::snprintf(r.message, sizeof r.message, "create answered %ld %s", status, client.error.c_str());
                break;
            }
            std::string resource = client.location();
            bool written = true;
            for (uint64_t offset = 0, index = 0; offset < s.size && written; offset += s.chunk, ++index) {
                uint64_t length = std::min(s.chunk, s.size - offset);
                status = client.send("PUT", resource, byteRange(offset, length), pattern.chunk(index), length,
                                     nullptr, 0);
                if (status != 200) {
                    std::snprintf(r.message, sizeof r.message, "PUT at %llu answered %ld %s",
                                  static_cast<unsigned long long>(offset), status, client.error.c_str());
                    written = false;
                }
            }
            if (!written) break;
            r.writeSeconds = secondsSince(start);

            start = std::chrono::steady_clock::now();
            bool read = true;
            for (uint64_t offset = 0, index = 0; offset < s.size && read; offset += s.chunk, ++index) {
                uint64_t length = std::min(s.chunk, s.size - offset);
                status = client.send("GET", resource, byteRange(offset, length), nullptr, 0, readBuffer.data(),
                                     readBuffer.size());
                if (status != 206 || client.received() != length ||
                    !pattern.matches(index, readBuffer.data(), length)) {
                    std::snprintf(r.message, sizeof r.message, "GET at %llu answered %ld with %zu bytes %s",
                                  static_cast<unsigned long long>(offset), status, client.received(),
                                  client.error.c_str());
                    read = false;
                }
            }
            if (!read) break;
            r.readSeconds = secondsSince(start);
            r.requests = requestCount(client);
            ok = client.connectionsMade() == 1;
            if (!ok) {
                std::snprintf(r.message, sizeof r.message, "the client made %ld connections, not one",
                              client.connectionsMade());
            }
        } while (false);
        r.ok = ok ? 1 : 0;
    }
    curl_global_cleanup();
    r.peakKiB = peakKiB();
    return r;
}

// Runs a pass in a child process and collects its result.
template <typename Pass>
PassResult runForked(Pass pass) {
    PassResult r;
    int fds[2];
    if (pipe(fds) != 0) {
        std::snprintf(r.message, sizeof r.message, "pipe failed");
        return r;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        PassResult result = pass();
        ssize_t written = write(fds[1], &result, sizeof result);
        _exit(written == static_cast<ssize_t>(sizeof result) ? 0 : 1);
    }
    close(fds[1]);
    ssize_t got = pid > 0 ? read(fds[0], &r, sizeof r) : -1;
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    if (got != static_cast<ssize_t>(sizeof r)) {
        r = PassResult();
        std::snprintf(r.message, sizeof r.message, "the pass ended without a result");
    }
    return r;
}

double mibPerSecond(uint64_t bytes, double seconds) { return seconds > 0 ? bytes / double(kMiB) / seconds : 0; }

bool parseMiB(const char* text, uint64_t& out) {
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || value == 0 || value > 1024 * 1024) return false;
    out = value * kMiB;
    return true;
}

void usage() {
    std::fprintf(stderr,
                 "usage: qel-bench [--size-mib N] [--chunk-mib N] [--plugin PATH] [--sim PATH]\n"
                 "  --size-mib N   image size (default 1024)\n"
                 "  --chunk-mib N  host chunk, plug-in write buffer and read window, and the size of\n"
                 "                 each direct PUT and GET (default 10, from 1 to 1024)\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Settings s;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--size-mib" && hasValue && parseMiB(argv[i + 1], s.size)) {
            ++i;
        } else if (arg == "--chunk-mib" && hasValue && parseMiB(argv[i + 1], s.chunk) && s.chunk <= 1024 * kMiB) {
            ++i;
        } else if (arg == "--plugin" && hasValue) {
            s.pluginPath = argv[++i];
        } else if (arg == "--sim" && hasValue) {
            s.simPath = argv[++i];
        } else {
            usage();
            return 2;
        }
    }

    char pattern[] = "/tmp/qel-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string dir = pattern;
    std::string secret = randomSecret();
    Emulator emulator;
    int code = 1;
    if (secret.empty() || !startEmulator(s, dir, secret, emulator)) {
        std::fprintf(stderr, "cannot start the emulator %s\n", s.simPath.c_str());
    } else {
        std::printf("image %llu MiB in chunks of %llu MiB, emulator on 127.0.0.1:%u\n",
                    static_cast<unsigned long long>(s.size / kMiB), static_cast<unsigned long long>(s.chunk / kMiB),
                    static_cast<unsigned>(emulator.port));
        std::fflush(stdout);
        PassResult plugin = runForked([&] { return pluginPass(s, dir, secret, emulator.port); });
        if (!plugin.ok) std::fprintf(stderr, "plug-in pass failed: %s\n", plugin.message);
        PassResult direct = runForked([&] { return directPass(s, dir, secret, emulator.port); });
        if (!direct.ok) std::fprintf(stderr, "direct pass failed: %s\n", direct.message);
        std::fflush(stderr);
        double pw = mibPerSecond(s.size, plugin.writeSeconds), pr = mibPerSecond(s.size, plugin.readSeconds);
        double dw = mibPerSecond(s.size, direct.writeSeconds), dr = mibPerSecond(s.size, direct.readSeconds);
        std::printf("%-8s %12s %12s %16s %10s\n", "", "write MiB/s", "read MiB/s", "peak memory MiB", "requests");
        if (plugin.ok) {
            std::printf("%-8s %12.1f %12.1f %16.1f %10llu\n", "plug-in", pw, pr, plugin.peakKiB / 1024.0,
                        direct.previousRequests);
        }
        if (direct.ok) {
            std::printf("%-8s %12.1f %12.1f %16.1f %10llu\n", "direct", dw, dr, direct.peakKiB / 1024.0,
                        direct.requests);
        }
        if (plugin.ok && direct.ok) {
            std::printf("%-8s %12.2f %12.2f   (plug-in / direct)\n", "ratio", pw / dw, pr / dr);
            code = 0;
        }
    }
    stopEmulator(emulator);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return code;
}
