// Image handles on a server handle wired to the in-process emulator, with
// helpers to make images, write, read and look at what the store holds.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "BlockMap.h"
#include "atmos_api_fixture.h"
#include "qel.h"
#include "qel_image_handle.h"

namespace imagetest {

// The LSU name that both the handle in SetUp and the old-form map tag in makeOldFormImage use; the
// two must agree for an old-form image to belong to the LSU under test.
constexpr const char* kLsu = "lsu1";

// Tests call the stspi_ image functions directly with lsu, which points at the base fixture's
// server handle, and then compare the outcome with the emulator's own dump of its objects. The
// helpers therefore cover both sides: create, open, write and read go through the plug-in, while
// find, meta and body look at the store without it.
class ImageTest : public atmostest::AtmosApiTest {
protected:
    void SetUp() override {
        // Runs first, so that the buffer settings below are the last word on the handle, whatever
        // the base has put there.
        AtmosApiTest::SetUp();
        memset(&lsu, 0, sizeof(lsu));
        lsu.sl_server_handle = &handle;
        strcpy(lsu.sl_lsu_name, kLsu);
        setBuffering(0, 0, 0);
    }

    // Changes the one server handle that lsu points at, so the settings apply to the whole test
    // and not to a single image.
    void setBuffering(uint32_t count, uint64_t writeSize, uint64_t readSize) {
        handle.writeBufferNum = count;
        handle.writeBufferSize = writeSize;
        handle.readBufferSize = readSize;
    }

    // Everything but the name is fixed, so create() and open() given the same name pass identical
    // definitions.
    static sts_image_def_v10_t definition(const std::string& name) {
        sts_image_def_v10_t def;
        memset(&def, 0, sizeof(def));
        // The memset above leaves the last byte zero, so a name that is too long is cut but still
        // terminated.
        strncpy(def.img_basename, name.c_str(), sizeof(def.img_basename) - 1);
        strcpy(def.img_date, "1370509507");
        strcpy(def.img_fulldate, "2013-06-06 09:05:07");
        strcpy(def.img_policy, "daily");
        strcpy(def.img_format, "tar");
        def.img_saveas = 3;
        def.img_flags = 5;
        return def;
    }

    static sts_image_def_v7_t definitionV7(const std::string& name) {
        // Converted from the v10 definition rather than filled in again, so both versions describe
        // the same image.
        sts_image_def_v10_t def = definition(name);
        sts_image_def_v7_t older;
        convertImageDefV10ToV7(&def, &older);
        return older;
    }

    stsp_image_handle_s* create(const std::string& name) {
        sts_image_def_v10_t def = definition(name);
        stsp_image_handle_s* image = nullptr;
        EXPECT_EQ(0, stspi_create_image_v10(&lsu, &def, 0, &image)) << name;
        return image;
    }

    stsp_image_handle_s* open(const std::string& name, int mode) {
        sts_image_def_v10_t def = definition(name);
        stsp_image_handle_s* image = nullptr;
        EXPECT_EQ(0, stspi_open_image_v10(&lsu, &def, mode, &image)) << name;
        return image;
    }

    // Hands the status back unchecked so that a test can expect a failure; the written count is
    // checked only after a success.
    int write(stsp_image_handle_s* image, const std::string& data, uint64_t offset) {
        uint64_t written = 0;
        int status = stspi_write_image(image, nullptr, data.data(), data.size(), offset, &written);
        if (status == 0) {
            EXPECT_EQ(data.size(), written);
        }
        return status;
    }

    // Without a status pointer the read has to succeed; with one, the caller judges the result.
    std::string read(stsp_image_handle_s* image, uint64_t offset, uint64_t length, int* status = nullptr) {
        // Not zeros: bytes that a read leaves alone must not pass for a gap.
        std::string data(length, '\x5a');
        uint64_t got = 0;
        int rc = stspi_read_image(image, &data[0], length, offset, &got);
        if (status != nullptr) {
            *status = rc;
        } else {
            EXPECT_EQ(0, rc);
        }
        // A short read gives a short string: 10 bytes asked and 4 got returns 4. A failed read
        // returns an empty one, never the filler.
        data.resize(rc == 0 ? got : 0);
        return data;
    }

    // Writes the pieces into a new image and closes it.
    void makeImage(const std::string& name, const std::vector<std::pair<uint64_t, std::string>>& writes) {
        stsp_image_handle_s* image = create(name);
        // A failed ASSERT leaves only this helper, so a test that needs the image has to check for
        // a fatal failure itself.
        ASSERT_NE(nullptr, image);
        // Each pair is offset first, then data, the reverse of write()'s arguments. Pieces go out
        // in list order, which matters where they overlap.
        for (const auto& w : writes) ASSERT_EQ(0, write(image, w.second, w.first));
        ASSERT_EQ(0, stspi_close_image(image, 0, nullptr));
    }

