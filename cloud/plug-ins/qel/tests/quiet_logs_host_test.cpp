// What the host's log shows of calls that answer 0: answers that a lookup
// expects (a free block name, an object not there yet, a tag of the other
// tagging format) are no errors, so a backup, a restore, an inclusion and a
// deletion of a many-block image log no line at level 4.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/host_faults.h"

namespace hosttest {
namespace {

class QuietLogsHostTest : public StoreFaultsTest {
protected:
    // The level-4 lines of the host's log, one a line.
    std::string errorLines() const {
        std::string text;
        for (const auto& line : session.lines()) {
            if (line.level == 4) text += line.text + "\n";
        }
        return text;
    }
};

TEST_F(QuietLogsHostTest, CallsThatAnswerZeroLogNoError) {
    configureBuffers(1, kMiB);
    stsp_server_handle_s* handle = openWithLsu("lsu1");
    ASSERT_NE(handle, nullptr);
    auto lsu = lsuOf(handle, "lsu1");
    const std::string data = pattern(12 * kMiB + 5000, 1);
    const struct {
        const char* what;
        std::function<int()> call;
    } calls[] = {
        {"backup of 13 blocks with a metadata stream", [&] { return backup(lsu.get(), "src", data, "meta"); }},
        {"restore",
         [&] {
             std::string restored;
             int status = restoreImage(lsu.get(), "src", restored);
             EXPECT_TRUE(restored == data);
             return status;
         }},
        {"inclusion of the whole image into another",
         [&] {
             stsp_image_handle_s* source = nullptr;
             stsp_image_handle_s* target = nullptr;
             int status = openImage(lsu.get(), "src", 1, &source);
             if (status == STS_EOK) status = createImage(lsu.get(), "copy", &target);
             uint64_t included = 0;
             if (status == STS_EOK) status = includeInImage(target, 0, source, 0, data.size(), &included);
             if (target != nullptr) status = closeImage(target, 1) != STS_EOK && status == STS_EOK ? 1 : status;
             if (source != nullptr) closeImage(source);
             return status;
         }},
        {"deletion of the source, whose blocks the copy keeps", [&] { return deleteImage(lsu.get(), "src"); }},
        {"deletion of the copy", [&] { return deleteImage(lsu.get(), "copy"); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.what);
        session.clear();
        EXPECT_EQ(c.call(), STS_EOK) << session.dump();
        EXPECT_EQ(errorLines(), "");
    }
    EXPECT_TRUE(objectsBesideLsus().empty()) << describeObjects(objectsBesideLsus());
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

}  // namespace
}  // namespace hosttest
