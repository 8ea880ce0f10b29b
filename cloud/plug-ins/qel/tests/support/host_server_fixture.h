// The built plug-in loaded with dlopen and driven through its tables, as the
// host drives it, against the in-process store emulator on loopback (HTTPS
// with peer verification, the emulator's CA as "cacert.pem" in a fresh install
// directory for every test).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AtmosObject.h"
#include "AtmosRestApi.h"
#include "atmos_sim.h"
#include "test_emulator.h"
#include "loaded_plugin.h"
#include "qel_server_handle.h"
#include "sts_plugin.h"
#include "sts_server_ops.h"

namespace hosttest {

constexpr const char* kUid = qeltest::kUid;
constexpr const char* kSecret = qeltest::kSecret;
using qeltest::Emulator;

struct LogLine {
    // A copy of the callback's text, so a line stays readable after the plug-in's own buffer is
    // gone.
    std::string text;
    int level;
};

// The host's session record; its log callback keeps every line.
class HostSession {
public:
    // The record holds a pointer back to this object, so the session must stay at one address
    // while a server handle uses it. The mutex member already rules out copying.
    HostSession() {
        std::memset(&record_, 0, sizeof record_);
        record_.sd_log_context = this;
        record_.sd_log_func = &HostSession::keep;
        record_.sd_log_mask = STS_LOGMASK_DEBUG | STS_LOGMASK_INFO | STS_LOGMASK_WARN | STS_LOGMASK_ERROR;
    }
    sts_session_def_v7_t* get() { return &record_; }
    // Like count, mentions and dump, this reads without the mutex, so call it when no other thread
    // is inside a plug-in call that may log.
    const std::vector<LogLine>& lines() const { return lines_; }
    void clear() {
        std::lock_guard<std::mutex> hold(mutex_);
        lines_.clear();
    }

    // Lines of that level whose text ends in the given text.
    size_t count(const std::string& ending, int level) const {
        size_t n = 0;
        for (const auto& line : lines_) {
            // The size test comes first because the subtraction below is unsigned: for a text of 2
            // characters and an ending of 3 it would wrap, and compare would throw. An empty
            // ending matches each line of the level.
            if (line.level == level && line.text.size() >= ending.size() &&
                line.text.compare(line.text.size() - ending.size(), ending.size(), ending) == 0) {
                ++n;
            }
        }
        return n;
    }
    bool mentions(const std::string& part) const {
        for (const auto& line : lines_) {
            if (line.text.find(part) != std::string::npos) return true;
        }
        return false;
    }
    std::string dump() const {
        std::string all;
        for (const auto& line : lines_) all += std::to_string(line.level) + " " + line.text + "\n";
        return all;
    }

private:
    // Server handles on several threads may share one session.
    static int keep(void* context, const char* text, int32_t level) {
        // A static function fits the record's plain function pointer; the context set in the
        // constructor leads back to the session.
        auto* self = static_cast<HostSession*>(context);
        std::lock_guard<std::mutex> hold(self->mutex_);
        self->lines_.push_back({text, level});
        return 0;
    }
    sts_session_def_v7_t record_;
    std::mutex mutex_;
    std::vector<LogLine> lines_;
};

// The credential block: 8 unread bytes, the user id and the secret.
inline std::vector<char> credentialBlock(const std::string& uid, const std::string& secret) {
    // For uid "ab" and secret "xyz" the user id takes bytes 8 to 10 and the secret bytes 11 to 14,
    // each with its terminating zero. Both strings and their terminators must fit into the
    // structure's size less 8.
    std::vector<char> block(sizeof(sts_credentials_t), '\0');
    std::memcpy(block.data() + 8, uid.c_str(), uid.size() + 1);
    std::memcpy(block.data() + 8 + uid.size() + 1, secret.c_str(), secret.size() + 1);
    return block;
}

// Only a view of the block's storage: keep the vector alive and unchanged while the pointer is in
// use, as openEmulator does with its local block.
inline const sts_credentials_t* asCredentials(const std::vector<char>& block) {
    return reinterpret_cast<const sts_credentials_t*>(block.data());
}

// Each test runs the plug-in through a whole life: SetUp initialises it on an empty store and
// TearDown terminates it. The calls in between go through the two slot tables that initialisation
// hands out.
class PluginHostTest : public ::testing::Test {
protected:
    // Built on first use and shared by the tests of the process, so what sets one test apart from
    // the next is init and terminate, not a new load.
    static LoadedPlugin& library() {
        static LoadedPlugin plugin;
        return plugin;
    }

