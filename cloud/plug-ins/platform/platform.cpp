/*
 * Wraps the POSIX calls for files, directories, time, sleeping and random values behind one
 * namespace. File functions that return an int answer 0 or an errno value, while the open
 * functions return null. Reading with a size bound goes through openRegular, which accepts only
 * regular files. Replacing a file takes two steps: writeNewFileBeside builds a complete copy next
 * to it, then renameFile moves that copy into place. Hooks shared under one mutex let tests
 * replace the sleep and the clock and make the writing steps fail.
 */
#include "platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {
// Guards the three hooks below. It is held only while a hook is copied or set, never while one
// runs, so a slow hook blocks nobody and a hook may itself set another.
std::mutex hookMutex;
SleepHook sleepHook;
ClockHook clockHook;
WriteFaultHook writeFaultHook;

// The error number a test wants for this step of writing path, or 0.
int injectedFault(WriteStep step, const std::string& path) {
    WriteFaultHook hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hook = writeFaultHook;
    }
    return hook ? hook(step, path) : 0;
}

// The open flags of an fopen mode; false for a mode it does not know.
bool openFlags(const char* mode, int& flags, bool& truncate) {
    // An empty mode has '\0' here and ends up in the refusing branch. "r+b" gives O_RDWR, and the
    // "b" is simply passed over.
    const char kind = mode[0];
    const bool update = std::strchr(mode, '+') != nullptr;
    // Truncation is reported apart from the flags because O_TRUNC would empty the file during the
    // open, before its type has been checked.
    truncate = false;
    if (kind == 'r') {
        flags = update ? O_RDWR : O_RDONLY;
    } else if (kind == 'w') {
        flags = (update ? O_RDWR : O_WRONLY) | O_CREAT;
        truncate = true;
    } else if (kind == 'a') {
        flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    } else {
        return false;
    }
    if (std::strchr(mode, 'x') != nullptr) flags |= O_EXCL;
    return true;
}
}  // namespace

// Follows symbolic links and accepts whatever fopen does, unlike openRegular.
FILE* openShared(const std::string& path, const char* mode) {
    if (path.empty() || mode == nullptr) return nullptr;
    return std::fopen(path.c_str(), mode);
}

