// Images through the loaded plug-in's tables, as the host drives them: back
// up a stream in host-sized chunks, list and describe it, restore it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/host_images.h"
#include "sts_image.h"

namespace hosttest {
namespace {

// Backs up, lists, describes and restores images through the plug-in's function slots, passing
// state from call to call only in the handles the plug-in returns. Data goes in by consecutive
// writes, becomes readable after the close and comes back through restore, which the tests compare
// with the original bytes. One test builds a second image around a range of the first, and the
// last one passes null arguments. The LSU must exist before an image is created in it, and each
// test closes the server at its end.
typedef int (*open_image_list_fn)(const stsp_lsu*, int32_t, stsp_image_list_handle_s**);
typedef int (*list_image_fn)(stsp_image_list_handle_s*, sts_image_def_v10_t*);
typedef int (*close_image_list_fn)(stsp_image_list_handle_s*);
typedef int (*get_image_prop_fn)(stsp_image_handle_s*, sts_image_info_v10_t*);

class ImageHostTest : public ImagesHostTest {
protected:

    // The image's first size bytes, read as the host restores: chunk by chunk,
    // each read going on where the one before stopped.
    std::string restore(stsp_image_handle_s* reader, size_t size, uint64_t chunk) {
        // Sized up front, so that each read can write straight to its place.
        std::string restored(size, '\0');
        for (size_t at = 0; at < size;) {
            uint64_t got = 0;
            // The last request is cut to what is left: 3158073 bytes in chunks of 100000 take 31
            // full reads and one of 58073.
            int status = slot<read_image_fn>(STSPI_SLOT_READ_IMAGE)(reader, &restored[at],
                                                                     std::min<uint64_t>(chunk, size - at), at, &got);
            EXPECT_EQ(status, STS_EOK) << "at " << at;
            EXPECT_GT(got, 0u) << "at " << at;
            // A read of 0 bytes would never move the loop on, so it ends here with the part
            // restored so far.
            if (status != STS_EOK || got == 0) return restored.substr(0, at);
            // Moves on by what was delivered, not by what was asked for, so a short read leaves no
            // hole.
            at += got;
        }
        return restored;
    }
};

TEST_F(ImageHostTest, BackupListDescribeRestore) {
    stsp_server_handle_s* server = openWithLsu("lsu1");
    ASSERT_NE(server, nullptr);
    auto lsu = lsuOf(server, "lsu1");
    auto def = definition("backup1");

    // 3 MiB and a tail in chunks of 256 KiB; the default write buffer is 10 MiB.
    std::string data(3 * 1048576 + 12345, '\0');
    // The value depends on the position, so chunks stored in the wrong order or at a wrong offset
    // change the result.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    stsp_image_handle_s* image = nullptr;
    ASSERT_EQ(slot<create_image_fn>(STSPI_SLOT_CREATE_IMAGE_V10)(lsu.get(), def.get(), 0, &image), STS_EOK)
        << session.dump();
    const size_t chunk = 262144;
    for (size_t at = 0; at < data.size(); at += chunk) {
        // Twelve full chunks make up the 3 MiB; the thirteenth write carries the remaining 12345
        // bytes.
        uint64_t length = std::min(chunk, data.size() - at);
        uint64_t written = 0;
        ASSERT_EQ(slot<write_image_fn>(STSPI_SLOT_WRITE_IMAGE)(image, nullptr, data.data() + at, length, at, &written),
                  STS_EOK);
        ASSERT_EQ(written, length);
    }
    ASSERT_EQ(slot<close_image_fn>(STSPI_SLOT_CLOSE_IMAGE)(image, 1, nullptr), STS_EOK) << session.dump();

    stsp_image_list_handle_s* list = nullptr;
    ASSERT_EQ(slot<open_image_list_fn>(STSPI_SLOT_OPEN_IMAGE_LIST)(lsu.get(), 0, &list), STS_EOK);
    std::unique_ptr<sts_image_def_v10_t> listed(new sts_image_def_v10_t());
    ASSERT_EQ(slot<list_image_fn>(STSPI_SLOT_LIST_IMAGE_V10)(list, listed.get()), STS_EOK);
    EXPECT_STREQ(listed->img_basename, "backup1");
    EXPECT_STREQ(listed->img_policy, "weekly");
    // The list holds one image; the next call reports its end by status, not by an empty
    // definition.
    EXPECT_EQ(slot<list_image_fn>(STSPI_SLOT_LIST_IMAGE_V10)(list, listed.get()), STS_ENOENT);
    EXPECT_EQ(slot<close_image_list_fn>(STSPI_SLOT_CLOSE_IMAGE_LIST)(list), STS_EOK);

    std::unique_ptr<sts_image_info_v10_t> info(new sts_image_info_v10_t());
    ASSERT_EQ(slot<get_image_prop_byname_fn>(STSPI_SLOT_GET_IMAGE_PROP_BYNAME_V10)(lsu.get(), def.get(), info.get()),
              STS_EOK);
    EXPECT_EQ(info->ii_size, data.size());
    EXPECT_EQ(info->ii_status, 4u);
    EXPECT_EQ(info->ii_fixed, 1024u);
    EXPECT_STREQ(info->ii_lsu, "lsu1");

    stsp_image_handle_s* reader = nullptr;
    ASSERT_EQ(slot<open_image_fn>(STSPI_SLOT_OPEN_IMAGE_V10)(lsu.get(), def.get(), 1, &reader), STS_EOK);
    std::unique_ptr<sts_image_info_v10_t> again(new sts_image_info_v10_t());
    ASSERT_EQ(slot<get_image_prop_fn>(STSPI_SLOT_GET_IMAGE_PROP_V10)(reader, again.get()), STS_EOK);
    // Compares whole structures, padding included. Both were allocated zeroed, so bytes the
    // plug-in leaves alone are equal, and asking by name or by open handle has to give the same
    // answer.
    EXPECT_EQ(0, std::memcmp(info.get(), again.get(), sizeof *info));
    // Compared inside EXPECT_TRUE, so a mismatch does not print 3 MiB of bytes.
    EXPECT_TRUE(restore(reader, data.size(), 100000) == data);
    // Starts at a wrong value to show that the plug-in sets the count itself. Reading right at the
    // end is no error, just 0 bytes.
    uint64_t got = 7;
    char byte = 0;
    EXPECT_EQ(slot<read_image_fn>(STSPI_SLOT_READ_IMAGE)(reader, &byte, 1, data.size(), &got), STS_EOK);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(slot<close_image_fn>(STSPI_SLOT_CLOSE_IMAGE)(reader, 0, nullptr), STS_EOK);

    // The name is taken now.
    image = reinterpret_cast<stsp_image_handle_s*>(1);
    EXPECT_EQ(slot<create_image_fn>(STSPI_SLOT_CREATE_IMAGE_V10)(lsu.get(), def.get(), 0, &image), STS_EEXIST);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(closeServer(server), STS_EOK);
}

// A backup made of new bytes around a range of an earlier one, with the host's
// writes still in the write buffers when the range is taken over.
TEST_F(ImageHostTest, BackupThatSharesARangeOfAnEarlierOne) {
    stsp_server_handle_s* server = openWithLsu("lsu1");
    ASSERT_NE(server, nullptr);
    auto lsu = lsuOf(server, "lsu1");
    auto first = definition("full1");
    auto second = definition("synth1");

    std::string earlier(300000, '\0');
    for (size_t i = 0; i < earlier.size(); ++i) earlier[i] = static_cast<char>((i * 2654435761u) >> 11);
    const std::string head(1000, 'h');
    const std::string tail(2000, 't');
    stsp_image_handle_s* image = nullptr;
    uint64_t written = 0;
    ASSERT_EQ(slot<create_image_fn>(STSPI_SLOT_CREATE_IMAGE_V10)(lsu.get(), first.get(), 0, &image), STS_EOK);
    ASSERT_EQ(slot<write_image_fn>(STSPI_SLOT_WRITE_IMAGE)(image, nullptr, earlier.data(), earlier.size(), 0,
                                                           &written),
              STS_EOK);
    // The earlier image has to be closed before it can be opened as a source; the variable is then
    // reused for the new image.
    ASSERT_EQ(slot<close_image_fn>(STSPI_SLOT_CLOSE_IMAGE)(image, 1, nullptr), STS_EOK);

    stsp_image_handle_s* source = nullptr;
    ASSERT_EQ(slot<open_image_fn>(STSPI_SLOT_OPEN_IMAGE_V10)(lsu.get(), first.get(), 1, &source), STS_EOK);
    ASSERT_EQ(slot<create_image_fn>(STSPI_SLOT_CREATE_IMAGE_V10)(lsu.get(), second.get(), 0, &image), STS_EOK);
    ASSERT_EQ(slot<write_image_fn>(STSPI_SLOT_WRITE_IMAGE)(image, nullptr, head.data(), head.size(), 0, &written),
              STS_EOK);
    uint64_t included = 0;
    // Bytes 5000 to 204999 of the source become bytes 1000 to 200999 of the new image. The 1000
    // bytes of head were written just before, with no close in between, so they have to end up
    // ahead of the range.
    ASSERT_EQ(slot<include_in_image_fn>(STSPI_SLOT_INCLUDE_IN_IMAGE)(image, head.size(), source, 5000, 200000,
                                                                     &included),
              STS_EOK);
    EXPECT_EQ(included, 200000u);
    // The tail follows at 1000 + 200000 = 201000, which makes the image 203000 bytes long.
    ASSERT_EQ(slot<write_image_fn>(STSPI_SLOT_WRITE_IMAGE)(image, nullptr, tail.data(), tail.size(),
                                                           head.size() + included, &written),
              STS_EOK);
    ASSERT_EQ(slot<close_image_fn>(STSPI_SLOT_CLOSE_IMAGE)(image, 1, nullptr), STS_EOK) << session.dump();
    // The source stays open until the new image is closed.
    ASSERT_EQ(slot<close_image_fn>(STSPI_SLOT_CLOSE_IMAGE)(source, 0, nullptr), STS_EOK);

    const std::string expected = head + earlier.substr(5000, 200000) + tail;
    stsp_image_handle_s* reader = nullptr;
    ASSERT_EQ(slot<open_image_fn>(STSPI_SLOT_OPEN_IMAGE_V10)(lsu.get(), second.get(), 1, &reader), STS_EOK);
    // Asks for the whole image in one read, which has to cross from own to shared bytes and back.
    EXPECT_TRUE(restore(reader, expected.size(), expected.size()) == expected);
    EXPECT_EQ(slot<close_image_fn>(STSPI_SLOT_CLOSE_IMAGE)(reader, 0, nullptr), STS_EOK);
    EXPECT_EQ(closeServer(server), STS_EOK);
}

TEST_F(ImageHostTest, MissingArgumentsAnswerInvalid) {
    // No LSU is created: the calls have to be refused for the missing argument before anything in
    // the store matters.
    stsp_server_handle_s* server = openEmulator();
    ASSERT_NE(server, nullptr);
    auto lsu = lsuOf(server, "lsu1");
    auto def = definition("x");
    stsp_image_handle_s* image = nullptr;
    EXPECT_EQ(slot<create_image_fn>(STSPI_SLOT_CREATE_IMAGE_V10)(nullptr, def.get(), 0, &image), STS_EINVAL);
    EXPECT_EQ(slot<create_image_fn>(STSPI_SLOT_CREATE_IMAGE_V10)(lsu.get(), nullptr, 0, &image), STS_EINVAL);
    // Here the missing argument is the place for the result, without which an opened handle could
    // not be returned.
    EXPECT_EQ(slot<open_image_fn>(STSPI_SLOT_OPEN_IMAGE_V10)(lsu.get(), def.get(), 1, nullptr), STS_EINVAL);
    EXPECT_EQ(slot<close_image_fn>(STSPI_SLOT_CLOSE_IMAGE)(nullptr, 0, nullptr), STS_EINVAL);
    EXPECT_EQ(slot<close_image_list_fn>(STSPI_SLOT_CLOSE_IMAGE_LIST)(nullptr), STS_EINVAL);
    EXPECT_EQ(closeServer(server), STS_EOK);
}

}  // namespace
}  // namespace hosttest
