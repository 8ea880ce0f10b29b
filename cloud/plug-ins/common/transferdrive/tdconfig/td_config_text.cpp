// Transfer-drive configurations as "TDC:" entries of the property-list text:
// writing stored configurations into it, storing or filling configurations
// from it, and applying its removal entries.
#include <cerrno>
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

// The function names under which messages from this code appear.
const char* const kReadBufName = "read_config_file_to_buf";
const char* const kWriteBufName = "write_config_file_from_buf";
const char* const kRemoveName = "remove_transfer_drive_config";

constexpr size_t kIdLineSize = 256;  // 255 characters and the terminator

// Appends one formatted entry at end while it is shorter than the room left.
class EntryWriter {
public:
    // Starts at the terminator already in text, so text must be a valid string and room must count
    // the bytes from there on. room is a reference: the caller's count shrinks with each entry,
    // and several writers in turn can fill one buffer.
    EntryWriter(char* text, uint64_t& room) : end_(text + std::strlen(text)), room_(room) {}

    // The entry is formatted in a buffer of its own first, so text receives all of it or nothing.
    bool put(const char* format, const char* text) {
        char entry[kFileTextMax];
        std::snprintf(entry, sizeof entry, format, text);
        return append(entry);
    }
    bool put(const char* format, int32_t number) {
        char entry[kFileTextMax];
        std::snprintf(entry, sizeof entry, format, number);
        return append(entry);
    }

private:
    bool append(const char* entry) {
        size_t n = std::strlen(entry);
        // Equal length is refused too, because the terminator needs a byte: with a room of 10, an
        // entry of 9 characters fits and one of 10 does not.
        if (n >= room_) return false;
        // Copies the terminator along, so text is a complete string after each entry; the next
        // entry overwrites it.
        std::memcpy(end_, entry, n + 1);
        end_ += n;
        room_ -= n;
        return true;
    }
    char* end_;
    uint64_t& room_;
};

// The non-empty "|"-separated fields of a removal value.
std::vector<std::string> splitFields(const std::string& value) {
    // Empty fields disappear instead of keeping their place: "a||b" gives two fields. The callers'
    // checks on the number of fields thus also catch fields left blank.
    std::vector<std::string> fields;
    size_t start = 0;
    // With "<=" an empty value or a trailing bar gets one more round, which adds nothing. The loop
    // ends because start moves past the size once no bar is left.
    while (start <= value.size()) {
        size_t bar = value.find('|', start);
        if (bar == std::string::npos) bar = value.size();
        if (bar > start) fields.push_back(value.substr(start, bar - start));
        start = bar + 1;
    }
    return fields;
}

// One TDC:TDremove entry after checking. idPath is the identity file in the directory drivePath;
// the other names are compared with its content before it is deleted.
struct DriveRemoval {
    std::string sserver, LSU, id, drivePath, idPath;
};

// One TDC:TDconfigremove entry after checking. path is built from sserver and LSU, while stype
// serves the message alone.
struct ConfigRemoval {
    std::string stype, sserver, LSU, path;
};

// Shared by the reading of configurations and of removals, so fn tells which of them refused the
// text.
int refuseTooLong(const char* fn, char* message) {
    TD_MSG(message, "%s: Entry name or value longer than %zu characters", fn, kEntryFieldMax);
    return kInvalid;
}

// Collects the removal entries named key. Every entry is checked here, before
// any of them is applied, so that a refused text deletes nothing.
template <typename Check>
int collectRemovals(const char* text, const char* marker, const char* key, char* message, Check check) {
    EntryWalk walk(text, marker);
    Entry entry;
    for (;;) {
        EntryWalk::Result r = walk.next(entry);
        if (r == EntryWalk::kEnd) return kOk;
        if (r == EntryWalk::kNoValue) continue;
        if (r == EntryWalk::kTooLong) return refuseTooLong(kRemoveName, message);
        // The marker has no closing delimiter and could also match a longer name that begins the
        // same way, so the whole name is compared.
        if (entry.name != key) continue;
        // check gets the raw value for its message and the fields for the decision. Its first
        // nonzero result ends the walk and becomes the result here.
        if (int rc = check(entry.value, splitFields(entry.value))) return rc;
    }
}

int refuseRemoval(const std::string& value, char* message) {
    TD_MSG(message, "%s: Invalid removal entry [%s]", kRemoveName, value.c_str());
    return kInvalid;
}

