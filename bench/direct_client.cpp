/*
 * Runs an image's transfers as numbered jobs over a fixed set of reusable curl handles, driven
 * from the calling thread. The public operations pass run() two callbacks: start fills a slot
 * through prepare(), and finish judges the answer and names the next step. The libcurl callbacks
 * write answers into the slot, where finish reads them. The object ids that write() collects are
 * the resources read() asks for later, so a write must come first. When one job fails, run() drops
 * the requests still in flight and leaves the slots idle for the next operation.
 */
#include "direct_client.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace bench {

namespace {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// The size is four characters for every three bytes begun, plus one for the NUL that
// EVP_EncodeBlock writes and does not count. A digest of 20 bytes takes 4 * 7 + 1 = 29 bytes and
// comes back as 28 characters.
std::string base64(const unsigned char* data, size_t length) {
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, static_cast<int>(length));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Day and month names follow the process locale, so the text is English as long as the "C" locale
// is in force.
std::string httpDate() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

// Both ends are inclusive: offset 1024 and length 256 give "Bytes=1024-1279". The length must be
// at least 1, since a length of 0 at offset 0 would wrap the end around.
std::string byteRange(uint64_t offset, uint64_t length) {
    return "Bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
}

// The user metadata and the listable tag a block object of the plug-in
// carries, of the same shape, so that the store indexes as much for both.
Metadata blockMetadata(size_t index) {
    const std::string name = "bench-image:block" + std::to_string(index);
    char hash[16];
    // The product is cut to 32 bits, then two parts of it are reduced below 997 so that they fit
    // the three digits. Index 1 gives h = 2654435761 and the text "030/623"; index 0 gives
    // "000/000".
    const uint32_t h = static_cast<uint32_t>(index * 2654435761u);
    std::snprintf(hash, sizeof hash, "%03u/%03u", h % 997, (h >> 16) % 997);
    return {{"x-emc-listable-meta", std::string("is_block_data/") + hash + "/" + name + "=image_name"},
            {"x-emc-meta", "image_version=1.0, lsu_name=bench-lsu, image_name=" + name +
                               ", date=0, policy=bench, saveas=0, flags=0, status=33"}};
}

}  // namespace

// One request at a time, with the memory libcurl reads and writes while it runs. The handle holds
// raw pointers to its slot, so a slot must keep its address; slots_ owns them through unique_ptr,
// and growth of the vector does not move them.
struct DirectClient::Slot {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    size_t job = 0;
    int step = 0;
    // True exactly while run() has the handle in multi_; it decides whether the handle must be
    // removed first.
    bool busy = false;
    CURLcode result = CURLE_OK;
    // The body answered goes here, at most sinkSize bytes.
    unsigned char* sink = nullptr;
    size_t sinkSize = 0;
    size_t received = 0;
    std::string location;
    // An object's bytes, or a chunk read back.
    std::vector<unsigned char> buffer;

    // Stays 0 when no response arrived, which is why outcome() looks at the curl result first.
    long status() const {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
    std::string outcome() const {
        return result != CURLE_OK ? curl_easy_strerror(result) : "HTTP " + std::to_string(status());
    }

    // Keeps received <= sinkSize, so the subtraction below cannot wrap. With a sink of 1000 bytes
    // and 900 received, a piece of 200 is refused; returning 0 makes libcurl end the transfer with
    // a write error.
    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        auto* slot = static_cast<Slot*>(self);
        const size_t n = size * count;
        if (slot->sink == nullptr) return n;  // error bodies and the like
        // libcurl must take every byte or fail the transfer: more than the
        // range asked for ends it here.
        if (n > slot->sinkSize - slot->received) return 0;
        std::memcpy(slot->sink + slot->received, data, n);
        slot->received += n;
        return n;
    }

    // libcurl passes one complete header line that is not NUL-terminated, so the length is tested
    // before the name is compared. "Location: /rest/objects/x" with its line end is kept as
    // "/rest/objects/x", the form prepare() appends to base_.
    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        auto* slot = static_cast<Slot*>(self);
        const size_t n = size * count;
        if (n > 9 && strncasecmp(data, "location:", 9) == 0) {
            std::string value(data + 9, n - 9);
            value.erase(0, value.find_first_not_of(' '));
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
            slot->location = value;
        }
        return n;
    }
};

