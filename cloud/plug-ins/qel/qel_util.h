// Storage-server names, the property prefix and the settings files.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "qel_settings.h"
#include "sts_session.h"

struct stsp_server_handle_s;

// ---- Storage-server names and the property prefix ------------------------

// The process-wide property prefix: begins every configuration key and names
// the configuration files. Empty until the first lookup. Read and assign it
// through getPropertyPrefix and setPropertyPrefix, which guard it.
extern std::string propertyPrefix;
// The characters an LSU name may not hold (28, the apostrophe twice).
extern const std::string invalidNameCharacters;

// The server field: the text after the second ":" (a further ":" stays in
// it), else after the first, else the whole name.
std::string getServerPart(const std::string& name);
// The provider type: the text between the first and the second ":", or "qel"
// when the name has no second ":".
std::string getProviderType(const std::string& name);
// The log tag of a server: prefix ":[" server field "]".
std::string makeServerTag(const std::string& name);

std::string getPropertyPrefix();
void setPropertyPrefix(const std::string& prefix);

// Looks the prefix of a provider type up in the install directory's
// "CloudProvider.xml" (the type up to its first "_" names the provider) and
// sets propertyPrefix, and *found when given. 0 on success; the catalogue's
// status when it cannot be read, 2060001 when it has no prefix for the
// provider (the prefix unchanged). *refusal, when given: why a catalogue
// that is there was not read (its path and the reason), else empty.
int loadProviderPrefix(const std::string& providerType, std::string* found = nullptr,
                       std::string* refusal = nullptr);

// Formats pattern (a literal with one "%s") with argument, cut at 255
// characters.
std::string formatKeyName(const char* pattern, const std::string& argument);

// "libstspi<prefix>.conf" and "libstspi<prefix>.pref" in lower case, without
// directory; empty when name is empty.
std::string getConfFileName(const std::string& name);
std::string getPrefFileName(const std::string& name);
// The same names for a prefix given.
std::string confFileNameOf(const std::string& prefix);
std::string prefFileNameOf(const std::string& prefix);

// ---- The configuration files -----------------------------------------------

// A settings file is a few hundred bytes; a larger one is not read.
constexpr uint64_t kMaxSettingsFileBytes = 64 * 1024;

// Writes into out (size bytes, terminator included) the drive and directory
// of path, the directory with its trailing separator. Answers out. A
// directory part longer than 255 characters gives the empty text.
char* getDirOfPath(const char* path, char* out, int size);

// The path of a file of the install directory: its directory, a separator
// and the name. False when there is no install directory or the path would
// be longer than 259 characters: such a file counts as one that cannot be
// opened.
bool getInstallFilePath(const std::string& fileName, std::string& path);

// Reads one configuration file of the install directory into a record that
// starts with the defaults; never fails. Logs through the session under the
// bare property prefix.
plugin_config read_config_file(const std::string& fileName, const std::string& serverName,
                               sts_session_def_v7_t* session);

// Rewrites the ".pref" file and, when settings.lsu_name is not empty, the
// ".conf" file, under the keys and file names of the handle's property
// prefix. Each file is written beside the old one and put in its place only
// when both were written whole, so a failure leaves both files as they were:
// it answers 2060017 with the reason logged (and in *reason when given).
int write_config_files(stsp_server_handle_s* handle, const plugin_config& settings, std::string* reason = nullptr);

// Reads the leading decimal digits of text as strtoul would for a number of
// this width: no digits give 0, an overflow gives the largest value, and a
// leading sign is taken, a minus negating within the width. The configuration
// files and the configuration text read their numbers alike.
template <typename T>
T readNumber(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    T value = 0;
    const T max = std::numeric_limits<T>::max();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        T digit = static_cast<T>(text[i] - '0');
        if (value > (max - digit) / 10) return max;
        value = static_cast<T>(value * 10 + digit);
    }
    return negative ? static_cast<T>(T(0) - value) : value;
}
