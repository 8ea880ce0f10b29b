// Storage-server names, the property prefix and the file names built from it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform.h"
#include "qel_globals.h"
#include "qel_util.h"
#include "support/settings_support.h"
#include "sts_status.h"

namespace {

using settings_test::catalogueXml;
using settings_test::InstallDir;

struct NameCase {
    const char* name;
    const char* server;
    const char* type;
};

const NameCase kNameCases[] = {
    {"host", "host", "qel"},
    {"qel:host", "host", "qel"},
    {"qel:abc:host", "host", "abc"},
    {"qel:abc:host:x", "host:x", "abc"},
    {"qel:", "", "qel"},
    {"qel::host", "host", ""},
    {"a:b:c:d", "c:d", "b"},
    {"", "", "qel"},
};

TEST(StorageServerNames, SplitIntoServerAndProviderType) {
    for (const NameCase& c : kNameCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(getServerPart(c.name), c.server);
        EXPECT_EQ(getProviderType(c.name), c.type);
    }
}

TEST(StorageServerNames, TagCarriesPrefixInItsOwnCaseAndServerField) {
    std::string saved = getPropertyPrefix();
    setPropertyPrefix("qel");
    EXPECT_EQ(makeServerTag("qel:host"), "qel:[host]");
    EXPECT_EQ(makeServerTag("qel:abc:host"), "qel:[host]");
    setPropertyPrefix("QEL");
    EXPECT_EQ(makeServerTag("qel:abc:host:x"), "QEL:[host:x]");
    setPropertyPrefix(saved);
}

TEST(ConfigurationFileNames, LowerCasePrefixAndEmptyForEmptyName) {
    std::string saved = getPropertyPrefix();
    setPropertyPrefix("QEL");
    EXPECT_EQ(getConfFileName("qel:host"), "libstspiqel.conf");
    EXPECT_EQ(getPrefFileName("qel:host"), "libstspiqel.pref");
    // Only the prefix names the file, not the server.
    EXPECT_EQ(getConfFileName("other"), "libstspiqel.conf");
    EXPECT_EQ(getConfFileName(""), "");
    EXPECT_EQ(getPrefFileName(""), "");
    setPropertyPrefix("");
    EXPECT_EQ(getConfFileName("qel:host"), "libstspi.conf");
    setPropertyPrefix(saved);
}

TEST(ConfigurationFileNames, KeyNamesAreCutAt255Characters) {
    EXPECT_EQ(formatKeyName("%s:LSU_NAME", "QEL"), "QEL:LSU_NAME");
    std::string longPrefix(300, 'p');
    std::string key = formatKeyName("%s:LSU_NAME", longPrefix);
    EXPECT_EQ(key, std::string(255, 'p'));
}

TEST(InvalidNameCharacters, TwentyEightInTheirOrder) {
    const char expected[] = {0x5C, 0x2F, 0x3A, 0x3F, 0x7C, 0x2A, 0x22, 0x3C, 0x3E, 0x5B, 0x5D, 0x7E, 0x60, 0x27,
                             0x21, 0x40, 0x25, 0x5E, 0x26, 0x28, 0x29, 0x2B, 0x3D, 0x7B, 0x7D, 0x3B, 0x27, 0x20};
    ASSERT_EQ(invalidNameCharacters.size(), 28u);
    EXPECT_EQ(invalidNameCharacters, std::string(expected, sizeof expected));
}

TEST(GetDirOfPath, DirectoryWithTrailingSeparator) {
    const std::string s(1, platform::kPathSeparator);
    const std::string cases[][2] = {
        {s + "opt" + s + "qel" + s, s + "opt" + s + "qel" + s},
        {s + "opt" + s + "qel" + s + "libstspiqel.so", s + "opt" + s + "qel" + s},
        {"/opt/qel/bin", "/opt/qel/"},  // forward slashes count everywhere
        {"name", ""},
        {"", ""},
        {s, s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        char out[300] = "x";
        EXPECT_EQ(getDirOfPath(c[0].c_str(), out, sizeof out), out);
        EXPECT_EQ(std::string(out), c[1]);
    }
}

TEST(GetDirOfPath, BoundsAndMissingArguments) {
    char out[16] = "untouched";
    getDirOfPath("/a/b/c", out, 0);
    EXPECT_STREQ(out, "untouched");
    getDirOfPath(nullptr, out, sizeof out);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(getDirOfPath("/a/b/c", nullptr, 10), nullptr);

    // The length of the path plus one always suffices.
    const char* path = "/a/bc/d";
    char exact[8];
    getDirOfPath(path, exact, static_cast<int>(std::strlen(path) + 1));
    EXPECT_STREQ(exact, "/a/bc/");
    // A smaller buffer gets a cut, terminated text.
    char small[4];
    getDirOfPath(path, small, sizeof small);
    EXPECT_STREQ(small, "/a/");

    // A directory of 255 characters fits, one of 256 does not.
    std::string fits = "/" + std::string(253, 'd') + "/";
    std::string tooLong = "/" + std::string(254, 'd') + "/";
    char big[600];
    getDirOfPath((fits + "file").c_str(), big, sizeof big);
    EXPECT_EQ(std::string(big), fits);
    getDirOfPath((tooLong + "file").c_str(), big, sizeof big);
    EXPECT_STREQ(big, "");
}

TEST(LoadProviderPrefix, ShippedCatalogueGivesQel) {
    InstallDir dir;
    setPropertyPrefix("");
    EXPECT_EQ(loadProviderPrefix("qel"), 0);
    EXPECT_EQ(getPropertyPrefix(), "qel");
}

TEST(LoadProviderPrefix, TypeUpToItsFirstUnderscoreNamesTheProvider) {
    InstallDir dir;
    dir.writeCatalogue(catalogueXml({{"abc", "ABC"}, {"xyz_v2", "XYZ"}}));
    setPropertyPrefix("before");
    EXPECT_EQ(loadProviderPrefix("abc_v2"), 0);
    EXPECT_EQ(getPropertyPrefix(), "ABC");
    EXPECT_EQ(loadProviderPrefix("abc_v2_x"), 0);
    EXPECT_EQ(getPropertyPrefix(), "ABC");
    // The catalogue is asked for "xyz", which it does not know.
    setPropertyPrefix("before");
    EXPECT_EQ(loadProviderPrefix("xyz_v2"), STS_EINVAL);
    EXPECT_EQ(getPropertyPrefix(), "before");
}

TEST(LoadProviderPrefix, FailuresLeaveThePrefixUnchanged) {
    struct Case {
        const char* what;
        bool catalogue;
        std::string xml;
        const char* type;
        int status;
    };
    const Case cases[] = {
        {"no catalogue", false, "", "qel", STS_ESYS},
        {"not xml", true, "this is not xml", "qel", STS_ESOFTWARE},
        {"wrong root", true, "<Providers><Provider type=\"qel\" prefix=\"qel\"/></Providers>", "qel", STS_ESOFTWARE},
        {"unknown provider", true, catalogueXml({{"other", "oth"}}), "qel", STS_EINVAL},
        {"empty type", true, catalogueXml({{"qel", "qel"}}), "", STS_EINVAL},
        {"prefix that would leave the directory", true, catalogueXml({{"qel", "../x"}}), "qel", STS_EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InstallDir dir(false);
        if (c.catalogue) dir.writeCatalogue(c.xml);
        setPropertyPrefix("kept");
        EXPECT_EQ(loadProviderPrefix(c.type), c.status);
        EXPECT_EQ(getPropertyPrefix(), "kept");
    }
}

TEST(LoadProviderPrefix, CataloguePathThatDoesNotFitCannotBeOpened) {
    InstallDir dir;
    // A directory of 255 characters is allowed, but with the separator and
    // "CloudProvider.xml" the path passes 259 characters.
    char saved[sizeof installPath];
    std::memcpy(saved, installPath, sizeof saved);
    std::string longDir = "/" + std::string(250, 'd') + "/";
    std::snprintf(installPath, sizeof installPath, "%s", longDir.c_str());
    setPropertyPrefix("kept");
    EXPECT_EQ(loadProviderPrefix("qel"), STS_ESYS);
    EXPECT_EQ(getPropertyPrefix(), "kept");
    // Without an install directory there is nothing to open either.
    installPath[0] = '\0';
    EXPECT_EQ(loadProviderPrefix("qel"), STS_ESYS);
    std::memcpy(installPath, saved, sizeof saved);
}

}  // namespace
