#include "td_support.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "tdconfig.h"

namespace tdconfig {

const char* const kLockSuffix = "_tdlock";
const char* const kIdFileName = "td_id";
const char* const kLocalCacheFileName = "td_local_cache_drives";

namespace {
constexpr int kLockTries = 30;
constexpr uint32_t kLockPauseMs = 2000;
}  // namespace

void setMessage(char* message, size_t size, const char* format, ...) {
    if (message == nullptr || size == 0) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, size, format, args);
    va_end(args);
}

std::string joinPath(const char* directory, const std::string& name) {
    std::string path = directory ? directory : "";
    path += platform::kPathSeparator;
    path += name;
    return path;
}

int checkPathBound(const std::string& path, size_t max, const char* fn, char* message) {
    if (path.size() <= max) return kOk;
    TD_MSG(message, "%s: Path [%s] is longer than %zu characters", fn, path.c_str(), max);
    return kInvalid;
}

int checkNamePart(const char* name, const char* what, const char* fn, char* message) {
    // Both separators count: a name accepted here must also stay inside the
    // directory on Windows.
    bool bad = name == nullptr || std::strchr(name, platform::kPathSeparator) != nullptr ||
               std::strchr(name, '/') != nullptr || std::strchr(name, '\\') != nullptr ||
               std::strcmp(name, "..") == 0;
    if (!bad) return kOk;
    TD_MSG(message, "%s: Invalid %s name [%s]", fn, what, name ? name : "");
    return kInvalid;
}

int checkConfigFileName(const std::string& path, const char* fn, char* message) {
    const size_t separator = path.find_last_of(std::string("/\\") + platform::kPathSeparator);
    const std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
    if (name.find(kLockSuffix) == std::string::npos) return kOk;
    TD_MSG(message, "%s: Configuration file name [%s] holds \"%s\", which marks lock files", fn, name.c_str(),
           kLockSuffix);
    return kInvalid;
}

int configFilePath(const char* sserver, const char* LSU, const char* directory, const char* fn, char* message,
                   std::string& path) {
    if (sserver == nullptr || LSU == nullptr || directory == nullptr) {
        TD_MSG(message, "%s: Invalid args", fn);
        return kInvalid;
    }
    if (int rc = checkNamePart(sserver, "storage server", fn, message)) return rc;
    if (int rc = checkNamePart(LSU, "LSU", fn, message)) return rc;
    path = joinPath(directory, std::string("td_") + sserver + "_" + LSU);
    if (int rc = checkConfigFileName(path, fn, message)) return rc;
    return checkPathBound(path, kFilePathMax, fn, message);
}

int checkLineValue(const char* value, const char* key, const char* fn, char* message, size_t size) {
    if (value == nullptr) return kOk;
    const size_t n = strnlen(value, kTextMax);
    if (std::memchr(value, '\n', n) == nullptr && std::memchr(value, '\r', n) == nullptr) return kOk;
    setMessage(message, size, "%s: The value of %s holds a line end", fn, key);
    return kInvalid;
}

int checkConfigLines(const transferdrive_config& config, const char* fn, char* message, size_t size) {
    const struct {
        const char* value;
        const char* key;
    } texts[] = {{config.stype, "TDC:stype"}, {config.sserver, "TDC:sserver"}, {config.LSU, "TDC:LSU"}};
    for (const auto& t : texts) {
        if (int rc = checkLineValue(t.value, t.key, fn, message, size)) return rc;
    }
    for (const transferdrive* d = config.drives; d; d = d->next) {
        if (int rc = checkLineValue(d->id, "TDC:id", fn, message, size)) return rc;
        if (int rc = checkLineValue(d->path, "TDC:path", fn, message, size)) return rc;
        if (int rc = checkLineValue(d->description, "TDC:description", fn, message, size)) return rc;
    }
    return kOk;
}

void copyText(char* field, const char* value) {
    size_t n = value ? strnlen(value, kTextMax) : 0;
    if (n) std::memcpy(field, value, n);
    field[n] = '\0';
}

int32_t toNumber(const char* value) {
    if (value == nullptr) return 0;
    long n = std::strtol(value, nullptr, 10);
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(n);
}

FileLock::~FileLock() {
    if (held_) platform::removeFile(lockPath_);
}

int FileLock::acquire(const std::string& guardedPath, const char* fn, char* message) {
    lockPath_ = guardedPath + kLockSuffix;
    int rc = EEXIST;
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
        rc = platform::createExclusive(lockPath_);
        if (rc == 0) {
            held_ = true;
            return kOk;
        }
        if (rc != EEXIST) break;
        platform::sleepMs(kLockPauseMs);
    }
    TD_MSG(message, "%s: Accquire File lock [%s] failed with error [%d] ", fn, lockPath_.c_str(), rc);
    return rc;
}

int writeWholeFile(const std::string& path, const std::string& text, const char* fn, char* message) {
    // Never written through a link, never a FIFO that would wait for a reader.
    FILE* f = platform::openRegular(path, "w+");
    if (f == nullptr) {
        TD_MSG(message, "%s: File open for file [%s] failed.", fn, path.c_str());
        return kOpenFailed;
    }
    bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    int err = written ? 0 : errno;
    // Buffered bytes reach the disk only at the flush, so its failure is a
    // write failure too.
    if (std::fflush(f) != 0 && written) {
        written = false;
        err = errno;
    }
    if (std::fclose(f) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written) {
        TD_MSG(message, "%s: Write to file [%s] failed with error [%d : %s].", fn, path.c_str(), err,
               std::strerror(err));
        return kWriteFailed;
    }
    return kOk;
}

bool addLine(std::string& text, size_t& room, const std::string& line) {
    if (line.size() >= room) return false;
    text += line;
    room -= line.size();
    return true;
}

EntryWalk::Result EntryWalk::next(Entry& entry) {
    const char* marker = td_strstr(pos_, marker_);
    if (marker == nullptr) return kEnd;
    const char* nameStart = marker + 5;  // behind "name="
    const char* nameEnd = std::strchr(nameStart, ',');
    if (nameEnd == nullptr) return kEnd;
    // The value is looked for behind the name only; it cannot hold a ",".
    const char* valueKey = td_strstr(nameEnd + 1, "value=");
    const char* valueEnd = valueKey ? std::strchr(valueKey + 6, ',') : nullptr;
    if (valueEnd == nullptr) {
        pos_ = nameStart;
        return kNoValue;
    }
    const char* valueStart = valueKey + 6;
    pos_ = valueEnd + 1;
    size_t nameLen = static_cast<size_t>(nameEnd - nameStart);
    size_t valueLen = static_cast<size_t>(valueEnd - valueStart);
    if (nameLen > kEntryFieldMax || valueLen > kEntryFieldMax) return kTooLong;
    entry.name.assign(nameStart, nameLen);
    entry.value.assign(valueStart, valueLen);
    return kFound;
}

}  // namespace tdconfig