DirectClient::DirectClient(const Endpoint& store, int inFlight)
    : base_("https://127.0.0.1:" + std::to_string(store.port)), caFile_(store.caFile), multi_(curl_multi_init()) {
    // Decoding yields three bytes for four characters, so this buffer is more than large enough. A
    // secret of 28 characters with one '=' decodes to 21 counted bytes, of which 20 are the key.
    std::vector<unsigned char> key(store.secret.size() + 3);
    int keyLength = EVP_DecodeBlock(key.data(), reinterpret_cast<const unsigned char*>(store.secret.data()),
                                    static_cast<int>(store.secret.size()));
    // EVP_DecodeBlock counts the padding as key bytes.
    for (size_t i = store.secret.size(); i > 0 && store.secret[i - 1] == '='; --i) --keyLength;
    // A failed decode returns a negative length, which must not turn into a huge size_t; the key
    // is left empty then.
    key_.assign(reinterpret_cast<const char*>(key.data()), keyLength > 0 ? static_cast<size_t>(keyLength) : 0);

    // As many connections as slots, so a request does not wait for another slot's connection.
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(inFlight));
    for (int i = 0; i < inFlight; ++i) {
        auto slot = std::make_unique<Slot>();
        slot->easy = curl_easy_init();
        CURL* e = slot->easy;
        curl_easy_setopt(e, CURLOPT_CAINFO, caFile_.c_str());
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_TIMEOUT, 600L);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Slot::onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, slot.get());
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Slot::onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, slot.get());
        // Lets run() find the slot again from the handle in a completion message.
        curl_easy_setopt(e, CURLOPT_PRIVATE, slot.get());
        slots_.push_back(std::move(slot));
    }
}

// run() leaves no slot busy when it returns, so the removal matters if an exception left it early.
// Easy handles go before the multi handle, and the header lists are freed here because libcurl
// does not own them.
DirectClient::~DirectClient() {
    for (auto& slot : slots_) {
        if (slot->busy) curl_multi_remove_handle(multi_, slot->easy);
        curl_slist_free_all(slot->headers);
        curl_easy_cleanup(slot->easy);
    }
    curl_multi_cleanup(multi_);
}

std::string DirectClient::signature(const std::string& text) const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    HMAC(EVP_sha1(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), digest, &digestLength);
    return base64(digest, digestLength);
}

// Fills an idle slot for one request; run() adds the handle to multi_ afterwards. The body is not
// copied and must stay unchanged until the transfer ends, and the same holds for the sink.
void DirectClient::prepare(Slot& slot, const char* method, const std::string& resource, const std::string& range,
                           const Metadata& metadata, const void* body, size_t bodyLength, unsigned char* sink,
                           size_t sinkSize) {
    slot.sink = sink;
    slot.sinkSize = sinkSize;
    slot.received = 0;
    // Without this, a create answered without a Location would seem to have the id of the slot's
    // earlier job.
    slot.location.clear();
    Metadata signedHeaders = metadata;
    signedHeaders.emplace_back("x-emc-date", httpDate());
    signedHeaders.emplace_back("x-emc-uid", kUid);
    // The signature covers the headers in order of name, here x-emc-date, x-emc-listable-meta,
    // x-emc-meta, x-emc-uid for a create.
    std::sort(signedHeaders.begin(), signedHeaders.end());
    // The range line stays even when the range is empty, and an empty line follows it before the
    // resource. A change to the content type must be made here and in the header below alike.
    std::string toSign = std::string(method) + "\napplication/octet-stream\n" + range + "\n\n" + resource;
    curl_slist_free_all(slot.headers);
    slot.headers = nullptr;
    // An empty Expect header stops libcurl from asking for "100 Continue" before larger bodies,
    // which would add a wait to the measured time.
    slot.headers = curl_slist_append(slot.headers, "Expect:");
    slot.headers = curl_slist_append(slot.headers, "content-type: application/octet-stream");
    // One loop builds both the signed text and the headers sent, so the two cannot drift apart.
    for (const auto& header : signedHeaders) {
        toSign += "\n" + header.first + ":" + header.second;
        slot.headers = curl_slist_append(slot.headers, (header.first + ": " + header.second).c_str());
    }
    slot.headers = curl_slist_append(slot.headers, ("x-emc-signature: " + signature(toSign)).c_str());
    if (!range.empty()) slot.headers = curl_slist_append(slot.headers, ("range: " + range).c_str());

    CURL* e = slot.easy;
    const std::string url = base_ + resource;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // libcurl keeps the pointer, not a copy, so the list lives until the next prepare() or the
    // destructor.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, slot.headers);
    if (std::strcmp(method, "GET") == 0) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        // Clears the "PUT" that an earlier request may have left on this handle.
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    } else {
        // A null pointer would make libcurl fetch the body through its read callback, so an empty
        // body is passed as "".
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body != nullptr ? body : "");
        // The bytes may contain zeros, so the length is given and not left to strlen.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLength));
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::strcmp(method, "POST") == 0 ? nullptr : method);
    }
}

