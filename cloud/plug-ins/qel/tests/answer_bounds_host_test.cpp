// Answers whose cost must stay in proportion to what the plug-in asked for,
// through the loaded plug-in against the emulator: a listing page larger than
// the objects it was asked for can fill, a store that hands out a new token
// with the same page again and again, a block map longer than the entries
// its header counts. Each is refused before it costs more.
#include <gtest/gtest.h>

#include <string>

#include "support/host_faults.h"

namespace hosttest {
namespace {

using atmossim::Fault;
using atmossim::FaultKind;

class AnswerBoundsHostTest : public StoreFaultsTest {};

TEST_F(AnswerBoundsHostTest, ListingsEndAtPagesTheyDidNotAskFor) {
    stsp_server_handle_s* handle = openWithLsu("lsu1");
    ASSERT_NE(handle, nullptr);
    const struct {
        const char* what;
        FaultKind kind;
        std::string size;  // ListedSize
        int count;
    } cases[] = {
        // 13 MiB for one object: more than a page of 200 may hold.
        {"a page past what its objects can fill", FaultKind::ListedSize, std::string(13 << 20, '7'), 1},
        // Long before the fault runs out, and its tokens would be refused.
        {"a new token with the same page every time", FaultKind::FreshToken, "", 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fault f = fault(c.kind, "GET", "/rest/objects", "is_lsu", c.count);
        f.sizeText = c.size;
        server().injectFault(f);
        server().resetCounters();
        session.clear();
        int opened = STS_EOK;
        EXPECT_EQ(listLsus(handle, &opened), std::vector<std::string>{});
        EXPECT_EQ(opened, 2060022) << session.dump();
        EXPECT_LE(server().requestCount("GET", "/rest/objects", "is_lsu"), 20u);
        server().clearFaults();
        EXPECT_EQ(listLsus(handle), std::vector<std::string>{"lsu1"});
    }
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

TEST_F(AnswerBoundsHostTest, ABlockMapLongerThanItsEntriesIsNotReadWhole) {
    stsp_server_handle_s* handle = openWithLsu("lsu1");
    ASSERT_NE(handle, nullptr);
    auto lsu = lsuOf(handle, "lsu1");
    ASSERT_EQ(backup(lsu.get(), "img", pattern(5000, 1)), STS_EOK);
    const std::string id = imageId("img");
    std::string stored;
    ASSERT_TRUE(server().objectData(id, &stored));
    // The one entry, then 20 MiB that no entry line of it can hold: more
    // than the first piece that the open reads.
    Seeder seeder;
    ASSERT_EQ(seeder.replace(id, stored + std::string(20 << 20, '\n')), STS_EOK);
    server().resetCounters();
    stsp_image_handle_s* image = nullptr;
    EXPECT_EQ(openImage(lsu.get(), "img", 1, &image), 2060022);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(server().requestCount("GET", "/rest/objects/" + id), 1u);
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

}  // namespace
}  // namespace hosttest
