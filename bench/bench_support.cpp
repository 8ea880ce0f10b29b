/*
 * Runs each measuring pass in a forked child and carries its results back over a pipe as
 * "key=value" lines, which the parent gathers until the pipe closes or the time limit passes. A
 * second kind of child, such as the emulator, stays alive after it has announced itself with one
 * line. Requests to the emulator's control surface go through libcurl, either in the calling
 * process or inside a pass of their own. The rest reads memory, CPU and version facts from the
 * system and generates the image bytes that transfers are checked against.
 */
#include "bench_support.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace bench {

const char kUid[] = "bench/user1";

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// RUSAGE_SELF adds up the threads of the calling process and leaves out its children, so a pass
// measures its own work and not the emulator's.
double cpuSeconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    unsigned long long pages = 0, resident = 0;
    statm >> pages >> resident;
    // statm counts in pages, its second field being the resident ones, hence the multiplication by
    // the page size.
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / kMiB;
}

bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    // Writing 5 makes Linux reset the resident high-water mark. The flush below sends it at once,
    // so the result shows whether the kernel took it.
    clear << "5\n";
    return static_cast<bool>(clear.flush());
}

double peakSinceResetMiB() {
    std::ifstream status("/proc/self/status");
    std::string name;
    while (status >> name) {
        if (name == "VmHWM:") {
            unsigned long long kib = 0;
            status >> kib;
            return kib / 1024.0;
        }
        // Skips the rest of the line, so that the next word read is again a field name.
        status.ignore(4096, '\n');
    }
    return 0;
}

double peakMiB() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;  // KiB on Linux
}

// Fills the chunk from a xorshift generator with a fixed seed. Two Patterns of the same chunk size
// therefore hold the same bytes, even in different processes, and one can check what the other
// wrote.
Pattern::Pattern(uint64_t chunk) : bytes_(chunk) {
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < bytes_.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        bytes_[i] = static_cast<unsigned char>(x >> 32);
    }
}

// Stamps the index into the one shared buffer and returns that buffer, so the pointer shows this
// chunk only until the next call of chunk or matches. One Pattern must not be used by several
// threads at once. A chunk shorter than the index takes just the first bytes of it.
const unsigned char* Pattern::chunk(uint64_t index) {
    std::memcpy(bytes_.data(), &index, std::min(sizeof index, bytes_.size()));
    return bytes_.data();
}

bool Pattern::matches(uint64_t index, const unsigned char* data, size_t length) {
    // The length is tested first to keep memcmp inside the buffer; a shorter last piece is
    // compared with the beginning of the chunk.
    return length <= bytes_.size() && std::memcmp(chunk(index), data, length) == 0;
}

// ---- the emulator ----

