/*
 * Catches what the settings code logs and gives it a private install directory to work in. The
 * session passes its own address to the log callback as context, so logged lines land in one
 * vector, which the query methods filter into copies in logging order. The directory object
 * redirects the process-wide installPath for its lifetime and its destructor restores the saved
 * values, so several such objects must end in the reverse order of their creation.
 */
#include "settings_support.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform.h"
#include "qel_globals.h"
#include "qel_util.h"

namespace settings_test {

RecordingSession::RecordingSession() {
    // The session keeps a raw pointer to this object, so the object must stay at its address while
    // the session is in use.
    session_.sd_log_context = this;
    session_.sd_log_func = &RecordingSession::record;
    session_.sd_log_mask = STS_LOGMASK_DEBUG | STS_LOGMASK_INFO | STS_LOGMASK_WARN | STS_LOGMASK_ERROR;
}

int RecordingSession::record(void* context, const char* text, int32_t level) {
    // The callback is static and finds its object through context; the text is copied, so the
    // caller may reuse its buffer.
    static_cast<RecordingSession*>(context)->lines_.push_back({text, level});
    return 0;
}

std::vector<LogLine> RecordingSession::endingWith(const std::string& suffix) const {
    std::vector<LogLine> found;
    for (const LogLine& line : lines_) {
        // The length test comes first because the unsigned subtraction would wrap for a line
        // shorter than the suffix. An empty suffix matches every line.
        if (line.text.size() >= suffix.size() &&
            line.text.compare(line.text.size() - suffix.size(), suffix.size(), suffix) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

std::vector<LogLine> RecordingSession::atLevel(int level) const {
    std::vector<LogLine> found;
    for (const LogLine& line : lines_) {
        if (line.level == level) found.push_back(line);
    }
    return found;
}

InstallDir::InstallDir(bool withCatalogue) : savedInstallPath_(installPath), savedPrefix_(getPropertyPrefix()) {
    // The process id separates test programs running side by side, the counter separates objects
    // within one: process 4242 makes qel-settings-4242-0, then qel-settings-4242-1.
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("qel-settings-" + std::to_string(platform::processId()) + "-" + std::to_string(counter++));
    // A directory left behind by an earlier process with the same id would otherwise bring its old
    // files into this test.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::string withSeparator = dir_.string() + platform::kPathSeparator;
    // The limit is >= to leave room for the terminating NUL, since strcpy checks no bound itself.
    if (withSeparator.size() >= sizeof installPath) throw std::runtime_error("temporary path too long");
    std::strcpy(installPath, withSeparator.c_str());
    if (withCatalogue) {
        std::filesystem::copy_file(std::filesystem::path(QEL_SOURCE_DIR) / "cloud/plug-ins/qel/CloudProvider.xml",
                                   dir_ / "CloudProvider.xml");
    }
}

InstallDir::~InstallDir() {
    std::snprintf(installPath, sizeof installPath, "%s", savedInstallPath_.c_str());
    setPropertyPrefix(savedPrefix_);
    // With an error code the removal reports failure without throwing, which a destructor must not
    // do.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void InstallDir::write(const std::string& name, const std::string& text) const {
    std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string InstallDir::read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened yields an empty string, the same as an empty file; exists()
    // tells the two apart.
    text << in.rdbuf();
    return text.str();
}

bool InstallDir::exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }

std::string catalogueXml(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CloudProviders>\n";
    for (const auto& entry : entries) {
        // Both values go in unescaped, so a caller must escape XML special characters itself.
        // Duplicates and order are kept.
        xml += "  <Provider type=\"" + entry.first + "\" prefix=\"" + entry.second + "\"/>\n";
    }
    xml += "</CloudProviders>\n";
    return xml;
}

}  // namespace settings_test
