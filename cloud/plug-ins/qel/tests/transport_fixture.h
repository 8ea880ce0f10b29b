// A transport client against an emulator over HTTPS with TLS verification,
// with its log lines and its waits captured, and the requests the transport
// tests make through it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "AtmosRestHeader.h"
#include "CurlRequest.h"
#include "atmos_sim.h"
#include "curl_test_support.h"
#include "support/test_emulator.h"

namespace curltest {

constexpr const char* kService = "/rest/service";

inline atmossim::Fault fault(atmossim::FaultKind kind, const std::string& method, const std::string& path, int count,
                             int httpStatus = 0, int atmosCode = 0) {
    return qeltest::makeFault(kind, method, path, "", count, httpStatus, atmosCode);
}

inline std::string objectPath(const std::string& id) { return "/rest/objects/" + id; }

// Bytes that differ from one offset to the next and from one seed to another.
inline std::string pattern(size_t length, unsigned seed) {
    std::string data(length, '\0');
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
    return data;
}

class TransportFixture : public ::testing::Test {
protected:
    // The program's shared emulator, unless a test program brings its own.
    virtual atmossim::Server& store() { return qeltest::Emulator::instance().server(); }
    virtual std::string storeCaFile() { return qeltest::Emulator::instance().caFile(); }

    void SetUp() override {
        store().clearFaults();
        store().resetCounters();
        store().resetObjects();
        wire(request);
    }
    // Wired as the server open wires the client of a server handle.
    void wire(CurlRequest& client) {
        client.setSession(&log.session);
        client.setLogOwner(&log.owner);
        client.setSettings(log.settings);
        client.setVerifyPeer(true);
        client.setCaFile(storeCaFile());
    }
    // The client that the requests below go through: request, unless a test
    // points them at another one.
    CurlRequest& client() { return *client_; }
    void useClient(CurlRequest* client) { client_ = client != nullptr ? client : &request; }
    void TearDown() override { store().clearFaults(); }

    AtmosEndpoint endpoint(const std::string& uid = qeltest::kUid, const std::string& secret = qeltest::kSecret) {
        return AtmosEndpoint("127.0.0.1:" + std::to_string(store().port()), uid, secret);
    }
    int getService(const AtmosEndpoint& ep) {
        AtmosRestHeader header(HTTP_GET, ep);
        header.setResourceBase(kService);
        return client().perform(header, HTTP_GET);
    }
    int getService() { return getService(endpoint()); }

    // A create of an object with one listable tag; answers the status and
    // sets id to what "location" names.
    int create(const std::string& tag, std::string* id, const CurlRequest::CreateProbe& probe = nullptr) {
        AtmosRestHeader header(HTTP_POST, endpoint());
        header.setHeader("x-emc-meta", "kind=test");
        header.setHeader("x-emc-listable-meta", tag);
        int status = client().perform(header, HTTP_POST, probe);
        AtmosRestHeader response(client().getResponseHeaders());
        if (id != nullptr) *id = response.readLocationId().getId();
        return status;
    }
    std::string createObject(const std::string& tag = "is_test/transport") {
        std::string id;
        EXPECT_EQ(create(tag, &id), 0);
        return id;
    }
    int putRange(const std::string& id, const std::string& data, uint64_t offset = 0) {
        AtmosRestHeader header(HTTP_PUT, endpoint(), ObjectId(id));
        header.setHeader("range", "Bytes=" + std::to_string(offset) + "-" + std::to_string(offset + data.size() - 1));
        header.setHeaderNumber("content-length", data.size());
        client().setPutBuffer(data.data(), data.size());
        return client().perform(header, HTTP_PUT);
    }
    int readRange(const std::string& id, char* buffer, uint64_t length) {
        AtmosRestHeader header(HTTP_GET, endpoint(), ObjectId(id));
        header.setHeader("range", "Bytes=0-" + std::to_string(length - 1));
        client().setGetBuffer(buffer, length);
        return client().perform(header, HTTP_GET);
    }
    int remove(const std::string& id) {
        AtmosRestHeader header(HTTP_DELETE, endpoint(), ObjectId(id));
        return client().perform(header, HTTP_DELETE);
    }
    // The ids a tag listing names, through the client under test.
    int lookup(const std::string& tag, std::vector<std::string>* ids) {
        AtmosRestHeader header(HTTP_GET, endpoint());
        header.setHeader("x-emc-tags", tag);
        int status = client().perform(header, HTTP_GET);
        const std::string body = client().takeBody();
        ids->clear();
        const std::string open = "<ObjectID>";
        for (size_t at = body.find(open); at != std::string::npos; at = body.find(open, at)) {
            at += open.size();
            ids->push_back(body.substr(at, body.find('<', at) - at));
        }
        return status;
    }
    // What the store holds under a tag, seen from inside the emulator.
    size_t storedWithTag(const std::string& tag) {
        size_t n = 0;
        for (const atmossim::ObjectInfo& object : store().dump())
            for (const atmossim::MetaEntry& entry : object.metadata)
                if (entry.listable && entry.name == tag) ++n;
        return n;
    }
    uint64_t count(const std::string& method, const std::string& path) { return store().requestCount(method, path); }

    // New connections libcurl made, from its trace (needs the settings'
    // libcurl trace).
    size_t connectionsMade() const { return log.withPrefix("CurlDebug::logger", "== Info: Connected to ").size(); }
    // The retry lines of the transport.
    size_t retryLines() const {
        size_t n = 0;
        for (const LogLine& line : log.lines)
            if (line.function == "CurlRequest::perform" && line.text.find(", retrying (max: ") != std::string::npos) ++n;
        return n;
    }

    LogCapture log;
    SleepRecorder sleeps;
    CurlRequest request;

private:
    CurlRequest* client_ = &request;
};

}  // namespace curltest