bool Emulator::start(const std::string& simPath, const std::string& dir, const std::string& secret,
                     std::string& error) {
    const std::string usersFile = dir + "/users";
    {
        // The inner block closes the file before the emulator is started and reads it.
        std::ofstream users(usersFile);
        users << kUid << " " << secret << "\n";
        if (!users.flush()) {
            error = "cannot write " + usersFile;
            return false;
        }
    }
    chmod(usersFile.c_str(), 0600);
    const std::string ca = dir + "/cacert.pem";
    std::string line;
    unsigned port = 0;
    const bool started = process_.start(
        [&](int fd) {
            // The pipe becomes the emulator's standard output, so its "listening on" line is the
            // one start waits for.
            dup2(fd, 1);
            close(fd);
            execl(simPath.c_str(), simPath.c_str(), "--ca-out", ca.c_str(), "--users", usersFile.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only when execl fails. The pipe then closes without a line, which the parent
            // sees as a failed start.
            _exit(127);
        },
        line);
    if (!started || std::sscanf(line.c_str(), "listening on 127.0.0.1:%u", &port) != 1) {
        error = "the emulator " + simPath + " did not start";
        // The program may be running although its line could not be parsed, so it is ended here.
        stop();
        return false;
    }
    port_ = static_cast<unsigned short>(port);
    return true;
}

// ---- passes ----

namespace {

// Continues after short writes and interrupts; on another error the rest of the text is dropped
// without notice to the caller.
void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Takes the complete lines out of pending and leaves an unfinished one for the next read:
// "a=1\nb=" stores a and keeps "b=". The split is at the first '=', so a value may contain more of
// them, and a repeated key keeps its last value.
void parseLines(std::string& pending, std::map<std::string, std::string>& values) {
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
}

}  // namespace

void PassReport::put(const std::string& key, double value) {
    char text[64];
    // Nine significant digits carry whole numbers up to 999999999 exactly; larger ones may be
    // rounded.
    std::snprintf(text, sizeof text, "%.9g", value);
    put(key, std::string(text));
}

void PassReport::put(const std::string& key, const std::string& text) {
    std::string line = key + "=" + text;
    // A line break inside the text would end the record early and turn the rest into a line of its
    // own.
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    writeAll(fd_, line + "\n");
}

// A missing key reads as 0, the same as a measured zero; has tells the two apart.
double PassOutcome::number(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? 0.0 : std::strtod(it->second.c_str(), nullptr);
}

std::string PassOutcome::text(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

// The time limit comes first, since a pass that ran out of time also lacks its end mark. An empty
// string means that the pass gave a full result.
std::string PassOutcome::failure() const {
    if (timedOut) return "not finished in " + std::to_string(timeoutSeconds) + " s";
    if (has("error")) return text("error");
    if (!finished) return "the pass ended without a result";
    return std::string();
}

PassOutcome runPass(int timeoutSeconds, const std::function<void(PassReport&)>& pass) {
    PassOutcome outcome;
    outcome.timeoutSeconds = timeoutSeconds;
    int fds[2];
    if (pipe(fds) != 0) {
        outcome.values["error"] = "pipe failed";
        return outcome;
    }
    // Empties the stdio buffers before the fork; otherwise the child would inherit pending output
    // and print it a second time.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        outcome.values["error"] = "fork failed";
        return outcome;
    }
    if (pid == 0) {
        close(fds[0]);
        PassReport report(fds[1]);
        try {
            pass(report);
        } catch (const std::exception& e) {
            report.fail(std::string("exception: ") + e.what());
        }
        // Sent after a failure as well: "done" says that the pass reached its end, and "error"
        // that it went wrong, which is why ok() looks at both.
        report.put("done", 1.0);
        std::fflush(nullptr);
        // Leaves without running the exit handlers and static destructors inherited from the
        // parent.
        _exit(0);
    }
    // While the parent held this end open, read could not report the end of the pipe.
    close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    std::string pending;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome.timedOut = true;
            break;
        }
        struct pollfd p = {fds[0], POLLIN, 0};
        // Waits at most a second at a time; after a quiet second the loop goes back to check the
        // deadline.
        const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        parseLines(pending, outcome.values);
    }
    close(fds[0]);
    // The kill must precede waitpid, which would otherwise wait for a pass that is over its limit.
    // After the end of the pipe the child is left to exit by itself.
    if (outcome.timedOut) kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    outcome.finished = !outcome.timedOut && outcome.has("done");
    return outcome;
}

