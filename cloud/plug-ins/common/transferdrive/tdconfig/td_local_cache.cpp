// The one list of local cache drives, kept in "td_local_cache_drives" of the
// configuration directory and carried as "TDC:ldlist" / "TDC:ldrive" entries.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"
#include "td_support.h"
#include "tdconfig.h"

using namespace tdconfig;

namespace {

const char* const kWriteVarName = "write_local_cache_drive_from_var";
const char* const kReadVarName = "read_local_cache_drives_into_var";
const char* const kReadBufName = "read_local_cache_drives_into_buf";
const char* const kWriteBufName = "write_local_cache_drives_from_buf";
const char* const kRemoveName = "remove_local_cache_drive_config";

// The file's path, refused when it (or its lock path) would not fit.
int cacheFilePath(const char* directory, const char* fn, char* message, std::string& path) {
    if (directory == nullptr) {
        TD_MSG(message, "%s: Invalid args", fn);
        return kInvalid;
    }
    path = joinPath(directory, kLocalCacheFileName);
    return checkPathBound(path, kFilePathMax, fn, message);
}

// Appends a new drive for value at tail; false when it cannot be allocated.
bool appendDrive(localcachedrive**& tail, const char* value) {
    localcachedrive* drive = static_cast<localcachedrive*>(std::calloc(1, sizeof(localcachedrive)));
    if (drive == nullptr) return false;
    copyText(drive->path, value);
    *tail = drive;
    tail = &drive->next;
    return true;
}

// Each path becomes one line of the file.
int checkDrivePaths(const localcachedrive* first, const char* fn, char* message) {
    for (const localcachedrive* d = first; d; d = d->next) {
        if (int rc = checkLineValue(d->path, "TDC:ldrive", fn, message)) return rc;
    }
    return kOk;
}

std::string formatLine(const char* format, const char* text) {
    char line[kFileTextMax];
    std::snprintf(line, sizeof line, format, text);
    return line;
}

}  // namespace

int write_local_cache_drives_from_var(localcachedrive* first, const char* directory, tderrmsg message) {
    if (first == nullptr) return kOk;
    std::string path;
    if (int rc = cacheFilePath(directory, kWriteVarName, message, path)) return rc;
    if (int rc = checkDrivePaths(first, kWriteVarName, message)) return rc;
    FileLock lock;
    if (int rc = lock.acquire(path, kWriteVarName, message)) return rc;

    int count = 0;
    for (const localcachedrive* d = first; d; d = d->next) ++count;
    char countLine[64];
    std::snprintf(countLine, sizeof countLine, "TDC:ldlist=%4d\n", count);
    std::string text;
    size_t room = kFileTextMax;
    bool fits = addLine(text, room, countLine);
    for (const localcachedrive* d = first; fits && d; d = d->next) {
        fits = addLine(text, room, formatLine("TDC:ldrive=%.1023s\n", d->path));
    }
    if (!fits) return kNoRoom;
    return writeWholeFile(path, text, kWriteVarName, message);
}

int read_local_cache_drives_into_var(localcachedrive** first, const char* directory, tderrmsg message) {
    if (first == nullptr) {
        TD_MSG(message, "%s: Invalid args: list", kReadVarName);
        return kInvalid;
    }
    *first = nullptr;
    std::string path;
    if (int rc = cacheFilePath(directory, kReadVarName, message, path)) return rc;
    FileLock lock;
    if (int rc = lock.acquire(path, kReadVarName, message)) return rc;
    std::unique_ptr<FILE, int (*)(FILE*)> f(platform::openRegular(path, "r"), &std::fclose);
    if (!f) {
        // No file is an empty list.
        TD_MSG(message, "%s: File open for file [%s] failed.", kReadVarName, path.c_str());
        return kOk;
    }
    localcachedrive* list = nullptr;
    localcachedrive** tail = &list;
    std::vector<char> line(kFileTextMax);
    while (std::fgets(line.data(), static_cast<int>(line.size()), f.get())) {
        char* eq = std::strchr(line.data(), '=');
        if (eq == nullptr) continue;
        *eq = '\0';
        char* value = eq + 1;
        if (char* lf = std::strchr(value, '\n')) *lf = '\0';
        // The "TDC:ldlist" count is not needed: the drives are the lines present.
        if (std::strcmp(line.data(), "TDC:ldrive") != 0) continue;
        if (!appendDrive(tail, value)) {
            TD_MSG(message, "%s: malloc failed", kReadVarName);
            free_localcache_list(list);
            return kNoMemory;
        }
    }
    *first = list;
    return kOk;
}

