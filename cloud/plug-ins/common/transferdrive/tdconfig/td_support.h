// Helpers shared by the transfer-drive sources: statuses, messages, paths and
// their bounds, the lock file and the walk over "name=" entries of a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct transferdrive_config;

namespace tdconfig {

// Host status codes the module answers (besides C library error numbers).
constexpr int kOk = 0;
constexpr int kInvalid = 2060001;
constexpr int kNoMemory = 2060002;
constexpr int kOpenFailed = 2060013;
constexpr int kWriteFailed = 2060017;
constexpr int kNoRoom = 2060031;
// A configuration text with no configuration for the record to fill.
constexpr int kNoMatch = 2000000;

constexpr size_t kMessageSize = 256;
constexpr size_t kTextMax = 1023;       // record texts
constexpr size_t kFileTextMax = 10240;  // a whole file text, and one line read
constexpr size_t kLockPathMax = 255;
constexpr size_t kFilePathMax = kLockPathMax - 7;  // room for "_tdlock"
constexpr size_t kIdPathMax = 255;
constexpr size_t kEntryFieldMax = 255;  // name or value of a text entry

extern const char* const kLockSuffix;
extern const char* const kIdFileName;
extern const char* const kLocalCacheFileName;

// printf into message (size characters, terminator included); nothing when
// message is null or size 0.
void setMessage(char* message, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
#define TD_MSG(message, ...) ::tdconfig::setMessage((message), ::tdconfig::kMessageSize, __VA_ARGS__)

// directory + separator + name.
std::string joinPath(const char* directory, const std::string& name);

// Refuses (kInvalid, with a message naming fn and the path) a path longer
// than max characters; answers 0 when it fits.
int checkPathBound(const std::string& path, size_t max, const char* fn, char* message);

// A storage-server or LSU name that becomes part of a file name must stay one
// component inside the directory: no separator and not "..". Answers 0 or
// kInvalid with a message.
int checkNamePart(const char* name, const char* what, const char* fn, char* message);

// A configuration file whose name holds "_tdlock" would be (or be taken for)
// the lock file of another configuration. Answers 0 or kInvalid with a
// message naming fn and the file name.
int checkConfigFileName(const std::string& path, const char* fn, char* message);

// directory + separator + "td_" + sserver + "_" + LSU, after checking the
// arguments, the two names, the file name and the bound of the path; answers
// 0 or kInvalid with a message.
int configFilePath(const char* sserver, const char* LSU, const char* directory, const char* fn, char* message,
                   std::string& path);

// Values are written one to a line of the module's files: a line end in one
// would end its line early and start another. Answers 0, or kInvalid with a
// message (size characters) naming fn and the key of the value. Only the part
// of a record text that is written (its first kTextMax characters) counts.
int checkLineValue(const char* value, const char* key, const char* fn, char* message, size_t size = kMessageSize);
// Every text of the configuration and of each of its drives.
int checkConfigLines(const transferdrive_config& config, const char* fn, char* message,
                     size_t size = kMessageSize);

// Copies at most kTextMax characters of value into a record field.
void copyText(char* field, const char* value);

// Reads a decimal number the way atoi does, kept within 32 bits.
int32_t toNumber(const char* value);

// Holds the lock file of a guarded file for the lifetime of the object.
class FileLock {
public:
    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();
    // 30 tries, 2000 ms apart; answers 0 or an error number with the lock message.
    int acquire(const std::string& guardedPath, const char* fn, char* message);

private:
    std::string lockPath_;
    bool held_ = false;
};

// Writes text to path through "w+"; answers 0, kOpenFailed or kWriteFailed with
// the messages of the writers.
int writeWholeFile(const std::string& path, const std::string& text, const char* fn, char* message);

// Adds line to text when its length is below the room left; answers false when it does not fit.
bool addLine(std::string& text, size_t& room, const std::string& line);

// One "name=" entry of a configuration text.
struct Entry {
    std::string name;
    std::string value;
};

// Walks the entries whose "name=" starts with marker.
class EntryWalk {
public:
    enum Result { kFound, kNoValue, kEnd, kTooLong };
    EntryWalk(const char* text, const char* marker) : pos_(text), marker_(marker) {}
    // kFound fills entry; kNoValue is an entry without "value=" or its closing
    // "," (the walk goes on behind its "name="); kTooLong a name or value
    // above kEntryFieldMax characters; kEnd no further marker.
    Result next(Entry& entry);

private:
    const char* pos_;
    const char* marker_;
};

}  // namespace tdconfig
