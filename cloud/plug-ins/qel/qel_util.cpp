#include "qel_util.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "CldProviderManager.h"
#include "ConfigUtil.h"
#include "CurlProxy.h"
#include "StringUtil.h"
#include "platform.h"
#include "qel_globals.h"
#include "qel_log.h"
#include "qel_server_handle.h"
#include "sts_status.h"

using Qstr::Plugin::Common::CldProviderManager;
using Qstr::Plugin::Common::ConfigUtil;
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

enum KeyIndex {
    KEY_LSU_NAME,
    KEY_LOG_CURL,
    KEY_LOG_LEVEL,
    KEY_CURL_CONNECT_TIMEOUT,
    KEY_CURL_TIMEOUT,
    KEY_WRITE_BUFFER_NUM,
    KEY_WRITE_BUFFER_SIZE,
    KEY_READ_BUFFER_SIZE,
    KEY_PROXY_TYPE,
    KEY_PROXY_IP,
    KEY_PROXY_PORT,
    KEY_PROXY_TUNNEL,
    KEY_COUNT
};

// In the order the reader tries them.
const char* const kKeyPatterns[KEY_COUNT] = {
    "%s:LSU_NAME",         "%s:LOG_CURL",          "%s:LOG_LEVEL",         "%s:CURL_CONNECT_TIMEOUT",
    "%s:CURL_TIMEOUT",     "%s:WRITE_BUFFER_NUM",  "%s:WRITE_BUFFER_SIZE", "%s:READ_BUFFER_SIZE",
    "%s:PROXY_TYPE",       "%s:PROXY_IP",          "%s:PROXY_PORT",        "%s:PROXY_TUNNEL",
};

struct Keys {
    std::string name[KEY_COUNT];
    explicit Keys(const std::string& prefix) {
        for (int i = 0; i < KEY_COUNT; ++i) name[i] = formatKeyName(kKeyPatterns[i], prefix);
    }
    const char* operator[](int i) const { return name[i].c_str(); }
};

// Reads the next run of non-white-space characters from text at pos; false at the end.
bool nextToken(const std::string& text, size_t& pos, std::string& token) {
    token.clear();
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos]))) token.push_back(text[pos++]);
    return !token.empty();
}

const char* const kReadFunction = "read_config_file";

void readTimeout(sts_session_def_v7_t* session, const char* tag, const char* key, const std::string& value,
                 uint32_t fallback, uint32_t& field) {
    uint32_t n = readNumber<uint32_t>(value);
    logSessionMessage(session, kReadFunction, QEL_LOG_DEBUG, tag, "%s=%s", key, value.c_str());
    if (n >= kMinTimeout && n <= kMaxTimeout) {
        field = n;
    } else {
        field = fallback;
        logSessionMessage(session, kReadFunction, QEL_LOG_WARN, tag,
                          "%s value must within the range %" PRIu64 " to %" PRIu64
                          " seconds. Found %d. Default to %d",
                          key, static_cast<uint64_t>(kMinTimeout), static_cast<uint64_t>(kMaxTimeout),
                          static_cast<int>(n), static_cast<int>(fallback));
    }
}

void readBufferSize(sts_session_def_v7_t* session, const char* tag, const char* key, const std::string& value,
                    bool (*isValid)(uint64_t), uint64_t low, uint64_t high, uint64_t fallback, uint64_t& field) {
    uint64_t n = readNumber<uint64_t>(value);
    logSessionMessage(session, kReadFunction, QEL_LOG_DEBUG, tag, "%s=%" PRIu64, key, n);
    if (isValid(n)) {
        field = n;
    } else {
        logSessionMessage(session, kReadFunction, QEL_LOG_WARN, tag,
                          "%s value %" PRIu64 " is outside of valid range %" PRIu64 " through %" PRIu64
                          ". Default to %" PRIu64,
                          key, n, low, high, fallback);
        field = fallback;
    }
}

