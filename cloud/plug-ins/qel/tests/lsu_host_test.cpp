// LSU operations through the plug-in's two tables, against the store emulator:
// listing (with the configured LSU created on the way), creating, describing
// and deleting LSUs.
#include <algorithm>
#include <cstring>
#include <tuple>
#include <string>
#include <vector>

#include "support/host_server_fixture.h"

using namespace hosttest;

namespace {

using Names = std::vector<std::string>;

class LsuHostTest : public PluginHostTest {
protected:
    void TearDown() override {
        if (handle != nullptr) {
            EXPECT_EQ(closeServer(handle), STS_EOK);
        }
        PluginHostTest::TearDown();
    }

    // Opens the emulator's server with the given configured LSU name (none
    // when null); the test closes it at the end.
    void open(const char* configured) {
        if (configured != nullptr) configureLsu(configured);
        handle = openEmulator();
        ASSERT_NE(handle, nullptr);
        session.clear();
        server().resetCounters();
    }

    // The LSU objects the store holds, by "lsu_name".
    static Names storedLsuNames() {
        Names names;
        for (const auto& object : server().dump()) {
            bool lsu = false;
            std::string name;
            for (const auto& entry : object.metadata) {
                if (entry.name == "is_lsu" && entry.listable) lsu = true;
                if (entry.name == "lsu_name") name = entry.value;
            }
            if (lsu) names.push_back(name);
        }
        return names;
    }

    // An image object of an LSU as the image catalogue writes it, in the given
    // bucket of the LSU.
    static std::string seedImage(const std::string& lsu, const std::string& bucket) {
        Seeder seeder;
        return seeder.create({{"is_block_map/" + lsu + "/" + bucket, "lsu_name"}},
                             {{"image_version", "1.0"}, {"lsu_name", lsu}, {"image_name", "img"}});
    }

    int deleteLsu(const std::string& name) {
        auto lsu = lsuOf(handle, name);
        return lsuSlot<stspi_delete_lsu_fn>(STSPI_LSU_SLOT_DELETE_LSU)(lsu.get());
    }

    stsp_server_handle_s* handle = nullptr;
};

}  // namespace

TEST_F(LsuHostTest, AnEmptyStoreGetsTheConfiguredLsu) {
    open("lsu1");
    int openStatus = -1, endStatus = -1;
    EXPECT_EQ(listLsus(handle, &openStatus, &endStatus), Names{"lsu1"});
    EXPECT_EQ(openStatus, STS_EOK);
    EXPECT_EQ(endStatus, STS_ENOENT);
    EXPECT_EQ(session.count("No LSU in server.", 3), 1u) << session.dump();
    EXPECT_EQ(session.count("LSU:lsu1 doesn't exist in server, creating one....", 3), 1u);
    EXPECT_EQ(session.count("LSU:lsu1 created in server, ", 3), 1u);

    // The LSU object: an empty body, its version, the marker and the name.
    auto objects = server().dump();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].size, 0u);
    std::vector<std::tuple<std::string, std::string, bool>> entries;
    for (const auto& entry : objects[0].metadata) entries.emplace_back(entry.name, entry.value, entry.listable);
    std::sort(entries.begin(), entries.end());
    const std::vector<std::tuple<std::string, std::string, bool>> expected = {
        {"image_version", "1.0", false}, {"is_lsu", "1", true}, {"lsu_name", "lsu1", false}};
    EXPECT_EQ(entries, expected);

    // A second list finds it and makes nothing.
    EXPECT_EQ(listLsus(handle), Names{"lsu1"});
    EXPECT_EQ(server().dump().size(), 1u);
}

TEST_F(LsuHostTest, ListedNamesComeInTheListingsOrder) {
    open("beta");
    ASSERT_EQ(createAndCloseLsu(handle, "alpha"), STS_EOK);
    ASSERT_EQ(createAndCloseLsu(handle, "beta"), STS_EOK);
    int endStatus = -1;
    EXPECT_EQ(listLsus(handle, nullptr, &endStatus), (Names{"alpha", "beta"}));
    EXPECT_EQ(endStatus, STS_ENOENT);
    EXPECT_EQ(server().dump().size(), 2u);
    EXPECT_FALSE(session.mentions("creating one"));
}

