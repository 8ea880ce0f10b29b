#include "qel_config_text.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ConfigUtil.h"
#include "CurlProxy.h"
#include "StringUtil.h"
#include "qel_log.h"
#include "qel_names.h"
#include "qel_server_handle.h"
#include "qel_util.h"
#include "sts_status.h"

using Qstr::Plugin::Common::ConfigUtil;
using Qstr::Plugin::Common::CurlProxy;
using Qstr::Plugin::Common::StringUtil;

namespace {

const char* const kReadFunction = "read_config_buffer";
const char* const kWriteFunction = "write_config_buffer";

enum TextKey {
    TEXT_LSU_NAME,
    TEXT_LOG_CURL,
    TEXT_CURL_CONNECT_TIMEOUT,
    TEXT_CURL_TIMEOUT,
    TEXT_WRITE_BUFFER_NUM,
    TEXT_WRITE_BUFFER_SIZE,
    TEXT_READ_BUFFER_SIZE,
    TEXT_PROXY_TYPE,
    TEXT_PROXY_IP,
    TEXT_PROXY_PORT,
    TEXT_KEY_COUNT
};

// In the order a name is compared with them.
const char* const kTextKeyPatterns[TEXT_KEY_COUNT] = {
    "%s:LSU_NAME",          "%s:LOG_CURL",          "%s:CURL_CONNECT_TIMEOUT", "%s:CURL_TIMEOUT",
    "%s:WRITE_BUFFER_NUM",  "%s:WRITE_BUFFER_SIZE", "%s:READ_BUFFER_SIZE",     "%s:PROXY_TYPE",
    "%s:PROXY_IP",          "%s:PROXY_PORT",
};

struct TextKeys {
    std::string name[TEXT_KEY_COUNT];
    explicit TextKeys(const std::string& prefix) {
        for (int i = 0; i < TEXT_KEY_COUNT; ++i) name[i] = formatKeyName(kTextKeyPatterns[i], prefix);
    }
    // The key a name is, compared exactly; -1 for none.
    int find(const std::string& text) const {
        for (int i = 0; i < TEXT_KEY_COUNT; ++i) {
            if (text == name[i]) return i;
        }
        return -1;
    }
};

// The text after the first "=", or the whole text without one.
std::string afterEquals(const std::string& field) {
    size_t equals = field.find('=');
    return equals == std::string::npos ? field : field.substr(equals + 1);
}

bool hasControl(const std::string& text) { return std::any_of(text.begin(), text.end(), isControlCharacter); }

// A text that can stand in a message line: control characters become "?".
std::string printable(const std::string& text) {
    std::string shown = text.substr(0, 255);
    std::replace_if(shown.begin(), shown.end(), isControlCharacter, '?');
    return shown;
}

void appendEntry(std::string& text, const std::string& key, const char* description, const char* type,
                 const std::string& value, const char* fixed) {
    text += "name=";
    text += key;
    text += ",description=";
    text += description;
    text += ",type=";
    text += type;
    text += ",value=";
    text += value;
    text += ",fixed=";
    text += fixed;
    text += ';';
}

// The settings the server runs with, as a settings record.
plugin_config liveSettings(const stsp_server_handle_s& handle) {
    plugin_config settings;
    settings.lsu_name = handle.lsuName;
    settings.log_curl = handle.logCurl == 1 ? "YES" : "NO";
    settings.curl_connect_timeout = handle.connectTimeout;
    settings.curl_timeout = handle.timeout;
    settings.write_buffer_num = handle.writeBufferNum;
    settings.write_buffer_size = handle.writeBufferSize;
    settings.read_buffer_size = handle.readBufferSize;
    settings.log_level = 0;
    settings.proxy_type = CurlProxy::typeToStr(handle.proxyType);
    settings.proxy_ip = handle.proxyAddress;
    settings.proxy_port = handle.proxyPort;
    settings.proxy_tunnel = CurlProxy::tunnelToStr(handle.proxyTunnel);
    return settings;
}

// Applies one recognised entry to the record; false (with its message added
// to errors) when the value is refused.
bool applyEntry(int index, const std::string& key, const std::string& value, plugin_config& settings,
                std::string& errors) {
    switch (index) {
        case TEXT_LSU_NAME: {
            std::string name = value.substr(0, kMaxSettingText);
            if (name == kLsuNamePlaceholder) {
                settings.lsu_name.clear();
                return true;
            }
            settings.lsu_name = name;
            // The name becomes a line of the ".conf" file: a line end or any
            // other control character would add lines or tokens to it.
            if (hasControl(name)) {
                errors += " INVALID CHAR in " + key + ". Control characters are not allowed.";
                return false;
            }
            if (checkInvalidChars(name.c_str(), invalidNameCharacters.c_str(), name.size()) != 0) {
                errors += " INVALID CHAR in " + key + " " + name + ". The characters " + invalidNameCharacters +
                          " are not allowed.";
                return false;
            }
            if (name.size() > kMaxConfigLsuName) {
                errors += " " + key + "=" + name +
                          " is to long. Please choose a shorter name (less than 50 characters).";
                return false;
            }
            // Every LSU name meets the store's rule as well. The tests above
            // (and the "," that ends a field) refuse all it refuses today;
            // this keeps the two from drifting apart.
            const std::string fault = storedTextFault(name, StoredTextKind::ConfiguredName);
            if (!fault.empty()) {
                errors += " INVALID CHAR in " + key + " " + name + ". The name " + fault + ".";
                return false;
            }
            return true;
        }
        case TEXT_LOG_CURL:
            settings.log_curl = value.substr(0, kMaxSettingText);
            if (!StringUtil::isYesNo(settings.log_curl)) {
                errors += " Cannot change " + key + " to an invalid value '" + value + "'. Should be 'YES' or 'NO'.";
                return false;
            }
            return true;
        case TEXT_CURL_CONNECT_TIMEOUT:
        case TEXT_CURL_TIMEOUT: {
            uint32_t n = readNumber<uint32_t>(value);
            if (n < kMinTimeout || n > kMaxTimeout) {
                const std::string shown = index == TEXT_CURL_CONNECT_TIMEOUT ? "'" + std::to_string(n) + "'"
                                                                             : std::to_string(n);
                errors += " Cannot change " + key + " to an invalid value " + shown + ". Must be within the range of " +
                          std::to_string(kMinTimeout) + " to " + std::to_string(kMaxTimeout) + ".";
                return false;
            }
            (index == TEXT_CURL_CONNECT_TIMEOUT ? settings.curl_connect_timeout : settings.curl_timeout) = n;
            return true;
        }
        case TEXT_WRITE_BUFFER_NUM:
            // Fixed for the host: whatever it sends, one buffer.
            settings.write_buffer_num = kDefaultWriteBufferNum;
            return true;
        case TEXT_WRITE_BUFFER_SIZE: {
            uint64_t n = readNumber<uint64_t>(value);
            settings.write_buffer_size = n;
            if (!ConfigUtil::isValidWriteBufferSize(n)) {
                errors += " Cannot change " + key + " to an invalid value " + std::to_string(n) +
                          ". Should be within the range of " + std::to_string(ConfigUtil::kMinWriteBufferSize) + " - " +
                          std::to_string(ConfigUtil::kMaxWriteBufferSize) + ".";
                return false;
            }
            return true;
        }
        case TEXT_READ_BUFFER_SIZE: {
            uint64_t n = readNumber<uint64_t>(value);
            settings.read_buffer_size = n;
            if (!ConfigUtil::isValidReadBufferSize(n)) {
                errors += " Cannot change " + key + " to an invalid value '" + std::to_string(n) +
                          "'. Should be within the range of " + std::to_string(ConfigUtil::kMinReadBufferSize) + " - " +
                          std::to_string(ConfigUtil::kMaxReadBufferSize) + ".";
                return false;
            }
            return true;
        }
        case TEXT_PROXY_TYPE:
        case TEXT_PROXY_IP:
        case TEXT_PROXY_PORT: {
            bool accepted = false;
            if (index == TEXT_PROXY_TYPE) {
                accepted = CurlProxy::isValidType(value);
                if (accepted) settings.proxy_type = value;
            } else if (index == TEXT_PROXY_IP) {
                accepted = CurlProxy::isValidIp(value) || value == kProxyIpPlaceholder;
                if (accepted) settings.proxy_ip = value;
            } else {
                uint32_t n = readNumber<uint32_t>(value);
                accepted = CurlProxy::isValidPort(n) || n == kProxyPortNotSet;
                if (accepted) settings.proxy_port = n;
            }
            if (!accepted) errors += " Attempted to change " + key + " to an invalid value '" + value + "'. No change.";
            return accepted;
        }
        default:
            return true;
    }
}

// The transfer-drive module stores "TDC:" values as lines of its files and of
// the drives' identity files, so a value must not hold a line end. The text
// is walked over the whole text as the module walks it: the value is the text
// after the first "value=" behind the name, up to the next ","; the walk goes
// on behind that ","; a value without its closing "," is never taken.
bool checkTransferDriveValues(const std::string& text, std::string& errors) {
    static const std::string kMarker = "name=TDC:";
    static const std::string kValueLabel = "value=";
    bool accepted = true;
    size_t position = 0;
    while ((position = text.find(kMarker, position)) != std::string::npos) {
        const size_t nameStart = position + 5;  // behind "name="
        const size_t nameEnd = text.find(',', nameStart);
        if (nameEnd == std::string::npos) break;
        size_t valueStart = text.find(kValueLabel, nameEnd + 1);
        if (valueStart == std::string::npos) break;
        valueStart += kValueLabel.size();
        const size_t valueEnd = text.find(',', valueStart);
        // Every later value would lack its closing "," as well.
        if (valueEnd == std::string::npos) break;
        if (text.find_first_of("\r\n", valueStart) < valueEnd) {
            errors += " Cannot change " + printable(text.substr(nameStart, nameEnd - nameStart)) +
                      " to a value that holds a line end.";
            accepted = false;
        }
        position = valueEnd + 1;
    }
    return accepted;
}

void copyMessage(const std::string& text, char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return;
    size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

}  // namespace

std::vector<std::string> splitString(const std::string& text, const char* delimiters, bool cut) {
    std::vector<std::string> pieces;
    const std::string separators =
        delimiters == nullptr ? std::string() : std::string(delimiters).substr(0, kConfigDelimiterLimit);
    const std::string source = text.substr(0, kConfigTextLimit);
    size_t position = 0;
    while (position < source.size() && pieces.size() < kConfigPieceCount) {
        size_t end = separators.empty() ? std::string::npos : source.find_first_of(separators, position);
        if (end == std::string::npos) end = source.size();
        if (end > position) {
            std::string piece = source.substr(position, std::min(end - position, kConfigPieceLimit));
            if (cut) truncateAtBadKeyChar(piece);
            pieces.push_back(piece);
        }
        position = end + 1;
    }
    return pieces;
}

void truncateAtBadKeyChar(std::string& piece) {
    const size_t equals = piece.find('=');
    const size_t limit = equals == std::string::npos ? piece.size() : equals;
    for (size_t i = 0; i < limit; ++i) {
        const char c = piece[i];
        const bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '~' ||
                          c == '_' || c == '.' || c == '-';
        if (!good) {
            piece.resize(i);
            return;
        }
    }
}

int checkInvalidChars(const char* name, const char* characters, size_t count) {
    if (name == nullptr || characters == nullptr) return STS_EOK;
    for (size_t i = 0; i < count && name[i] != '\0'; ++i) {
        if (std::strchr(characters, name[i]) != nullptr) return STS_ESOFTWARE;
    }
    return STS_EOK;
}

int read_config_buffer(stsp_server_handle_s* handle, std::string& text, uint32_t& length) {
    if (handle == nullptr) return STS_EINVAL;
    const TextKeys keys(handle->propertyPrefix);
    text.clear();
    if (!handle->lsuName.empty()) {
        appendEntry(text, keys.name[TEXT_LSU_NAME], "Name of LSU", "string", handle->lsuName, "n");
    }
    appendEntry(text, keys.name[TEXT_WRITE_BUFFER_NUM], "Number of buffers used for write requests", "int",
                std::to_string(handle->writeBufferNum), "y");
    appendEntry(text, keys.name[TEXT_WRITE_BUFFER_SIZE], "Size of buffer used for write requests[byte]", "int",
                std::to_string(handle->writeBufferSize), "n");
    appendEntry(text, keys.name[TEXT_READ_BUFFER_SIZE], "Size of read buffer used for read/restore requests[byte]",
                "int", std::to_string(handle->readBufferSize), "n");
    appendEntry(text, keys.name[TEXT_LOG_CURL], "Log CURL messages", "string", handle->logCurl != 0 ? "YES" : "NO",
                "n");
    appendEntry(text, keys.name[TEXT_CURL_CONNECT_TIMEOUT], "CURL Connect calls timeout value[seconds]", "int",
                std::to_string(handle->connectTimeout), "n");
    appendEntry(text, keys.name[TEXT_CURL_TIMEOUT], "CURL calls timeout value[seconds]", "int",
                std::to_string(handle->timeout), "n");
    appendEntry(text, keys.name[TEXT_PROXY_TYPE], "Specify CURL proxy type(NONE HTTP SOCKS SOCKS4 SOCKS5 SOCKS4A)",
                "string", CurlProxy::typeToStr(handle->proxyType), "n");
    appendEntry(text, keys.name[TEXT_PROXY_IP], "Specify CURL proxy IP", "string",
                handle->proxyAddress.empty() ? std::string(kProxyIpPlaceholder) : handle->proxyAddress, "n");
    appendEntry(text, keys.name[TEXT_PROXY_PORT], "Specify CURL proxy port number", "int",
                std::to_string(handle->proxyPort), "n");
    length = static_cast<uint32_t>(text.size());
    logMessage(handle, kReadFunction, QEL_LOG_DEBUG, "Read config OK.");
    return STS_EOK;
}

int write_config_buffer(stsp_server_handle_s* handle, const char* text, char* errorBuffer,
                        uint32_t errorBufferSize) {
    if (handle == nullptr || text == nullptr) return STS_EINVAL;
    const std::string whole = text;
    const std::vector<std::string> items = splitString(whole, ";", false);

    plugin_config settings = liveSettings(*handle);
    const TextKeys keys(handle->propertyPrefix);

    std::string errors;
    bool refused = false;
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string& item = items[i];
        logMessage(handle, kWriteFunction, QEL_LOG_DEBUG, "item[%d]=%s", static_cast<int>(i), item.c_str());
        if (item[0] == '#') {
            logMessage(handle, kWriteFunction, QEL_LOG_DEBUG, "Comment:%s", item.c_str());
            continue;
        }
        const std::vector<std::string> fields = splitString(item, ",", true);
        if (fields.empty()) continue;
        const int index = keys.find(afterEquals(fields[0]));
        if (index < 0) continue;
        const std::string& key = keys.name[index];
        if (fields.size() < 4) {
            errors += " Cannot change " + key + ". The entry holds no value.";
            refused = true;
            continue;
        }
        const std::string value = afterEquals(fields[3]);
        logMessage(handle, kWriteFunction, QEL_LOG_DEBUG, "%s=%s", key.c_str(), value.c_str());
        if (!applyEntry(index, key, value, settings, errors)) refused = true;
    }
    if (!checkTransferDriveValues(whole, errors)) refused = true;

    if (refused) {
        logMessage(handle, kWriteFunction, QEL_LOG_ERROR, "%s", errors.c_str());
        copyMessage(errors, errorBuffer, errorBufferSize);
        return STS_ESOFTWARE;
    }
    if (!CurlProxy::isValidProxy(settings.proxy_type, settings.proxy_ip, settings.proxy_port)) {
        copyMessage(" Proxy settings are not valid. Type = " + settings.proxy_type + " IP = " + settings.proxy_ip +
                        " port = " + std::to_string(settings.proxy_port) + ".",
                    errorBuffer, errorBufferSize);
        return STS_ESOFTWARE;
    }
    std::string reason;
    if (int status = write_config_files(handle, settings, &reason)) {
        copyMessage(reason, errorBuffer, errorBufferSize);
        return status;
    }
    logMessage(handle, kWriteFunction, QEL_LOG_DEBUG, "write config OK.");
    return STS_EOK;
}
