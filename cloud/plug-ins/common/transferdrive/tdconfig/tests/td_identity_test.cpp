// Drive identity files: validation, creation and cleanup.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "platform.h"
#include "support/td_test_support.h"
#include "tdconfig.h"

namespace {

using tdtest::addDrive;
using tdtest::exists;
using tdtest::FakeTime;
using tdtest::readFile;
using tdtest::TempDir;
using tdtest::writeFile;

const std::regex kIdPattern("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");

class TdIdentity : public ::testing::Test {
protected:
    TempDir dir;
    FakeTime time;
    tderrmsg msg = "";
    transferdrive_config config = tdtest::makeConfig("qel", "s1", "l1");
    ~TdIdentity() override { reset_td_config(&config); }
    std::string idFile(const std::string& drive) { return drive + platform::kPathSeparator + "td_id"; }
    int validate() { return validate_transfer_drives(&config, msg, sizeof msg); }
};

TEST_F(TdIdentity, GeneratedIdentitiesFollowThePatternAndTheClock) {
    char a[39], b[39], c[39];
    EXPECT_EQ(generate_td_id(a), a);
    EXPECT_TRUE(std::regex_match(a, kIdPattern)) << a;
    EXPECT_EQ(std::strlen(a), 38u);
    generate_td_id(b);
    EXPECT_STREQ(a, b) << "seeded with the time in seconds";
    platform::sleepMs(1000);
    generate_td_id(c);
    EXPECT_TRUE(std::regex_match(c, kIdPattern)) << c;
    EXPECT_STRNE(a, c);
}

TEST_F(TdIdentity, TwoDrivesWithoutIdentityGetTwoFiles) {
    std::string d1 = dir.makeDir("d1"), d2 = dir.makeDir("d2");
    config.tdlist = 2;
    transferdrive* a = addDrive(config, d1, "NULL", "", 0, 0);
    transferdrive* b = addDrive(config, d2, "NULL", "", 0, 0);
    ASSERT_EQ(validate(), 0) << msg;
    EXPECT_EQ(time.waits(), (std::vector<uint32_t>{1000, 1000}));
    EXPECT_TRUE(std::regex_match(a->id, kIdPattern)) << a->id;
    EXPECT_TRUE(std::regex_match(b->id, kIdPattern)) << b->id;
    EXPECT_STRNE(a->id, b->id);
    EXPECT_EQ(a->id_created, 1);
    EXPECT_EQ(b->id_created, 1);
    EXPECT_EQ(readFile(idFile(d1)), std::string(a->id) + "\ns1\nl1\n");
    EXPECT_EQ(readFile(idFile(d2)), std::string(b->id) + "\ns1\nl1\n");
    // A second validation compares the files it now finds.
    a->id_created = b->id_created = 0;
    EXPECT_EQ(validate(), 0) << msg;
    EXPECT_EQ(a->id_created, 0);
}

TEST_F(TdIdentity, DrivesWithAnIdentityAreComparedWithTheirFile) {
    const std::string id = "{0123ABCD-0000-1111-2222-333344445555}";
    struct Case {
        const char* what;
        const char* driveId;
        const char* file;  // content of td_id, or null for none
        bool pathExists;
        int status;
        const char* message;  // with %P the drive path, %F the identity file
    };
    const Case cases[] = {
        {"matching file", id.c_str(), "{0123ABCD-0000-1111-2222-333344445555}\ns1\nl1\n", true, 0, ""},
        {"first line longer than the id", "{0123ABCD", "{0123ABCD-0000}\nx\n", true, 0, ""},
        {"empty id", "", "anything\n", true, 0, ""},
        {"mismatch", "{FFFF}", "{0123}\ns1\nl1\n", true, 2060001,
         "Transfer Drive ID for path [%P] mismatch [{0123}\n {FFFF}]"},
        {"no identity file", "{FFFF}", nullptr, true, 2060001,
         "Transfer Drive ID file [%F] not found with [id = {FFFF}]"},
        {"no drive directory", "{FFFF}", nullptr, false, 2060001, "Transfer Drive path [%P] doesn't exist."},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string drive = dir.file("c" + std::to_string(n++));
        if (k.pathExists) dir.makeDir(drive.substr(dir.path().size() + 1));
        if (k.file) writeFile(idFile(drive), k.file);
        reset_td_config(&config);
        config = tdtest::makeConfig("qel", "s1", "l1");
        config.tdlist = 1;
        addDrive(config, drive, k.driveId, "", 0, 0);
        msg[0] = '\0';
        EXPECT_EQ(validate(), k.status);
        std::string expected = k.message;
        for (auto [mark, value] : {std::pair<std::string, std::string>{"%P", drive}, {"%F", idFile(drive)}}) {
            size_t at = expected.find(mark);
            if (at != std::string::npos) expected.replace(at, 2, value);
        }
        EXPECT_EQ(std::string(msg), expected);
        if (k.file) {
            EXPECT_EQ(readFile(idFile(drive)), k.file) << "an existing file is never changed";
        }
        EXPECT_TRUE(time.waits().empty());
    }
}

TEST_F(TdIdentity, ADriveAlreadyOwnedIsRefusedAndCleanupTakesOnlyWhatValidationMade) {
    std::string fresh = dir.makeDir("fresh"), owned = dir.makeDir("owned");
    writeFile(idFile(owned), "{OTHER}\nsX\nlX\n");
    config.tdlist = 2;
    addDrive(config, fresh, "NULL", "", 0, 0);
    addDrive(config, owned, "NULL", "", 0, 0);
    EXPECT_EQ(validate(), 2060001);
    EXPECT_EQ(std::string(msg), "Transfer Drive ID file [" + idFile(owned) +
                                    "] already exists. This drive is already part of either this or some other "
                                    "Server & LSU combine.");
    EXPECT_TRUE(exists(idFile(fresh)));
    EXPECT_EQ(cleanup_td_id_file(&config, 0), 0);
    EXPECT_FALSE(exists(idFile(fresh)));
    EXPECT_EQ(readFile(idFile(owned)), "{OTHER}\nsX\nlX\n");
}

TEST_F(TdIdentity, OnlyTheFirstTdlistDrivesAreLookedAt) {
    std::string d1 = dir.makeDir("d1");
    config.tdlist = 1;
    addDrive(config, d1, "NULL", "", 0, 0);
    transferdrive* second = addDrive(config, dir.file("missing"), "NULL", "", 0, 0);
    EXPECT_EQ(validate(), 0) << msg;
    EXPECT_EQ(time.waits().size(), 1u);
    EXPECT_STREQ(second->id, "NULL");
    EXPECT_EQ(second->id_created, 0);
}

TEST_F(TdIdentity, CleanupOfAllDrivesAndOfAConfigurationWithoutCount) {
    std::string d1 = dir.makeDir("d1"), d2 = dir.makeDir("d2");
    writeFile(idFile(d1), "x\n");
    writeFile(idFile(d2), "y\n");
    addDrive(config, d1, "x", "", 0, 0);
    addDrive(config, d2, "y", "", 0, 0);
    config.tdlist = 0;
    EXPECT_EQ(cleanup_td_id_file(&config, 1), 0);
    EXPECT_TRUE(exists(idFile(d1)));
    config.tdlist = 1;  // every listed drive goes, whatever the count
    EXPECT_EQ(cleanup_td_id_file(&config, 1), 0);
    EXPECT_FALSE(exists(idFile(d1)));
    EXPECT_FALSE(exists(idFile(d2)));
}

TEST_F(TdIdentity, ADrivePathTooLongForItsIdentityFileIsRefused) {
    std::string prefix = dir.path() + platform::kPathSeparator;
    std::string name(250 - prefix.size(), 'p');
    std::string drive = dir.makeDir(name);
    ASSERT_EQ(drive.size(), 250u);
    config.tdlist = 1;
    addDrive(config, drive, "NULL", "", 0, 0);
    EXPECT_EQ(validate(), 2060001);
    EXPECT_EQ(std::string(msg).rfind("validate_transfer_drives: Path [", 0), 0u) << msg;
    EXPECT_FALSE(exists(idFile(drive)));
    EXPECT_TRUE(time.waits().empty());
}

}  // namespace
