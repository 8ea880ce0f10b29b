/*
 * Resolves storage-server names to a provider and its property prefix, and reads and rewrites the
 * settings files named after that prefix. loadProviderPrefix sets the process-wide prefix from the
 * catalogue, and getPropertyPrefix hands out copies made under its lock. read_config_file loads a
 * whole file, refreshes the prefix, builds the keys from it and passes matching tokens to
 * readSetting, which changes one field of a record that began with the defaults.
 * write_config_files goes the other way through the same settings table, but under the prefix of
 * the handle. Catalogue and settings files are found through installPath.
 */
#include "qel_util.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "CldProviderManager.h"
#include "CurlProxy.h"
#include "StringUtil.h"
#include "platform.h"
#include "qel_globals.h"
#include "qel_log.h"
#include "qel_server_handle.h"
#include "sts_status.h"

using Qstr::Plugin::Common::CldProviderManager;
using Qstr::Plugin::Common::CurlProxy;
using Qstr::Plugin::Common::StringUtil;

std::string propertyPrefix;
// Server opens and configuration calls of different handles may run at once
// and each reassigns the prefix: the last one wins, but no reader may see a
// text that is being replaced.
static std::mutex propertyPrefixLock;
const std::string invalidNameCharacters = "\\/:?|*\"<>[]~`'!@%^&()+={};' ";

namespace {

constexpr const char* kProviderCatalogue = "CloudProvider.xml";
constexpr const char* kDefaultProvider = "qel";
constexpr size_t kKeyNameSize = 256;
constexpr size_t kMaxDirLength = 255;

bool isSeparator(char c) { return c == platform::kPathSeparator || c == '/'; }

std::string lowerCase(std::string text) {
    // tolower is defined only for EOF and the values of an unsigned char. Without the inner cast a
    // byte above 127 could arrive as a negative number.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string upperCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}


// Where the second ":" after the first stands, or npos.
void findSeparators(const std::string& name, size_t& first, size_t& second) {
    first = name.find(':');
    second = first == std::string::npos ? std::string::npos : name.find(':', first + 1);
}

// Reads the next run of non-white-space characters from text at pos; false at the end.
bool nextToken(const std::string& text, size_t& pos, std::string& token) {
    // Cleared first, so that at the end of the text the token is empty and the answer false. A
    // true answer therefore promises at least one character, which lets the caller look at
    // token[0].
    token.clear();
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos]))) token.push_back(text[pos++]);
    return !token.empty();
}

const char* const kReadFunction = "read_config_file";

// A 32-bit number as the log lines show it with "%d".
int asInt(uint64_t n) { return static_cast<int>(static_cast<uint32_t>(n)); }