TEST_F(LsuHostTest, ANameThatDiffersInCaseIsAFurtherLsu) {
    open("LSU1");
    ASSERT_EQ(createAndCloseLsu(handle, "lsu1"), STS_EOK);
    EXPECT_EQ(listLsus(handle), (Names{"lsu1", "LSU1"}));
    EXPECT_EQ(storedLsuNames(), (Names{"lsu1", "LSU1"}));
}

TEST_F(LsuHostTest, NoConfiguredNameCreatesNothing) {
    // No ".conf" file, an empty name, and the placeholder of the settings.
    const char* cases[] = {nullptr, "", "<%_lsu>"};
    for (const char* configured : cases) {
        SCOPED_TRACE(configured ? configured : "no .conf");
        if (handle != nullptr) {
            EXPECT_EQ(closeServer(handle), STS_EOK);
        }
        handle = nullptr;
        open(configured);
        int openStatus = -1, endStatus = -1;
        EXPECT_EQ(listLsus(handle, &openStatus, &endStatus), Names{});
        EXPECT_EQ(openStatus, STS_EOK);
        EXPECT_EQ(endStatus, STS_ENOENT);
        EXPECT_TRUE(server().dump().empty());
        EXPECT_EQ(server().requestCount("POST"), 0u);
    }
}

TEST_F(LsuHostTest, LongListedNamesAreCutTo1023Characters) {
    open(nullptr);
    const std::string longName(1500, 'x');
    Seeder seeder;
    seeder.create({{"is_lsu", "1"}}, {{"image_version", "1.0"}, {"lsu_name", longName}});
    Names names = listLsus(handle);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], longName.substr(0, 1023));
}

TEST_F(LsuHostTest, CreatingAnExistingLsuAnswersExists) {
    open(nullptr);
    stsp_lsu_handle_s* lsu = nullptr;
    ASSERT_EQ(createLsu(handle, "lsu1", &lsu), STS_EOK) << session.dump();
    ASSERT_NE(lsu, nullptr);
    ASSERT_EQ(objectsWith("lsu_name", "lsu1").size(), 1u);
    EXPECT_EQ(session.count("No LSU with the same name in server, continue create.", 3), 1u) << session.dump();
    EXPECT_TRUE(session.mentions("create lsu: name=lsu1, id=" + objectsWith("lsu_name", "lsu1")[0].id));
    EXPECT_EQ(lsuSlot<stsp_close_lsu_fn>(STSPI_LSU_SLOT_CLOSE_LSU)(lsu), STS_EOK);

    session.clear();
    stsp_lsu_handle_s* again = reinterpret_cast<stsp_lsu_handle_s*>(0x1);
    EXPECT_EQ(createLsu(handle, "lsu1", &again), STS_EEXIST);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(session.count("lsu:lsu1 exists. leave.", 4), 1u) << session.dump();
    EXPECT_EQ(storedLsuNames(), Names{"lsu1"});

    // Another LSU of a similar name is no obstacle.
    EXPECT_EQ(createAndCloseLsu(handle, "lsu10"), STS_EOK);
    EXPECT_EQ(storedLsuNames(), (Names{"lsu1", "lsu10"}));
}

TEST_F(LsuHostTest, AnEmptyLsuNameIsRefusedWithoutARequest) {
    open(nullptr);
    stsp_lsu_handle_s* lsu = reinterpret_cast<stsp_lsu_handle_s*>(0x1);
    EXPECT_EQ(createLsu(handle, "", &lsu), STS_EINVAL);
    EXPECT_EQ(lsu, nullptr);
    EXPECT_EQ(session.count("lsu is empty string. leave.", 4), 1u) << session.dump();
    EXPECT_EQ(session.count("will call to v9.", 3), 1u);
    EXPECT_EQ(server().requestCount(""), 0u);
}

