// The image metadata stream against the emulator.
#include <gtest/gtest.h>

#include <string>

#include "image_fixture.h"
#include "qel_image_delete.h"

namespace imagetest {
namespace {

class ImageMetaTest : public ImageTest {
protected:
    int writeMeta(stsp_image_handle_s* image, const std::string& data, uint64_t offset, uint64_t* out = nullptr) {
        uint64_t written = 7;
        int status = stspi_write_image_meta(image, data.data(), data.size(), offset, &written);
        if (out != nullptr) *out = written;
        if (status == 0) {
            EXPECT_EQ(data.size(), written);
        }
        return status;
    }
    std::string readMeta(stsp_image_handle_s* image, uint64_t offset, uint64_t length, int* status,
                         uint64_t* out = nullptr) {
        std::string data(length, '\x5a');
        uint64_t got = 7;
        *status = stspi_read_image_meta(image, &data[0], length, offset, &got);
        if (out != nullptr) *out = got;
        data.resize(*status == 0 ? got : 0);
        return data;
    }
    atmossim::ObjectInfo metaObject(const std::string& image) { return find("is_metadata/", image); }
};

TEST_F(ImageMetaTest, FirstWriteCreatesTheObjectLaterWritesExtendIt) {
    stsp_image_handle_s* image = create("img");
    ASSERT_NE(nullptr, image);
    ASSERT_EQ(0, writeMeta(image, pattern(100, 1), 0));
    EXPECT_TRUE(logged("stspi_write_image_meta", "create a new metadata file."));
    atmossim::ObjectInfo object = metaObject("img");
    ASSERT_FALSE(object.id.empty());
    EXPECT_TRUE(logged("stspi_write_image_meta", "create meta data: name=img, id=" + object.id));

    lines.clear();
    ASSERT_EQ(0, writeMeta(image, pattern(50, 2), 100));
    EXPECT_TRUE(logged("stspi_write_image_meta", "open metadata for img OK."));
    EXPECT_FALSE(logged("stspi_write_image_meta", "create a new metadata file."));
    EXPECT_EQ(1u, countTagged("is_metadata/"));
    EXPECT_EQ(pattern(100, 1) + pattern(50, 2), body(object));

    int status = -1;
    uint64_t got = 0;
    EXPECT_EQ(pattern(100, 1) + pattern(50, 2), readMeta(image, 0, 150, &status, &got));
    EXPECT_EQ(0, status);
    EXPECT_EQ(150u, got);
    EXPECT_EQ(pattern(50, 2).substr(10, 30), readMeta(image, 110, 30, &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageMetaTest, ObjectCarriesTheImageDescriptionAndCloseLeavesItAlone) {
    stsp_image_handle_s* image = create("img");
    ASSERT_NE(nullptr, image);
    ASSERT_EQ(0, writeMeta(image, "meta", 0));
    const atmossim::ObjectInfo before = metaObject("img");
    EXPECT_EQ("1.0", meta(before, "image_version"));
    EXPECT_EQ(kLsu, meta(before, "lsu_name"));
    EXPECT_EQ("img", meta(before, "image_name"));
    EXPECT_EQ("1370509507", meta(before, "date"));
    EXPECT_EQ("daily", meta(before, "policy"));
    EXPECT_EQ("3", meta(before, "saveas"));
    EXPECT_EQ("5", meta(before, "flags"));
    EXPECT_EQ("33", meta(before, "status"));
    EXPECT_FALSE(hasMeta(before, "image_size"));
    // Found by its per-name tag, and with the image's other objects by the
    // image's part tag: no LSU or bucket tag.
    size_t listable = 0;
    for (const atmossim::MetaEntry& entry : before.metadata) listable += entry.listable ? 1 : 0;
    EXPECT_EQ(2u, listable);
    EXPECT_EQ("image_name", meta(before, imagePartTag("img")));
    EXPECT_EQ(image->object.getId(), meta(before, "image_id"));

    ASSERT_EQ(0, write(image, pattern(100, 1), 0));
    ASSERT_EQ(0, stspi_close_image(image, 1, nullptr));
    const atmossim::ObjectInfo after = metaObject("img");
    EXPECT_EQ("33", meta(after, "status"));
    EXPECT_EQ(before.metadata.size(), after.metadata.size());
    EXPECT_EQ("meta", body(after));
}

TEST_F(ImageMetaTest, ReadingAnImageWithoutMetadataAnswersNotFound) {
    makeImage("img", {{0, pattern(10, 1)}});
    stsp_image_handle_s* image = open("img", 1);
    ASSERT_NE(nullptr, image);
    int status = 0;
    uint64_t got = 7;
    readMeta(image, 0, 10, &status, &got);
    EXPECT_EQ(2060018, status);
    EXPECT_EQ(0u, got);
    EXPECT_TRUE(logged("stspi_read_image_meta", "No metadata in server, quit."));
    EXPECT_EQ(0u, countTagged("is_metadata/"));
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageMetaTest, AHandleOpenedForReadingWritesMetadataToo) {
    makeImage("img", {{0, pattern(10, 1)}});
    stsp_image_handle_s* image = open("img", 1);
    ASSERT_NE(nullptr, image);
    ASSERT_EQ(0, writeMeta(image, "abc", 0));
    EXPECT_EQ("abc", body(metaObject("img")));
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageMetaTest, FailedUpdateLeavesAnEmptyObjectThatALaterWriteFills) {
    stsp_image_handle_s* image = create("img");
    ASSERT_NE(nullptr, image);
    server().injectFault(refusal("PUT", "/rest/objects/*"));
    uint64_t written = 7;
    EXPECT_EQ(2060029, writeMeta(image, "first", 0, &written));
    EXPECT_EQ(0u, written);
    EXPECT_TRUE(logged("stspi_write_image_meta", "atmos.updateObject failed:2060029, leave."));
    atmossim::ObjectInfo object = metaObject("img");
    ASSERT_FALSE(object.id.empty());
    EXPECT_EQ("", body(object));

    lines.clear();
    ASSERT_EQ(0, writeMeta(image, "again", 0));
    EXPECT_TRUE(logged("stspi_write_image_meta", "open metadata for img OK."));
    EXPECT_EQ(1u, countTagged("is_metadata/"));
    EXPECT_EQ("again", body(object));
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageMetaTest, StoreFailuresAnswerTheirStatus) {
    stsp_image_handle_s* image = create("img");
    ASSERT_NE(nullptr, image);
    server().injectFault(refusal("GET", "/rest/objects"));
    EXPECT_EQ(2060029, writeMeta(image, "x", 0));
    EXPECT_TRUE(logged("stspi_write_image_meta", "atmos.openObject failed:2060029! leave."));

    server().injectFault(refusal("POST", "/rest/objects"));
    EXPECT_EQ(2060029, writeMeta(image, "x", 0));
    EXPECT_TRUE(logged("stspi_write_image_meta", "atmos.createObject fails:2060029, leave."));
    EXPECT_EQ(0u, countTagged("is_metadata/"));

    int status = 0;
    server().injectFault(refusal("GET", "/rest/objects"));
    readMeta(image, 0, 1, &status);
    EXPECT_EQ(2060029, status);
    EXPECT_TRUE(logged("stspi_read_image_meta", "atmos.openObject failed:2060029! leave."));

    ASSERT_EQ(0, writeMeta(image, "x", 0));
    // A ranged read into the caller's buffer is retried whatever the refusal.
    server().injectFault(refusal("GET", "/rest/objects/*", 100));
    readMeta(image, 0, 1, &status);
    EXPECT_NE(0, status);
    EXPECT_TRUE(logged("stspi_read_image_meta", "atmos.readObject failed:" + std::to_string(status) + ", leave."));
    server().clearFaults();
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

// A read of an old-form image leaves the client at TAG_OLD; the metadata
// object (new form) is still found, and an old-form one is found from either
// format.
TEST_F(ImageMetaTest, TheObjectIsFoundInEitherTaggingFormat) {
    stsp_image_handle_s* image = create("img");
    ASSERT_NE(nullptr, image);
    ASSERT_EQ(0, writeMeta(image, "new", 0));
    api().setTagFormat(TAG_OLD);
    ASSERT_EQ(0, writeMeta(image, "NEW", 0));
    EXPECT_EQ(1u, countTagged("is_metadata/"));
    int status = -1;
    EXPECT_EQ("NEW", readMeta(image, 0, 3, &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ(TAG_OLD, api().getTagFormat());
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));

    createOldForm(KIND_METADATA, "old", "legacy");
    api().setTagFormat(TAG_NEW);
    stsp_image_handle_s* other = create("old");
    ASSERT_NE(nullptr, other);
    EXPECT_EQ("legacy", readMeta(other, 0, 6, &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ(TAG_NEW, api().getTagFormat());
    EXPECT_EQ(0, stspi_close_image(other, 0, nullptr));
}

TEST_F(ImageMetaTest, EmptyRangesMakeNoRangedRequest) {
    stsp_image_handle_s* image = create("img");
    ASSERT_NE(nullptr, image);
    server().resetCounters();
    uint64_t written = 7;
    EXPECT_EQ(0, stspi_write_image_meta(image, "", 0, 0, &written));
    EXPECT_EQ(0u, written);
    EXPECT_EQ(0u, server().requestCount("PUT"));
    EXPECT_EQ(1u, countTagged("is_metadata/"));
    char buffer[1];
    uint64_t got = 7;
    EXPECT_EQ(0, stspi_read_image_meta(image, buffer, 0, 0, &got));
    EXPECT_EQ(0u, got);
    EXPECT_EQ(0u, server().requestCount("GET", "/rest/objects/*"));

    // A range that passes the largest offset is refused before any request.
    server().resetCounters();
    EXPECT_EQ(2060001, stspi_write_image_meta(image, "ab", 2, UINT64_MAX, &written));
    EXPECT_EQ(2060001, stspi_read_image_meta(image, buffer, 1, UINT64_MAX, &got));
    EXPECT_EQ(0u, server().requestCount(""));
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageMetaTest, MissingArgumentsAreRefusedWithoutLogging) {
    stsp_image_handle_s* image = create("img");
    ASSERT_NE(nullptr, image);
    lines.clear();
    char buffer[4] = "abc";
    uint64_t out = 7;
    EXPECT_EQ(2060001, stspi_write_image_meta(nullptr, buffer, 3, 0, &out));
    EXPECT_EQ(2060001, stspi_write_image_meta(image, nullptr, 3, 0, &out));
    EXPECT_EQ(2060001, stspi_write_image_meta(image, buffer, 3, 0, nullptr));
    EXPECT_EQ(2060001, stspi_read_image_meta(nullptr, buffer, 3, 0, &out));
    EXPECT_EQ(2060001, stspi_read_image_meta(image, nullptr, 3, 0, &out));
    EXPECT_EQ(2060001, stspi_read_image_meta(image, buffer, 3, 0, nullptr));
    sts_session_def_v7_t* held = image->session;
    image->session = nullptr;
    EXPECT_EQ(2060001, stspi_write_image_meta(image, buffer, 3, 0, &out));
    EXPECT_EQ(2060001, stspi_read_image_meta(image, buffer, 3, 0, &out));
    image->session = held;
    EXPECT_EQ(7u, out);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(0, stspi_close_image(image, 0, nullptr));
}

TEST_F(ImageMetaTest, DeleteImageMetaObjRemovesTheObject) {
    stsp_image_handle_s* image = create("img");
    ASSERT_NE(nullptr, image);
    ASSERT_EQ(0, writeMeta(image, "meta", 0));
    ASSERT_EQ(0, stspi_close_image(image, 0, nullptr));
    const std::string id = metaObject("img").id;

    EXPECT_EQ(2060001, deleteImageMetaObj(nullptr, api(), "img", &handle));
    EXPECT_EQ(2060001, deleteImageMetaObj(&session, api(), nullptr, &handle));
    EXPECT_EQ(0, deleteImageMetaObj(&session, api(), "img", &handle));
    EXPECT_TRUE(logged("deleteImageMetaObj", "delete meta data: id=" + id));
    EXPECT_EQ(0u, countTagged("is_metadata/"));
    EXPECT_EQ(2060018, deleteImageMetaObj(&session, api(), "img", &handle));
    EXPECT_TRUE(logged("deleteImageMetaObj", "no metadata object for img. leave."));
}

}  // namespace
}  // namespace imagetest
