// The provider catalogue reader.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "CldProviderManager.h"
#include "platform.h"
#include "sts_status.h"

namespace {

using Qstr::Plugin::Common::CldProviderManager;

// Each test runs on a fresh fixture object, so it starts with an empty directory of its own and a
// manager that has loaded nothing yet.
class CatalogueFile : public ::testing::Test {
protected:
    CatalogueFile() {
        // The process id keeps test programs that run at the same time apart, and the counter
        // keeps the fixtures within one process apart.
        static std::atomic<int> counter{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("qel-catalogue-" + std::to_string(platform::processId()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(dir_);
    }
    ~CatalogueFile() override {
        // The overload taking an error code does not report a failed removal by throwing, which
        // from a destructor would end the whole test program.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // Each call overwrites the same file, so a test holds one catalogue at a time. The temporary
    // stream closes at the end of its statement, so the text is on disk before the path is
    // returned.
    std::string write(const std::string& text) {
        std::string path = (dir_ / "CloudProvider.xml").string();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }
    // The prefix starts as "unset", so a test that expects "" along with STS_ENOOBJ also proves
    // that a failed lookup clears the caller's string instead of leaving it as it was.
    std::string prefixOf(const std::string& provider, int expectedStatus = 0) {
        std::string prefix = "unset";
        EXPECT_EQ(manager.GetPropPrefix(provider, prefix), expectedStatus) << provider;
        return prefix;
    }
    std::filesystem::path dir_;
    CldProviderManager manager;
};

TEST_F(CatalogueFile, ShippedCatalogueMapsQelToQel) {
    std::string path = std::string(QEL_SOURCE_DIR) + "/cloud/plug-ins/qel/CloudProvider.xml";
    ASSERT_EQ(manager.LoadProviders(path), 0);
    EXPECT_EQ(prefixOf("qel"), "qel");
    EXPECT_EQ(prefixOf("atmos", STS_ENOOBJ), "");
}

TEST_F(CatalogueFile, TypesMatchWithoutCaseAndTheFirstEntryCounts) {
    // "abc" and "ABC" are the same type, so the entry with prefix "second" can never be reached.
    // An element of another name is skipped even with both attributes present, and text inside a
    // Provider does no harm.
    ASSERT_EQ(manager.LoadProviders(write("<?xml version=\"1.0\"?>\n<CloudProviders>\n"
                                          "  <!-- a comment -->\n"
                                          "  <Provider type=\"abc\" prefix=\"ABC\"/>\n"
                                          "  <Provider type=\"ABC\" prefix=\"second\"/>\n"
                                          "  <Other type=\"xyz\" prefix=\"xyz\"/>\n"
                                          "  <Provider type=\"def\" prefix=\"d_e-f1\">text</Provider>\n"
                                          "</CloudProviders>\n")),
              0);
    EXPECT_EQ(prefixOf("abc"), "ABC");
    EXPECT_EQ(prefixOf("Abc"), "ABC");
    EXPECT_EQ(prefixOf("def"), "d_e-f1");
    EXPECT_EQ(prefixOf("xyz", STS_ENOOBJ), "");
    EXPECT_EQ(prefixOf("", STS_ENOOBJ), "");
}

TEST_F(CatalogueFile, PrefixesThatCouldNotNameAFileAreLeftOut) {
    // The longest prefix taken has 32 characters: "long" has 33 and is dropped, "fits" has exactly
    // 32 and stays.
    const std::string longPrefix(33, 'p');
    // A bad entry is dropped by itself: the load still answers 0 and the good entry in the same
    // catalogue remains usable.
    ASSERT_EQ(manager.LoadProviders(write("<CloudProviders>"
                                          "<Provider type=\"dots\" prefix=\"../etc\"/>"
                                          "<Provider type=\"slash\" prefix=\"a/b\"/>"
                                          "<Provider type=\"colon\" prefix=\"a:b\"/>"
                                          "<Provider type=\"blank\" prefix=\"a b\"/>"
                                          "<Provider type=\"empty\" prefix=\"\"/>"
                                          "<Provider type=\"none\"/>"
                                          "<Provider type=\"long\" prefix=\"" + longPrefix + "\"/>"
                                          "<Provider type=\"fits\" prefix=\"" + std::string(32, 'p') + "\"/>"
                                          "<Provider prefix=\"notype\"/>"
                                          "</CloudProviders>")),
              0);
    // The empty type at the end stands for the entry without a type attribute, whose prefix
    // "notype" must not turn up under "".
    for (const char* type : {"dots", "slash", "colon", "blank", "empty", "none", "long", ""}) {
        EXPECT_EQ(prefixOf(type, STS_ENOOBJ), "") << type;
    }
    EXPECT_EQ(prefixOf("fits"), std::string(32, 'p'));
}

TEST_F(CatalogueFile, UnreadableOrMalformedCatalogues) {
    // Two kinds of failure are kept apart: STS_ESYS when the file cannot be read, STS_ESOFTWARE
    // when it was read but its content is no catalogue.
    EXPECT_EQ(manager.LoadProviders((dir_ / "missing.xml").string()), STS_ESYS);
    EXPECT_EQ(manager.LoadProviders(dir_.string()), STS_ESYS);  // a directory
    EXPECT_EQ(manager.LoadProviders(""), STS_ESYS);
    // The fourth text is well-formed XML with the wrong root element, and the fifth has two roots,
    // which XML does not allow.
    const std::string malformed[] = {
        "",
        "not xml at all",
        "<CloudProviders><Provider type=\"qel\" prefix=\"qel\"/>",  // not closed
        "<Providers><Provider type=\"qel\" prefix=\"qel\"/></Providers>",
        "<CloudProviders></CloudProviders><CloudProviders/>",
    };
    for (const std::string& text : malformed) {
        EXPECT_EQ(manager.LoadProviders(write(text)), STS_ESOFTWARE) << text;
    }
    // The blanks alone use up the whole limit, so the two tags put the file 33 bytes over it. The
    // XML is well-formed, and the answer is the read failure STS_ESYS, not the content failure.
    std::string big = "<CloudProviders>" + std::string(CldProviderManager::kMaxCatalogueSize, ' ') + "</CloudProviders>";
    EXPECT_EQ(manager.LoadProviders(write(big)), STS_ESYS);
}

TEST_F(CatalogueFile, ExternalEntitiesAreNotFetched) {
    std::string secretPath = (dir_ / "secret.txt").string();
    std::ofstream(secretPath) << "leaked";
    std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE CloudProviders [<!ENTITY x SYSTEM \"file://" + secretPath +
                      "\">]>\n<CloudProviders><Provider type=\"qel\" prefix=\"&x;\"/></CloudProviders>";
    // The entity cannot be resolved, so the catalogue is refused.
    EXPECT_EQ(manager.LoadProviders(write(xml)), STS_ESOFTWARE);
    std::string prefix;
    manager.GetPropPrefix("qel", prefix);
    EXPECT_NE(prefix, "leaked");
}

TEST_F(CatalogueFile, ExpandingEntitiesAreRefused) {
    std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE CloudProviders [\n<!ENTITY a \"aaaaaaaaaa\">\n";
    std::string previous = "a";
    // Entity a is 10 characters long and each later one names its predecessor ten times: b grows
    // to 100 characters and j, the tenth, to 10 to the power of 10, from a file of less than a
    // kilobyte.
    for (char name = 'b'; name <= 'j'; ++name) {
        xml += std::string("<!ENTITY ") + name + " \"";
        for (int i = 0; i < 10; ++i) xml += "&" + previous + ";";
        xml += "\">\n";
        previous = std::string(1, name);
    }
    xml += "]>\n<CloudProviders><Provider type=\"qel\" prefix=\"&j;\"/></CloudProviders>";
    EXPECT_EQ(manager.LoadProviders(write(xml)), STS_ESOFTWARE);
}

TEST_F(CatalogueFile, LoadingAgainReplacesTheEntries) {
    ASSERT_EQ(manager.LoadProviders(write("<CloudProviders><Provider type=\"a\" prefix=\"A\"/></CloudProviders>")), 0);
    EXPECT_EQ(prefixOf("a"), "A");
    // The second load does not add to the first: "a" is gone once "b" is there.
    ASSERT_EQ(manager.LoadProviders(write("<CloudProviders><Provider type=\"b\" prefix=\"B\"/></CloudProviders>")), 0);
    EXPECT_EQ(prefixOf("a", STS_ENOOBJ), "");
    EXPECT_EQ(prefixOf("b"), "B");
    // A failed load empties the catalogue too, so a caller cannot go on using the entries of the
    // last good one.
    EXPECT_EQ(manager.LoadProviders(write("broken")), STS_ESOFTWARE);
    EXPECT_EQ(prefixOf("b", STS_ENOOBJ), "");
}

}  // namespace