TEST_F(LsuHostTest, FailuresOfTheStoreHandOutNoHandle) {
    open("lsu1");
    // Refused credentials are answered at once, without retries and waits.
    atmossim::Fault refused;
    refused.httpStatus = 403;
    refused.atmosCode = 1032;

    // The listing of the list open.
    refused.method = "GET";
    refused.tag = "is_lsu";
    server().injectFault(refused);
    int openStatus = -1;
    EXPECT_EQ(listLsus(handle, &openStatus), Names{});
    EXPECT_EQ(openStatus, STS_EAUTH);
    EXPECT_EQ(session.count("atmos.getLSUList failed.", 4), 1u) << session.dump();

    // The creation of the configured LSU.
    refused.method = "POST";
    refused.tag = "";
    server().injectFault(refused);
    EXPECT_EQ(listLsus(handle, &openStatus), Names{});
    EXPECT_EQ(openStatus, STS_EAUTH);
    EXPECT_EQ(session.count("create LSU fails, leave", 4), 1u) << session.dump();

    // The create's lookup, then its creation.
    refused.method = "GET";
    refused.tag = "is_lsu";
    server().injectFault(refused);
    stsp_lsu_handle_s* lsu = reinterpret_cast<stsp_lsu_handle_s*>(0x1);
    EXPECT_EQ(createLsu(handle, "lsu2", &lsu), STS_EAUTH);
    EXPECT_EQ(lsu, nullptr);
    EXPECT_EQ(session.count("atmos.openObject failed:2060029! leave.", 4), 1u) << session.dump();

    refused.method = "POST";
    refused.tag = "";
    server().injectFault(refused);
    lsu = reinterpret_cast<stsp_lsu_handle_s*>(0x1);
    EXPECT_EQ(createLsu(handle, "lsu2", &lsu), STS_EAUTH);
    EXPECT_EQ(lsu, nullptr);
    EXPECT_EQ(session.count("atmos.createObject fails, leave", 4), 1u) << session.dump();
    EXPECT_TRUE(server().dump().empty());
}

TEST_F(LsuHostTest, AnLsuHoldingAnImageIsNotDeleted) {
    open(nullptr);
    ASSERT_EQ(createAndCloseLsu(handle, "lsu1"), STS_EOK);
    seedImage("lsu1", "5");
    session.clear();
    server().resetCounters();
    EXPECT_EQ(deleteLsu("lsu1"), STS_EINVAL);
    EXPECT_EQ(session.count("No image in it.", 3), 1u) << session.dump();
    EXPECT_EQ(session.count("Can not delete lsu1 as it contains images. leaving.", 4), 1u) << session.dump();
    // The buckets are searched up to the one that holds the image.
    EXPECT_EQ(server().requestCount("GET", "/rest/objects", "is_block_map/lsu1/5"), 1u);
    EXPECT_EQ(server().requestCount("GET", "/rest/objects", "is_block_map/lsu1/6"), 0u);
    EXPECT_EQ(storedLsuNames(), Names{"lsu1"});
    EXPECT_EQ(server().requestCount("DELETE"), 0u);
}

TEST_F(LsuHostTest, AnImageTaggedWithTheLsuItselfAlsoKeepsItsLsu) {
    open(nullptr);
    ASSERT_EQ(createAndCloseLsu(handle, "lsu1"), STS_EOK);
    Seeder seeder;
    seeder.create({{"is_block_map/lsu1", "lsu_name"}}, {{"lsu_name", "lsu1"}, {"image_name", "old"}});
    session.clear();
    EXPECT_EQ(deleteLsu("lsu1"), STS_EINVAL);
    EXPECT_EQ(session.count("Has images, cannot delete.", 4), 1u) << session.dump();
    EXPECT_EQ(storedLsuNames(), Names{"lsu1"});
}

TEST_F(LsuHostTest, DeletingAnEmptyLsuRemovesItsObjectOnly) {
    open(nullptr);
    ASSERT_EQ(createAndCloseLsu(handle, "lsu1"), STS_EOK);
    ASSERT_EQ(createAndCloseLsu(handle, "lsu2"), STS_EOK);
    // An image of another LSU does not count.
    seedImage("lsu2", "5");
    session.clear();
    EXPECT_EQ(deleteLsu("lsu1"), STS_EOK) << session.dump();
    EXPECT_EQ(session.count("lsu1 contains no images. Continue deleting.", 3), 1u);
    EXPECT_EQ(session.count("[stspi_delete_lsu]leave.", 3), 1u);
    EXPECT_EQ(storedLsuNames(), Names{"lsu2"});
    EXPECT_EQ(server().dump().size(), 2u);  // lsu2 and its image

    // Gone already: no more entries, with a warning.
    session.clear();
    EXPECT_EQ(deleteLsu("lsu1"), STS_ENOENT);
    EXPECT_EQ(session.count("cannot find lsu lsu1, may have been deleted!", 2), 1u) << session.dump();
    EXPECT_EQ(listLsus(handle), Names{"lsu2"});
}

