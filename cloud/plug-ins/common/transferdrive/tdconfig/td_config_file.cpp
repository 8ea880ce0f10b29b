// One configuration per storage server and LSU in the file "td_" + server +
// "_" + LSU, read and written under its lock file.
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

// Both overloads of a function report under one name in their messages.
const char* const kWriterName = "write_config_file_from_var";
const char* const kReaderName = "read_config_file_to_var";

// The format must hold exactly one %s. The callers limit it to 1023 characters, which leaves the
// key and the newline room in the line buffer.
std::string format(const char* fmt, const char* text) {
    char line[kFileTextMax];
    std::snprintf(line, sizeof line, fmt, text);
    return line;
}

// Chosen by the argument type: an integer field lands here and needs a %d format.
std::string format(const char* fmt, int32_t number) {
    char line[kFileTextMax];
    std::snprintf(line, sizeof line, fmt, number);
    return line;
}

// The whole file text; false when a line does not fit below 10240 characters.
bool buildFileText(const transferdrive_config& config, std::string& text) {
    // One allowance for the whole file, handed from line to line.
    size_t room = kFileTextMax;
    // The order matters: TDC:tdlist must be the last header line, because the reader takes what
    // follows a nonzero count as drives. The && chain keeps this order and stops at the first line
    // that does not fit.
    bool fits = addLine(text, room, format("TDC:stype=%.1023s\n", config.stype)) &&
                addLine(text, room, format("TDC:sserver=%.1023s\n", config.sserver)) &&
                addLine(text, room, format("TDC:LSU=%.1023s\n", config.LSU)) &&
                addLine(text, room, format("TDC:mode=%d\n", config.mode)) &&
                addLine(text, room, format("TDC:operation=%d\n", config.operation)) &&
                addLine(text, room, format("TDC:state=%d\n", config.state)) &&
                addLine(text, room, format("TDC:networkop=%d\n", config.networkop)) &&
                addLine(text, room, format("TDC:localcachemode=%d\n", config.localcachemode)) &&
                addLine(text, room, format("TDC:tdlist=%d\n", config.tdlist));
    // Five lines per drive, matching the groups of five in the reader. The count in tdlist is
    // written as it stands and not derived from this list; with a tdlist of 0 the reader would
    // pass over these drives.
    for (const transferdrive* d = config.drives; fits && d; d = d->next) {
        fits = addLine(text, room, format("TDC:id=%.1023s\n", d->id)) &&
               addLine(text, room, format("TDC:path=%.1023s\n", d->path)) &&
               addLine(text, room, format("TDC:tdstate=%d\n", d->tdstate)) &&
               addLine(text, room, format("TDC:sequence=%d\n", d->sequence)) &&
               addLine(text, room, format("TDC:description=%.1023s\n", d->description));
    }
    return fits;
}

}  // namespace

// Refuses bad arguments, paths, names and lines before it takes the lock, and builds the whole
// text before it touches the file. A configuration that is too large therefore returns kNoRoom,
// without a message, and leaves the stored file as it was.
int write_td_config_file_from_var(const char* path, const transferdrive_config* config, tderrmsg message) {
    if (path == nullptr || config == nullptr) {
        TD_MSG(message, "%s: Invalid args", kWriterName);
        return kInvalid;
    }
    std::string file = path;
    if (int rc = checkPathBound(file, kFilePathMax, kWriterName, message)) return rc;
    if (int rc = checkConfigFileName(file, kWriterName, message)) return rc;
    if (int rc = checkConfigLines(*config, kWriterName, message)) return rc;
    // Declared at function level so that it lives until the file has been written.
    FileLock lock;
    if (int rc = lock.acquire(file, kWriterName, message)) return rc;
    std::string text;
    if (!buildFileText(*config, text)) return kNoRoom;
    return writeWholeFile(file, text, kWriterName, message);
}

// stype plays no part in the path: two configurations that differ in nothing but stype share one
// file, and the later write replaces the earlier.
int write_td_config_file_from_var(const char* stype, const char* sserver, const char* LSU, const char* directory,
                                  const transferdrive_config* config, tderrmsg message) {
    std::string path;
    if (int rc = configFilePath(sserver, LSU, directory, kWriterName, message, path)) return rc;
    return write_td_config_file_from_var(path.c_str(), config, message);
}

