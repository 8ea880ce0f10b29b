#include "qel_config_text.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "CurlProxy.h"
#include "StringUtil.h"
#include "qel_log.h"
#include "qel_names.h"
#include "qel_server_handle.h"
#include "qel_settings.h"
#include "qel_util.h"
#include "sts_status.h"

using Qstr::Plugin::Common::CurlProxy;
using Qstr::Plugin::Common::StringUtil;

namespace {

const char* const kReadFunction = "read_config_buffer";
const char* const kWriteFunction = "write_config_buffer";

// The text after the first "=", or the whole text without one.
std::string afterEquals(const std::string& field) {
    size_t equals = field.find('=');
    return equals == std::string::npos ? field : field.substr(equals + 1);
}

// The row of the text whose key a name is, compared exactly; null for none.
const Setting* findTextSetting(const SettingKeys& keys, const std::string& name) {
    for (const Setting* row : textSettings()) {
        if (name == keys[*row]) return row;
    }
    return nullptr;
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

// The value as a refusal shows it.
std::string shown(const Setting& row, const std::string& value) {
    return row.text.quoted ? "'" + value + "'" : value;
}

bool readLsuName(const Setting& row, const std::string& key, const std::string& value, plugin_config& settings,
                 std::string& errors) {
    std::string name = value.substr(0, kMaxSettingText);
    if (name == kLsuNamePlaceholder) {
        textIn(row, settings).clear();
        return true;
    }
    textIn(row, settings) = name;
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
        errors += " " + key + "=" + name + " is to long. Please choose a shorter name (less than 50 characters).";
        return false;
    }
    // Every LSU name meets the store's rule as well. The tests above (and
    // the "," that ends a field) refuse all it refuses today; this keeps the
    // two from drifting apart.
    const std::string fault = storedTextFault(name, StoredTextKind::ConfiguredName);
    if (!fault.empty()) {
        errors += " INVALID CHAR in " + key + " " + name + ". The name " + fault + ".";
        return false;
    }
    return true;
}

// A proxy value the row's kind accepts is taken; any other changes nothing.
bool readProxyValue(const Setting& row, const std::string& key, const std::string& value, plugin_config& settings,
                    std::string& errors) {
    bool accepted = false;
    if (row.kind == SettingKind::ProxyPort) {
        const uint64_t n = readNumberOf(row, value);
        accepted = inRange(row, n) || n == row.fallback.number;
        if (accepted) setNumber(row, settings, n);
    } else {
        if (row.kind == SettingKind::ProxyType) accepted = CurlProxy::isValidType(value);
        // The placeholder passes in the case written only.
        if (row.kind == SettingKind::ProxyAddress) {
            accepted = CurlProxy::isValidIp(value) || value == kProxyIpPlaceholder;
        }
        if (row.kind == SettingKind::ProxyYesNo) accepted = StringUtil::isYesNo(value);
        if (accepted) textIn(row, settings) = value;
    }
    if (!accepted) {
        errors += " Attempted to change " + key + " to an invalid value " + shown(row, value) + ". No change.";
    }
    return accepted;
}

// Applies one recognised entry to the record; false (with its message added
// to errors) when the value is refused.
bool readEntry(const Setting& row, const std::string& key, const std::string& value, plugin_config& settings,
               std::string& errors) {
    // Whatever the host sends for a fixed setting, the default is taken.
    if (row.text.fixed) {
        setDefault(row, settings);
        return true;
    }
    switch (row.kind) {
        case SettingKind::LsuName:
            return readLsuName(row, key, value, settings, errors);
        case SettingKind::YesNo:
            textIn(row, settings) = value.substr(0, kMaxSettingText);
            if (!StringUtil::isYesNo(textIn(row, settings))) {
                errors += " Cannot change " + key + " to an invalid value " + shown(row, value) +
                          ". Should be 'YES' or 'NO'.";
                return false;
            }
            return true;
        case SettingKind::Number:
            setNumber(row, settings, readNumberOf(row, value));
            return true;
        case SettingKind::Seconds: {
            const uint64_t n = readNumberOf(row, value);
            if (!inRange(row, n)) {
                errors += " Cannot change " + key + " to an invalid value " + shown(row, std::to_string(n)) +
                          ". Must be within the range of " + std::to_string(row.range.low) + " to " +
                          std::to_string(row.range.high) + ".";
                return false;
            }
            setNumber(row, settings, n);
            return true;
        }
        case SettingKind::Count:
        case SettingKind::Bytes: {
            const uint64_t n = readNumberOf(row, value);
            setNumber(row, settings, n);
            if (!inRange(row, n)) {
                errors += " Cannot change " + key + " to an invalid value " + shown(row, std::to_string(n)) +
                          ". Should be within the range of " + std::to_string(row.range.low) + " - " +
                          std::to_string(row.range.high) + ".";
                return false;
            }
            return true;
        }
        case SettingKind::ProxyType:
        case SettingKind::ProxyAddress:
        case SettingKind::ProxyPort:
        case SettingKind::ProxyYesNo:
            return readProxyValue(row, key, value, settings, errors);
    }
    return true;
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
    const SettingKeys keys(handle->propertyPrefix);
    const plugin_config live = settingsOf(*handle);
    text.clear();
    for (const Setting* row : textSettings()) {
        std::string value = valueText(*row, live);
        // A server without an LSU name shows no entry for it, and one
        // without a proxy address the address's placeholder.
        if (row->kind == SettingKind::LsuName && value.empty()) continue;
        if (row->kind == SettingKind::ProxyAddress && value.empty()) value = kProxyIpPlaceholder;
        appendEntry(text, keys[*row], row->text.description, isNumber(row->kind) ? "int" : "string", value,
                    row->text.fixed ? "y" : "n");
    }
    length = static_cast<uint32_t>(text.size());
    logMessage(handle, kReadFunction, QEL_LOG_DEBUG, "Read config OK.");
    return STS_EOK;
}

int write_config_buffer(stsp_server_handle_s* handle, const char* text, char* errorBuffer,
                        uint32_t errorBufferSize) {
    if (handle == nullptr || text == nullptr) return STS_EINVAL;
    const std::string whole = text;
    const std::vector<std::string> items = splitString(whole, ";", false);

    plugin_config settings = settingsOf(*handle);
    const SettingKeys keys(handle->propertyPrefix);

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
        const Setting* row = findTextSetting(keys, afterEquals(fields[0]));
        if (row == nullptr) continue;
        const std::string& key = keys[*row];
        if (fields.size() < 4) {
            errors += " Cannot change " + key + ". The entry holds no value.";
            refused = true;
            continue;
        }
        const std::string value = afterEquals(fields[3]);
        logMessage(handle, kWriteFunction, QEL_LOG_DEBUG, "%s=%s", key.c_str(), value.c_str());
        if (!readEntry(*row, key, value, settings, errors)) refused = true;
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