// One token of a settings file for its row. Every value is tested; what a
// refused one falls back to, and how it is logged, its kind says.
void readSetting(const Setting& row, const std::string& keyText, const std::string& value, plugin_config& config,
                 sts_session_def_v7_t* session, const char* tag) {
    const char* key = keyText.c_str();
    switch (row.kind) {
        case SettingKind::LsuName: {
            // Cut to the length limit before it is compared, so the placeholder is recognised in
            // the cut text. It is logged as written but stored as the empty name, for which
            // write_config_files leaves out a line marked UnlessEmpty.
            std::string name = value.substr(0, kMaxSettingText);
            logSessionMessage(session, kReadFunction, QEL_LOG_DEBUG, tag, "%s=%s", key, name.c_str());
            textIn(row, config) = name == kLsuNamePlaceholder ? std::string() : name;
            break;
        }
        case SettingKind::YesNo: {
            // The flag is tested, logged and stored in upper case, so "yes" in the file becomes
            // "YES" in the record. ProxyYesNo below keeps the spelling of the file instead.
            std::string flag = upperCase(value.substr(0, kMaxSettingText));
            if (StringUtil::isYesNo(flag)) {
                logSessionMessage(session, kReadFunction, QEL_LOG_DEBUG, tag, "%s=%s", key, flag.c_str());
                textIn(row, config) = flag;
            } else {
                logSessionMessage(session, kReadFunction, QEL_LOG_WARN, tag,
                                  "%s value must be %s or %s. Found %s. Default to %s", key, "YES", "NO",
                                  flag.c_str(), row.fallback.text);
                setDefault(row, config);
            }
            break;
        }
        case SettingKind::Number: {
            // This kind has no range: the number is stored as it was read and no default steps in.
            uint64_t n = readNumberOf(row, value);
            logSessionMessage(session, kReadFunction, QEL_LOG_DEBUG, tag, "%s=%" PRIu64, key, n);
            setNumber(row, config, n);
            break;
        }
        case SettingKind::Seconds: {
            uint64_t n = readNumberOf(row, value);
            logSessionMessage(session, kReadFunction, QEL_LOG_DEBUG, tag, "%s=%s", key, value.c_str());
            if (inRange(row, n)) {
                setNumber(row, config, n);
            } else {
                setDefault(row, config);
                // The range test above uses all 64 bits of n; only the "%d" of the log narrows it,
                // so a refused 4294967295 is shown as -1. The limits are printed in full width.
                logSessionMessage(session, kReadFunction, QEL_LOG_WARN, tag,
                                  "%s value must within the range %" PRIu64 " to %" PRIu64
                                  " seconds. Found %d. Default to %d",
                                  key, row.range.low, row.range.high, asInt(n), asInt(row.fallback.number));
            }
            break;
        }
        case SettingKind::Count: {
            uint64_t n = readNumberOf(row, value);
            logSessionMessage(session, kReadFunction, QEL_LOG_DEBUG, tag, "%s=%d", key, asInt(n));
            if (inRange(row, n)) {
                setNumber(row, config, n);
            } else {
                logSessionMessage(session, kReadFunction, QEL_LOG_WARN, tag, "%s cannot be %d. Default to %d", key,
                                  asInt(n), asInt(row.fallback.number));
                setDefault(row, config);
            }
            break;
        }
        case SettingKind::Bytes: {
            uint64_t n = readNumberOf(row, value);
            logSessionMessage(session, kReadFunction, QEL_LOG_DEBUG, tag, "%s=%" PRIu64, key, n);
            // Outside the range the default is stored, not the nearer limit: a value one above
            // row.range.high does not become row.range.high.
            if (inRange(row, n)) {
                setNumber(row, config, n);
            } else {
                logSessionMessage(session, kReadFunction, QEL_LOG_WARN, tag,
                                  "%s value %" PRIu64 " is outside of valid range %" PRIu64 " through %" PRIu64
                                  ". Default to %" PRIu64,
                                  key, n, row.range.low, row.range.high, row.fallback.number);
                setDefault(row, config);
            }
            break;
        }
        case SettingKind::ProxyType:
            // A refused value changes nothing: the record keeps the default or what an earlier
            // line of the file set, and the log names that text.
            if (CurlProxy::isValidType(value)) {
                logSessionMessage(session, kReadFunction, QEL_LOG_DEBUG, tag, "%s=%s", key, value.c_str());
                textIn(row, config) = value;
            } else {
                logSessionMessage(session, kReadFunction, QEL_LOG_ERROR, tag, "Invalid %s value %s. Default to %s.",
                                  key, value.c_str(), textIn(row, config).c_str());
            }
            break;
        case SettingKind::ProxyAddress:
            // The placeholder is no valid address but is accepted in any letter case, so a file
            // that spells out "no proxy address" is read without an error line.
            if (CurlProxy::isValidIp(value) || StringUtil::compareIgnoreCase(value, kProxyIpPlaceholder) == 0) {
                logSessionMessage(session, kReadFunction, QEL_LOG_DEBUG, tag, "%s=%s", key, value.c_str());
                textIn(row, config) = value;
            } else {
                logSessionMessage(session, kReadFunction, QEL_LOG_ERROR, tag, "Invalid %s value %s. No value is set.",
                                  key, value.c_str());
            }
            break;
        case SettingKind::ProxyPort: {
            uint64_t n = readNumberOf(row, value);
            // The fallback number stands for "not set" and is accepted even where the range does
            // not hold it. Any other number outside the range leaves the field as it is.
            if (inRange(row, n) || n == row.fallback.number) {
                logSessionMessage(session, kReadFunction, QEL_LOG_DEBUG, tag, "%s=%d", key, asInt(n));
                setNumber(row, config, n);
            } else {
                logSessionMessage(session, kReadFunction, QEL_LOG_ERROR, tag,
                                  "Invalid %s value %s. Using placeholder %d to indicate not set.", key,
                                  value.c_str(), asInt(numberIn(row, config)));
            }
            break;
        }
        case SettingKind::ProxyYesNo:
            // Unlike the YesNo kind, the value is neither cut nor turned to upper case before it
            // is tested and stored.
            if (StringUtil::isYesNo(value)) {
                logSessionMessage(session, kReadFunction, QEL_LOG_DEBUG, tag, "%s=%s", key, value.c_str());
                textIn(row, config) = value;
            } else {
                logSessionMessage(session, kReadFunction, QEL_LOG_ERROR, tag, "Invalid %s value %s. Using default %s.",
                                  key, value.c_str(), row.fallback.text);
            }
            break;
    }
}

