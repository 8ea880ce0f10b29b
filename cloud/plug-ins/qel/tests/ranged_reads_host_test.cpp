// Ranged reads answered with bytes that are not the range asked for (another
// start, a short body, the whole object of a proxy that dropped the range),
// through the loaded plug-in against the emulator: such an answer is a failed
// attempt, read again under the network rules, and never bytes for the host.
#include <gtest/gtest.h>

#include <string>

#include "support/host_faults.h"

namespace hosttest {
namespace {

using atmossim::Fault;
using atmossim::FaultKind;

class RangedReadsHostTest : public StoreFaultsTest {};

TEST_F(RangedReadsHostTest, AnAnswerThatIsNotTheRangeIsReadAgain) {
    // One block of 4 MiB, restored in reads of 1 MiB; the metadata stream of
    // 10000 bytes read whole, and from byte 5000 with room for more.
    configureBuffers(1, 4 * kMiB);
    stsp_server_handle_s* handle = openWithLsu("lsu1");
    ASSERT_NE(handle, nullptr);
    auto lsu = lsuOf(handle, "lsu1");
    const std::string data = pattern(4 * kMiB, 1);
    const std::string meta = pattern(10000, 2);
    ASSERT_EQ(backup(lsu.get(), "img", data, meta), STS_EOK) << session.dump();
    const std::string block = idTagged(blockTag("img", 0));
    const std::string metaObject = idTagged(tagOf(KIND_METADATA, "img"));

    enum Read { kRestore, kWholeMeta, kMetaFrom5000 };
    const struct {
        const char* what;
        Read read;
        FaultKind kind;
        long long from, bytes;
        int skip, count;
        int status;
    } cases[] = {
        {"the read from 3 MiB answered from byte 0", kRestore, FaultKind::WrongRange, 0, -1, 3, 1, STS_EOK},
        {"a metadata read answered with half the range", kWholeMeta, FaultKind::WrongRange, 0, 5000, 0, 1, STS_EOK},
        {"a metadata read answered with the whole object", kMetaFrom5000, FaultKind::NoRange, 0, -1, 0, 1, STS_EOK},
        {"every answer another range", kRestore, FaultKind::WrongRange, 1, -1, 0, 100, 2060019},
        {"every answer the whole object", kMetaFrom5000, FaultKind::NoRange, 0, -1, 0, 100, 2060019},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fault f = objectFault(c.kind, "GET", c.read == kRestore ? block : metaObject, c.count);
        f.skip = c.skip;
        f.fromByte = c.from;
        f.cutBytes = c.bytes;
        server().injectFault(f);
        std::string got;
        int status = STS_EOK;
        std::string expected;
        if (c.read == kRestore) {
            status = restoreImage(lsu.get(), "img", got);
            expected = data;
        } else {
            stsp_image_handle_s* reader = nullptr;
            ASSERT_EQ(openImage(lsu.get(), "img", 1, &reader), STS_EOK);
            const uint64_t offset = c.read == kWholeMeta ? 0 : 5000;
            got.assign(meta.size(), '\0');
            uint64_t read = 0;
            status = slot<read_meta_fn>(STSPI_SLOT_READ_IMAGE_META)(reader, &got[0], got.size(), offset, &read);
            got.resize(status == STS_EOK ? read : 0);
            expected = meta.substr(offset);
            EXPECT_EQ(closeImage(reader), STS_EOK);
        }
        server().clearFaults();
        EXPECT_EQ(status, c.status) << session.dump();
        if (c.status == STS_EOK) {
            EXPECT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected) << "the bytes differ";
        }
    }
    EXPECT_EQ(closeServer(handle), STS_EOK);
}

}  // namespace
}  // namespace hosttest
