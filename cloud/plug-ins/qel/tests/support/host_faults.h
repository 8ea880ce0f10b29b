// Store faults under the loaded plug-in: the library's waits between retries
// are not slept, so that a fault may be retried to the end of its budget in no
// time, and the objects an image is made of are found by their tags, so that
// a fault can be aimed at one of them.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"
#include "support/host_images.h"

namespace hosttest {

class StoreFaultsTest : public ImagesHostTest {
protected:
    void SetUp() override {
        ImagesHostTest::SetUp();
        if (HasFatalFailure()) return;
        // The library carries a platform layer of its own, whose hook the
        // test reaches through the symbol table like any internal name.
        setSleepHook_ = library().internal<void(platform::SleepHook)>("_ZN8platform12setSleepHookESt8functionIFvjEE");
        ASSERT_NE(setSleepHook_, nullptr);
        setSleepHook_([](uint32_t) {});
    }

    void TearDown() override {
        if (setSleepHook_ != nullptr) setSleepHook_(nullptr);
        server().setListOrder(atmossim::ListOrder::Creation);
        ImagesHostTest::TearDown();
    }

    static constexpr atmossim::ListOrder kListOrders[] = {atmossim::ListOrder::Creation, atmossim::ListOrder::Reverse,
                                                          atmossim::ListOrder::Shuffle};
    static const char* orderName(atmossim::ListOrder order) {
        return order == atmossim::ListOrder::Creation  ? "creation"
               : order == atmossim::ListOrder::Reverse ? "reverse"
                                                       : "shuffle";
    }

    static atmossim::Fault fault(atmossim::FaultKind kind, const std::string& method, const std::string& path,
                                 const std::string& tag = "", int count = 1, int skip = 0) {
        atmossim::Fault f = qeltest::makeFault(kind, method, path, tag, count);
        f.skip = skip;
        return f;
    }
    // A fault on the requests for one object: its reads, writes and delete.
    static atmossim::Fault objectFault(atmossim::FaultKind kind, const std::string& method, const std::string& id,
                                       int count = 1) {
        return fault(kind, method, "/rest/objects/" + id, "", count);
    }
    static atmossim::Fault statusFault(const std::string& method, const std::string& path, int httpStatus,
                                       int atmosCode, int count, const std::string& tag = "") {
        return qeltest::makeFault(atmossim::FaultKind::Status, method, path, tag, count, httpStatus, atmosCode);
    }

    // The tag that names an object of a kind in the current tagging format.
    static std::string tagOf(ObjectKind kind, const std::string& name) {
        return AtmosRestApi::objectTagIn(TAG_NEW, kind, name);
    }
    static std::string blockTag(const std::string& image, int number) {
        return tagOf(KIND_BLOCK_DATA, image + ":block" + std::to_string(number));
    }
    // The tag every reference object to the image carries, and that of one pair.
    static std::string referencesTag(const std::string& referred) {
        return AtmosRestApi::referenceTagIn(TAG_NEW, referred);
    }
    static std::string pairTag(const std::string& referring, const std::string& referred) {
        return AtmosRestApi::pairTagIn(TAG_NEW, referring, referred);
    }

    // Ids of the stored objects that carry the listable tag.
    static std::vector<std::string> idsTagged(const std::string& tag) {
        std::vector<std::string> ids;
        for (const auto& object : server().dump()) {
            for (const auto& entry : object.metadata) {
                if (entry.listable && entry.name == tag) {
                    ids.push_back(object.id);
                    break;
                }
            }
        }
        return ids;
    }
    // The one object carrying the tag; a failure of the test and "" when
    // there is none or more than one.
    static std::string idTagged(const std::string& tag) {
        const std::vector<std::string> ids = idsTagged(tag);
        EXPECT_EQ(ids.size(), 1u) << tag << "\n" << describeObjects(server().dump());
        return ids.size() == 1 ? ids[0] : std::string();
    }
    static std::string imageId(const std::string& name) { return idTagged(tagOf(KIND_BLOCK_MAP, name)); }

    // The LSU objects of that name.
    static size_t lsuObjects(const std::string& name) {
        size_t n = 0;
        for (const auto& object : objectsWith("lsu_name", name)) {
            for (const auto& entry : object.metadata) n += entry.listable && entry.name == "is_lsu" ? 1 : 0;
        }
        return n;
    }