// The counterpart of the split in read_config_file, which takes the first "=" as the end of the
// key: a value may hold further "=" characters, a key may not.
void appendLine(std::string& text, const std::string& key, const std::string& value) {
    text += key;
    text += '=';
    text += value;
    text += '\n';
}

}  // namespace

// ---- Storage-server names and the property prefix ------------------------

std::string getServerPart(const std::string& name) {
    // With "x:abc_v2:srv" the separators stand at 1 and 8, so the text from 9 on, "srv", is the
    // answer. "x:srv" has only the first and gives "srv" too.
    size_t first, second;
    findSeparators(name, first, second);
    if (second != std::string::npos) return name.substr(second + 1);
    if (first != std::string::npos) return name.substr(first + 1);
    return name;
}

// For "x:abc_v2:srv" this takes 8 - 1 - 1 = 6 characters from position 2, "abc_v2". "x:srv" falls
// to the default, but "x::srv" has both separators and gives an empty type, not the default.
std::string getProviderType(const std::string& name) {
    size_t first, second;
    findSeparators(name, first, second);
    if (second != std::string::npos) return name.substr(first + 1, second - first - 1);
    return kDefaultProvider;
}

// With the prefix "P" in force, "x:abc:srv" gives "P:[srv]". The prefix is the one of this moment,
// so a tag made earlier may differ after another lookup.
std::string makeServerTag(const std::string& name) { return getPropertyPrefix() + ":[" + getServerPart(name) + "]"; }

// Returns a copy made while the lock is held. A reference would let the caller read the text after
// the lock is released, while another thread assigns it.
std::string getPropertyPrefix() {
    std::lock_guard<std::mutex> hold(propertyPrefixLock);
    return propertyPrefix;
}

void setPropertyPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(propertyPrefixLock);
    propertyPrefix = prefix;
}

// The process-wide prefix is assigned only once a non-empty one has been found, so every failure
// before that leaves the old one in force.
int loadProviderPrefix(const std::string& providerType, std::string* found, std::string* refusal) {
    std::string path;
    // A catalogue path that does not fit is a catalogue that cannot be opened.
    if (!getInstallFilePath(kProviderCatalogue, path)) return STS_ESYS;
    CldProviderManager catalogue;
    int status = catalogue.LoadProviders(path);
    // Filled in before the status is tested, because a failed load is the case in which the caller
    // needs the reason.
    if (refusal != nullptr) *refusal = catalogue.refusal().empty() ? std::string() : path + " " + catalogue.refusal();
    if (status != 0) return status;
    // "abc_v2" and "abc" are one provider.
    std::string provider = providerType.substr(0, providerType.find('_'));
    std::string prefix;
    status = catalogue.GetPropPrefix(provider, prefix);
    // An empty prefix is refused whatever status the lookup gave; it would otherwise produce keys
    // and file names that belong to no provider.
    if (prefix.empty()) return STS_EINVAL;
    setPropertyPrefix(prefix);
    if (found != nullptr) *found = prefix;
    return status;
}

// pattern is used as a format string, so it must never come from input. snprintf cuts the result
// to the buffer: "libstspi%s.conf" has 13 fixed characters, so a prefix longer than 242 costs the
// end of ".conf".
std::string formatKeyName(const char* pattern, const std::string& argument) {
    char buffer[kKeyNameSize];
    std::snprintf(buffer, sizeof buffer, pattern, argument.c_str());
    return buffer;
}