// Jobs start in ascending order but may end in any order. Returns true once all are done, at once
// for zero jobs; the first failure stops the loop with its reason in error.
bool DirectClient::run(size_t jobs, const Start& start, const Finish& finish, std::string& error) {
    size_t next = 0;
    size_t active = 0;
    bool failed = false;
    while (!failed && (active > 0 || next < jobs)) {
        for (auto& slot : slots_) {
            if (slot->busy || next >= jobs) continue;
            slot->job = next++;
            slot->step = 1;
            start(slot->job, slot->step, *slot);
            slot->busy = true;
            curl_multi_add_handle(multi_, slot->easy);
            ++active;
        }
        int running = 0;
        if (curl_multi_perform(multi_, &running) != CURLM_OK) {
            error = "curl_multi_perform failed";
            failed = true;
            break;
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            Slot* slot = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&slot));
            // The message is no longer valid once its handle is removed, so the result is copied
            // first.
            slot->result = message->data.result;
            curl_multi_remove_handle(multi_, slot->easy);
            slot->busy = false;
            --active;
            long made = 0;
            // Counts the connections this transfer had to open: 0 when it reused a kept one.
            curl_easy_getinfo(slot->easy, CURLINFO_NUM_CONNECTS, &made);
            connections_ += made;
            const int step = finish(slot->job, slot->step, *slot, error);
            if (step < 0) {
                failed = true;
                break;
            }
            // The job goes on in the same slot, so its next request has priority over a new job.
            if (step > 0) {
                slot->step = step;
                start(slot->job, step, *slot);
                slot->busy = true;
                curl_multi_add_handle(multi_, slot->easy);
                ++active;
            }
        }
        if (!failed && running > 0) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    if (failed) {
        // Ends the transfers that still point into the caller's memory before the caller gets
        // control back.
        for (auto& slot : slots_) {
            if (!slot->busy) continue;
            curl_multi_remove_handle(multi_, slot->easy);
            slot->busy = false;
        }
    }
    return !failed;
}

bool DirectClient::write(Pattern& pattern, const Layout& layout, std::vector<std::string>& objects,
                         std::string& error) {
    // Rounded up: 10 MiB in objects of 4 MiB makes three, and objectLength gives 2 MiB for the
    // last.
    const size_t count = static_cast<size_t>((layout.size + layout.objectSize - 1) / layout.objectSize);
    const uint64_t chunksPerObject = layout.objectSize / layout.hostChunk;
    // Sized beforehand so that each create stores its id at its own place, whatever the order of
    // the answers.
    objects.assign(count, std::string());
    // With one object per chunk and one request at a time the host's chunk is
    // sent as it stands; otherwise chunks are gathered into the object's bytes.
    const bool gather = chunksPerObject > 1 || slots_.size() > 1;
    auto objectLength = [&](size_t job) { return std::min(layout.objectSize, layout.size - job * layout.objectSize); };
    auto start = [&](size_t job, int step, Slot& slot) {
        if (step == 1) {
            prepare(slot, "POST", "/rest/objects", "", blockMetadata(job), nullptr, 0, nullptr, 0);
            return;
        }
        const uint64_t length = objectLength(job);
        const unsigned char* body = nullptr;
        if (gather) {
            slot.buffer.resize(layout.objectSize);
            for (uint64_t at = 0; at < length; at += layout.hostChunk) {
                // With objects of 1 MiB and chunks of 256 KiB, job 1 at 512 KiB takes chunk 6 of
                // the image.
                const uint64_t index = (job * layout.objectSize + at) / layout.hostChunk;
                std::memcpy(slot.buffer.data() + at, pattern.chunk(index), std::min(layout.hostChunk, length - at));
            }
            body = slot.buffer.data();
        } else {
            body = pattern.chunk(job);
        }
        prepare(slot, "PUT", objects[job], byteRange(0, length), {}, body, length, nullptr, 0);
    };
    auto finish = [&](size_t job, int step, Slot& slot, std::string& why) {
        if (step == 1) {
            if (slot.result != CURLE_OK || slot.status() != 201 || slot.location.empty()) {
                why = "create of object " + std::to_string(job) + ": " + slot.outcome();
                return -1;
            }
            objects[job] = slot.location;
            // Step 2 needs the id just stored, so the PUT can start only now.
            return 2;
        }
        if (slot.result != CURLE_OK || slot.status() != 200) {
            why = "PUT of object " + std::to_string(job) + ": " + slot.outcome();
            return -1;
        }
        return 0;
    };
    return run(count, start, finish, error);
}