    // The backup of one stream: create, write in chunks, then the metadata
    // stream (when not empty), close with flag 1. The first failure, else 0.
    int backup(const stsp_lsu* lsu, const std::string& name, const std::string& data, const std::string& meta = "",
               uint64_t chunk = kMiB) {
        stsp_image_handle_s* image = nullptr;
        int status = createImage(lsu, name, &image);
        if (status != STS_EOK) return status;
        return writeAndClose(image, data, 0, meta, chunk);
    }
    // Appends data at offset to an existing image through a handle opened for writing.
    int append(const stsp_lsu* lsu, const std::string& name, const std::string& data, uint64_t offset) {
        stsp_image_handle_s* image = nullptr;
        int status = openImage(lsu, name, 2, &image);
        if (status != STS_EOK) return status;
        return writeAndClose(image, data, offset, "", kMiB);
    }
    int writeAndClose(stsp_image_handle_s* image, const std::string& data, uint64_t offset, const std::string& meta,
                      uint64_t chunk) {
        int status = STS_EOK;
        for (uint64_t at = 0; at < data.size() && status == STS_EOK; at += chunk) {
            status = writeImage(image, data.substr(at, chunk), offset + at);
        }
        if (status == STS_EOK && !meta.empty()) status = writeMeta(image, meta, 0);
        const int closed = closeImage(image, 1);
        return status != STS_EOK ? status : closed;
    }
    // A new image target made of length bytes of source from sourceOffset
    // on, included at 0, then own written at ownOffset: the first failure,
    // else 0.
    int includeThenWrite(const stsp_lsu* lsu, const std::string& source, const std::string& target,
                         uint64_t sourceOffset, uint64_t length, const std::string& own, uint64_t ownOffset) {
        stsp_image_handle_s* reader = nullptr;
        stsp_image_handle_s* made = nullptr;
        int status = openImage(lsu, source, 1, &reader);
        if (status != STS_EOK) return status;
        status = createImage(lsu, target, &made);
        uint64_t included = 0;
        if (status == STS_EOK) status = includeInImage(made, 0, reader, sourceOffset, length, &included);
        if (status == STS_EOK && included != length) status = STS_ESOFTWARE;
        const int closed = closeImage(reader);
        if (made == nullptr) return status;
        const int written = writeAndClose(made, own, ownOffset, "", kMiB);
        return status != STS_EOK ? status : closed != STS_EOK ? closed : written;
    }
    int writeMeta(stsp_image_handle_s* image, const std::string& data, uint64_t offset) {
        uint64_t written = 0;
        return slot<write_meta_fn>(STSPI_SLOT_WRITE_IMAGE_META)(image, data.data(), data.size(), offset, &written);
    }

    // The names the image list hands out, each time it does; the list's
    // open status in *status.
    std::vector<std::string> listImages(const stsp_lsu* lsu, int* status = nullptr) {
        typedef int (*open_image_list_fn)(const stsp_lsu*, int32_t, stsp_image_list_handle_s**);
        typedef int (*list_image_fn)(stsp_image_list_handle_s*, sts_image_def_v10_t*);
        typedef int (*close_image_list_fn)(stsp_image_list_handle_s*);
        std::vector<std::string> names;
        stsp_image_list_handle_s* list = nullptr;
        const int opened = slot<open_image_list_fn>(STSPI_SLOT_OPEN_IMAGE_LIST)(lsu, 0, &list);
        if (status != nullptr) *status = opened;
        if (opened != STS_EOK) {
            EXPECT_EQ(list, nullptr);
            return names;
        }
        std::unique_ptr<sts_image_def_v10_t> listed(new sts_image_def_v10_t());
        while (slot<list_image_fn>(STSPI_SLOT_LIST_IMAGE_V10)(list, listed.get()) == STS_EOK) {
            names.push_back(listed->img_basename);
        }
        EXPECT_EQ(slot<close_image_list_fn>(STSPI_SLOT_CLOSE_IMAGE_LIST)(list), STS_EOK);
        return names;
    }

    // A delayed request is applied when its delay is over, also after the
    // client gave up on it: waits until the emulator has applied every such
    // request, so that the store holds what it will.
    static void awaitLateApplies() {
        EXPECT_TRUE(server().awaitDelayed(kLateAppliesDeadlineMs))
            << server().delayedCount() << " delayed requests not applied yet";
    }
    static constexpr int kLateAppliesDeadlineMs = 60000;

private:
    void (*setSleepHook_)(platform::SleepHook) = nullptr;
};

// The same, with a server handle open on the emulator for the whole test, two
// write buffers of 1 MiB and the LSU lsu1.
class OneLsuFaultsTest : public WithOneLsu<StoreFaultsTest> {
protected:
    void settings() override { configureBuffers(2, kMiB); }
};

}  // namespace hosttest