void applySetting(int index, const Keys& keys, const std::string& value, plugin_config& config,
                  sts_session_def_v7_t* session, const char* tag) {
    const char* key = keys[index];
    switch (index) {
        case KEY_LSU_NAME: {
            std::string name = value.substr(0, kMaxSettingText);
            logSessionMessage(session, kReadFunction, QEL_LOG_DEBUG, tag, "%s=%s", key, name.c_str());
            config.lsu_name = name == kLsuNamePlaceholder ? std::string() : name;
            break;
        }
        case KEY_LOG_CURL: {
            std::string flag = upperCase(value.substr(0, kMaxSettingText));
            if (StringUtil::isYesNo(flag)) {
                logSessionMessage(session, kReadFunction, QEL_LOG_DEBUG, tag, "%s=%s", key, flag.c_str());
                config.log_curl = flag;
            } else {
                logSessionMessage(session, kReadFunction, QEL_LOG_WARN, tag,
                                  "%s value must be %s or %s. Found %s. Default to %s", key, "YES", "NO",
                                  flag.c_str(), "NO");
                config.log_curl = "NO";
            }
            break;
        }
        case KEY_LOG_LEVEL: {
            uint32_t n = readNumber<uint32_t>(value);
            logSessionMessage(session, kReadFunction, QEL_LOG_DEBUG, tag, "%s=%u", key, n);
            config.log_level = n;
            break;
        }
        case KEY_CURL_CONNECT_TIMEOUT:
            readTimeout(session, tag, key, value, kDefaultConnectTimeout, config.curl_connect_timeout);
            break;
        case KEY_CURL_TIMEOUT:
            readTimeout(session, tag, key, value, kDefaultTimeout, config.curl_timeout);
            break;
        case KEY_WRITE_BUFFER_NUM: {
            uint32_t n = readNumber<uint32_t>(value);
            logSessionMessage(session, kReadFunction, QEL_LOG_DEBUG, tag, "%s=%d", key, static_cast<int>(n));
            if (ConfigUtil::isValidWriteBufferNum(n)) {
                config.write_buffer_num = n;
            } else {
                logSessionMessage(session, kReadFunction, QEL_LOG_WARN, tag, "%s cannot be %d. Default to %d", key,
                                  static_cast<int>(n), static_cast<int>(kDefaultWriteBufferNum));
                config.write_buffer_num = kDefaultWriteBufferNum;
            }
            break;
        }
        case KEY_WRITE_BUFFER_SIZE:
            readBufferSize(session, tag, key, value, ConfigUtil::isValidWriteBufferSize,
                           ConfigUtil::kMinWriteBufferSize, ConfigUtil::kMaxWriteBufferSize, kDefaultWriteBufferSize,
                           config.write_buffer_size);
            break;
        case KEY_READ_BUFFER_SIZE:
            readBufferSize(session, tag, key, value, ConfigUtil::isValidReadBufferSize,
                           ConfigUtil::kMinReadBufferSize, ConfigUtil::kMaxReadBufferSize, kDefaultReadBufferSize,
                           config.read_buffer_size);
            break;
        case KEY_PROXY_TYPE:
            if (CurlProxy::isValidType(value)) {
                logSessionMessage(session, kReadFunction, QEL_LOG_DEBUG, tag, "%s=%s", key, value.c_str());
                config.proxy_type = value;
            } else {
                logSessionMessage(session, kReadFunction, QEL_LOG_ERROR, tag, "Invalid %s value %s. Default to %s.",
                                  key, value.c_str(), config.proxy_type.c_str());
            }
            break;
        case KEY_PROXY_IP:
            if (CurlProxy::isValidIp(value) || StringUtil::compareIgnoreCase(value, kProxyIpPlaceholder) == 0) {
                logSessionMessage(session, kReadFunction, QEL_LOG_DEBUG, tag, "%s=%s", key, value.c_str());
                config.proxy_ip = value;
            } else {
                logSessionMessage(session, kReadFunction, QEL_LOG_ERROR, tag, "Invalid %s value %s. No value is set.",
                                  key, value.c_str());
            }
            break;
        case KEY_PROXY_PORT: {
            uint32_t n = readNumber<uint32_t>(value);
            if (CurlProxy::isValidPort(n) || n == kProxyPortNotSet) {
                logSessionMessage(session, kReadFunction, QEL_LOG_DEBUG, tag, "%s=%d", key, static_cast<int>(n));
                config.proxy_port = n;
            } else {
                logSessionMessage(session, kReadFunction, QEL_LOG_ERROR, tag,
                                  "Invalid %s value %s. Using placeholder %d to indicate not set.", key,
                                  value.c_str(), static_cast<int>(config.proxy_port));
            }
            break;
        }
        case KEY_PROXY_TUNNEL:
            if (StringUtil::isYesNo(value)) {
                logSessionMessage(session, kReadFunction, QEL_LOG_DEBUG, tag, "%s=%s", key, value.c_str());
                config.proxy_tunnel = value;
            } else {
                logSessionMessage(session, kReadFunction, QEL_LOG_ERROR, tag, "Invalid %s value %s. Using default %s.",
                                  key, value.c_str(), "NO");
            }
            break;
        default:
            break;
    }
}

