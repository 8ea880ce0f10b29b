// An image's metadata stream and its deletion through the loaded plug-in's
// tables, as the host drives them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/host_images.h"
#include "sts_image.h"

namespace hosttest {
namespace {

// Takes one image through its whole life by way of the plug-in's function slots: create, write
// data and metadata, close, reopen, read the metadata back and delete. The image has to be closed
// before it is opened for reading, and the LSU has to exist before either. The outcome is judged
// by status codes, the number of stored objects and the session's lines.
class ImageDeleteHostTest : public ImagesHostTest {};

TEST_F(ImageDeleteHostTest, MetadataWrittenReadAndDeletedWithTheImage) {
    stsp_server_handle_s* handle = openEmulator();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(createAndCloseLsu(handle, "lsu1"), STS_EOK) << session.dump();
    // The baseline is taken once the LSU exists, so a full deletion has to return to exactly this
    // number.
    const size_t lsuObjects = server().dump().size();
    auto lsu = lsuOf(handle, "lsu1");
    std::unique_ptr<sts_image_def_v10_t> def(new sts_image_def_v10_t());
    std::memset(def.get(), 0, sizeof *def);
    std::strcpy(def->img_basename, "backup1");

    stsp_image_handle_s* image = nullptr;
    ASSERT_EQ(slot<create_image_fn>(STSPI_SLOT_CREATE_IMAGE_V10)(lsu.get(), def.get(), 0, &image), STS_EOK);
    const std::string data(300000, 'd');
    uint64_t count = 0;
    ASSERT_EQ(slot<write_image_fn>(STSPI_SLOT_WRITE_IMAGE)(image, nullptr, data.data(), data.size(), 0, &count),
              STS_EOK);
    const std::string header = "catalogue header";
    ASSERT_EQ(slot<write_meta_fn>(STSPI_SLOT_WRITE_IMAGE_META)(image, header.data(), header.size(), 0, &count),
              STS_EOK);
    EXPECT_EQ(count, header.size());
    // Goes on at offset 16, the length of the first piece, making a stream of 17 bytes.
    ASSERT_EQ(slot<write_meta_fn>(STSPI_SLOT_WRITE_IMAGE_META)(image, "!", 1, header.size(), &count), STS_EOK);
    ASSERT_EQ(slot<close_image_fn>(STSPI_SLOT_CLOSE_IMAGE)(image, 1, nullptr), STS_EOK) << session.dump();

    stsp_image_handle_s* reader = nullptr;
    ASSERT_EQ(slot<open_image_fn>(STSPI_SLOT_OPEN_IMAGE_V10)(lsu.get(), def.get(), 1, &reader), STS_EOK);
    std::string back(header.size() + 1, '\0');
    // One read spans both writes, so it also shows that they were joined without a gap.
    ASSERT_EQ(slot<read_meta_fn>(STSPI_SLOT_READ_IMAGE_META)(reader, &back[0], back.size(), 0, &count), STS_EOK);
    EXPECT_EQ(count, back.size());
    EXPECT_EQ(back, header + "!");
    EXPECT_EQ(slot<close_image_fn>(STSPI_SLOT_CLOSE_IMAGE)(reader, 0, nullptr), STS_EOK);

    // Image, block, reference and metadata objects go; the LSU object stays.
    EXPECT_EQ(slot<delete_image_fn>(STSPI_SLOT_DELETE_IMAGE_V10)(lsu.get(), def.get(), 0), STS_EOK) << session.dump();
    EXPECT_EQ(server().dump().size(), lsuObjects);
    // The definition is still valid but the image is gone. The line counted next must come from
    // this call alone, not from the successful deletion before it.
    EXPECT_EQ(slot<delete_image_fn>(STSPI_SLOT_DELETE_IMAGE_V10)(lsu.get(), def.get(), 0), STS_ENOENT);
    EXPECT_EQ(session.count("cannot find object to open, may have been deleted!", 2), 1u);
    EXPECT_EQ(slot<delete_image_fn>(STSPI_SLOT_DELETE_IMAGE_V10)(nullptr, def.get(), 0), STS_EINVAL);
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

}  // namespace
}  // namespace hosttest