// Checks the identity file of one drive against the removal entry and deletes it.
int removeDriveIdentity(const DriveRemoval& r, char* message) {
    // Cleared so that an old errno is not taken for the reason. If the open fails and leaves errno
    // at 0, kOpenFailed is returned instead.
    errno = 0;
    std::unique_ptr<FILE, int (*)(FILE*)> f(platform::openRegular(r.idPath, "r"), &std::fclose);
    if (!f) return errno != 0 ? errno : kOpenFailed;
    // Empty from the start, so a line missing from the file counts as a mismatch: the expected
    // values come from splitFields and are not empty.
    char lines[3][kIdLineSize] = {"", "", ""};
    for (auto& line : lines) {
        if (std::fgets(line, kIdLineSize, f.get()) == nullptr) break;
    }
    struct Check {
        const char* line;
        const std::string& expected;
        const char* format;
    };
    // The identity file holds the drive ID, the storage server and the LSU, in this order, one to
    // a line.
    const Check checks[] = {
        {lines[0], r.id, "%s: Delete : Transfer Drive ID for path [%s] mismatch [(file)%s (blob)%s]"},
        {lines[1], r.sserver, "%s: Delete : Transfer Drive storage server for path [%s] mismatch [(file)%s (blob)%s]"},
        {lines[2], r.LSU, "%s: Delete : Transfer Drive lsu for path [%s] mismatch [(file)%s (blob)%s]"},
    };
    for (const Check& c : checks) {
        // fgets keeps the newline, so the comparison covers just the length of the expected text.
        if (std::strncmp(c.line, c.expected.c_str(), c.expected.size()) != 0) {
            TD_MSG(message, c.format, kRemoveName, r.drivePath.c_str(), c.line, c.expected.c_str());
            return kInvalid;
        }
    }
    // Closes the file before it is deleted below.
    f.reset();
    TD_MSG(message, "Delete : Removing Transfer Drive ID file for drive [%s] ID [%s] ", r.drivePath.c_str(),
           r.id.c_str());
    platform::removeFile(r.idPath);
    return kOk;
}

void removeConfiguration(const ConfigRemoval& r, char* message) {
    TD_MSG(message, "Delete : Removing Transfer Drive config [%s] for [%s / %s / %s]", r.path.c_str(),
           r.stype.c_str(), r.sserver.c_str(), r.LSU.c_str());
    // Zeroed, so if the read below fails early, the cleanup and the release find an empty drive
    // list.
    transferdrive_config config{};
    // A file that cannot be read still goes; its message stays in message.
    read_td_config_file_to_var(r.path.c_str(), &config, message);
    // Needs the drives just read, so the configuration file has to be read before it is deleted,
    // and the list can be released only afterwards.
    cleanup_td_id_file(&config, 1);
    reset_td_config(&config);
    platform::removeFile(r.path);
}

// Validates and writes one complete configuration of the text.
int storeConfiguration(transferdrive_config* config, const char* directory, td_validate_callback validate,
                       char* message) {
    // The names become a file name: refuse them before validation creates
    // any identity file.
    std::string path;
    // The path is computed for its checks alone; the write further down builds it again.
    if (int rc = configFilePath(config->sserver, config->LSU, directory, kWriteBufName, message, path)) return rc;
    // The write checks the lines as well, but that would be too late: validation may have created
    // identity files by then.
    if (int rc = checkConfigLines(*config, kWriteBufName, message)) return rc;
    // Without a callback the built-in validation decides.
    int rc = validate ? validate(config, message, kMessageSize)
                      : validate_transfer_drives(config, message, kMessageSize);
    if (rc == kOk) {
        rc = write_td_config_file_from_var(config->stype, config->sserver, config->LSU, directory, config, message);
    }
    // Covers both a failed validation and a failed write after a good one, so that no identity
    // files stay behind for a configuration that was not stored. The drive list itself is left for
    // the caller to release.
    if (rc != kOk) cleanup_td_id_file(config, 0);
    return rc;
}

}  // namespace