// The caller owns the returned stream and must close it. On null, errno tells the reason, with
// EINVAL for a bad argument or something that is no regular file.
FILE* openRegular(const std::string& path, const char* mode) {
    int flags = 0;
    bool truncate = false;
    if (path.empty() || mode == nullptr || !openFlags(mode, flags, truncate)) {
        errno = EINVAL;
        return nullptr;
    }
    // O_NONBLOCK: opening a FIFO without a writer would wait forever.
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat st;
    // The open descriptor is examined, not the path, so the file checked is certain to be the file
    // used even if the name changes hands in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    // Truncated only now that it is known to be a regular file.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 || (truncate && ::ftruncate(fd, 0) != 0)) {
        // close may overwrite errno, so the reason for the failure is saved across it.
        int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    // fdopen knows no "x"; the exclusive creation is done.
    std::string streamMode;
    for (const char* c = mode; *c; ++c) {
        if (*c != 'x') streamMode += *c;
    }
    FILE* file = ::fdopen(fd, streamMode.c_str());
    if (file == nullptr) {
        int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

// Returns 0 or an errno value. On an error the content is empty, never a part of the file.
int readRegularFile(const std::string& path, uint64_t bound, std::string& content) {
    content.clear();
    FILE* file = openRegular(path, "rb");
    // O_NOFOLLOW reports a symbolic link as ELOOP. Turning that into EINVAL makes refusalOf
    // describe it as no regular file.
    if (file == nullptr) return errno == ELOOP ? EINVAL : errno;
    char chunk[8192];
    int error = 0;
    for (;;) {
        const size_t got = std::fread(chunk, 1, sizeof chunk, file);
        // The content never exceeds the bound, so the subtraction cannot wrap. With a bound of
        // 10000, the first 8192 bytes leave room for 1808: a second read of 1808 is taken, one of
        // 1809 gives EFBIG.
        if (got > bound - content.size()) {
            error = EFBIG;
            break;
        }
        content.append(chunk, got);
        // A short read means the end or an error, and only ferror tells which. A file of exactly
        // 8192 bytes needs a second read that returns 0.
        if (got < sizeof chunk) {
            if (std::ferror(file)) error = EIO;
            break;
        }
    }
    std::fclose(file);
    if (error != 0) content.clear();
    return error;
}

// An empty answer means the error is not one of the two refusals, so the caller has to word it
// otherwise.
std::string refusalOf(int error, uint64_t bound) {
    if (error == EINVAL) return "is no regular file";
    if (error == EFBIG) return "holds more than " + std::to_string(bound) + " bytes";
    return std::string();
}

// On success the caller owns the file named by newPath and has to rename or remove it. On failure
// newPath is empty and a half-written file is removed. The file at path itself is never touched.
int writeNewFileBeside(const std::string& path, const std::string& text, std::string& newPath) {
    static std::atomic<unsigned> counter{0};
    newPath.clear();
    if (path.empty()) return EINVAL;
    struct stat old;
    const bool hasOld = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    int fd = -1;
    std::string name;
    // The name of another writer's file is never taken over: creation is
    // exclusive and a taken name is followed by the next one.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        name = path + ".new-" + std::to_string(processId()) + "-" + std::to_string(counter++);
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;
    // The mode given to open is cut down by the umask, so the old file's permissions are set
    // explicitly. The mask 07777 drops the file type bits.
    int error = hasOld && ::fchmod(fd, old.st_mode & 07777) != 0 ? errno : 0;
    size_t done = 0;
    while (error == 0 && done < text.size()) {
        // Asked before each write, so a test can fail a later part of a long text. The hook gets
        // the name of the new file, not the path it is meant to replace.
        error = injectedFault(WriteStep::Write, name);
        if (error != 0) break;
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing counts as an input/output error, or the loop could go on
        // forever.
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (error == 0) error = injectedFault(WriteStep::Flush, name);
    // The data is forced to disk before the caller can rename the file. Otherwise a crash could
    // leave the final name on incomplete content.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // The descriptor is closed even when the hook asks for a failure, so nothing leaks. An earlier
    // write or flush error wins over a close error.
    int closeError = injectedFault(WriteStep::Close, name);
    if (::close(fd) != 0 && closeError == 0) closeError = errno;
    if (error == 0) error = closeError;
    if (error != 0) {
        ::unlink(name.c_str());
        return error;
    }
    newPath = name;
    return 0;
}

// An existing target is replaced in one step, so readers see the old file or the new one. Both
// names must be on the same file system.
int renameFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return errno;
    return 0;
}

// The check and the creation are one step: of several callers racing for the path one gets 0 and
// the others EEXIST.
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

// stat follows links, so a link whose target is missing counts as not there.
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
    // Where the last '*' stops taking characters. For "*ab" against "aab", the 'b' fails on the
    // second 'a', so the star takes one character more and the match starts again there.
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

// Entries are added to whatever out already holds, in the order the directory gives them. An empty
// dir means the current one.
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
        // lstat does not follow links, so a symbolic link is listed as neither directory nor
        // regular file. If it fails, the entry is still listed by name.
        if (::lstat(full.c_str(), &st) == 0) {
            entry.isDirectory = S_ISDIR(st.st_mode);
            entry.isRegular = S_ISREG(st.st_mode);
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
    // nanosleep stores the time left back into ts, so after a signal only the rest is slept.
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

// Gives 32 hexadecimal digits, two for each of the 16 bytes.
std::string uniqueToken() {
    unsigned char bytes[16] = {};
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted, so it is called until the
    // array is full.
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (got < sizeof bytes) {
        // Without the random source, the process, the time and a counter
        // still tell this token from every other.
        static std::atomic<uint64_t> counter{0};
        // The shift binds tighter than the exclusive or: the process id lands in the upper 32 bits
        // and the time in the lower ones. Both words together overwrite all 16 bytes.
        uint64_t mix[2] = {static_cast<uint64_t>(::getpid()) << 32 ^ static_cast<uint64_t>(::time(nullptr)),
                           counter.fetch_add(1) ^ reinterpret_cast<uintptr_t>(&got)};
        std::memcpy(bytes, mix, sizeof bytes);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

// Setting an empty hook brings the real sleep back. The clock and write fault hooks work the same
// way.
void setSleepHook(SleepHook hook) {
    std::lock_guard<std::mutex> lock(hookMutex);
    sleepHook = std::move(hook);
}

void setClockHook(ClockHook hook) {
    std::lock_guard<std::mutex> lock(hookMutex);
    clockHook = std::move(hook);
}

void setWriteFaultHook(WriteFaultHook hook) {
    std::lock_guard<std::mutex> lock(hookMutex);
    writeFaultHook = std::move(hook);
}

}  // namespace platform
