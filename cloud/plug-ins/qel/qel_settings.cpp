#include "qel_settings.h"

#include <algorithm>
#include <iterator>

#include "ConfigUtil.h"
#include "CurlProxy.h"
#include "StringUtil.h"
#include "qel_server_handle.h"
#include "qel_util.h"

using Qstr::Plugin::Common::ConfigUtil;
using Qstr::Plugin::Common::CurlProxy;
using Qstr::Plugin::Common::StringUtil;

namespace {

bool acceptsWriteBufferNum(uint64_t n) { return ConfigUtil::isValidWriteBufferNum(static_cast<uint32_t>(n)); }
bool acceptsProxyPort(uint64_t n) { return CurlProxy::isValidPort(static_cast<uint32_t>(n)); }

constexpr bool kFixed = true;
constexpr bool kChangeable = false;
constexpr bool kQuoted = true;
constexpr bool kBare = false;

constexpr SettingRange kNoRange = {};
constexpr SettingRange kTimeouts = {kMinTimeout, kMaxTimeout, nullptr};
constexpr SettingRange kWriteBufferCounts = {ConfigUtil::kMinWriteBufferNum, ConfigUtil::kMaxWriteBufferNum,
                                             acceptsWriteBufferNum};
constexpr SettingRange kWriteBufferSizes = {ConfigUtil::kMinWriteBufferSize, ConfigUtil::kMaxWriteBufferSize,
                                            ConfigUtil::isValidWriteBufferSize};
constexpr SettingRange kReadBufferSizes = {ConfigUtil::kMinReadBufferSize, ConfigUtil::kMaxReadBufferSize,
                                           ConfigUtil::isValidReadBufferSize};
constexpr SettingRange kProxyPorts = {CurlProxy::kMinPort, CurlProxy::kMaxPort, acceptsProxyPort};
constexpr HandleField kNotKept = {};
constexpr TextEntry kNotInText = {};

using K = SettingKind;
using F = SettingsFile;
using L = FileLine;
using H = stsp_server_handle_s;
using R = plugin_config;

// One setting a row, in the order of the files' lines (the text has its own
// order): name, kind, default, range, the record's and the handle's field,
// the file and when its line is left out, and the text entry (order, fixed,
// quoted, description). Constant, so that a record made while the program
// starts finds the table whole.
constexpr Setting kSettings[] = {
    {"LSU_NAME",             K::LsuName,      "",                      kNoRange,           &R::lsu_name,             &H::lsuName,         F::Conf, L::UnlessEmpty,   {1,  kChangeable, kBare,   "Name of LSU"}},
    {"WRITE_BUFFER_SIZE",    K::Bytes,        kDefaultWriteBufferSize, kWriteBufferSizes,  &R::write_buffer_size,    &H::writeBufferSize, F::Pref, L::Always,        {3,  kChangeable, kBare,   "Size of buffer used for write requests[byte]"}},
    {"WRITE_BUFFER_NUM",     K::Count,        kDefaultWriteBufferNum,  kWriteBufferCounts, &R::write_buffer_num,     &H::writeBufferNum,  F::Pref, L::Always,        {2,  kFixed,      kBare,   "Number of buffers used for write requests"}},
    {"READ_BUFFER_SIZE",     K::Bytes,        kDefaultReadBufferSize,  kReadBufferSizes,   &R::read_buffer_size,     &H::readBufferSize,  F::Pref, L::Always,        {4,  kChangeable, kQuoted, "Size of read buffer used for read/restore requests[byte]"}},
    {"LOG_CURL",             K::YesNo,        "NO",                    kNoRange,           &R::log_curl,             &H::logCurl,         F::Pref, L::Always,        {5,  kChangeable, kQuoted, "Log CURL messages"}},
    {"CURL_CONNECT_TIMEOUT", K::Seconds,      kDefaultConnectTimeout,  kTimeouts,          &R::curl_connect_timeout, &H::connectTimeout,  F::Pref, L::Always,        {6,  kChangeable, kQuoted, "CURL Connect calls timeout value[seconds]"}},
    {"CURL_TIMEOUT",         K::Seconds,      kDefaultTimeout,         kTimeouts,          &R::curl_timeout,         &H::timeout,         F::Pref, L::Always,        {7,  kChangeable, kBare,   "CURL calls timeout value[seconds]"}},
    {"PROXY_TYPE",           K::ProxyType,    "NONE",                  kNoRange,           &R::proxy_type,           &H::proxyType,       F::Pref, L::UnlessEmpty,   {8,  kChangeable, kQuoted, "Specify CURL proxy type(NONE HTTP SOCKS SOCKS4 SOCKS5 SOCKS4A)"}},
    {"PROXY_IP",             K::ProxyAddress, "",                      kNoRange,           &R::proxy_ip,             &H::proxyAddress,    F::Pref, L::UnlessEmpty,   {9,  kChangeable, kQuoted, "Specify CURL proxy IP"}},
    {"PROXY_PORT",           K::ProxyPort,    kProxyPortNotSet,        kProxyPorts,        &R::proxy_port,           &H::proxyPort,       F::Pref, L::Always,        {10, kChangeable, kQuoted, "Specify CURL proxy port number"}},
    {"PROXY_TUNNEL",         K::ProxyYesNo,   "NO",                    kNoRange,           &R::proxy_tunnel,         &H::proxyTunnel,     F::Pref, L::UnlessDefault, kNotInText},
    {"LOG_LEVEL",            K::Number,       kDefaultLogLevel,        kNoRange,           &R::log_level,            kNotKept,            F::None, L::Always,        kNotInText},
};

}  // namespace