// Returns once the child has written its first line or closed the pipe without one. In the latter
// case the child is stopped and reaped before false is returned.
bool ChildProcess::start(const std::function<void(int fd)>& body, std::string& firstLine) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid_ == 0) {
        close(fds[0]);
        body(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    char line[256] = {0};
    const bool got = in != nullptr && std::fgets(line, sizeof line, in) != nullptr;
    // This also closes the read end, so a child that writes to the pipe later gets SIGPIPE or
    // EPIPE.
    if (in != nullptr) std::fclose(in);
    if (!got) {
        stop();
        return false;
    }
    firstLine = line;
    while (!firstLine.empty() && firstLine.back() == '\n') firstLine.pop_back();
    return true;
}

void ChildProcess::stop(int signal) {
    // kill with pid -1 would signal every process the user may signal. Since pid_ goes back to -1
    // below, the destructor can follow an explicit stop without harm.
    if (pid_ <= 0) return;
    kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// ---- the control surface ----

namespace {

size_t appendBody(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    // libcurl aborts the transfer when the callback returns another number than it was given.
    return size * count;
}

// The value of "name":"..." at or after from in a counters text; npos past it.
std::string jsonString(const std::string& json, const char* name, size_t& from) {
    const std::string key = std::string("\"") + name + "\":\"";
    size_t at = json.find(key, from);
    if (at == std::string::npos) {
        from = std::string::npos;
        return std::string();
    }
    std::string value;
    size_t i = at + key.size();
    for (; i < json.size() && json[i] != '"'; ++i) {
        // Drops the backslash and keeps the character after it, so an escaped quote does not end
        // the value; a \n comes out as a plain n.
        if (json[i] == '\\' && i + 1 < json.size()) ++i;
        value += json[i];
    }
    // Left at the closing quote, so that the next search goes on behind this value.
    from = i;
    return value;
}

// The query is cut off first: "/rest/objects?x" is a listing, while "/rest/objects/abc" names one
// object.
bool isListing(const std::string& path) {
    const std::string bare = path.substr(0, path.find('?'));
    return bare == "/rest/objects" || bare == "/rest/objects/";
}

// Relies on each entry giving method, path and count in that order, as one position moves forward
// through the text. An entry with GET, "/rest/objects/abc" and 3 adds 3 to getObject. A missing
// field ends the parse and keeps what was summed so far.
void parseCounts(const std::string& json, RequestCounts& counts) {
    counts = RequestCounts();
    size_t at = 0;
    for (;;) {
        const std::string method = jsonString(json, "method", at);
        if (at == std::string::npos) return;
        const std::string path = jsonString(json, "path", at);
        if (at == std::string::npos) return;
        const size_t number = json.find("\"count\":", at);
        if (number == std::string::npos) return;
        const uint64_t n = std::strtoull(json.c_str() + number + 8, nullptr, 10);
        at = number + 8;
        if (method == "POST") {
            counts.post += n;
        } else if (method == "PUT") {
            counts.put += n;
        } else if (method == "GET") {
            (isListing(path) ? counts.getListing : counts.getObject) += n;
        } else if (method == "HEAD") {
            counts.head += n;
        } else if (method == "DELETE") {
            counts.del += n;
        } else {
            counts.other += n;
        }
    }
}

// The pipe keys in the order of the fields in countField. Both lists must change together, or
// counts end up under the wrong name.
const char* const kCountKeys[] = {"post", "put", "get", "listing", "head", "delete", "other"};

uint64_t* countField(RequestCounts& c, size_t i) {
    uint64_t* fields[] = {&c.post, &c.put, &c.getObject, &c.getListing, &c.head, &c.del, &c.other};
    return fields[i];
}

}  // namespace

bool controlRequest(const Endpoint& store, const char* method, const std::string& path, std::string& body,
                    std::string& error) {
    body.clear();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        error = "curl_easy_init failed";
        return false;
    }
    const std::string url = "https://127.0.0.1:" + std::to_string(store.port) + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The emulator signs with its own CA, so the server certificate is checked against that file.
    curl_easy_setopt(curl, CURLOPT_CAINFO, store.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (std::strcmp(method, "POST") == 0) {
        // An empty body makes libcurl send a POST; GET is its default and needs no option.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    } else if (std::strcmp(method, "GET") != 0) {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    }
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK || status != 200) {
        error = std::string(method) + " " + path + " failed: " +
                (code != CURLE_OK ? curl_easy_strerror(code) : "HTTP " + std::to_string(status));
        return false;
    }
    return true;
}

bool readCounts(const Endpoint& store, RequestCounts& counts, std::string& error) {
    std::string json;
    if (!controlRequest(store, "GET", "/_sim/counters", json, error)) return false;
    parseCounts(json, counts);
    return true;
}

bool resetStore(const Endpoint& store, std::string& error) {
    std::string body;
    return controlRequest(store, "POST", "/_sim/reset", body, error);
}

bool resetStoreApart(const Endpoint& store, std::string& error) {
    // A pass that fails the request still ends normally, so the reason travels as its "error" and
    // comes back through failure().
    PassOutcome done = runPass(120, [&](PassReport& report) {
        std::string why;
        if (!resetStore(store, why)) report.fail(why);
    });
    error = done.failure();
    return done.ok();
}

bool readCountsApart(const Endpoint& store, RequestCounts& counts, std::string& error) {
    PassOutcome done = runPass(120, [&](PassReport& report) {
        RequestCounts read;
        std::string why;
        if (!readCounts(store, read, why)) return report.fail(why);
        for (size_t i = 0; i < sizeof kCountKeys / sizeof kCountKeys[0]; ++i)
            report.put(kCountKeys[i], static_cast<double>(*countField(read, i)));
    });
    // After a failure the caller gets zeros for the counts that did not arrive, not its earlier
    // values.
    counts = RequestCounts();
    for (size_t i = 0; i < sizeof kCountKeys / sizeof kCountKeys[0]; ++i)
        *countField(counts, i) = static_cast<uint64_t>(done.number(kCountKeys[i]));
    error = done.failure();
    return done.ok();
}

bool findStoredObject(const Endpoint& store, const std::string& imageName, const std::string& tagPrefix,
                      std::string& id, uint64_t& size, std::string& error) {
    std::string text;
    if (!controlRequest(store, "GET", "/_sim/objects?format=text", text, error)) return false;
    // One object a block of lines: "<id> size=<n>", then "  meta: a=b, ..."
    // and "  listable: t=v, ...".
    std::istringstream lines(text);
    std::string line, current;
    uint64_t currentSize = 0;
    bool named = false, tagged = false;
    // Accepts item only at the beginning of the list or after ", ", so a key that merely ends in
    // the wanted name does not match.
    auto has = [](const std::string& list, const std::string& item) {
        for (size_t at = list.find(item); at != std::string::npos; at = list.find(item, at + 1)) {
            if (at == 0 || (at >= 2 && list.compare(at - 2, 2, ", ") == 0)) return true;
        }
        return false;
    };
    // An object can be judged only when its block is over, since its meta and tag lines follow its
    // id. It is therefore called at the next id line and once more after the last line.
    auto settle = [&] {
        if (current.empty() || !named || !tagged) return false;
        id = current;
        size = currentSize;
        return true;
    };
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != ' ') {
            if (settle()) return true;
            current = line.substr(0, line.find(' '));
            const size_t sized = line.find(" size=");
            currentSize = sized == std::string::npos ? 0 : std::strtoull(line.c_str() + sized + 6, nullptr, 10);
            named = tagged = false;
        } else if (line.compare(0, 8, "  meta: ") == 0) {
            // The added comma closes the last entry too, so that "img1" does not match "img10".
            // Tags are searched without it because a prefix is enough.
            const std::string list = line.substr(8) + ",";
            named = has(list, "image_name=" + imageName + ",");
        } else if (line.compare(0, 12, "  listable: ") == 0) {
            tagged = has(line.substr(12), tagPrefix);
        }
    }
    if (settle()) return true;
    error = "the store holds no object of " + imageName + " tagged " + tagPrefix;
    return false;
}

