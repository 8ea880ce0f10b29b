// The image catalogue against the emulator: creating, opening, listing and
// describing images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "image_fixture.h"

namespace imagetest {
namespace {

// Tests here call the stspi entry points directly and then look at the stored objects, so they can
// check both the answer and what it left behind. releaseImageHandle() gives up a handle without a
// close where a test needs the object as the create left it.
class ImageCatalogueTest : public ImageTest {
protected:
    // The numeric image-set fields get different values (copy 2, stream 3, type 4, fragment 5,
    // instance 6), so a field stored under the wrong key would show. Only the version varies
    // between callers, because it decides whether these fields are stored.
    static sts_image_def_v10_t shelvanta(const std::string& name, const char* version) {
        sts_image_def_v10_t def = definition(name);
        strcpy(def.img_dpa_id, "Shelvanta");
        strcpy(def.img_dpa_version, version);
        strcpy(def.img_isinfo.is_master_server, "master1");
        def.img_isinfo.is_backup_time = 1370509507;
        def.img_isinfo.is_copy_number = 2;
        def.img_isinfo.is_stream_number = 3;
        def.img_isinfo.is_image_type = 4;
        def.img_isinfo.is_fragment_number = 5;
        def.img_isinfo.is_instance_number = 6;
        strcpy(def.img_isinfo.is_client, "client1");
        strcpy(def.img_isinfo.is_slp_name, "slp1");
        return def;
    }
};

// Metadata keys that go into the store together or not at all; the tests below loop over them to
// check both cases.
const char* const kImageSetKeys[] = {"DPA_Id",          "DPA_Version",     "master_server", "backup_time",
                                     "copy_number",     "stream_number",   "image_type",    "fragment_number",
                                     "instance_number", "client",          "SLP_name"};

TEST_F(ImageCatalogueTest, CreatedImageCarriesItsDescription) {
    stsp_image_handle_s* image = create("img");
    ASSERT_NE(nullptr, image);
    // Mode 2 is also the mode for which the open test below expects write buffers and no read
    // buffers.
    EXPECT_EQ(2, image->mode);
    EXPECT_EQ(TAG_NEW, image->tagFormat);
    // The handle starts at status 0 although the store already holds 33. An open reads the stored
    // value, which is why the same image opened later shows 33 in its handle.
    EXPECT_EQ(0u, image->object.getStatus());
    atmossim::ObjectInfo object = imageObject("img");
    ASSERT_FALSE(object.id.empty());
    EXPECT_EQ(object.id, image->object.getId());
    EXPECT_EQ("1.0", meta(object, "image_version"));
    EXPECT_EQ("33", meta(object, "status"));
    EXPECT_EQ("0", meta(object, "image_size"));
    EXPECT_EQ("daily", meta(object, "policy"));
    // In UTC this is the moment 1370509507, the backup time used in shelvanta(): 15862 whole days
    // leave 32707 seconds, which is 09:05:07.
    EXPECT_EQ("2013-06-06 09:05:07", meta(object, "full_date"));
    EXPECT_EQ("tar", meta(object, "format"));
    EXPECT_EQ("3", meta(object, "saveas"));
    EXPECT_EQ("5", meta(object, "flags"));
    EXPECT_EQ(kLsu, meta(object, "lsu_name"));
    for (const char* key : kImageSetKeys) EXPECT_FALSE(hasMeta(object, key)) << key;
    // A create stores metadata only; the body stays empty until a close writes the block map.
    EXPECT_EQ("", body(object));
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageCatalogueTest, ImageSetEntriesOnlyForShelvantaSHV75) {
    // The version has to match exactly: another number and the same text in lower case both leave
    // the image-set entries out.
    struct Case {
        const char* version;
        bool carried;
    } cases[] = {{"SHV_75", true}, {"SHV_76", false}, {"shv_75", false}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "img" + std::to_string(n++);
        sts_image_def_v10_t def = shelvanta(name, c.version);
        stsp_image_handle_s* image = nullptr;
        ASSERT_EQ(0, stspi_create_image_v10(&lsu, &def, 0, &image));
        atmossim::ObjectInfo object = imageObject(name);
        for (const char* key : kImageSetKeys) EXPECT_EQ(c.carried, hasMeta(object, key)) << c.version << key;
        if (c.carried) {
            EXPECT_EQ("master1", meta(object, "master_server"));
            EXPECT_EQ("1370509507", meta(object, "backup_time"));
            EXPECT_EQ("slp1", meta(object, "SLP_name"));
        }
        EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
    }
}

TEST_F(ImageCatalogueTest, CreatingAnExistingNameMakesNoObject) {
    makeImage("img", {});
    // The second LSU differs in name only. The create is refused there too, so an image name taken
    // in one LSU is taken in the other.
    stsp_lsu other = lsu;
    strcpy(other.sl_lsu_name, "lsu2");
    const stsp_lsu* lsus[] = {&lsu, &other};
    for (const stsp_lsu* where : lsus) {
        sts_image_def_v10_t def = definition("img");
        // Starting from a non-null value shows that the refused create itself sets the handle to
        // null.
        stsp_image_handle_s* image = reinterpret_cast<stsp_image_handle_s*>(1);
        EXPECT_EQ(2060006, stspi_create_image_v10(where, &def, 0, &image));
        EXPECT_EQ(nullptr, image);
    }
    // The one object is that of makeImage(); neither refused create left another behind.
    EXPECT_EQ(1u, countTagged("is_block_map/"));
    EXPECT_TRUE(logged("stspi_create_image_v10", "image:img exists. leave."));
}

TEST_F(ImageCatalogueTest, NamesWithLineBreaksAreRefused) {
    // Copied into a request header, a line break would end that header and let the rest pass as a
    // new one. The second name covers a line feed without a carriage return.
    const char* names[] = {"bad\r\nx-emc-uid: other", "bad\nname"};
    for (const char* name : names) {
        sts_image_def_v10_t def = definition(name);
        stsp_image_handle_s* image = nullptr;
        // The count starts again for each name and is read after the create, the open and the
        // property call, so 0 means that all three refuse the name before any request goes out.
        server().resetCounters();
        EXPECT_EQ(2060001, stspi_create_image_v10(&lsu, &def, 0, &image));
        EXPECT_EQ(2060001, stspi_open_image_v10(&lsu, &def, 1, &image));
        sts_image_info_v10_t info;
        EXPECT_EQ(2060001, stspi_get_image_prop_byname_v10(&lsu, &def, &info));
        EXPECT_EQ(0u, server().requestCount(""));
    }
    sts_image_def_v10_t def = definition("img");
    // The check covers the policy as well as the name, since both are stored as metadata.
    strcpy(def.img_policy, "daily\r\nx");
    stsp_image_handle_s* image = nullptr;
    EXPECT_EQ(2060001, stspi_create_image_v10(&lsu, &def, 0, &image));
    EXPECT_EQ(0u, countTagged("is_block_map/"));
}

TEST_F(ImageCatalogueTest, OpenOfAnEmptyBodyGivesAnEmptyMap) {
    // The write and read sizes differ so that the log line checked below would show them swapped.
    setBuffering(2, 100, 200);
    stsp_image_handle_s* created = create("img");
    ASSERT_NE(nullptr, created);
    releaseImageHandle(created);  // never closed: the body stays empty

    // Mode 3 opens the image but enables neither kind of buffer.
    struct Case {
        int mode;
        bool writes;
        bool reads;
    } cases[] = {{1, false, true}, {2, true, false}, {3, false, false}};
    for (const Case& c : cases) {
        stsp_image_handle_s* image = open("img", c.mode);
        ASSERT_NE(nullptr, image);
        EXPECT_EQ(c.mode, image->mode);
        EXPECT_EQ(c.writes, image->writeBuffers.isWriteEnabled()) << c.mode;
        EXPECT_EQ(c.reads, image->readBuffers.isReadEnabled()) << c.mode;
        EXPECT_TRUE(image->blockMap.empty());
        EXPECT_EQ(0, image->blockCount);
        EXPECT_EQ(0, image->modified);
        EXPECT_EQ(33u, image->object.getStatus());
        EXPECT_TRUE(logged("stspi_open_image_v7", "buffer manager write size=100 read size=200"));
        // Releasing instead of closing keeps the body empty for the next mode.
        releaseImageHandle(image);
    }
}

TEST_F(ImageCatalogueTest, OldFormImageOpensWithItsFormat) {
    createOldForm(KIND_BLOCK_MAP, "old", "");
    sts_image_def_v7_t def = definitionV7("old");
    stsp_image_handle_s* image = nullptr;
    ASSERT_EQ(0, stspi_open_image_v7(&lsu, &def, 1, &image));
    EXPECT_EQ(TAG_OLD, image->tagFormat);
    // The old format belongs to this handle alone. The shared api() still has the new one, so
    // opening an old image does not change the format used for the next call.
    EXPECT_EQ(TAG_NEW, api().getTagFormat());
    releaseImageHandle(image);
}

TEST_F(ImageCatalogueTest, FailedOpenHandsOutNoHandle) {
    sts_image_def_v10_t def = definition("none");
    stsp_image_handle_s* image = reinterpret_cast<stsp_image_handle_s*>(1);
    EXPECT_EQ(2060018, stspi_open_image_v10(&lsu, &def, 1, &image));
    EXPECT_EQ(nullptr, image);
    EXPECT_TRUE(logged("stspi_open_image_v7", "atmos.openObject failed, leave."));
}

TEST_F(ImageCatalogueTest, BlockMapReadShortOfItsSizeAnswers2060013) {
    makeImage("img", {{0, pattern(100, 1)}});
    // The size that the lookup reports is larger than the body.
    ObjectId id;
    int format = 0;
    ASSERT_EQ(0, api().openObjectWithUnknownTagFormat("img", id, KIND_BLOCK_MAP, &format));
    // With 5 added, the read asks for more than the body holds and comes back 5 bytes short, which
    // must count as a failure and not as a shorter map.
    id.setSize(id.getSize() + 5);
    block_map_t map;
    int32_t count = 9;
    int32_t modified = 9;
    EXPECT_EQ(2060013, loadBlockMapFromObject(api(), id, map, count, modified));
    // No entry is handed out, even though the stored map itself arrived whole.
    EXPECT_TRUE(map.empty());
}

TEST_F(ImageCatalogueTest, ListingHandsOutEveryImageThenNoMore) {
    sts_image_def_v10_t def = definition("a");
    strcpy(def.img_date, "1234567890123456789012345678901");  // the date field holds 31
    stsp_image_handle_s* image = nullptr;
    ASSERT_EQ(0, stspi_create_image_v10(&lsu, &def, 0, &image));
    // This image is never closed and still has to be listed: its object exists from the create on.
    releaseImageHandle(image);
    makeImage("b", {});
    // Image "c" goes into another LSU, so it must be missing from the names collected below.
    stsp_lsu other = lsu;
    strcpy(other.sl_lsu_name, "lsu2");
    def = definition("c");
    ASSERT_EQ(0, stspi_create_image_v10(&other, &def, 0, &image));
    releaseImageHandle(image);

    stsp_image_list_handle_s* list = nullptr;
    ASSERT_EQ(0, stspi_open_image_list(&lsu, 0, &list));
    std::vector<std::string> names;
    sts_image_def_v10_t listed;
    while (stspi_list_image_v10(list, &listed) == 0) {
        names.push_back(listed.img_basename);
        // The listing gives version 7 even through the v10 call, as convertImageDefV7ToV10() does.
        EXPECT_EQ(7u, listed.img_version);
        EXPECT_EQ('\0', listed.img_fulldate[0]);
        EXPECT_STREQ("daily", listed.img_policy);
        EXPECT_EQ(3u, listed.img_saveas);
        if (names.back() == "a") {
            EXPECT_STREQ("1234567890123456789012345678901", listed.img_date);
        }
    }
    // Sorted because the test does not rely on the order in which the store lists objects.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), names);
    // Asking again after the end gives the same answer as the call that ended the loop.
    EXPECT_EQ(2060013, stspi_list_image_v10(list, &listed));
    EXPECT_EQ(0, stspi_close_image_list(list));
}

TEST_F(ImageCatalogueTest, ListedDateIsCutToItsField) {
    // An image object written by another client with a 40-character date.
    MetadataList metadata;
    // The object is made through api() because a definition's date field has no room for 40
    // characters.
    metadata.addLsuTags(kLsu, KIND_BLOCK_MAP, "long");
    metadata.addImageTags("long", KIND_BLOCK_MAP);
    metadata.setDate(std::string(40, '7'));
    ObjectId object;
    ASSERT_EQ(0, api().createObject(metadata, object));
    stsp_image_list_handle_s* list = nullptr;
    ASSERT_EQ(0, stspi_open_image_list(&lsu, 0, &list));
    sts_image_def_v7_t listed;
    // The fill shows which bytes the call writes. Without a terminator after the 31st digit, the
    // date would read on into the 'z' bytes and the comparison would fail.
    memset(&listed, 'z', sizeof(listed));
    ASSERT_EQ(0, stspi_list_image_v7(list, &listed));
    EXPECT_EQ(std::string(31, '7'), std::string(listed.img_date));
    EXPECT_EQ('z', listed.img_fulldate[0]);  // not cleared
    EXPECT_EQ(0, stspi_close_image_list(list));
}

TEST_F(ImageCatalogueTest, ListingAnEmptyLsu) {
    stsp_image_list_handle_s* list = nullptr;
    ASSERT_EQ(0, stspi_open_image_list(&lsu, 0, &list));
    sts_image_def_v7_t listed;
    // An empty LSU opens like any other; the first listing call answers what a finished list
    // answers.
    EXPECT_EQ(2060013, stspi_list_image_v7(list, &listed));
    EXPECT_EQ(0, stspi_close_image_list(list));
}

TEST_F(ImageCatalogueTest, PropertiesComeFromTheStore) {
    sts_image_def_v10_t def = shelvanta("img", "SHV_75");
    stsp_image_handle_s* image = nullptr;
    ASSERT_EQ(0, stspi_create_image_v10(&lsu, &def, 0, &image));
    ASSERT_EQ(0, write(image, pattern(123, 1), 0));
    // Closing with flag 1 turns the stored status 33 into the 4 expected in ii_status.
    ASSERT_EQ(0, stspi_close_image(image, 1, nullptr));
    handle.storageServerName = "qel:127.0.0.1";

    sts_image_info_v10_t info;
    // The fill makes a field that the call skips stand out, so the zeros in ii_version and
    // ii_reserved must have been written.
    memset(&info, 0xAB, sizeof(info));
    sts_image_def_v10_t ask = definition("img");  // only the name is read
    ASSERT_EQ(0, stspi_get_image_prop_byname_v10(&lsu, &ask, &info));
    EXPECT_EQ(0u, info.ii_version);
    EXPECT_EQ(0u, info.ii_def.img_version);
    EXPECT_STREQ("img", info.ii_def.img_basename);
    EXPECT_STREQ("daily", info.ii_def.img_policy);
    EXPECT_STREQ("tar", info.ii_def.img_format);
    EXPECT_STREQ("Shelvanta", info.ii_def.img_dpa_id);
    EXPECT_STREQ("SHV_75", info.ii_def.img_dpa_version);
    EXPECT_STREQ("master1", info.ii_def.img_isinfo.is_master_server);
    EXPECT_EQ(6u, info.ii_def.img_isinfo.is_instance_number);
    EXPECT_STREQ("qel:127.0.0.1", info.ii_server);
    EXPECT_STREQ(kLsu, info.ii_lsu);
    EXPECT_EQ(123u, info.ii_size);
    EXPECT_EQ(1024u, info.ii_fixed);
    EXPECT_EQ(4u, info.ii_status);
    EXPECT_EQ(0, info.ii_reserved[0]);

    // Through an open handle: the same answer, asked afresh.
    stsp_image_handle_s* opened = open("img", 1);
    ASSERT_NE(nullptr, opened);
    // Left uninitialised on purpose: the memcmp over the whole record can only be relied on to
    // match if the call writes every byte of it.
    sts_image_info_v10_t again;
    ASSERT_EQ(0, stspi_get_image_prop_v10(opened, &again));
    EXPECT_EQ(0, memcmp(&info, &again, sizeof(info)));
    releaseImageHandle(opened);
}

TEST_F(ImageCatalogueTest, PropertiesOfOtherImageSetsCarryNoImageSetInformation) {
    sts_image_def_v10_t def = shelvanta("img", "SHV_76");
    stsp_image_handle_s* image = nullptr;
    ASSERT_EQ(0, stspi_create_image_v10(&lsu, &def, 0, &image));
    releaseImageHandle(image);
    sts_image_info_v10_t info;
    // The definition passed in has its image-set fields filled, so the zeros expected below show
    // that they are not echoed from the caller.
    ASSERT_EQ(0, stspi_get_image_prop_byname_v10(&lsu, &def, &info));
    stsshv_isinfo_v701_t zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(0, memcmp(&zero, &info.ii_def.img_isinfo, sizeof(zero)));
    EXPECT_EQ(1024u, info.ii_fixed);
    EXPECT_EQ(33u, info.ii_status);
}

TEST_F(ImageCatalogueTest, PropertiesOfAMissingImageLeaveTheRecord) {
    sts_image_def_v10_t def = definition("none");
    sts_image_info_v10_t info;
    memset(&info, 0x5A, sizeof(info));
    EXPECT_EQ(2060018, stspi_get_image_prop_byname_v10(&lsu, &def, &info));
    // Byte 100 is a sample of the fill: a failed lookup must not clear the record first.
    EXPECT_EQ(0x5A, reinterpret_cast<unsigned char*>(&info)[100]);
    EXPECT_TRUE(logged("stspi_get_image_prop_byname_v10", "atmos.openObjectWithUnknownTagFormat failed, leave."));
}

TEST(ImageDefinitionConverters, CopyTheSharedFieldsAndZeroTheRest) {
    sts_image_def_v10_t wide;
    // Each record gets its own fill, so a leftover byte tells whether it was copied from the
    // source or never written.
    memset(&wide, 0x11, sizeof(wide));
    strcpy(wide.img_basename, "name");
    strcpy(wide.img_date, "date");
    strcpy(wide.img_fulldate, "full");
    strcpy(wide.img_policy, "policy");
    strcpy(wide.img_format, "fmt");
    wide.img_saveas = 8;
    wide.img_flags = 9;
    sts_image_def_v7_t narrow;
    memset(&narrow, 0x22, sizeof(narrow));
    convertImageDefV10ToV7(&wide, &narrow);
    EXPECT_STREQ("name", narrow.img_basename);
    // "name" takes bytes 0 to 3 and its terminator byte 4. Byte 5 was 0x11 in the source and 0x22
    // in the target, so 0 means that the rest of the field was cleared.
    EXPECT_EQ(0, narrow.img_basename[5]);
    EXPECT_STREQ("full", narrow.img_fulldate);
    EXPECT_EQ(8u, narrow.img_saveas);
    EXPECT_EQ(9u, narrow.img_flags);
    EXPECT_STREQ("fmt", narrow.img_format);

    sts_image_def_v10_t back;
    memset(&back, 0x33, sizeof(back));
    convertImageDefV7ToV10(&narrow, &back);
    // The version is set by the conversion; it is not the 0x11 that the first record held.
    EXPECT_EQ(7u, back.img_version);
    EXPECT_STREQ("policy", back.img_policy);
    EXPECT_STREQ("date", back.img_date);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&back);
    // From offset 2144 to the end the bytes must be 0; one still at 0x33 was skipped by the
    // conversion. The assertion stops at the first such byte and prints its offset.
    for (size_t i = 2144; i < sizeof(back); ++i) ASSERT_EQ(0, bytes[i]) << i;
}

}  // namespace
}  // namespace imagetest