    // The stored object whose non-listable "image_name" is name and that
    // carries a listable tag beginning with prefix.
    // An empty id when there is none.
    atmossim::ObjectInfo find(const std::string& prefix, const std::string& name) {
        for (const atmossim::ObjectInfo& object : server().dump()) {
            bool tagged = false;
            bool named = false;
            for (const atmossim::MetaEntry& entry : object.metadata) {
                if (entry.listable && entry.name.compare(0, prefix.size(), prefix) == 0) tagged = true;
                if (!entry.listable && entry.name == "image_name" && entry.value == name) named = true;
            }
            // Tag and name are separate metadata entries, so both must turn up on the same object,
            // in either order. The first such object in the dump wins.
            if (tagged && named) return object;
        }
        return atmossim::ObjectInfo();
    }
    atmossim::ObjectInfo imageObject(const std::string& name) { return find("is_block_map/", name); }
    atmossim::ObjectInfo blockObject(const std::string& image, const std::string& block) {
        // Block objects carry "image:block" as their name, for example "img:block0".
        return find("is_block_data/", image + ":" + block);
    }
    size_t countTagged(const std::string& prefix) {
        size_t n = 0;
        for (const atmossim::ObjectInfo& object : server().dump()) {
            for (const atmossim::MetaEntry& entry : object.metadata) {
                if (entry.listable && entry.name.compare(0, prefix.size(), prefix) == 0) {
                    ++n;
                    // Counts objects, not tags: one with two tags under the prefix still adds 1.
                    break;
                }
            }
        }
        return n;
    }

    // Markers stand in for a missing object or entry, so neither can be mistaken for an empty
    // value.
    static std::string meta(const atmossim::ObjectInfo& object, const std::string& name) {
        if (object.id.empty()) return "<no object>";
        for (const atmossim::MetaEntry& entry : object.metadata) {
            if (entry.name == name) return entry.value;
        }
        return "<absent>";
    }
    static bool hasMeta(const atmossim::ObjectInfo& object, const std::string& name) {
        return meta(object, name) != "<absent>";
    }

    std::string body(const atmossim::ObjectInfo& object) {
        if (object.id.empty()) return "<no object>";
        return content(object.id);
    }

    // Makes an object tagged the old way: "<prefix><name>", no hash buckets.
    std::string createOldForm(ObjectKind kind, const std::string& name, const std::string& data,
                              const std::string& extraTag = "") {
        MetadataList metadata;
        // The name being tagged is part of the tag itself; the value is a fixed word.
        metadata.add(objectTagPrefixes[kind] + name, "image_name", true);
        if (!extraTag.empty()) metadata.add(extraTag, "lsu_name", true);
        // The non-listable entry that find() compares with the name it looks for.
        metadata.add("image_name", name, false);
        metadata.setStatus(33);
        ObjectId object;
        EXPECT_EQ(0, api().createObject(metadata, object));
        // Content goes in by a second request; empty data skips it and leaves the object as
        // created.
        if (!data.empty()) {
            uint64_t written = 0;
            EXPECT_EQ(0, api().appendObject(object, data.data(), data.size(), &written));
        }
        return object.getId();
    }

    // An image stored the old way: image object and block objects tagged
    // without hash buckets.
    void makeOldFormImage(const std::string& name, const std::vector<std::string>& blocks) {
        // Blocks lie end to end: sizes 5 and 3 give block0 at 0 and block1 at 5. The map holds the
        // bare block name, while the object's name has the image in front.
        block_map_t map;
        uint64_t at = 0;
        for (size_t i = 0; i < blocks.size(); ++i) {
            const std::string block = "block" + std::to_string(i);
            createOldForm(KIND_BLOCK_DATA, name + ":" + block, blocks[i]);
            map.push_back(image_block_desc_s{block, at, 0, blocks[i].size()});
            at += blocks[i].size();
        }
        std::string text;
        ASSERT_EQ(0, Qstr::Plugin::Common::BlockMap::buildBlockMapBuf(map, text, static_cast<uint32_t>(blocks.size())));
        createOldForm(KIND_BLOCK_MAP, name, text, "is_block_map/" + std::string(kLsu));
    }

    // A refusal of the store that is not retried (a refused signature).
    static atmossim::Fault refusal(const std::string& method, const std::string& path, int count = 1) {
        return fault(atmossim::FaultKind::Status, method, path, "", 403, 1032, count);
    }

    static std::string pattern(size_t length, unsigned seed) {
        std::string data(length, '\0');
        // Only letters, so data never looks like a gap that reads as zero. As 7 and 26 share no
        // factor, the run repeats only after 26 bytes, and data shifted by fewer shows up. Seed 0
        // begins A, H, O, V, C.
        for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>('A' + (i * 7 + seed * 13) % 26);
        return data;
    }

    stsp_lsu lsu;
};

// A map as a test writes it down: the block ids the store handed out are left out.
inline block_map_t withoutIds(block_map_t map) {
    // The map was passed by value, so the caller's own keeps its ids.
    for (image_block_desc_s& e : map) e.id.clear();
    return map;
}

}  // namespace imagetest
