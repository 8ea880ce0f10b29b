#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {
std::mutex hookMutex;
SleepHook sleepHook;
ClockHook clockHook;
}  // namespace

FILE* openShared(const std::string& path, const char* mode) {
    if (path.empty() || mode == nullptr) return nullptr;
    return std::fopen(path.c_str(), mode);
}

int createExclusive(const std::string& path) {
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

int removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return errno;
    return 0;
}

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool matchWildcard(const char* pattern, const char* name) {
    // Iterative match with backtracking to the last '*'.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '?' ||
            (*pattern != '*' && *pattern &&
             std::tolower(static_cast<unsigned char>(*pattern)) ==
                 std::tolower(static_cast<unsigned char>(*name)))) {
            ++pattern;
            ++name;
        } else if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

int findFiles(const std::string& dir, const std::string& pattern, std::vector<DirEntry>& out) {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return errno;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (!matchWildcard(pattern.c_str(), e->d_name)) continue;
        DirEntry entry;
        entry.name = e->d_name;
        std::string full = dir;
        if (!full.empty() && full.back() != kPathSeparator) full += kPathSeparator;
        full += e->d_name;
        struct stat st;
        if (::stat(full.c_str(), &st) == 0) {
            entry.isDirectory = S_ISDIR(st.st_mode);
            entry.isReadOnly = ::access(full.c_str(), W_OK) != 0;
            entry.size = static_cast<uint64_t>(st.st_size);
        }
        entry.isHidden = e->d_name[0] == '.';
        out.push_back(std::move(entry));
    }
    ::closedir(d);
    return 0;
}

void sleepMs(uint32_t milliseconds) {
    SleepHook hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hook = sleepHook;
    }
    if (hook) {
        hook(milliseconds);
        return;
    }
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

time_t now() {
    ClockHook hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hook = clockHook;
    }
    if (hook) return hook();
    return std::time(nullptr);
}

bool localTime(time_t t, struct tm* out) { return out && ::localtime_r(&t, out) != nullptr; }

bool utcTime(time_t t, struct tm* out) { return out && ::gmtime_r(&t, out) != nullptr; }

long processId() { return static_cast<long>(::getpid()); }

void seedRandom(unsigned seed) { std::srand(seed); }

int random() { return std::rand(); }

void setSleepHook(SleepHook hook) {
    std::lock_guard<std::mutex> lock(hookMutex);
    sleepHook = std::move(hook);
}

void setClockHook(ClockHook hook) {
    std::lock_guard<std::mutex> lock(hookMutex);
    clockHook = std::move(hook);
}

}  // namespace platform
