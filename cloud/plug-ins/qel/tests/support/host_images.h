// Images through the loaded plug-in's tables, for host tests that build,
// share, read and delete many images: one call per host operation, and the
// whole stored image read back as the host restores it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/host_server_fixture.h"
#include "sts_image.h"

namespace hosttest {

typedef int (*create_image_fn)(const stsp_lsu*, const sts_image_def_v10_t*, int32_t, stsp_image_handle_s**);
typedef int (*open_image_fn)(const stsp_lsu*, const sts_image_def_v10_t*, int32_t, stsp_image_handle_s**);
typedef int (*write_image_fn)(stsp_image_handle_s*, void*, const void*, uint64_t, uint64_t, uint64_t*);
typedef int (*read_image_fn)(stsp_image_handle_s*, void*, uint64_t, uint64_t, uint64_t*);
typedef int (*close_image_fn)(stsp_image_handle_s*, int32_t, void*);
typedef int (*delete_image_fn)(const stsp_lsu*, const sts_image_def_v10_t*, int32_t);
typedef int (*include_in_image_fn)(stsp_image_handle_s*, uint64_t, stsp_image_handle_s*, uint64_t, uint64_t,
                                   uint64_t*);
typedef int (*get_image_prop_byname_fn)(const stsp_lsu*, const sts_image_def_v10_t*, sts_image_info_v10_t*);
typedef int (*write_meta_fn)(stsp_image_handle_s*, const void*, uint64_t, uint64_t, uint64_t*);
typedef int (*read_meta_fn)(stsp_image_handle_s*, void*, uint64_t, uint64_t, uint64_t*);

class ImagesHostTest : public PluginHostTest {
protected:
    static constexpr uint64_t kMiB = 1048576;

    // Settings of the next server open: write buffers, the read window and,
    // when not 0, the time-out of every request in seconds.
    void configureBuffers(uint32_t count, uint64_t size, uint64_t readSize = 0, uint32_t timeoutSeconds = 0) const {
        std::string text = "qel:WRITE_BUFFER_NUM=" + std::to_string(count) +
                           "\nqel:WRITE_BUFFER_SIZE=" + std::to_string(size) +
                           "\nqel:READ_BUFFER_SIZE=" + std::to_string(readSize) + "\n";
        if (timeoutSeconds != 0) text += "qel:CURL_TIMEOUT=" + std::to_string(timeoutSeconds) + "\n";
        writeInstallFile("libstspiqel.pref", text);
    }

    // A server on the emulator with the LSU; none when either fails.
    stsp_server_handle_s* openWithLsu(const std::string& lsuName) {
        stsp_server_handle_s* server = openEmulator();
        if (server == nullptr) return nullptr;
        int status = createAndCloseLsu(server, lsuName);
        EXPECT_EQ(status, STS_EOK) << session.dump();
        return status == STS_EOK ? server : nullptr;
    }

    static std::unique_ptr<sts_image_def_v10_t> definition(const std::string& name) {
        std::unique_ptr<sts_image_def_v10_t> def(new sts_image_def_v10_t());
        std::memset(def.get(), 0, sizeof *def);
        std::snprintf(def->img_basename, sizeof def->img_basename, "%s", name.c_str());
        std::strcpy(def->img_date, "1370509507");
        std::strcpy(def->img_policy, "weekly");
        return def;
    }

