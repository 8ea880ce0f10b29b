// Deleting an LSU through the loaded plug-in's tables: only images of that
// LSU keep it, not those of another LSU whose bucket tag is its name.
#include <gtest/gtest.h>

#include <string>

#include "qel_tag_hash.h"
#include "support/host_images.h"

namespace hosttest {
namespace {

typedef int (*delete_lsu_fn)(const stsp_lsu*);

class LsuDeleteHostTest : public ImagesHostTest {
protected:
    int deleteLsu(stsp_server_handle_s* server, const std::string& name) {
        auto lsu = lsuOf(server, name);
        return lsuSlot<delete_lsu_fn>(STSPI_LSU_SLOT_DELETE_LSU)(lsu.get());
    }
    // An image name that lands in the bucket.
    static std::string nameInBucket(const std::string& bucket) {
        for (int i = 0;; ++i) {
            const std::string name = "img" + std::to_string(i);
            if (tagHashShort(name) == bucket) return name;
        }
    }
};

TEST_F(LsuDeleteHostTest, AnotherLsusBucketTagDoesNotKeepAnEmptyLsu) {
    stsp_server_handle_s* server = openWithLsu("withimg");
    ASSERT_NE(server, nullptr);
    auto withImages = lsuOf(server, "withimg");
    stsp_image_handle_s* image = nullptr;
    ASSERT_EQ(createImage(withImages.get(), nameInBucket("306"), &image), STS_EOK);
    ASSERT_EQ(writeImage(image, pattern(100, 1), 0), STS_EOK);
    ASSERT_EQ(closeImage(image), STS_EOK);

    ASSERT_EQ(createAndCloseLsu(server, "withimg/306"), STS_EOK);
    EXPECT_EQ(deleteLsu(server, "withimg/306"), STS_EOK) << session.dump();
    EXPECT_EQ(deleteLsu(server, "withimg"), STS_EINVAL);
    EXPECT_EQ(listLsus(server), std::vector<std::string>{"withimg"});
    EXPECT_EQ(closeServer(server), STS_EOK);
}

}  // namespace
}  // namespace hosttest
