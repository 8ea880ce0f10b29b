// Shared helpers of the transfer-drive tests: temporary directories, file
// contents, building records, and the platform hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tdconfig.h"

namespace tdtest {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // path + separator + name
    std::string file(const std::string& name) const;
    // Creates a sub-directory and answers its path.
    std::string makeDir(const std::string& name) const;

private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool exists(const std::string& path);
// Every file and directory below root, as paths relative to it.
std::set<std::string> listTree(const std::string& root);

// A configuration record with the given names and numbers derived from seed.
transferdrive_config makeConfig(const char* stype, const char* sserver, const char* LSU, int seed = 1);
// Appends a drive to config's list (the caller releases it with reset_td_config).
transferdrive* addDrive(transferdrive_config& config, const std::string& path, const std::string& id,
                        const std::string& description, int tdstate, int sequence);
std::vector<transferdrive*> drivesOf(const transferdrive_config& config);

// One entry of a configuration text, as a host writes it.
std::string entry(const std::string& name, const std::string& value);

// The "TDC:" entries of a configuration as write_td_var_to_buf produces them.
std::string entriesOf(const transferdrive_config& config);

// Replaces the platform's sleep and clock for the lifetime of the object: every
// wait is recorded and advances a fake clock instead of sleeping.
class FakeTime {
public:
    explicit FakeTime(time_t start = 1700000000);
    ~FakeTime();
    std::vector<uint32_t> waits() const;
    // Runs after each recorded wait (on the waiting thread).
    void onWait(std::function<void(uint32_t)> action);

private:
    struct State;
    State* state_;
};

}  // namespace tdtest
