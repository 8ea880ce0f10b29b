/*
 * Gives the tests disposable directories, raw file access, hand-built configuration records and a
 * controllable clock. A test writes files or builds records here, runs the module on them, then
 * compares file bytes, directory listings or the text entriesOf renders. Drives hang off the
 * record they were added to and live until that record is reset. FakeTime installs hooks that
 * point into its own state and clears them at its end instead of restoring earlier ones, so keep
 * one alive at a time.
 */
#include "support/td_test_support.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform.h"

namespace fs = std::filesystem;

namespace tdtest {

TempDir::TempDir() {
    char tmpl[] = "/tmp/qel-td-XXXXXX";
    // mkdtemp rewrites the X characters in place and returns the same array, so the array must be
    // writable and the name is copied out. On failure path_ stays empty, which the destructor
    // takes as nothing to delete.
    char* d = mkdtemp(tmpl);
    path_ = d ? d : "";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + platform::kPathSeparator + name; }

std::string TempDir::makeDir(const std::string& name) const {
    std::string p = file(name);
    fs::create_directories(p);
    return p;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool exists(const std::string& path) {
    std::error_code ec;
    // The link itself is examined, so a dangling symbolic link counts as existing.
    return fs::exists(fs::symlink_status(path, ec));
}

std::set<std::string> listTree(const std::string& root) {
    std::set<std::string> out;
    std::error_code ec;
    // A root that cannot be opened gives the end iterator at once, and so an empty set.
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        out.insert(fs::relative(it->path(), root).string());
    }
    return out;
}

transferdrive_config makeConfig(const char* stype, const char* sserver, const char* LSU, int seed) {
    transferdrive_config c{};
    std::strcpy(c.stype, stype);
    std::strcpy(c.sserver, sserver);
    std::strcpy(c.LSU, LSU);
    c.mode = seed;
    c.operation = seed + 1;
    c.state = seed + 2;
    c.networkop = seed + 3;
    c.localcachemode = seed + 4;
    // addDrive does not raise tdlist; a test sets it itself.
    c.tdlist = 0;
    return c;
}

transferdrive* addDrive(transferdrive_config& config, const std::string& path, const std::string& id,
                        const std::string& description, int tdstate, int sequence) {
    transferdrive* d = static_cast<transferdrive*>(std::calloc(1, sizeof(transferdrive)));
    std::strcpy(d->path, path.c_str());
    std::strcpy(d->id, id.c_str());
    std::strcpy(d->description, description.c_str());
    d->tdstate = tdstate;
    d->sequence = sequence;
    transferdrive** tail = &config.drives;
    while (*tail) tail = &(*tail)->next;
    *tail = d;
    return d;
}

std::vector<transferdrive*> drivesOf(const transferdrive_config& config) {
    std::vector<transferdrive*> out;
    for (transferdrive* d = config.drives; d; d = d->next) out.push_back(d);
    return out;
}

std::string entry(const std::string& name, const std::string& value) {
    return "name=" + name + ",description=d,type=string,value=" + value + ",fixed=n;";
}

std::string entriesOf(const transferdrive_config& config) {
    // The text must start empty, because the entries are appended after its current end.
    std::vector<char> text(1 << 16, '\0');
    uint64_t room = text.size();
    transferdrive_config view = config;  // shares the drives; nothing is released
    write_td_var_to_buf(text.data(), room, &view);
    return text.data();
}

struct FakeTime::State {
    std::mutex mutex;
    std::vector<uint32_t> waits;
    time_t nowMs = 0;
    std::function<void(uint32_t)> action;
};

FakeTime::FakeTime(time_t start) : state_(new State) {
    state_->nowMs = start * 1000;
    State* s = state_;
    platform::setSleepHook([s](uint32_t ms) {
        std::function<void(uint32_t)> action;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->waits.push_back(ms);
            s->nowMs += ms;
            action = s->action;
        }
        // Called after the mutex is released, since an action may call waits(), which locks the
        // same non-recursive mutex.
        if (action) action(ms);
    });
    platform::setClockHook([s] {
        std::lock_guard<std::mutex> lock(s->mutex);
        return static_cast<time_t>(s->nowMs / 1000);
    });
}

FakeTime::~FakeTime() {
    // The hooks hold a pointer to the state, so they go before it is deleted.
    platform::setSleepHook(nullptr);
    platform::setClockHook(nullptr);
    delete state_;
}

std::vector<uint32_t> FakeTime::waits() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->waits;
}

void FakeTime::onWait(std::function<void(uint32_t)> action) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->action = std::move(action);
}

}  // namespace tdtest
