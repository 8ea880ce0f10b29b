// The platform layer: the only place that includes POSIX headers. Everything the
// plug-in needs of the operating system goes through here, so the rest of the
// code never hard-codes a path separator and tests can replace the clock and
// sleeping.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Path separator of this platform, as a character and as a text.
constexpr char kPathSeparator = '/';
constexpr const char* kPathSeparatorText = "/";

// The fixed directory of the plug-in log file.
constexpr const char* kLogDirectory = "/opt/morvane/shelvanta/temp/debug";

// Longest path the plug-in builds (the Windows MAX_PATH, kept so that the
// bounds of the file formats stay the same on every platform).
constexpr size_t kMaxPath = 260;

// Opens a file the way the C library's fopen does, shared for reading and
// writing with other openers (POSIX files are always shared).
FILE* openShared(const std::string& path, const char* mode);

// Opens a regular file as openShared does (modes "r", "r+", "w", "w+", "a",
// "a+", each optionally with "x"), but never through a symbolic link and never
// a FIFO, device or directory: such a path answers null with errno set, and
// nothing at it is truncated or waited for.
FILE* openRegular(const std::string& path, const char* mode);

// Reads the whole of a regular file that openRegular opens, at most bound
// bytes of it. Answers 0 and the bytes in content; ENOENT when nothing is at
// path; EINVAL when what is there is no regular file or is a symbolic link;
// EFBIG when it holds more than bound bytes (content is then empty); or the C
// library's error number of a failed open or read.
int readRegularFile(const std::string& path, uint64_t bound, std::string& content);
// Why readRegularFile with that bound did not read a file that is there
// ("is no regular file", "holds more than N bytes"); empty for any other
// answer (a missing file, one that cannot be read, 0).
std::string refusalOf(int error, uint64_t bound);

// Writes text into a new file beside path (same directory, a name no other
// file has, the mode of the file at path when there is one). Answers 0 with
// the new file's name in newPath only when every write, the flush to the disk
// and the close succeeded; otherwise the error number, and the new file is
// gone again. The file at path is not touched.
int writeNewFileBeside(const std::string& path, const std::string& text, std::string& newPath);

// Renames from to to, replacing a file at to in one step. Answers 0 or the C
// library's error number.
int renameFile(const std::string& from, const std::string& to);

// Creates a file only if it does not exist. Answers 0, or the C library's
// error number (EEXIST when it exists already).
int createExclusive(const std::string& path);

// Deletes a file. Answers 0 or the C library's error number.
int removeFile(const std::string& path);

bool fileExists(const std::string& path);
bool isDirectory(const std::string& path);

// One entry of a directory search.
// The entry itself is described, never what a symbolic link points to.
struct DirEntry {
    std::string name;      // file name without the directory
    bool isDirectory = false;
    bool isRegular = false;  // a plain file: no link, directory, FIFO or device
    bool isReadOnly = false;
    bool isHidden = false;  // a name starting with "."
    uint64_t size = 0;
};

// Lists the entries of dir whose names match pattern ('*' any run, '?' one
// character, matched without regard to case as Windows does). "." and ".." are
// left out. Answers 0, or the C library's error number when dir cannot be read.
int findFiles(const std::string& dir, const std::string& pattern, std::vector<DirEntry>& out);

// Wildcard match used by findFiles.
bool matchWildcard(const char* pattern, const char* name);

// Sleeping and time. Tests replace them through the hooks below.
void sleepMs(uint32_t milliseconds);
time_t now();
bool localTime(time_t t, struct tm* out);
bool utcTime(time_t t, struct tm* out);

long processId();

// The seeded pseudo-random generator of the C library (srand/rand).
void seedRandom(unsigned seed);
int random();
constexpr int kRandomMax = 2147483647;

// 32 lower-case hexadecimal characters from the system's random source,
// unlike any other this or another process draws.
std::string uniqueToken();

// Test seams. A null function restores the real behaviour.
using SleepHook = std::function<void(uint32_t milliseconds)>;
using ClockHook = std::function<time_t()>;
void setSleepHook(SleepHook hook);
void setClockHook(ClockHook hook);

// The steps of writeNewFileBeside that a test can make fail: the hook is asked
// before each of them and a non-zero answer is taken as that step's error
// number.
enum class WriteStep { Write, Flush, Close };
using WriteFaultHook = std::function<int(WriteStep step, const std::string& path)>;
void setWriteFaultHook(WriteFaultHook hook);

}  // namespace platform