    // A failed ASSERT returns from this function only. A derived SetUp therefore has to check
    // HasFatalFailure before it uses the tables.
    void SetUp() override {
        ASSERT_TRUE(library().loaded());
        // Faults go first, so that one left over from an earlier test can't act on this one.
        server().clearFaults();
        server().resetObjects();
        server().resetCounters();

        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/qel_host_install_XXXXXX";
        const char* dir = mkdtemp(pattern);
        ASSERT_NE(dir, nullptr);
        installDir_ = dir;
        // Both files are in place before init is told the directory. Settings files come later,
        // from writeInstallFile, before the server open that is to use them.
        std::filesystem::copy_file(std::filesystem::path(QEL_SOURCE_DIR) / "cloud/plug-ins/qel/CloudProvider.xml",
                                   installDir_ / "CloudProvider.xml");
        std::filesystem::copy_file(Emulator::instance().caFile(), installDir_ / "cacert.pem");

        definition_.reset(new PluginDefinition());
        // The directory's own path has no trailing separator, so it is added here.
        std::string path = installDir_.string() + "/";
        ASSERT_EQ(library().init(11, path.c_str(), definition_.get()), STS_EOK);
        // init2 answers in two integers; the second carries the address of the LSU table, and the
        // first is not used here.
        uint64_t result[2] = {0, 0};
        ASSERT_EQ(library().init2(11, result), STS_EOK);
        main_ = definition_->pd_entry_points;
        lsuTable_ = reinterpret_cast<const stspi_lsu_entry_points_v11_t*>(result[1]);
        ASSERT_NE(main_, nullptr);
        ASSERT_NE(lsuTable_, nullptr);
    }

    void TearDown() override {
        // GoogleTest calls TearDown even after a fatal failure in SetUp. A null main_ then means
        // that the tables were never obtained and there is nothing to terminate. Derived fixtures
        // close their server handles before they call this.
        if (main_ != nullptr) {
            auto terminate = reinterpret_cast<stspi_terminate_fn>(main_->ep_slot[STSPI_SLOT_TERMINATE]);
            EXPECT_EQ(terminate(), STS_EOK);
        }
        server().clearFaults();
        // The overload with an error code doesn't throw, so a failed removal can't fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(installDir_, ignored);
    }

    static atmossim::Server& server() { return Emulator::instance().server(); }

    // A name whose address is the emulator's: the fourth field stays with the
    // address, so the port survives the split.
    static std::string emulatorName() { return "qel:qel:" + Emulator::instance().address(); }

    // The cast checks nothing: the caller must pair each slot constant with the function type of
    // that very slot, or the call goes through a wrong signature. The same holds for lsuSlot.
    template <typename Fn>
    Fn slot(int index) const {
        return reinterpret_cast<Fn>(main_->ep_slot[index]);
    }
    template <typename Fn>
    Fn lsuSlot(int index) const {
        return reinterpret_cast<Fn>(lsuTable_->ep_slot[index]);
    }

    // Replaces the whole file, so settings that belong together must come in one call; a second
    // call drops those of the first. The stream closes on return, which leaves the text complete
    // for the next open.
    void writeInstallFile(const std::string& name, const std::string& text) const {
        std::ofstream out(installDir_ / name, std::ios::binary | std::ios::trunc);
        out << text;
    }
    void configureLsu(const std::string& lsuName) const { writeInstallFile("libstspiqel.conf", "qel:LSU_NAME=" + lsuName + "\n"); }