void appendLine(std::string& text, const std::string& key, const std::string& value) {
    text += key;
    text += '=';
    text += value;
    text += '\n';
}

}  // namespace

// ---- Storage-server names and the property prefix ------------------------

std::string getServerPart(const std::string& name) {
    size_t first, second;
    findSeparators(name, first, second);
    if (second != std::string::npos) return name.substr(second + 1);
    if (first != std::string::npos) return name.substr(first + 1);
    return name;
}

std::string getProviderType(const std::string& name) {
    size_t first, second;
    findSeparators(name, first, second);
    if (second != std::string::npos) return name.substr(first + 1, second - first - 1);
    return kDefaultProvider;
}

std::string makeServerTag(const std::string& name) { return getPropertyPrefix() + ":[" + getServerPart(name) + "]"; }

std::string getPropertyPrefix() {
    std::lock_guard<std::mutex> hold(propertyPrefixLock);
    return propertyPrefix;
}

void setPropertyPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(propertyPrefixLock);
    propertyPrefix = prefix;
}

int loadProviderPrefix(const std::string& providerType, std::string* found, std::string* refusal) {
    std::string path;
    // A catalogue path that does not fit is a catalogue that cannot be opened.
    if (!getInstallFilePath(kProviderCatalogue, path)) return STS_ESYS;
    CldProviderManager catalogue;
    int status = catalogue.LoadProviders(path);
    if (refusal != nullptr) *refusal = catalogue.refusal().empty() ? std::string() : path + " " + catalogue.refusal();
    if (status != 0) return status;
    // "abc_v2" and "abc" are one provider.
    std::string provider = providerType.substr(0, providerType.find('_'));
    std::string prefix;
    status = catalogue.GetPropPrefix(provider, prefix);
    if (prefix.empty()) return STS_EINVAL;
    setPropertyPrefix(prefix);
    if (found != nullptr) *found = prefix;
    return status;
}

std::string formatKeyName(const char* pattern, const std::string& argument) {
    char buffer[kKeyNameSize];
    std::snprintf(buffer, sizeof buffer, pattern, argument.c_str());
    return buffer;
}

std::string getConfFileName(const std::string& name) {
    if (name.empty()) return std::string();
    return confFileNameOf(getPropertyPrefix());
}

std::string getPrefFileName(const std::string& name) {
    if (name.empty()) return std::string();
    return prefFileNameOf(getPropertyPrefix());
}

std::string confFileNameOf(const std::string& prefix) { return lowerCase(formatKeyName("libstspi%s.conf", prefix)); }

std::string prefFileNameOf(const std::string& prefix) { return lowerCase(formatKeyName("libstspi%s.pref", prefix)); }

// ---- The settings record and the configuration files ---------------------