int fill_local_cache_drives_var_to_buf(char* text, uint64_t room, localcachedrive* first) {
    if (first == nullptr) return kOk;
    if (text == nullptr) return kInvalid;
    char* end = text + std::strlen(text);
    auto append = [&](const char* entry) {
        size_t n = std::strlen(entry);
        if (n >= room) return false;
        std::memcpy(end, entry, n + 1);
        end += n;
        room -= n;
        return true;
    };
    int count = 0;
    for (const localcachedrive* d = first; d; d = d->next) ++count;
    char entry[kFileTextMax];
    std::snprintf(entry, sizeof entry,
                  "name=TDC:ldlist,description=No. of drive path for local cache,type=int,value=%d,fixed=n;", count);
    if (!append(entry)) return kNoRoom;
    for (const localcachedrive* d = first; d; d = d->next) {
        std::snprintf(entry, sizeof entry,
                      "name=TDC:ldrive,description=drive path for local cache,type=string,value=%.1023s,fixed=n;",
                      d->path);
        if (!append(entry)) return kNoRoom;
    }
    return kOk;
}

int read_local_cache_drives_into_buf(char* text, uint64_t room, const char* directory, tderrmsg message) {
    localcachedrive* list = nullptr;
    int rc = read_local_cache_drives_into_var(&list, directory, message);
    if (rc != kOk) return rc;
    if (list != nullptr) {
        rc = fill_local_cache_drives_var_to_buf(text, room, list);
        if (rc != kOk) {
            TD_MSG(message, "%s: error [%d] encountered while reading local cache drives", kReadBufName, rc);
        }
    }
    free_localcache_list(list);
    return rc;
}

int write_local_cache_drives_from_buf(const char* text, const char* directory, localcachedrive** first,
                                      tderrmsg message) {
    if (first) *first = nullptr;
    if (text == nullptr) {
        TD_MSG(message, "%s: Invalid args", kWriteBufName);
        return kInvalid;
    }
    // The list is read and checked whole before the removal entry deletes the
    // file, so that a refused text leaves the file as it was.
    localcachedrive* list = nullptr;
    localcachedrive** tail = &list;
    const char* start = td_strstr(text, "name=TDC:ldlist");
    EntryWalk walk(start ? start : "", "name=TDC:");
    Entry entry;
    for (;;) {
        EntryWalk::Result r = walk.next(entry);
        if (r == EntryWalk::kEnd || r == EntryWalk::kNoValue) break;
        if (r == EntryWalk::kTooLong) {
            TD_MSG(message, "%s: Entry name or value longer than %zu characters", kWriteBufName, kEntryFieldMax);
            free_localcache_list(list);
            return kInvalid;
        }
        if (entry.name == "TDC:ldlist") continue;
        if (entry.name != "TDC:ldrive") break;
        if (!appendDrive(tail, entry.value.c_str())) {
            TD_MSG(message, "%s: malloc failed", kWriteBufName);
            free_localcache_list(list);
            return kNoMemory;
        }
    }
    // A list handed out is the caller's to check; one to be written is checked here.
    int rc = first ? kOk : checkDrivePaths(list, kWriteBufName, message);
    if (rc == kOk) rc = remove_local_cache_drive_config(text, directory, message);
    if (rc != kOk) {
        free_localcache_list(list);
        return rc;
    }
    if (first) {
        *first = list;
        return kOk;
    }
    rc = write_local_cache_drives_from_var(list, directory, message);
    free_localcache_list(list);
    return rc;
}

int remove_local_cache_drive_config(const char* text, const char* directory, tderrmsg message) {
    if (td_strstr(text, "name=TDC:LDconfigremove") == nullptr) return kOk;
    std::string path;
    if (int rc = cacheFilePath(directory, kRemoveName, message, path)) return rc;
    platform::removeFile(path);
    return kOk;
}

void free_localcache_list(localcachedrive* first) {
    while (first) {
        localcachedrive* next = first->next;
        std::free(first);
        first = next;
    }
}

localcachedrive* remove_localcache(localcachedrive* first, const char* path) {
    if (path == nullptr) return first;
    localcachedrive** link = &first;
    while (*link && std::strcmp((*link)->path, path) != 0) link = &(*link)->next;
    if (*link) {
        localcachedrive* gone = *link;
        *link = gone->next;
        std::free(gone);
    }
    return first;
}
