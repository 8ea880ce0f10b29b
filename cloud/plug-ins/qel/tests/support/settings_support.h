// Test helpers for the settings code: a throw-away install directory and a
// host session whose log callback records every line.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "sts_session.h"

namespace settings_test {

struct LogLine {
    std::string text;
    int level;
};

// A session record with every level enabled whose callback keeps the lines.
class RecordingSession {
public:
    RecordingSession();
    sts_session_def_v7_t* get() { return &session_; }
    const std::vector<LogLine>& lines() const { return lines_; }
    void clear() { lines_.clear(); }
    // Lines whose text ends with the given text, at any level.
    std::vector<LogLine> endingWith(const std::string& suffix) const;
    // The lines at one level.
    std::vector<LogLine> atLevel(int level) const;

private:
    static int record(void* context, const char* text, int32_t level);
    sts_session_def_v7_t session_{};
    std::vector<LogLine> lines_;
};

// Makes a fresh directory, points installPath at it (with a trailing
// separator) and copies the shipped provider catalogue into it. Restores
// installPath and the property prefix and removes the directory at the end.
class InstallDir {
public:
    explicit InstallDir(bool withCatalogue = true);
    ~InstallDir();
    InstallDir(const InstallDir&) = delete;
    InstallDir& operator=(const InstallDir&) = delete;

    const std::filesystem::path& path() const { return dir_; }
    std::filesystem::path file(const std::string& name) const { return dir_ / name; }
    void write(const std::string& name, const std::string& text) const;
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;
    void writeCatalogue(const std::string& xml) const { write("CloudProvider.xml", xml); }

private:
    std::filesystem::path dir_;
    std::string savedInstallPath_;
    std::string savedPrefix_;
};

// A catalogue text with the given (type, prefix) entries.
std::string catalogueXml(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace settings_test