// ---- the machine ----

std::string cpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 10, "model name") != 0) continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) break;
        size_t from = line.find_first_not_of(' ', colon + 1);
        return from == std::string::npos ? std::string() : line.substr(from);
    }
    return "unknown CPU";
}

unsigned cpuCount() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 0;
}

double memoryGiB() {
    std::ifstream in("/proc/meminfo");
    std::string name;
    unsigned long long kib = 0;
    while (in >> name >> kib) {
        if (name == "MemTotal:") return kib / 1024.0 / 1024.0;
        in.ignore(256, '\n');
    }
    return 0;
}

std::string libcurlVersion() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    std::string text = std::string("libcurl ") + info->version;
    if (info->ssl_version != nullptr) text += std::string(" (") + info->ssl_version + ")";
    return text;
}

std::string opensslVersion() { return OpenSSL_version(OPENSSL_VERSION); }

// "0,5,20" gives three numbers. An empty text or an empty word, as in "5,,20", is refused, and out
// then holds the numbers read before it.
bool parseList(const std::string& text, std::vector<uint64_t>& out) {
    out.clear();
    std::stringstream words(text);
    std::string word;
    while (std::getline(words, word, ',')) {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(word.c_str(), &end, 10);
        if (word.empty() || *end != '\0') return false;
        out.push_back(n);
    }
    return !out.empty();
}

}  // namespace bench