plugin_config::plugin_config() {
    for (const Setting& row : kSettings) setDefault(row, *this);
}

SettingRows settingsTable() { return {std::begin(kSettings), std::end(kSettings)}; }

const std::vector<const Setting*>& textSettings() {
    static const std::vector<const Setting*> rows = [] {
        std::vector<const Setting*> carried;
        for (const Setting& row : kSettings) {
            if (row.text.order > 0) carried.push_back(&row);
        }
        std::sort(carried.begin(), carried.end(),
                  [](const Setting* a, const Setting* b) { return a->text.order < b->text.order; });
        return carried;
    }();
    return rows;
}

SettingKeys::SettingKeys(const std::string& prefix) {
    for (const Setting& row : kSettings) {
        keys_.push_back(formatKeyName(("%s:" + std::string(row.name)).c_str(), prefix));
    }
}

const std::string& SettingKeys::operator[](const Setting& row) const { return keys_[&row - kSettings]; }

bool isNumber(SettingKind kind) {
    return kind == K::Number || kind == K::Seconds || kind == K::Count || kind == K::Bytes || kind == K::ProxyPort;
}

bool inRange(const Setting& row, uint64_t n) {
    return row.range.accepts != nullptr ? row.range.accepts(n) : n >= row.range.low && n <= row.range.high;
}

uint64_t numberIn(const Setting& row, const plugin_config& settings) {
    return row.field.number64 != nullptr ? settings.*row.field.number64 : settings.*row.field.number32;
}

void setNumber(const Setting& row, plugin_config& settings, uint64_t value) {
    if (row.field.number64 != nullptr) {
        settings.*row.field.number64 = value;
    } else {
        settings.*row.field.number32 = static_cast<uint32_t>(value);
    }
}

std::string& textIn(const Setting& row, plugin_config& settings) { return settings.*row.field.text; }

const std::string& textIn(const Setting& row, const plugin_config& settings) { return settings.*row.field.text; }

std::string valueText(const Setting& row, const plugin_config& settings) {
    return isNumber(row.kind) ? std::to_string(numberIn(row, settings)) : textIn(row, settings);
}

void setDefault(const Setting& row, plugin_config& settings) {
    if (isNumber(row.kind)) {
        setNumber(row, settings, row.fallback.number);
    } else {
        textIn(row, settings) = row.fallback.text;
    }
}

uint64_t readNumberOf(const Setting& row, const std::string& value) {
    return row.field.number64 != nullptr ? readNumber<uint64_t>(value) : readNumber<uint32_t>(value);
}

bool isDefault(const Setting& row, const plugin_config& settings) {
    return isNumber(row.kind) ? numberIn(row, settings) == row.fallback.number
                              : textIn(row, settings) == row.fallback.text;
}

plugin_config settingsFromFiles(const plugin_config& conf, const plugin_config& pref) {
    plugin_config settings = pref;
    for (const Setting& row : kSettings) {
        if (row.file != SettingsFile::Conf) continue;
        if (isNumber(row.kind)) {
            setNumber(row, settings, numberIn(row, conf));
        } else {
            textIn(row, settings) = textIn(row, conf);
        }
    }
    return settings;
}

void putSettings(const plugin_config& settings, stsp_server_handle_s& handle) {
    for (const Setting& row : kSettings) {
        const HandleField& live = row.live;
        if (live.text != nullptr) {
            handle.*live.text = textIn(row, settings);
        } else if (live.number32 != nullptr) {
            handle.*live.number32 = static_cast<uint32_t>(numberIn(row, settings));
        } else if (live.number64 != nullptr) {
            handle.*live.number64 = numberIn(row, settings);
        } else if (live.code != nullptr) {
            const std::string& text = textIn(row, settings);
            handle.*live.code = row.kind == K::ProxyType ? CurlProxy::strToType(text) : StringUtil::isYes(text);
        }
    }
}

plugin_config settingsOf(const stsp_server_handle_s& handle) {
    plugin_config settings;
    for (const Setting& row : kSettings) {
        const HandleField& live = row.live;
        if (live.text != nullptr) {
            textIn(row, settings) = handle.*live.text;
        } else if (live.number32 != nullptr) {
            setNumber(row, settings, handle.*live.number32);
        } else if (live.number64 != nullptr) {
            setNumber(row, settings, handle.*live.number64);
        } else if (live.code != nullptr) {
            const int32_t code = handle.*live.code;
            textIn(row, settings) = row.kind == K::ProxyType ? CurlProxy::typeToStr(code) : code != 0 ? "YES" : "NO";
        }
    }
    return settings;
}