TEST_F(LsuHostTest, TheApi11RecordByteForByte) {
    open(nullptr);
    auto props = slot<stspi_get_lsu_prop_byname_v11_fn>(STSPI_SLOT_GET_LSU_PROP_BYNAME_V11);
    // A name no LSU object has: the record does not depend on the store.
    auto lsu = lsuOf(handle, "");
    std::memset(lsu->sl_lsu_name, 'q', sizeof lsu->sl_lsu_name);  // no terminator within the field
    std::unique_ptr<sts_lsu_info_v11_t> info(new sts_lsu_info_v11_t());
    std::memset(info.get(), 0xA5, sizeof *info);
    ASSERT_EQ(props(lsu.get(), info.get()), STS_EOK) << session.dump();
    EXPECT_EQ(session.count("will call to v9", 3), 1u);
    EXPECT_EQ(server().requestCount(""), 0u);

    std::vector<unsigned char> expected(sizeof *info, 0);
    auto put64 = [&](size_t at, uint64_t v) { std::memcpy(expected.data() + at, &v, 8); };
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(expected.data() + at, &v, 4); };
    const std::string serverName = "qel:" + Emulator::instance().address();
    put64(0, 9);
    std::memcpy(expected.data() + 8, serverName.data(), serverName.size());
    put64(520, 9);                                     // definition version
    std::memset(expected.data() + 528, 'q', 1023);     // the name, cut and terminated
    put32(1552, 1);
    put32(4632, 1);
    put32(4636, 7);
    put64(4640, 0xFFFFFFFFull);
    put64(4648, 1024);
    put64(4656, 1024);
    put64(4736, 9223372036854775807ull);
    put64(4744, 9223372036854775807ull);
    const unsigned char* got = reinterpret_cast<const unsigned char*>(info.get());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(got[i], expected[i]) << "byte " << i;
    }

    // Missing arguments.
    EXPECT_EQ(props(nullptr, info.get()), STS_EINVAL);
    EXPECT_EQ(props(lsu.get(), nullptr), STS_EINVAL);
    lsu->sl_server_handle = nullptr;
    EXPECT_EQ(props(lsu.get(), info.get()), STS_EINVAL);
}

TEST_F(LsuHostTest, MissingHandlesAnswerInvalid) {
    open(nullptr);
    EXPECT_EQ(lsuSlot<stsp_close_lsu_fn>(STSPI_LSU_SLOT_CLOSE_LSU)(nullptr), STS_EINVAL);
    EXPECT_EQ(slot<stspi_close_lsu_list_fn>(STSPI_SLOT_CLOSE_LSU_LIST)(nullptr), STS_EINVAL);
    char name[STS_MAX_LSUNAME];
    EXPECT_EQ(slot<stspi_list_lsu_fn>(STSPI_SLOT_LIST_LSU)(nullptr, name), STS_EINVAL);
    // A refused argument hands out no handle either.
    stsp_lsu_list_handle_s* list = reinterpret_cast<stsp_lsu_list_handle_s*>(0x1);
    EXPECT_EQ(slot<stspi_open_lsu_list_v11_fn>(STSPI_SLOT_OPEN_LSU_LIST_V11)(nullptr, nullptr, &list), STS_EINVAL);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(slot<stspi_open_lsu_list_v11_fn>(STSPI_SLOT_OPEN_LSU_LIST_V11)(handle, nullptr, nullptr), STS_EINVAL);
    EXPECT_EQ(lsuSlot<stspi_delete_lsu_fn>(STSPI_LSU_SLOT_DELETE_LSU)(nullptr), STS_EINVAL);
    auto orphan = lsuOf(nullptr, "lsu1");
    EXPECT_EQ(lsuSlot<stspi_delete_lsu_fn>(STSPI_LSU_SLOT_DELETE_LSU)(orphan.get()), STS_EINVAL);
    stsp_lsu_handle_s* lsu = reinterpret_cast<stsp_lsu_handle_s*>(0x1);
    EXPECT_EQ(lsuSlot<stspi_create_lsu_v11_fn>(STSPI_LSU_SLOT_CREATE_LSU_V11)(handle, nullptr, &lsu), STS_EINVAL);
    EXPECT_EQ(lsu, nullptr);
    EXPECT_TRUE(session.lines().empty()) << session.dump();
    EXPECT_EQ(server().requestCount(""), 0u);
}