char* getDirOfPath(const char* path, char* out, int size) {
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
    size_t end = driveLength;  // one past the last separator
    for (size_t i = driveLength; i < length; ++i) {
        if (isSeparator(path[i])) end = i + 1;
    }
    if (end - driveLength > kMaxDirLength) return out;
    size_t copy = end < static_cast<size_t>(size) - 1 ? end : static_cast<size_t>(size) - 1;
    std::memcpy(out, path, copy);
    out[copy] = '\0';
    return out;
}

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
    const Keys keys(prefix);

    std::string token;
    size_t pos = 0;
    while (nextToken(text, pos, token)) {
        if (token[0] == '#') {
            logSessionMessage(session, kReadFunction, QEL_LOG_DEBUG, tag, "Comment:%s", token.c_str());
            continue;
        }
        size_t equals = token.find('=');
        std::string keyPart = equals == std::string::npos ? token : token.substr(0, equals);
        std::string value = equals == std::string::npos ? token : token.substr(equals + 1);
        for (int i = 0; i < KEY_COUNT; ++i) {
            if (StringUtil::compareIgnoreCase(keyPart, keys.name[i]) == 0) {
                applySetting(i, keys, value, config, session, tag);
                break;
            }
        }
    }
    return config;
}

int write_config_files(stsp_server_handle_s* handle, const plugin_config& settings, std::string* reason) {
    static const char* const kFunction = "write_config_buffer";
    if (handle == nullptr) return STS_EINVAL;
    const std::string& prefix = handle->propertyPrefix;
    const Keys keys(prefix);
    // A server without a name names no files.
    const bool named = !handle->storageServerName.empty();

    struct Pending {
        std::string path;
        std::string text;
        std::string written;  // the new file beside path, until it is put in place
    };
    std::vector<Pending> files;
    std::string prefPath;
    if (named && getInstallFilePath(prefFileNameOf(prefix), prefPath)) {
        std::string text;
        appendLine(text, keys.name[KEY_WRITE_BUFFER_SIZE], std::to_string(settings.write_buffer_size));
        appendLine(text, keys.name[KEY_WRITE_BUFFER_NUM], std::to_string(settings.write_buffer_num));
        appendLine(text, keys.name[KEY_READ_BUFFER_SIZE], std::to_string(settings.read_buffer_size));
        appendLine(text, keys.name[KEY_LOG_CURL], settings.log_curl);
        appendLine(text, keys.name[KEY_CURL_CONNECT_TIMEOUT], std::to_string(settings.curl_connect_timeout));
        appendLine(text, keys.name[KEY_CURL_TIMEOUT], std::to_string(settings.curl_timeout));
        if (!settings.proxy_type.empty()) appendLine(text, keys.name[KEY_PROXY_TYPE], settings.proxy_type);
        if (!settings.proxy_ip.empty()) appendLine(text, keys.name[KEY_PROXY_IP], settings.proxy_ip);
        appendLine(text, keys.name[KEY_PROXY_PORT], std::to_string(settings.proxy_port));
        if (settings.proxy_tunnel != "NO") appendLine(text, keys.name[KEY_PROXY_TUNNEL], settings.proxy_tunnel);
        files.push_back({prefPath, text, std::string()});
    }
    // An empty LSU name leaves the ".conf" file as it was.
    std::string confPath;
    if (named && !settings.lsu_name.empty() && getInstallFilePath(confFileNameOf(prefix), confPath)) {
        std::string text;
        appendLine(text, keys.name[KEY_LSU_NAME], settings.lsu_name);
        files.push_back({confPath, text, std::string()});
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
        logMessage(handle, kFunction, QEL_LOG_ERROR, "%s", text);
        if (reason != nullptr) *reason = std::string(" ") + text;
        return STS_ESYS;
    };
    for (Pending& file : files) {
        if (int error = platform::writeNewFileBeside(file.path, file.text, file.written)) return fail(file.path, error);
    }
    for (Pending& file : files) {
        if (int error = platform::renameFile(file.written, file.path)) return fail(file.path, error);
        file.written.clear();
        if (file.path == prefPath) {
            logMessage(handle, kFunction, QEL_LOG_DEBUG, "Closing user config file (%s)", file.path.c_str());
        }
    }
    return STS_EOK;
}