// Appends one configuration to text in the form that write_td_config_from_buf reads back. On
// kNoRoom the entries that did fit stay in text, which ends after a complete entry, and room tells
// what is left. There is no message parameter, so reporting is up to the caller.
int write_td_var_to_buf(char* text, uint64_t& room, transferdrive_config* config) {
    if (text == nullptr || config == nullptr) return kInvalid;
    EntryWriter w(text, room);
    bool fits =
        w.put("name=TDC:stype,description=storage server type,type=string,value=%.1023s,fixed=n;", config->stype) &&
        w.put("name=TDC:sserver,description=Storage server,type=string,value=%.1023s,fixed=n;", config->sserver) &&
        w.put("name=TDC:LSU,description=LSU name,type=string,value=%.1023s,fixed=n;", config->LSU) &&
        w.put("name=TDC:mode,description=Transfer Drive mode (ON[1]/OFF[0]),type=int,value=%d,fixed=n;",
              config->mode) &&
        w.put("name=TDC:operation,description=Transfer Drive (read/write),type=int,value=%d,fixed=n;",
              config->operation) &&
        w.put("name=TDC:state,description=Transfer Drive  state,type=int,value=%d,fixed=n;", config->state) &&
        w.put("name=TDC:networkop,description=TDC:networkop,type=int,value=%d,fixed=n;", config->networkop) &&
        w.put("name=TDC:localcachemode,description=Transfer Drive local cache (ON[1]/OFF[0]),type=int,value=%d,"
              "fixed=n;",
              config->localcachemode) &&
        w.put("name=TDC:tdlist,description=No. of Transfer Drives,type=int,value=%d,fixed=n;", config->tdlist);
    // The five entries come in another order than in the configuration file. That does no harm,
    // because the parser counts five entries and tests which fields it saw, not their order.
    for (const transferdrive* d = config->drives; fits && d; d = d->next) {
        fits = w.put("name=TDC:id,description=Transfer Drive  ID,type=string,value=%.1023s,fixed=n;", d->id) &&
               w.put("name=TDC:path,description=Transfer Drive path,type=string,value=%.1023s,fixed=n;", d->path) &&
               w.put("name=TDC:description,description=Transfer Drive description,type=string,value=%.1023s,"
                     "fixed=n;",
                     d->description) &&
               w.put("name=TDC:tdstate,description=Transfer Drive path state,type=int,value=%d,fixed=n;",
                     d->tdstate) &&
               w.put("name=TDC:sequence,description=Transfer Drive sequence number,type=int,value=%d,fixed=n;",
                     d->sequence);
    }
    return fits ? kOk : kNoRoom;
}

// Appends the stored configurations whose file name contains filter. It stops at the first file
// that fails, and text then keeps what was appended before.
int read_td_config_files_to_buf(char* text, uint64_t room, const char* filter, const char* directory,
                                tderrmsg message) {
    if (text == nullptr || filter == nullptr || directory == nullptr) {
        TD_MSG(message, "%s: Invalid args", kReadBufName);
        return kInvalid;
    }
    std::string pattern = joinPath(directory, "*");
    if (int rc = checkPathBound(pattern, kLockPathMax, kReadBufName, message)) return rc;
    std::vector<platform::DirEntry> entries;
    // A directory that cannot be listed counts as one without configurations: the message tells of
    // it, but the result is kOk.
    if (int rc = platform::findFiles(directory, "*", entries)) {
        TD_MSG(message, "%s: Failed to open dir [%s] error code [%d]", kReadBufName, pattern.c_str(), rc);
        return kOk;
    }
    for (const platform::DirEntry& e : entries) {
        const char* name = e.name.c_str();
        // Regular files only: a link would be followed out of the directory.
        if (!e.isRegular || std::strncmp(name, "td_", 3) != 0 || td_strstr(name, filter) == nullptr ||
            td_strstr(name, kLockSuffix) != nullptr) {
            // Lock files carry the name of their configuration and a suffix, so the "td_" prefix
            // alone would let them in.
            continue;
        }
        transferdrive_config config{};
        int rc = read_td_config_file_to_var(joinPath(directory, e.name).c_str(), &config, message);
        if (rc == kOk) {
            // room is this function's own copy, and each call reduces it, so all the files share
            // one allowance.
            rc = write_td_var_to_buf(text, room, &config);
            if (rc == kNoRoom) TD_MSG(message, "%s: Not enough space in the buffer", kReadBufName);
        }
        // Comes before the test of rc, because a failed read can leave drives in config too.
        reset_td_config(&config);
        if (rc != kOk) return rc;
    }
    return kOk;
}

