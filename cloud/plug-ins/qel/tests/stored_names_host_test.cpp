// Names and values that the store cannot keep as they are ("," or "=" in
// them, blanks at the ends of a name, control characters) are refused by
// every LSU and image operation before any request, and a configured LSU name
// of that kind is not used.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/host_server_fixture.h"
#include "sts_image.h"

using namespace hosttest;

namespace {

typedef int (*create_image_fn)(const stsp_lsu*, const sts_image_def_v10_t*, int32_t, stsp_image_handle_s**);
typedef int (*open_image_fn)(const stsp_lsu*, const sts_image_def_v10_t*, int32_t, stsp_image_handle_s**);
typedef int (*close_image_fn)(stsp_image_handle_s*, int32_t, void*);
typedef int (*delete_image_fn)(const stsp_lsu*, const sts_image_def_v10_t*, int32_t);
typedef int (*get_image_prop_byname_fn)(const stsp_lsu*, const sts_image_def_v10_t*, sts_image_info_v10_t*);

// A name or value and what the refusal says of it.
struct BadText {
    std::string text;
    std::string fault;
};

const std::string kStored = "holds a character that cannot be stored: ";

// Names that cannot become tags, as LSU and image names do.
const std::vector<BadText> kBadNames = {
    {"k=v", kStored + "'='"},
    {"a,b", kStored + "','"},
    {"trail ", "begins or ends with a blank"},
    {" lead", "begins or ends with a blank"},
    {"tab\there", kStored + "0x09"},
    {"cr\rx-emc-tags: y", kStored + "0x0D"},
    {"del\x7f", kStored + "0x7F"},
    // Every name comes back in the store's XML listings.
    {"x\x80y", "holds a byte that is not UTF-8: 0x80"},
    {"cut\xC3", "holds a byte that is not UTF-8: 0xC3"},
    {"over\xC0\xAFlong", "holds a byte that is not UTF-8: 0xC0"},
    {"sur\xED\xA0\x80rogate", "holds a byte that is not UTF-8: 0xED"},
    {"past\xF4\x90\x80\x80", "holds a byte that is not UTF-8: 0xF4"},
    {"non\xEF\xBF\xBF", kStored + "U+FFFF"},
};

class StoredNamesHostTest : public PluginHostTest {
protected:
    void TearDown() override {
        if (handle != nullptr) {
            EXPECT_EQ(closeServer(handle), STS_EOK);
        }
        PluginHostTest::TearDown();
    }

    void open() {
        handle = openEmulator();
        ASSERT_NE(handle, nullptr);
    }

    // Runs call and checks the refusal: 2060001, one error line of function
    // ending in "<field> <fault>. leave.", no request and no object.
    void expectRefused(const std::string& function, const std::string& field, const BadText& bad,
                       const std::function<int()>& call) {
        SCOPED_TRACE(function + " " + field + " \"" + bad.text + "\"");
        session.clear();
        server().resetCounters();
        const size_t objects = server().dump().size();
        EXPECT_EQ(call(), STS_EINVAL);
        EXPECT_EQ(session.count("[" + function + "]" + field + " " + bad.fault + ". leave.", 4), 1u)
            << session.dump();
        EXPECT_EQ(server().requestCount(""), 0u);
        EXPECT_EQ(server().dump().size(), objects);
    }

    static std::unique_ptr<sts_image_def_v10_t> definition(const std::string& name) {
        std::unique_ptr<sts_image_def_v10_t> def(new sts_image_def_v10_t());
        std::memset(def.get(), 0, sizeof *def);
        def->img_version = 10;
        std::snprintf(def->img_basename, sizeof def->img_basename, "%s", name.c_str());
        std::strcpy(def->img_date, "1370509507");
        std::strcpy(def->img_fulldate, "2013-06-06 09:05:07");
        std::strcpy(def->img_policy, "weekly");
        std::strcpy(def->img_format, "tar");
        std::strcpy(def->img_dpa_id, "Shelvanta");
        std::strcpy(def->img_dpa_version, "SHV_75");
        std::strcpy(def->img_isinfo.is_master_server, "master");
        std::strcpy(def->img_isinfo.is_client, "client");
        std::strcpy(def->img_isinfo.is_slp_name, "slp");
        return def;
    }

