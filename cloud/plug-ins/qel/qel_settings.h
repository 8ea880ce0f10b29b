// The plug-in's settings: the record that holds one value of each, and the
// one table that says, for every setting, its key, kind, default, range, the
// record's and the server handle's field and where it appears. The settings
// files' reader and writer, the configuration text's reader and writer and
// the server open all go by the table, so a new setting is one row there
// (and its fields).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct stsp_server_handle_s;

// Placeholders of the settings files and the configuration text.
constexpr const char* kLsuNamePlaceholder = "<%_lsu>";
constexpr const char* kProxyIpPlaceholder = "<your_proxy_ip>";
constexpr uint32_t kProxyPortNotSet = 70000;  // above every port: no port

constexpr uint32_t kDefaultConnectTimeout = 300;
constexpr uint32_t kDefaultTimeout = 900;
constexpr uint32_t kMinTimeout = 1;
constexpr uint32_t kMaxTimeout = 10000;
constexpr uint32_t kDefaultWriteBufferNum = 1;
constexpr uint64_t kDefaultWriteBufferSize = 10485760;  // 10 MiB
constexpr uint64_t kDefaultReadBufferSize = 0;          // not set
constexpr uint32_t kDefaultLogLevel = 0;

// Longest text taken from an LSU_NAME or LOG_CURL value.
constexpr size_t kMaxSettingText = 260;

struct plugin_config {
    // Every setting at its default.
    plugin_config();

    std::string lsu_name;
    std::string log_curl;
    uint32_t curl_connect_timeout;
    uint32_t curl_timeout;
    uint32_t write_buffer_num;
    uint64_t write_buffer_size;
    uint64_t read_buffer_size;
    uint32_t log_level;  // read and logged only
    std::string proxy_type;
    std::string proxy_ip;
    uint32_t proxy_port;
    std::string proxy_tunnel;
};

// What a value is; each reader has one rule for each kind.
enum class SettingKind {
    LsuName,       // the name of the LSU the server uses
    YesNo,         // "YES" or "NO"
    Number,        // an unsigned number, taken as it is
    Seconds,       // a time-out within the row's range
    Count,         // a count that the row's test accepts
    Bytes,         // a 64-bit size that the row's test accepts
    ProxyType,     // a proxy type text of CurlProxy
    ProxyAddress,  // a proxy address, or its placeholder
    ProxyPort,     // a proxy port, or the default that marks none
    ProxyYesNo,    // "YES" or "NO" of the proxy
};

// The file the writer puts a setting into; the server open takes the
// setting from that file. The reader takes every setting from either file.
enum class SettingsFile { Conf, Pref, None };

// When the writer leaves a setting's line out. A file left without lines
// keeps what it held.
enum class FileLine { Always, UnlessEmpty, UnlessDefault };

struct SettingDefault {
    constexpr SettingDefault(const char* value) : text(value) {}
    constexpr SettingDefault(uint64_t value) : number(value) {}
    const char* text = nullptr;
    uint64_t number = 0;
};

// Of a number: the lowest and highest value accepted, and the library's
// test that decides, when there is one.
struct SettingRange {
    uint64_t low = 0;
    uint64_t high = 0;
    bool (*accepts)(uint64_t) = nullptr;
};

// One member of the settings record.
struct RecordField {
    constexpr RecordField(std::string plugin_config::*member) : text(member) {}
    constexpr RecordField(uint32_t plugin_config::*member) : number32(member) {}
    constexpr RecordField(uint64_t plugin_config::*member) : number64(member) {}
    std::string plugin_config::*text = nullptr;
    uint32_t plugin_config::*number32 = nullptr;
    uint64_t plugin_config::*number64 = nullptr;
};

// One member of the server handle. A signed code holds a yes or no as 1 or
// 0 and a proxy type as its CurlProxyType.
struct HandleField {
    constexpr HandleField() = default;
    constexpr HandleField(std::string stsp_server_handle_s::*member) : text(member) {}
    constexpr HandleField(int32_t stsp_server_handle_s::*member) : code(member) {}
    constexpr HandleField(uint32_t stsp_server_handle_s::*member) : number32(member) {}
    constexpr HandleField(uint64_t stsp_server_handle_s::*member) : number64(member) {}
    bool empty() const { return !text && !code && !number32 && !number64; }
    std::string stsp_server_handle_s::*text = nullptr;
    int32_t stsp_server_handle_s::*code = nullptr;
    uint32_t stsp_server_handle_s::*number32 = nullptr;
    uint64_t stsp_server_handle_s::*number64 = nullptr;
};

// A setting's entry in the configuration text.
struct TextEntry {
    int order = 0;        // its place among the entries, from 1; 0: the text does not carry it
    bool fixed = false;   // the host may not change it: whatever it sends, the default is taken
    bool quoted = false;  // a refused value is shown between quotes
    const char* description = nullptr;
};

struct Setting {
    const char* name;  // the key is the property prefix, ":" and the name
    SettingKind kind;
    SettingDefault fallback;
    SettingRange range;
    RecordField field;
    HandleField live;  // empty: the server does not keep the setting
    SettingsFile file;
    FileLine line;
    TextEntry text;
};

struct SettingRows {
    const Setting* first;
    const Setting* last;
    const Setting* begin() const { return first; }
    const Setting* end() const { return last; }
};

// The rows in the order of the files' lines.
SettingRows settingsTable();
// The rows the configuration text carries, in the order of its entries.
const std::vector<const Setting*>& textSettings();

// The keys of every row under one property prefix, cut as formatKeyName
// cuts them.
class SettingKeys {
public:
    explicit SettingKeys(const std::string& prefix);
    const std::string& operator[](const Setting& row) const;

private:
    std::vector<std::string> keys_;
};

bool isNumber(SettingKind kind);
// Whether a number lies in the row's range: the row's test decides when it
// has one.
bool inRange(const Setting& row, uint64_t n);
// The row's value in the record, and set to a number or a text.
uint64_t numberIn(const Setting& row, const plugin_config& settings);
void setNumber(const Setting& row, plugin_config& settings, uint64_t value);
std::string& textIn(const Setting& row, plugin_config& settings);
const std::string& textIn(const Setting& row, const plugin_config& settings);
// The value as the files and the text write it: a number in plain decimal.
std::string valueText(const Setting& row, const plugin_config& settings);
void setDefault(const Setting& row, plugin_config& settings);
// A value's number, read as readNumber reads it in the width of the row's field.
uint64_t readNumberOf(const Setting& row, const std::string& value);
bool isDefault(const Setting& row, const plugin_config& settings);

// The settings of a server open: each from the file the writer puts it in.
plugin_config settingsFromFiles(const plugin_config& conf, const plugin_config& pref);
// Puts every setting the server keeps into its field of the handle.
void putSettings(const plugin_config& settings, stsp_server_handle_s& handle);
// The settings a server runs with; one it does not keep stands at its default.
plugin_config settingsOf(const stsp_server_handle_s& handle);