// Walks the "TDC:" entries as header entries up to TDC:tdlist, then as groups of five per drive.
// With fill set, it looks for the configuration that matches the one in fill and hands its drives
// to the caller. Without fill, it stores each complete configuration in directory and finally
// applies the removal entries of the same text.
int write_td_config_from_buf(const char* text, const char* directory, transferdrive_config* fill,
                             td_validate_callback validate, tderrmsg message) {
    tderrmsg ownMessage = "";
    if (message == nullptr) message = ownMessage;  // a callback gets a real buffer
    // directory is required just for storing; filling does not use it.
    if (text == nullptr || (fill == nullptr && directory == nullptr)) {
        TD_MSG(message, "%s: Invalid args", kWriteBufName);
        return kInvalid;
    }
    const bool fillMode = fill != nullptr;
    transferdrive_config scratchConfig{};
    transferdrive_config* w = fillMode ? fill : &scratchConfig;
    // When filling, this is the same object as w: the caller's values are the pattern to match.
    const transferdrive_config* compare = fillMode ? fill : nullptr;
    // The old list is dropped without being freed, so fill must arrive without drives of its own.
    w->tdlist = 0;
    w->drives = nullptr;

    // Releases what was read on the paths that hand nothing out.
    auto fail = [&](int rc) {
        free_tdlist(w->drives);
        w->drives = nullptr;
        return rc;
    };

    int match = 0;
    // Null when storing, where there is nothing to match.
    int* matchBits = fillMode ? &match : nullptr;
    bool inDrives = false;
    int32_t expected = 0;
    int32_t done = 0;
    int fields = 0;
    int bits = 0;
    transferdrive scratch{};
    transferdrive** tail = &w->drives;

    EntryWalk walk(text, "name=TDC:");
    Entry entry;
    for (;;) {
        EntryWalk::Result r = walk.next(entry);
        if (r == EntryWalk::kEnd) break;
        if (r == EntryWalk::kNoValue) continue;
        if (r == EntryWalk::kTooLong) return fail(refuseTooLong(kWriteBufName, message));
        const char* key = entry.name.c_str();
        const char* value = entry.value.c_str();

        if (!inDrives) {
            set_td_field(key, value, w, nullptr, nullptr, compare, matchBits);
            // TDC:tdlist closes the header, so it must come last among a configuration's header
            // entries; fields after it would be taken for drive entries.
            if (std::strcmp(key, "TDC:tdlist") != 0) continue;
            if (w->tdlist == 0) {
                if (fillMode) {
                    // A wanted configuration without drives is complete here. Otherwise the match
                    // bits are cleared, so that hits from this configuration do not count for the
                    // next.
                    if (match == TD_MATCH_ALL) return kOk;
                    match = 0;
                    continue;
                }
                // Written directly, as there are no drives to validate. Its header is released
                // afterwards so that the next configuration starts empty.
                int rc = write_td_config_file_from_var(w->stype, w->sserver, w->LSU, directory, w, message);
                if (rc != kOk) return fail(rc);
                reset_td_config(w);
                continue;
            }
            // From here on entries belong to drives, until as many drives as tdlist announced have
            // been read.
            inDrives = true;
            expected = w->tdlist;
            done = 0;
            fields = 0;
            bits = 0;
            scratch = transferdrive{};
            tail = &w->drives;
            continue;
        }

        if (fillMode && match != TD_MATCH_ALL) {
            // Not the wanted configuration: its drive entries pass as header
            // entries, where drive keys do nothing.
            w->tdlist = 0;
            match = 0;
            inDrives = false;
            continue;
        }
        set_td_field(key, value, w, &scratch, &bits, compare, matchBits);
        // As in the file reader, entries are counted and not different fields, so a repeated or
        // unknown one leaves the group incomplete and the text is refused.
        if (++fields < 5) continue;
        if (bits != TD_DRIVE_ALL) {
            TD_MSG(message, "%s: All fields of transfer drive not found in config blob", kWriteBufName);
            return fail(kInvalid);
        }
        transferdrive* drive = static_cast<transferdrive*>(std::calloc(1, sizeof(transferdrive)));
        if (drive == nullptr) {
            TD_MSG(message, "%s: malloc failed", kWriteBufName);
            return fail(kNoMemory);
        }
        copy_td(&scratch, drive);
        *tail = drive;
        tail = &drive->next;
        scratch = transferdrive{};
        fields = 0;
        bits = 0;
        // With a tdlist of 2 the first drive makes done 1 and the loop goes on; the second makes
        // it 2, after ten entries, and the configuration is complete.
        if (++done != expected) continue;

        // The drives now belong to the caller, and the rest of the text is not looked at.
        if (fillMode) return kOk;
        int rc = storeConfiguration(w, directory, validate, message);
        // Released whether or not storing worked, before rc is tested.
        reset_td_config(w);
        // tail still points into the last drive, which has just been released, so it goes back to
        // the head of the list.
        tail = &w->drives;
        inDrives = false;
        // The first failure ends the work. Configurations stored before it stay, and the removal
        // entries are not applied.
        if (rc != kOk) return rc;
    }

    // Reached when the text ends first. A matching header followed by fewer drives than announced
    // still gives kOk, with the drives read so far in the list.
    if (fillMode) return match == TD_MATCH_ALL && inDrives ? kOk : kNoMatch;
    // A configuration whose drive entries ended early is not written.
    reset_td_config(w);
    // Removals come after storing, so a text that stores and removes the same configuration ends
    // with it removed. A refused removal entry does not undo what was stored.
    return remove_transfer_drive_config(text, directory, message);
}