// The name is only tested for being empty; the file is named after the prefix in force. Servers
// that share a prefix therefore share their files.
std::string getConfFileName(const std::string& name) {
    if (name.empty()) return std::string();
    return confFileNameOf(getPropertyPrefix());
}

std::string getPrefFileName(const std::string& name) {
    if (name.empty()) return std::string();
    return prefFileNameOf(getPropertyPrefix());
}

// The whole name is lowered, prefix included: "ABC" gives "libstspiabc.conf". Reader and writer
// both build names here, so they agree on file systems that tell case apart.
std::string confFileNameOf(const std::string& prefix) { return lowerCase(formatKeyName("libstspi%s.conf", prefix)); }

std::string prefFileNameOf(const std::string& prefix) { return lowerCase(formatKeyName("libstspi%s.pref", prefix)); }

// ---- The configuration files -----------------------------------------------

char* getDirOfPath(const char* path, char* out, int size) {
    // A buffer without room for the terminator is left untouched; in every other case out holds a
    // terminated text on return.
    if (out == nullptr || size <= 0) return out;
    out[0] = '\0';
    if (path == nullptr) return out;
    size_t length = std::strlen(path);
    size_t driveLength = 0;
    // Only a platform whose separator is the backslash has drive letters.
    if (platform::kPathSeparator == '\\' && length >= 2 && path[1] == ':' &&
        std::isalpha(static_cast<unsigned char>(path[0]))) {
        driveLength = 2;
    }
    // For "/opt/a/lib.so" the last separator is at 6, so end becomes 7 and "/opt/a/" is copied.
    // Without a separator end stays at driveLength, and only the drive, or nothing, is left.
    size_t end = driveLength;  // one past the last separator
    for (size_t i = driveLength; i < length; ++i) {
        if (isSeparator(path[i])) end = i + 1;
    }
    // The two characters of a drive do not count toward the limit. A directory that is too long
    // gives the empty text, which getInstallFilePath takes as no directory.
    if (end - driveLength > kMaxDirLength) return out;
    // One byte is kept for the terminator; a directory that does not fit a small buffer is cut,
    // with no sign to the caller.
    size_t copy = end < static_cast<size_t>(size) - 1 ? end : static_cast<size_t>(size) - 1;
    std::memcpy(out, path, copy);
    out[copy] = '\0';
    return out;
}

// path is emptied first and assigned last, so it is empty after each false answer and never holds
// a path that is too long.
bool getInstallFilePath(const std::string& fileName, std::string& path) {
    path.clear();
    if (fileName.empty()) return false;
    char dir[platform::kMaxPath];
    getDirOfPath(installPath, dir, sizeof dir);
    // Without a directory the name would fall to the file system's root.
    if (dir[0] == '\0') return false;
    std::string full = std::string(dir) + platform::kPathSeparator + fileName;
    if (full.size() >= platform::kMaxPath) return false;
    path = full;
    return true;
}

// Every early return hands back the untouched defaults, so a caller cannot tell from the record
// whether the file was there.
plugin_config read_config_file(const std::string& fileName, const std::string& serverName,
                               sts_session_def_v7_t* session) {
    plugin_config config;
    std::string path;
    if (!getInstallFilePath(fileName, path)) return config;
    // A regular file only, read no further than the bound: a FIFO or a link
    // to a device would keep the server open waiting or reading for ever.
    std::string text;
    const int error = platform::readRegularFile(path, kMaxSettingsFileBytes, text);
    if (error != 0) {
        const std::string refusal = platform::refusalOf(error, kMaxSettingsFileBytes);
        // An error without a refusal text gives the defaults with no log line; only a file turned
        // down for a stated reason is reported.
        if (!refusal.empty()) {
            const std::string prefix = getPropertyPrefix();
            logSessionMessage(session, kReadFunction, QEL_LOG_WARN, prefix.c_str(),
                              "%s %s; it is not read. Default settings are used.", path.c_str(), refusal.c_str());
        }
        return config;
    }

    // The prefix may have changed since the caller named the file; a failed
    // lookup keeps the prefix in force.
    loadProviderPrefix(getProviderType(serverName));
    const std::string prefix = getPropertyPrefix();
    const char* tag = prefix.c_str();
    // The keys carry the prefix, so they are built after the lookup above. Built earlier, they
    // could miss every line of a file written under the new prefix.
    const SettingKeys keys(prefix);

    std::string token;
    size_t pos = 0;
    // The text is split at white space, not at line ends: a setting is one token, and a value ends
    // at its first blank.
    while (nextToken(text, pos, token)) {
        if (token[0] == '#') {
            logSessionMessage(session, kReadFunction, QEL_LOG_DEBUG, tag, "Comment:%s", token.c_str());
            continue;
        }
        size_t equals = token.find('=');
        std::string keyPart = equals == std::string::npos ? token : token.substr(0, equals);
        // Only the first "=" separates: "K=a=b" gives the value "a=b". A token without "=" serves
        // as key and value both.
        std::string value = equals == std::string::npos ? token : token.substr(equals + 1);
        for (const Setting& row : settingsTable()) {
            // Keys match in any letter case and a token sets at most one row. Tokens that match no
            // row are passed over without a log line, and a key that comes twice is read twice, in
            // file order.
            if (StringUtil::compareIgnoreCase(keyPart, keys[row]) == 0) {
                readSetting(row, keys[row], value, config, session, tag);
                break;
            }
        }
    }
    return config;
}