    int openServer(const std::string& name, const sts_credentials_t* credentials, stsp_server_handle_s** handle) {
        return slot<stspi_open_server_fn>(STSPI_SLOT_OPEN_SERVER)(session.get(), name.c_str(), credentials, nullptr,
                                                                  handle);
    }
    // Opens the emulator's server with good credentials.
    stsp_server_handle_s* openEmulator() {
        auto block = credentialBlock(kUid, kSecret);
        // Starts as null and the check below is not fatal, so a caller such as openWithLsu can
        // test the result for null and stop by itself.
        stsp_server_handle_s* handle = nullptr;
        EXPECT_EQ(openServer(emulatorName(), asCredentials(block), &handle), STS_EOK) << session.dump();
        return handle;
    }
    int closeServer(stsp_server_handle_s* handle) {
        return slot<stspi_close_server_fn>(STSPI_SLOT_CLOSE_SERVER)(handle);
    }

    // Borrows the server handle, which must stay open as long as the result is used. A name longer
    // than the field is cut to fit, with its terminator kept.
    std::unique_ptr<stsp_lsu> lsuOf(stsp_server_handle_s* handle, const std::string& name) const {
        std::unique_ptr<stsp_lsu> lsu(new stsp_lsu());
        std::memset(lsu.get(), 0, sizeof *lsu);
        lsu->sl_server_handle = handle;
        std::snprintf(lsu->sl_lsu_name, sizeof lsu->sl_lsu_name, "%s", name.c_str());
        return lsu;
    }

    // Every LSU name a fresh list hands out, then the answer that ended it.
    std::vector<std::string> listLsus(stsp_server_handle_s* handle, int* openStatus = nullptr,
                                      int* endStatus = nullptr) {
        std::vector<std::string> names;
        stsp_lsu_list_handle_s* list = nullptr;
        int status = slot<stspi_open_lsu_list_v11_fn>(STSPI_SLOT_OPEN_LSU_LIST_V11)(handle, nullptr, &list);
        // When the open fails, only this status is set: *endStatus keeps the caller's value, and
        // the list must have stayed null.
        if (openStatus) *openStatus = status;
        if (status != STS_EOK) {
            EXPECT_EQ(list, nullptr);
            return names;
        }
        // One buffer serves each call; push_back makes a string of it before the next name
        // overwrites it.
        char name[STS_MAX_LSUNAME];
        int next = STS_EOK;
        while ((next = slot<stspi_list_lsu_fn>(STSPI_SLOT_LIST_LSU)(list, name)) == STS_EOK) names.push_back(name);
        // Any status but STS_EOK ends the loop, so the caller needs this value to tell a finished
        // list from one that broke off. Names read before that are still returned.
        if (endStatus) *endStatus = next;
        EXPECT_EQ(slot<stspi_close_lsu_list_fn>(STSPI_SLOT_CLOSE_LSU_LIST)(list), STS_EOK);
        return names;
    }

    // On success the caller owns the handle in *lsu and has to close it, as createAndCloseLsu
    // does.
    int createLsu(stsp_server_handle_s* handle, const std::string& name, stsp_lsu_handle_s** lsu) {
        std::unique_ptr<sts_lsu_def_v11_t> definition(new sts_lsu_def_v11_t());
        std::memset(definition.get(), 0, sizeof *definition);
        definition->sld_version = 11;
        std::snprintf(definition->sld_name, sizeof definition->sld_name, "%s", name.c_str());
        return lsuSlot<stspi_create_lsu_v11_fn>(STSPI_LSU_SLOT_CREATE_LSU_V11)(handle, definition.get(), lsu);
    }
    // Creates an LSU and closes its handle; answers the create's status.
    int createAndCloseLsu(stsp_server_handle_s* handle, const std::string& name) {
        stsp_lsu_handle_s* lsu = nullptr;
        int status = createLsu(handle, name, &lsu);
        if (status == STS_EOK) {
            // A failed close fails the test but doesn't change the answer, which remains the
            // status of the create.
            EXPECT_EQ(lsuSlot<stsp_close_lsu_fn>(STSPI_LSU_SLOT_CLOSE_LSU)(lsu), STS_EOK);
        }
        return status;
    }