// config names the wanted configuration and receives its drives, which the caller must release.
// With no directory and no callback, nothing is written to disk. Messages are dropped; the result
// code is all the caller gets.
int fill_td_var_from_buf(const char* text, transferdrive_config* config) {
    tderrmsg message = "";
    if (config == nullptr) return kInvalid;
    return write_td_config_from_buf(text, nullptr, config, nullptr, message);
}

// Collects and checks both kinds of removal entries before it deletes anything, then applies the
// drives and after them the configurations. Checking and deleting must stay apart, or a bad entry
// late in the text would leave half of the work done.
int remove_transfer_drive_config(const char* text, const char* directory, tderrmsg message) {
    if (text == nullptr) {
        TD_MSG(message, "%s: Invalid args", kRemoveName);
        return kInvalid;
    }
    std::vector<DriveRemoval> drives;
    int rc = collectRemovals(
        text, "name=TDC:TDremove", "TDC:TDremove", message,
        [&](const std::string& value, const std::vector<std::string>& f) {
            // Exactly five fields: "T|S|L|ID7|/mnt/a" gives server S, LSU L, ID "ID7" and drive
            // path "/mnt/a". The first field has to be present but is not used.
            if (f.size() != 5) return refuseRemoval(value, message);
            DriveRemoval r{f[1], f[2], f[3], f[4], joinPath(f[4].c_str(), kIdFileName)};
            if (int rc = checkPathBound(r.idPath, kIdPathMax, kRemoveName, message)) return rc;
            drives.push_back(r);
            return kOk;
        });
    if (rc != kOk) return rc;
    std::vector<ConfigRemoval> configs;
    rc = collectRemovals(text, "name=TDC:TDconfigremove", "TDC:TDconfigremove", message,
                         [&](const std::string& value, const std::vector<std::string>& f) {
                             // Three fields are needed, and a fourth and fifth are accepted but
                             // not used.
                             if (f.size() < 3 || f.size() > 5) return refuseRemoval(value, message);
                             ConfigRemoval r{f[0], f[1], f[2], std::string()};
                             // The file path is built from the names, not taken from the text, so
                             // names that configFilePath refuses stop the whole removal here.
                             if (int rc = configFilePath(f[1].c_str(), f[2].c_str(), directory, kRemoveName,
                                                         message, r.path)) {
                                 return rc;
                             }
                             configs.push_back(r);
                             return kOk;
                         });
    if (rc != kOk) return rc;

    for (const DriveRemoval& r : drives) {
        // A missing or mismatching identity file stops here. Drives handled before it have already
        // lost their files, and no configuration has been removed yet.
        if (int rc = removeDriveIdentity(r, message)) return rc;
    }
    // Gives no result, so from here on the function returns kOk.
    for (const ConfigRemoval& r : configs) removeConfiguration(r, message);
    return kOk;
}

// Copies the storage server type and name out of the property-list text. Each output needs room
// for kTextMax characters and the terminator, or may be null to skip it. An output whose key or
// value is not found keeps its old content, so callers should set it beforehand.
void get_storage_server(char* stype, char* sserver, const char* text) {
    if (text == nullptr) return;
    auto copyValue = [text](const char* key, char* out) {
        if (out == nullptr) return;
        // Finds the key first and then the next "value=" behind it:
        // "name=TDC:stype,type=string,value=ABC,fixed=n;" gives "ABC".
        const char* at = td_strstr(text, key);
        const char* value = at ? td_strstr(at, "value=") : nullptr;
        if (value == nullptr) return;
        value += 6;
        // The value ends at the next comma, or at the end of the text when there is none, so it
        // cannot contain a comma itself.
        const char* comma = std::strchr(value, ',');
        size_t n = comma ? static_cast<size_t>(comma - value) : std::strlen(value);
        // Longer values are cut to kTextMax characters without an error.
        if (n > kTextMax) n = kTextMax;
        std::memcpy(out, value, n);
        out[n] = '\0';
    };
    copyValue("stype", stype);
    copyValue("sserver", sserver);
}