int write_config_files(stsp_server_handle_s* handle, const plugin_config& settings, std::string* reason) {
    static const char* const kFunction = "write_config_buffer";
    if (handle == nullptr) return STS_EINVAL;
    // The handle's own prefix, not the process-wide one, which another server's open may have
    // changed in the meantime.
    const std::string& prefix = handle->propertyPrefix;
    // A server without a name names no files.
    const bool named = !handle->storageServerName.empty();

    std::string prefText;
    std::string confText;
    const SettingKeys keys(prefix);
    // Both texts are complete before a file is touched. A line left out because it holds the
    // default loses nothing, since read_config_file starts from the defaults.
    for (const Setting& row : settingsTable()) {
        if (row.file == SettingsFile::None) continue;
        if (row.line == FileLine::UnlessEmpty && valueText(row, settings).empty()) continue;
        if (row.line == FileLine::UnlessDefault && isDefault(row, settings)) continue;
        appendLine(row.file == SettingsFile::Conf ? confText : prefText, keys[row], valueText(row, settings));
    }

    struct Pending {
        std::string path;
        std::string text;
        std::string written;  // the new file beside path, until it is put in place
    };
    std::vector<Pending> files;
    // A file without lines keeps what it held: an empty LSU name leaves the
    // ".conf" file as it was.
    std::string prefPath;
    if (named && !prefText.empty() && getInstallFilePath(prefFileNameOf(prefix), prefPath)) {
        files.push_back({prefPath, prefText, std::string()});
    }
    std::string confPath;
    if (named && !confText.empty() && getInstallFilePath(confFileNameOf(prefix), confPath)) {
        files.push_back({confPath, confText, std::string()});
    }

    // Nothing is put in place before both files are written whole.
    auto fail = [&](const std::string& path, int error) {
        for (const Pending& file : files) {
            if (!file.written.empty()) platform::removeFile(file.written);
        }
        char text[kLogBufferSize];
        std::snprintf(text, sizeof text,
                      "Writing user config file (%s) failed with error [%d : %s]. The file keeps what it held.",
                      path.c_str(), error, std::strerror(error));
        // The text goes through "%s" because it contains a path, and a "%" in that path would
        // otherwise be read as a conversion.
        logMessage(handle, kFunction, QEL_LOG_ERROR, "%s", text);
        if (reason != nullptr) *reason = std::string(" ") + text;
        return STS_ESYS;
    };
    for (Pending& file : files) {
        if (int error = platform::writeNewFileBeside(file.path, file.text, file.written)) return fail(file.path, error);
    }
    for (Pending& file : files) {
        if (int error = platform::renameFile(file.written, file.path)) return fail(file.path, error);
        // After the rename the new file no longer exists under this name. Clearing it keeps fail
        // from trying to remove it if the next rename fails.
        file.written.clear();
        if (file.path == prefPath) {
            logMessage(handle, kFunction, QEL_LOG_DEBUG, "Closing user config file (%s)", file.path.c_str());
        }
    }
    return STS_EOK;
}
