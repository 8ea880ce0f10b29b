// Other components of the host product link the transfer-drive functions from
// the plug-in library by their C++ names: those names must be exported, the
// module's internal functions must not be.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "support/td_test_support.h"
#include "tdconfig.h"

namespace {

class Plugin : public ::testing::Test {
protected:
    void SetUp() override {
        handle = dlopen(QEL_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
    }
    void TearDown() override {
        if (handle) dlclose(handle);
    }
    void* handle = nullptr;
};

TEST_F(Plugin, ExportsTheTransferDriveFunctionsByTheirCppNames) {
    const char* const exported[] = {
        "_Z29write_td_config_file_from_varPKcPK20transferdrive_configPc",
        "_Z29write_td_config_file_from_varPKcS0_S0_S0_PK20transferdrive_configPc",
        "_Z26read_td_config_file_to_varPKcP20transferdrive_configPc",
        "_Z26read_td_config_file_to_varPKcS0_S0_S0_P20transferdrive_configPc",
        "_Z7copy_tdP13transferdriveS0_",
        "_Z11free_tdlistP13transferdrive",
        "_Z9remove_tdP13transferdrivePKc",
        "_Z24validate_transfer_drivesP20transferdrive_configPcm",
        "_Z19write_td_var_to_bufPcRmP20transferdrive_config",
        "_Z27read_td_config_files_to_bufPcmPKcS1_S_",
        "_Z24write_td_config_from_bufPKcS0_P20transferdrive_configPFiS2_PcmES3_",
        "_Z20fill_td_var_from_bufPKcP20transferdrive_config",
        "_Z28remove_transfer_drive_configPKcS0_Pc",
        "_Z18get_storage_serverPcS_PKc",
        "_Z33write_local_cache_drives_from_varP15localcachedrivePKcPc",
        "_Z32read_local_cache_drives_into_varPP15localcachedrivePKcPc",
        "_Z34fill_local_cache_drives_var_to_bufPcmP15localcachedrive",
        "_Z32read_local_cache_drives_into_bufPcmPKcS_",
        "_Z33write_local_cache_drives_from_bufPKcS0_PP15localcachedrivePc",
        "_Z31remove_local_cache_drive_configPKcS0_Pc",
        "_Z20free_localcache_listP15localcachedrive",
        "_Z17remove_localcacheP15localcachedrivePKc",
    };
    for (const char* name : exported) EXPECT_NE(dlsym(handle, name), nullptr) << name;
    const char* const internal[] = {
        "_Z12set_td_fieldPKcS0_P20transferdrive_configP13transferdrivePiPKS1_S5_",
        "_Z15reset_td_configP20transferdrive_config",
        "_Z9td_strstrPKcS0_",
        "_Z18cleanup_td_id_fileP20transferdrive_configi",
        "_Z14generate_td_idPc",
    };
    for (const char* name : internal) EXPECT_EQ(dlsym(handle, name), nullptr) << name;
}

TEST_F(Plugin, AConfigurationTravelsThroughTheLibrary) {
    using Write = int (*)(const char*, const char*, const char*, const char*, const transferdrive_config*, char*);
    using Read = int (*)(const char*, const char*, const char*, const char*, transferdrive_config*, char*);
    using Free = void (*)(transferdrive*);
    auto write = reinterpret_cast<Write>(
        dlsym(handle, "_Z29write_td_config_file_from_varPKcS0_S0_S0_PK20transferdrive_configPc"));
    auto read = reinterpret_cast<Read>(
        dlsym(handle, "_Z26read_td_config_file_to_varPKcS0_S0_S0_P20transferdrive_configPc"));
    auto release = reinterpret_cast<Free>(dlsym(handle, "_Z11free_tdlistP13transferdrive"));
    ASSERT_TRUE(write && read && release);

    tdtest::TempDir dir;
    transferdrive_config c = tdtest::makeConfig("qel", "s1", "l1");
    c.tdlist = 1;
    tdtest::addDrive(c, "/drive", "{ID}", "d", 1, 2);
    tderrmsg msg = "";
    ASSERT_EQ(write("qel", "s1", "l1", dir.path().c_str(), &c, msg), 0) << msg;
    transferdrive_config back{};
    ASSERT_EQ(read("qel", "s1", "l1", dir.path().c_str(), &back, msg), 0) << msg;
    ASSERT_NE(back.drives, nullptr);
    EXPECT_STREQ(back.drives->path, "/drive");
    EXPECT_EQ(back.drives->next, nullptr);
    release(back.drives);
    reset_td_config(&c);
}

}  // namespace