    int createImage(const stsp_lsu* lsu, const std::string& name, stsp_image_handle_s** image) {
        return slot<create_image_fn>(STSPI_SLOT_CREATE_IMAGE_V10)(lsu, definition(name).get(), 0, image);
    }
    int openImage(const stsp_lsu* lsu, const std::string& name, int mode, stsp_image_handle_s** image) {
        return slot<open_image_fn>(STSPI_SLOT_OPEN_IMAGE_V10)(lsu, definition(name).get(), mode, image);
    }
    int writeImage(stsp_image_handle_s* image, const std::string& data, uint64_t offset) {
        uint64_t written = 0;
        int status = slot<write_image_fn>(STSPI_SLOT_WRITE_IMAGE)(image, nullptr, data.data(), data.size(), offset,
                                                                   &written);
        if (status == STS_EOK) {
            EXPECT_EQ(written, data.size());
        }
        return status;
    }
    int includeInImage(stsp_image_handle_s* target, uint64_t targetOffset, stsp_image_handle_s* source,
                       uint64_t sourceOffset, uint64_t length, uint64_t* included) {
        return slot<include_in_image_fn>(STSPI_SLOT_INCLUDE_IN_IMAGE)(target, targetOffset, source, sourceOffset,
                                                                       length, included);
    }
    int closeImage(stsp_image_handle_s* image, int32_t flag = 0) {
        return slot<close_image_fn>(STSPI_SLOT_CLOSE_IMAGE)(image, flag, nullptr);
    }
    int deleteImage(const stsp_lsu* lsu, const std::string& name) {
        return slot<delete_image_fn>(STSPI_SLOT_DELETE_IMAGE_V10)(lsu, definition(name).get(), 0);
    }
    int describeImage(const stsp_lsu* lsu, const std::string& name, sts_image_info_v10_t* info) {
        return slot<get_image_prop_byname_fn>(STSPI_SLOT_GET_IMAGE_PROP_BYNAME_V10)(lsu, definition(name).get(),
                                                                                     info);
    }
    int readImage(stsp_image_handle_s* image, std::string& out, uint64_t offset, uint64_t length) {
        out.assign(length, '\0');
        uint64_t got = 0;
        int status = slot<read_image_fn>(STSPI_SLOT_READ_IMAGE)(image, &out[0], length, offset, &got);
        out.resize(status == STS_EOK ? got : 0);
        return status;
    }

    // The stored image as the host restores it: its size from its record,
    // then reads of chunk bytes through a handle opened for reading. The
    // status of the first call that failed, else 0.
    int restoreImage(const stsp_lsu* lsu, const std::string& name, std::string& out, uint64_t chunk = kMiB) {
        out.clear();
        std::unique_ptr<sts_image_info_v10_t> info(new sts_image_info_v10_t());
        int status = describeImage(lsu, name, info.get());
        if (status != STS_EOK) return status;
        stsp_image_handle_s* reader = nullptr;
        status = openImage(lsu, name, 1, &reader);
        if (status != STS_EOK) return status;
        const uint64_t size = info->ii_size;
        while (out.size() < size) {
            std::string piece;
            status = readImage(reader, piece, out.size(), std::min<uint64_t>(chunk, size - out.size()));
            if (status != STS_EOK) break;
            if (piece.empty()) {
                status = STS_ESOFTWARE;  // a read that brings nothing below the size
                break;
            }
            out += piece;
        }
        int closed = closeImage(reader);
        return status != STS_EOK ? status : closed;
    }

    // Every stored object that is not an LSU object.
    static std::vector<atmossim::ObjectInfo> objectsBesideLsus() {
        std::vector<atmossim::ObjectInfo> left;
        for (const auto& object : server().dump()) {
            bool lsu = false;
            for (const auto& entry : object.metadata) lsu = lsu || (entry.listable && entry.name == "is_lsu");
            if (!lsu) left.push_back(object);
        }
        return left;
    }
    static std::string describeObjects(const std::vector<atmossim::ObjectInfo>& objects) {
        std::string text;
        for (const auto& object : objects) {
            text += object.id + " size=" + std::to_string(object.size);
            for (const auto& entry : object.metadata) {
                if (entry.listable) text += " " + entry.name;
            }
            text += "\n";
        }
        return text;
    }

    // Bytes that no two positions or seeds share by chance.
    static std::string pattern(size_t length, unsigned seed) {
        std::string data(length, '\0');
        uint32_t x = seed * 2654435761u + 1;
        for (size_t i = 0; i < length; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            data[i] = static_cast<char>(x);
        }
        return data;
    }
};

// A server open on the emulator with the LSU lsu1, for every test of the
// fixture; settings() names the buffers of the open.
template <typename Base>
class WithOneLsu : public Base {
protected:
    virtual void settings() {}
    void SetUp() override {
        Base::SetUp();
        if (this->HasFatalFailure()) return;
        settings();
        server_ = this->openWithLsu("lsu1");
        ASSERT_NE(server_, nullptr);
        lsu_ = this->lsuOf(server_, "lsu1");
    }
    void TearDown() override {
        if (server_ != nullptr) {
            EXPECT_EQ(this->closeServer(server_), STS_EOK);
        }
        Base::TearDown();
    }

    stsp_server_handle_s* server_ = nullptr;
    std::unique_ptr<stsp_lsu> lsu_;
};

using OneLsuHostTest = WithOneLsu<ImagesHostTest>;

}  // namespace hosttest