    // The stored objects whose metadata holds name=value.
    static std::vector<atmossim::ObjectInfo> objectsWith(const std::string& name, const std::string& value) {
        std::vector<atmossim::ObjectInfo> found;
        for (const auto& object : server().dump()) {
            for (const auto& entry : object.metadata) {
                // Listable tags and plain entries both count here; a caller that needs a listable
                // one checks the flag itself, as lsuObjects does.
                if (entry.name == name && entry.value == value) {
                    found.push_back(object);
                    // Keeps an object with several matching entries from being listed twice.
                    break;
                }
            }
        }
        return found;
    }

    // A member of the fixture: each test starts with an empty log, and lines logged during
    // terminate in TearDown still find it alive.
    HostSession session;

private:
    std::filesystem::path installDir_;
    std::unique_ptr<PluginDefinition> definition_;
    // Both tables belong to the plug-in and are not freed here.
    const stspi_entry_points_v11_t* main_ = nullptr;
    const stspi_lsu_entry_points_v11_t* lsuTable_ = nullptr;
};

// A store client of the test's own, beside the plug-in, that puts objects into
// the store as other writers (or older versions of the plug-in) left them.
class Seeder {
public:
    Seeder() {
        // A zeroed record has no log callback and an empty mask, so the seeder's requests leave no
        // lines in the session that the test examines.
        std::memset(&quiet_, 0, sizeof quiet_);
        handle_.session = &quiet_;
        handle_.logTag = "seeder";
        handle_.connectTimeout = 10;
        handle_.timeout = 30;
        handle_.atmos.setEndpoint(AtmosEndpoint(Emulator::instance().address(), kUid, kSecret));
        handle_.atmos.setCaCertFile(Emulator::instance().caFile());
        handle_.atmos.setSession(&quiet_);
        // The client now points to handle_ and quiet_, both inside this object, so a Seeder must
        // stay where it was built.
        handle_.atmos.setLogOwner(&handle_);
        // Comes after the two time-outs are set, because the values are read from the handle at
        // this point.
        handle_.atmos.setTransportSettings({handle_.connectTimeout, handle_.timeout, handle_.logCurl != 0});
    }
    // An object with the given listable tags and plain entries; answers its id.
    std::string create(const std::vector<std::pair<std::string, std::string>>& tags,
                       const std::vector<std::pair<std::string, std::string>>& entries) {
        MetadataList metadata;
        // The flag decides how an object can be found: idsTagged sees only entries added as
        // listable, so a tag passed among the plain entries would be missed.
        for (const auto& tag : tags) metadata.add(tag.first, tag.second, true);
        for (const auto& entry : entries) metadata.add(entry.first, entry.second, false);
        ObjectId object;
        EXPECT_EQ(handle_.atmos.createObject(metadata, object), STS_EOK);
        return object.getId();
    }
    // Replaces the body of an object, as a damaged or foreign writer leaves it.
    int replace(const std::string& id, const std::string& body) {
        // The id alone is enough to address an object, so this and the two calls below also work
        // on objects that the plug-in stored. They answer the status and leave the check to the
        // test.
        ObjectId object(id);
        uint64_t written = 0;
        return handle_.atmos.replaceObject(object, body.data(), body.size(), &written);
    }
    int setMetadata(const std::string& id, const std::string& name, const std::string& value) {
        ObjectId object(id);
        return handle_.atmos.updateUserMetadata(object, name, value);
    }
    int remove(const std::string& id) {
        ObjectId object(id);
        return handle_.atmos.deleteObject(object);
    }

private:
    sts_session_def_v7_t quiet_;
    stsp_server_handle_s handle_;
};

}  // namespace hosttest
