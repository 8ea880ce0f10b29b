// A store client wired the way the server open wires it, talking HTTPS with
// peer verification to an in-process emulator on loopback.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AtmosObject.h"
#include "AtmosRestApi.h"
#include "atmos_sim.h"
#include "support/test_emulator.h"
#include "platform.h"
#include "qel_server_handle.h"
#include "qel_tag_hash.h"

namespace atmostest {

constexpr const char* kUid = qeltest::kUid;
constexpr const char* kSecret = qeltest::kSecret;
constexpr const char* kVersion = qeltest::kVersion;
using qeltest::Emulator;

class AtmosApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        server().clearFaults();
        server().resetObjects();
        server().resetCounters();
        // Retried faults must not make the tests wait.
        platform::setSleepHook([this](uint32_t ms) { sleeps.push_back(ms); });

        session.sd_log_context = this;
        session.sd_log_func = &AtmosApiTest::captureLog;
        session.sd_log_mask = 0xF;
        handle.session = &session;
        handle.logTag = "qel:[127.0.0.1]";
        handle.connectTimeout = 10;
        handle.timeout = 30;
        api().setEndpoint(AtmosEndpoint(Emulator::instance().address(), kUid, kSecret));
        api().setCaCertFile(Emulator::instance().caFile());
        api().setSession(&session);
        api().setLogOwner(&handle);
        api().setTransportSettings({handle.connectTimeout, handle.timeout, handle.logCurl != 0});
    }

    void TearDown() override {
        platform::setSleepHook(nullptr);
        server().clearFaults();
    }

    static atmossim::Server& server() { return Emulator::instance().server(); }
    AtmosRestApi& api() { return handle.atmos; }

    // Creates an object with the given listable tags (and a plain
    // "image_name" entry) and answers its id.
    std::string createTagged(const std::vector<std::string>& tags, const std::string& imageName = "img") {
        MetadataList metadata;
        for (const std::string& tag : tags) metadata.add(tag, "image_name", true);
        metadata.add("image_name", imageName, false);
        ObjectId object;
        EXPECT_EQ(0, api().createObject(metadata, object));
        return object.getId();
    }

    // Creates an image object of lsu the way the plug-in tags one.
    std::string createImage(const std::string& lsu, const std::string& image) {
        MetadataList metadata;
        metadata.addLsuTags(lsu, KIND_BLOCK_MAP, image);
        metadata.addImageTags(image, KIND_BLOCK_MAP);
        metadata.setStatus(33);
        ObjectId object;
        EXPECT_EQ(0, api().createObject(metadata, object));
        return object.getId();
    }

    std::string content(const std::string& id) {
        std::string data;
        EXPECT_TRUE(server().objectData(id, &data)) << id;
        return data;
    }

    // Object listings of a tag ("" any), leaving out the child-tag listings
    // that share their path.
    uint64_t listings(const std::string& tag) {
        return server().requestCount("GET", "/rest/objects", tag) -
               server().requestCount("GET", "/rest/objects?listabletags", tag);
    }

    // Whether a line "[function]text" reached the host's log callback.
    bool logged(const std::string& function, const std::string& text) const {
        const std::string wanted = "[" + function + "]" + text;
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.size() >= wanted.size() && line.compare(line.size() - wanted.size(), wanted.size(), wanted) == 0;
        });
    }

    static atmossim::Fault fault(atmossim::FaultKind kind, const std::string& method, const std::string& path,
                                 const std::string& tag, int httpStatus, int atmosCode, int count = 1) {
        return qeltest::makeFault(kind, method, path, tag, count, httpStatus, atmosCode);
    }

    static int captureLog(void* context, const char* text, int32_t level) {
        auto* self = static_cast<AtmosApiTest*>(context);
        self->lines.push_back(text);
        if (self->onLog) self->onLog(text);
        return 0;
    }

    sts_session_def_v7_t session{};
    stsp_server_handle_s handle;
    std::vector<std::string> lines;
    std::vector<uint32_t> sleeps;
    // Runs on the client's thread for every line it logs: a point between two
    // requests of one operation.
    std::function<void(const std::string&)> onLog;
};

}  // namespace atmostest