    int createImage(const std::string& lsuName, const sts_image_def_v10_t& def) {
        auto lsu = lsuOf(handle, lsuName);
        stsp_image_handle_s* image = nullptr;
        int status = slot<create_image_fn>(STSPI_SLOT_CREATE_IMAGE_V10)(lsu.get(), &def, 0, &image);
        if (status == STS_EOK) {
            EXPECT_EQ(slot<close_image_fn>(STSPI_SLOT_CLOSE_IMAGE)(image, 0, nullptr), STS_EOK);
        } else {
            EXPECT_EQ(image, nullptr);
        }
        return status;
    }

    stsp_server_handle_s* handle = nullptr;
};

}  // namespace

TEST_F(StoredNamesHostTest, LsuOperationsRefuseNamesTheStoreCannotKeep) {
    open();
    for (const BadText& bad : kBadNames) {
        expectRefused("stspi_create_lsu_v9", "LSU name", bad, [&] { return createAndCloseLsu(handle, bad.text); });
        expectRefused("stspi_delete_lsu", "LSU name", bad, [&] {
            auto lsu = lsuOf(handle, bad.text);
            return lsuSlot<stspi_delete_lsu_fn>(STSPI_LSU_SLOT_DELETE_LSU)(lsu.get());
        });
        expectRefused("stspi_get_lsu_prop_byname_v9", "LSU name", bad, [&] {
            auto lsu = lsuOf(handle, bad.text);
            std::unique_ptr<sts_lsu_info_v11_t> info(new sts_lsu_info_v11_t());
            return slot<stspi_get_lsu_prop_byname_v11_fn>(STSPI_SLOT_GET_LSU_PROP_BYNAME_V11)(lsu.get(), info.get());
        });
    }
    // Blanks inside a name and UTF-8 text beyond ASCII are kept as they are.
    for (const std::string name : {"in side", "caf\xC3\xA9", "semi;colon", "\xF0\x9F\x92\xBE"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(createAndCloseLsu(handle, name), STS_EOK) << session.dump();
        EXPECT_EQ(objectsWith("lsu_name", name).size(), 1u);
    }
}

TEST_F(StoredNamesHostTest, AConfiguredLsuNameTheStoreCannotKeepIsNotUsed) {
    // Read from a hand-edited ".conf": the file's reader splits at white
    // space, so a blank or a tab never reaches the name.
    const std::vector<BadText> configured = {
        {"a,b", kStored + "','"},
        {"k=v", kStored + "'='"},
        {"x;y", kStored + "';'"},
        {"ctl\x01", kStored + "0x01"},
        {"latin\xE9", "holds a byte that is not UTF-8: 0xE9"},
    };
    for (const BadText& bad : configured) {
        SCOPED_TRACE(bad.text);
        configureLsu(bad.text);
        session.clear();
        open();
        EXPECT_EQ(session.count("[stspi_open_server]configured LSU name " + bad.fault + ". The name is not used.", 2),
                  1u)
            << session.dump();
        EXPECT_EQ(session.count("[stspi_open_server]Warning: no lsu name specified.", 2), 1u);
        server().resetCounters();
        int openStatus = -1;
        EXPECT_EQ(listLsus(handle, &openStatus), std::vector<std::string>{});
        EXPECT_EQ(openStatus, STS_EOK);
        EXPECT_EQ(server().requestCount("POST"), 0u);
        EXPECT_TRUE(server().dump().empty());
        EXPECT_EQ(closeServer(handle), STS_EOK);
        handle = nullptr;
    }
}

TEST_F(StoredNamesHostTest, ImageOperationsRefuseNamesAndValuesTheStoreCannotKeep) {
    open();
    ASSERT_EQ(createAndCloseLsu(handle, "lsu1"), STS_EOK);
    for (const BadText& bad : kBadNames) {
        auto def = definition(bad.text);
        expectRefused("stspi_create_image_v10", "image name", bad, [&] { return createImage("lsu1", *def); });
        expectRefused("stspi_create_image_v10", "LSU name", bad,
                      [&] { return createImage(bad.text, *definition("img")); });
        expectRefused("stspi_open_image_v7", "image name", bad, [&] {
            auto lsu = lsuOf(handle, "lsu1");
            stsp_image_handle_s* image = nullptr;
            int status = slot<open_image_fn>(STSPI_SLOT_OPEN_IMAGE_V10)(lsu.get(), def.get(), 1, &image);
            EXPECT_EQ(image, nullptr);
            return status;
        });
        expectRefused("stspi_get_image_prop_byname_v10", "image name", bad, [&] {
            auto lsu = lsuOf(handle, "lsu1");
            std::unique_ptr<sts_image_info_v10_t> info(new sts_image_info_v10_t());
            return slot<get_image_prop_byname_fn>(STSPI_SLOT_GET_IMAGE_PROP_BYNAME_V10)(lsu.get(), def.get(),
                                                                                       info.get());
        });
        expectRefused("stspi_delete_image_v9", "image name", bad, [&] {
            auto lsu = lsuOf(handle, "lsu1");
            return slot<delete_image_fn>(STSPI_SLOT_DELETE_IMAGE_V10)(lsu.get(), def.get(), 0);
        });
    }

    // Every other text of the definition that goes into a metadata header.
    struct Field {
        const char* name;
        std::function<char*(sts_image_def_v10_t&)> text;
    };
    const Field fields[] = {
        {"date", [](sts_image_def_v10_t& d) { return d.img_date; }},
        {"full date", [](sts_image_def_v10_t& d) { return d.img_fulldate; }},
        {"policy", [](sts_image_def_v10_t& d) { return d.img_policy; }},
        {"format", [](sts_image_def_v10_t& d) { return d.img_format; }},
        {"master server", [](sts_image_def_v10_t& d) { return d.img_isinfo.is_master_server; }},
        {"client", [](sts_image_def_v10_t& d) { return d.img_isinfo.is_client; }},
        {"SLP name", [](sts_image_def_v10_t& d) { return d.img_isinfo.is_slp_name; }},
    };
    const std::vector<BadText> badValues = {
        {"gold,status=0", kStored + "','"},
        {"a\tb", kStored + "0x09"},
        {"a\nb", kStored + "0x0A"},
        {"gold\xFF", "holds a byte that is not UTF-8: 0xFF"},
    };
    for (const Field& field : fields) {
        for (const BadText& bad : badValues) {
            auto def = definition("img");
            std::strcpy(field.text(*def), bad.text.c_str());
            expectRefused("stspi_create_image_v10", field.name, bad, [&] { return createImage("lsu1", *def); });
        }
    }
    // A value may hold "=": only a name becomes a tag.
    auto def = definition("img");
    std::strcpy(def->img_policy, "a=b");
    EXPECT_EQ(createImage("lsu1", *def), STS_EOK) << session.dump();
}

// Objects that other writers left, whose names no LSU or image of the
// plug-in could have: they are not handed to the host as names.
TEST_F(StoredNamesHostTest, ListsHandOutNoNameThePluginCouldNotHaveStored) {
    typedef int (*open_image_list_fn)(const stsp_lsu*, int32_t, stsp_image_list_handle_s**);
    typedef int (*list_image_fn)(stsp_image_list_handle_s*, sts_image_def_v10_t*);
    typedef int (*close_image_list_fn)(stsp_image_list_handle_s*);
    open();
    ASSERT_EQ(createAndCloseLsu(handle, "lsu1"), STS_EOK);
    ASSERT_EQ(createImage("lsu1", *definition("img")), STS_EOK);
    Seeder seeder;
    for (const std::string name : {"", "k=v", " lead"}) {
        seeder.create({{"is_lsu", ""}}, {{"lsu_name", name}});
        seeder.create({{"is_block_map/lsu1/5", ""}}, {{"image_name", name}, {"lsu_name", "lsu1"}, {"status", "1"}});
    }
    EXPECT_EQ(listLsus(handle), std::vector<std::string>{"lsu1"});
    std::vector<std::string> images;
    auto lsu = lsuOf(handle, "lsu1");
    stsp_image_list_handle_s* list = nullptr;
    ASSERT_EQ(slot<open_image_list_fn>(STSPI_SLOT_OPEN_IMAGE_LIST)(lsu.get(), 0, &list), STS_EOK) << session.dump();
    std::unique_ptr<sts_image_def_v10_t> listed(new sts_image_def_v10_t());
    while (slot<list_image_fn>(STSPI_SLOT_LIST_IMAGE_V10)(list, listed.get()) == STS_EOK) {
        images.push_back(listed->img_basename);
    }
    EXPECT_EQ(slot<close_image_list_fn>(STSPI_SLOT_CLOSE_IMAGE_LIST)(list), STS_EOK);
    EXPECT_EQ(images, std::vector<std::string>{"img"});
}
