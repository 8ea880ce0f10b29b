// The reference the plug-in is measured against: a plain Atmos client on
// libcurl's multi interface that keeps its connections, verifies TLS and signs
// every request (HMAC-SHA1) as a store wants, with up to `inFlight` requests
// at once, one connection each.
//
// It stores an image in the plug-in's layout, an object per write buffer made
// by a POST with the metadata of a block and a ranged PUT of its bytes, and
// reads it back with ranged GETs of the host's chunk size on the objects whose
// ids it kept, so that the emulator does the same work for both.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"

namespace bench {

// How an image is cut: the host hands chunks of hostChunk bytes, the store
// holds objects of objectSize bytes (a multiple of hostChunk).
struct Layout {
    uint64_t size = 0;
    uint64_t hostChunk = 0;
    uint64_t objectSize = 0;
};

class DirectClient {
public:
    DirectClient(const Endpoint& store, int inFlight);
    ~DirectClient();
    DirectClient(const DirectClient&) = delete;
    DirectClient& operator=(const DirectClient&) = delete;

    // Stores the pattern's chunks; objects receives the ids in image order.
    bool write(Pattern& pattern, const Layout& layout, std::vector<std::string>& objects, std::string& error);
    // Reads the image back chunk by chunk and checks every byte.
    bool read(Pattern& pattern, const Layout& layout, const std::vector<std::string>& objects,
              std::string& error);
    // Replaces the whole body of the object at resource ("/rest/objects/<id>")
    // by one PUT without a range.
    bool replace(const std::string& resource, const std::string& body, std::string& error);
    // count signed GET /rest/service, one after another.
    bool smallRequests(int count, std::string& error);
    // Connections opened so far.
    long connections() const { return connections_; }

private:
    struct Slot;
    // What a step of a job sends, and what its answer means: the next step, 0
    // when the job is done, or -1 with the reason in error.
    using Start = std::function<void(size_t job, int step, Slot& slot)>;
    using Finish = std::function<int(size_t job, int step, Slot& slot, std::string& error)>;
    bool run(size_t jobs, const Start& start, const Finish& finish, std::string& error);
    void prepare(Slot& slot, const char* method, const std::string& resource, const std::string& range,
                 const std::vector<std::pair<std::string, std::string>>& metadata, const void* body,
                 size_t bodyLength, unsigned char* sink, size_t sinkSize);
    std::string signature(const std::string& text) const;

    std::string base_;
    std::string caFile_;
    std::string key_;  // the decoded secret
    CURLM* multi_;
    std::vector<std::unique_ptr<Slot>> slots_;
    long connections_ = 0;
};

}  // namespace bench