bool DirectClient::read(Pattern& pattern, const Layout& layout, const std::vector<std::string>& objects,
                        std::string& error) {
    const size_t chunks = static_cast<size_t>((layout.size + layout.hostChunk - 1) / layout.hostChunk);
    auto chunkLength = [&](size_t job) { return std::min(layout.hostChunk, layout.size - job * layout.hostChunk); };
    auto start = [&](size_t job, int, Slot& slot) {
        const uint64_t offset = job * layout.hostChunk;
        const uint64_t length = chunkLength(job);
        // Must come before prepare(), which takes the buffer's address; a later resize could move
        // it.
        slot.buffer.resize(layout.hostChunk);
        // A chunk never spans two objects because objectSize is a multiple of hostChunk. With the
        // sizes 256 KiB and 1 MiB, chunk 6 is read from object 1 as "Bytes=524288-786431".
        prepare(slot, "GET", objects[offset / layout.objectSize], byteRange(offset % layout.objectSize, length), {},
                nullptr, 0, slot.buffer.data(), slot.buffer.size());
    };
    auto finish = [&](size_t job, int, Slot& slot, std::string& why) {
        const uint64_t length = chunkLength(job);
        // A 200 would mean that the range was ignored. The length is compared too, since the sink
        // has room for a full chunk even when the last one is shorter.
        if (slot.result != CURLE_OK || slot.status() != 206 || slot.received != length) {
            why = "GET of chunk " + std::to_string(job) + ": " + slot.outcome() + " with " +
                  std::to_string(slot.received) + " bytes";
            return -1;
        }
        if (!pattern.matches(job, slot.buffer.data(), length)) {
            why = "the bytes of chunk " + std::to_string(job) + " differ";
            return -1;
        }
        return 0;
    };
    return run(chunks, start, finish, error);
}

// The callbacks hold body by reference, which works because run() returns only when the transfer
// is over.
bool DirectClient::replace(const std::string& resource, const std::string& body, std::string& error) {
    auto start = [&](size_t, int, Slot& slot) {
        prepare(slot, "PUT", resource, "", {}, body.data(), body.size(), nullptr, 0);
    };
    auto finish = [&](size_t, int, Slot& slot, std::string& why) {
        if (slot.result == CURLE_OK && slot.status() == 200) return 0;
        why = "PUT " + resource + ": " + slot.outcome();
        return -1;
    };
    return run(1, start, finish, error);
}

// The requests follow one another when the client has one slot. The answers' bodies are read and
// dropped, and a count of 0 sends nothing.
bool DirectClient::smallRequests(int count, std::string& error) {
    auto start = [&](size_t, int, Slot& slot) {
        prepare(slot, "GET", "/rest/service", "", {}, nullptr, 0, nullptr, 0);
    };
    auto finish = [&](size_t, int, Slot& slot, std::string& why) {
        if (slot.result == CURLE_OK && slot.status() == 200) return 0;
        why = "GET /rest/service: " + slot.outcome();
        return -1;
    };
    return run(static_cast<size_t>(count), start, finish, error);
}

}  // namespace bench