// Fills config from the file, with drives in file order. The drives come from calloc and belong to
// the caller, who must release them after a failure too, since an error in a later group leaves
// the earlier drives linked.
int read_td_config_file_to_var(const char* path, transferdrive_config* config, tderrmsg message) {
    if (path == nullptr || config == nullptr) {
        TD_MSG(message, "%s: Invalid args", kReaderName);
        return kInvalid;
    }
    std::string file = path;
    if (int rc = checkPathBound(file, kFilePathMax, kReaderName, message)) return rc;
    if (int rc = checkConfigFileName(file, kReaderName, message)) return rc;
    FileLock lock;
    if (int rc = lock.acquire(file, kReaderName, message)) return rc;
    // A FIFO named like a configuration would block the reader for good, a
    // link would read a file outside the directory: both count as unopenable.
    std::unique_ptr<FILE, int (*)(FILE*)> f(platform::openRegular(file, "r"), &std::fclose);
    if (!f) {
        TD_MSG(message, "%s: File open for file [%s] failed.", kReaderName, file.c_str());
        return kOpenFailed;
    }

    // Overwritten without being freed, so a config passed in must not still own a drive list.
    // Failures before this point leave config untouched.
    config->tdlist = 0;
    config->drives = nullptr;
    // Points at the link to fill next: first the head of the list, then the next field of the last
    // drive. This appends in file order without walking the list.
    transferdrive** tail = &config->drives;
    transferdrive scratch{};
    int fields = 0;
    int bits = 0;
    bool header = true;
    std::vector<char> line(kFileTextMax);
    while (std::fgets(line.data(), static_cast<int>(line.size()), f.get())) {
        // The first "=" splits the line, so values may contain more of them: "TDC:path=/a=b" gives
        // the value "/a=b".
        char* eq = std::strchr(line.data(), '=');
        // Lines without "=" are skipped and do not count towards a drive's five.
        if (eq == nullptr) continue;
        *eq = '\0';
        const char* key = line.data();
        char* value = eq + 1;
        if (char* lf = std::strchr(value, '\n')) *lf = '\0';
        if (header) {
            set_td_field(key, value, config, nullptr, nullptr, nullptr, nullptr);
            // A count of 0 keeps the reader in the header, where no drive is passed on and drive
            // lines have nowhere to go.
            if (std::strcmp(key, "TDC:tdlist") == 0 && config->tdlist != 0) header = false;
            continue;
        }
        set_td_field(key, value, config, &scratch, &bits, nullptr, nullptr);
        // Counts lines, not different fields. A repeated key uses up one of the five places: id,
        // id, path, tdstate and sequence make a full group without a description, and the bit test
        // below refuses it.
        if (++fields < 5) continue;
        if (bits != TD_DRIVE_ALL) {
            TD_MSG(message, "%s: Invalid input", kReaderName);
            return kInvalid;
        }
        transferdrive* drive = static_cast<transferdrive*>(std::calloc(1, sizeof(transferdrive)));
        if (drive == nullptr) {
            TD_MSG(message, "%s: malloc failed", kReaderName);
            return kNoMemory;
        }
        copy_td(&scratch, drive);
        *tail = drive;
        // The new drive's next is null, since both the calloc block and scratch start zeroed, so
        // the list is properly ended after each step.
        tail = &drive->next;
        scratch = transferdrive{};
        fields = 0;
        bits = 0;
    }
    // A last group of fewer than five lines is dropped, and the number of drives is not compared
    // with tdlist. Follow the list to its end instead of counting up to tdlist.
    return kOk;
}

int read_td_config_file_to_var(const char* stype, const char* sserver, const char* LSU, const char* directory,
                               transferdrive_config* config, tderrmsg message) {
    std::string path;
    if (int rc = configFilePath(sserver, LSU, directory, kReaderName, message, path)) return rc;
    return read_td_config_file_to_var(path.c_str(), config, message);
}
