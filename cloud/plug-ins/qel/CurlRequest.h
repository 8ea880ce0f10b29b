// The HTTPS transport of one AtmosRestApi: store requests over libcurl,
// signed anew before every attempt, retried by failure class, classified into
// a host status code, and sent again only where sending again is safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CurlRetry.h"
#include "CurlSettings.h"
#include "sts_session.h"

// libcurl stays inside CurlRequest.cpp; this is all the header needs.
struct curl_slist;

class AtmosRestHeader;
struct stsp_server_handle_s;

class CurlRequest {
public:
    // Body of a PUT, fed to libcurl without a copy.
    struct PutBuffer {
        const char* data = nullptr;
        uint64_t offset = 0;  // bytes already given to libcurl
        uint64_t length = 0;
    };
    // The caller's buffer that a ranged read writes into directly.
    struct GetBuffer {
        char* data = nullptr;
        uint64_t offset = 0;  // bytes written so far
        uint64_t capacity = 0;
    };

    // Asked before a create is sent again after an attempt that may have reached the store:
    // 0 = the object is there, 2060018 = it is not (send again), other = give up with it.
    using CreateProbe = std::function<int()>;

    // One request of a batch, with what it answered.
    struct Transfer {
        AtmosRestHeader* request = nullptr;
        int method = 0;
        const char* putData = nullptr;  // body of a PUT
        uint64_t putLength = 0;
        const char* postData = nullptr;  // body of a POST, none when null
        uint64_t postLength = 0;
        char* getData = nullptr;  // direct-read target, or null
        uint64_t getCapacity = 0;
        CreateProbe probe;  // for a create, optional
        // out
        int status = 0;
        uint64_t received = 0;  // direct reads
        bool recoveredByProbe = false;
        bool inDoubt = false;  // an attempt that failed may have reached the store
        std::string body;  // buffered body (not direct reads)
        std::string responseHeaders;
    };

    // Attempts per failure class within one request (RetryBudget).
    static constexpr int kNetworkBudget = RetryBudget::kNetworkBudget;
    static constexpr int kTimeoutBudget = RetryBudget::kTimeoutBudget;
    static constexpr int kBusyBudget = RetryBudget::kBusyBudget;
    static constexpr int kServerErrorBudget = RetryBudget::kServerErrorBudget;
    static constexpr int kRefusedBudget = RetryBudget::kRefusedBudget;

    // What one answer may put in memory. A listing page of the store is a few
    // megabytes at most, so a buffered body past 64 MiB is a broken or hostile
    // store, and the request ends with 2060022. The header text is bounded
    // below libcurl's own limit (300 KiB), which it reports as a receive
    // error, retried as a network failure for minutes.
    static constexpr uint64_t kMaxBufferedBody = 64ull << 20;
    static constexpr uint64_t kMaxHeaderText = 256ull << 10;
    // The error document of a direct read is kept for the log only, this much.
    static constexpr uint64_t kMaxDirectReadErrorBody = 64ull << 10;
    // The store's error documents are a few hundred bytes: a longer body is
    // not read for an error code (its tree would cost many times its size).
    static constexpr uint64_t kMaxErrorDocument = 64ull << 10;
    // A listing page holds at most the objects its request asks for
    // (x-emc-limit), each with the metadata the plug-in asks for: its body
    // may hold that many times this, and the envelope.
    static constexpr uint64_t kMaxListedObjectBytes = 64ull << 10;
    static constexpr uint64_t kListingEnvelopeBytes = 4ull << 10;

    CurlRequest();
    virtual ~CurlRequest();
    CurlRequest(const CurlRequest&) = delete;
    CurlRequest& operator=(const CurlRequest&) = delete;

    // Set-up, once per server handle.
    void setSettings(const CurlSettings& settings);
    void setVerifyPeer(bool verify);
    void setCaFile(const std::string& path);
    void setSession(sts_session_def_v7_t* session);
    // The handle that every log line of the transport names; nothing else
    // of it is read.
    void setLogOwner(stsp_server_handle_s* owner);
    void setProxy(int proxyType, const std::string& address, uint32_t port, int tunnel);

    // Per request.
    void setPutBuffer(const char* data, uint64_t length);
    // The body of the next POST only (a create's first content); it must
    // stay until that request has ended.
    void setPostBody(const char* data, uint64_t length);
    void setGetBuffer(char* data, uint64_t capacity);
    int perform(AtmosRestHeader& request, int method);
    // The probe may run requests of its own through this object.
    int perform(AtmosRestHeader& request, int method, const CreateProbe& probe);
    // The last perform answered 0 because its probe found the object.
    bool lastRecoveredByProbe() const { return lastRecoveredByProbe_; }
    // An attempt of the last perform failed in a way that may have reached the
    // store, and the request went out again: the store may still apply the
    // earlier one late.
    bool lastInDoubt() const { return lastInDoubt_; }
    uint64_t takeReceivedLength();
    std::string takeBody();
    const std::string& getResponseHeaders() const { return responseHeaders_; }

    // Transfers that next() hands out when their turn comes (null: no more),
    // at most maxInFlight in flight; ended() hears of each one once it is
    // done, with its own status and results set, and the caller may then
    // reuse or free it. A transfer whose attempt failed runs the retries of a
    // single perform on its own once the attempts in flight have ended, and
    // nothing new starts meanwhile; several such run in the order they were
    // handed out. Answers 0 when every transfer succeeded, else the status of
    // the first failed one in that order (2060017 when the transport itself
    // failed and next() was left unasked).
    int performEach(const std::function<Transfer*()>& next, const std::function<void(Transfer&)>& ended,
                    size_t maxInFlight);
    // performEach over a vector: every transfer's own status is set (2060017
    // for one the transport never got to).
    int performBatch(std::vector<Transfer>& transfers, size_t maxInFlight);

    // Read-only views for the owner and for tests.
    const std::string& getCaFile() const { return caFile_; }
    bool getVerifyPeer() const { return verify_; }
    int getDirectRead() const { return directRead_; }
    const PutBuffer& getPutBuffer() const { return putBuffer_; }
    const GetBuffer& getGetBuffer() const { return getBuffer_; }
    // The connect time-out that the current (or last) request's handle uses.
    long getCurrentConnectTimeout() const { return currentConnectTimeout_; }

    // Callbacks handed to libcurl; userp is the buffer or string they serve.
    static size_t writeToBuffer(char* data, size_t size, size_t count, void* userp);
    static size_t appendToString(char* data, size_t size, size_t count, void* userp);
    static size_t readFromBuffer(char* destination, size_t size, size_t count, void* userp);
    // type is libcurl's curl_infotype, handle its easy handle, userp the session.
    static int debugTrace(void* handle, int type, char* data, size_t size, void* userp);
    static int sockoptNoop(void* userp, int socket, int purpose);

    // One request in progress: its handle, its buffers and its retry state.
    struct Exchange;

private:
    int start_(Exchange& exchange, const std::string& url, int method);
    int attachHandle(Exchange& exchange);
    // easy is the request's libcurl handle.
    void shareTlsSessions(void* easy);
    void goThroughProxy(void* easy);
    void headers(Exchange& exchange);
    int check_curl_perform_result(Exchange& exchange, int result);
    int checkRangedAnswer(Exchange& exchange);

    int open(Exchange& exchange);
    bool runAttempts(const std::function<Exchange*()>& next, size_t maxInFlight,
                     const std::function<void(Exchange&)>& ended = nullptr);
    // Hands out one exchange, once.
    static std::function<Exchange*()> once(Exchange& exchange);
    int conclude(Exchange& exchange);
    int retryUntilDone(Exchange& exchange, int status);
    bool sendAgain(Exchange& exchange, int& status);
    void waitForRetry(Exchange& exchange, const RetryDecision& decision);
    void rewindBuffers(Exchange& exchange);
    bool probeFindsNothing(Exchange& exchange, int& status);
    bool ensureMulti();

    void* takeEasy();
    void giveBackEasy(void* easy);
    static constexpr size_t kSpareHandles = 16;
    std::vector<void*> spareEasy_;
    void* multi_ = nullptr;
    // TLS sessions kept between this client's requests: a connection that
    // must be made again resumes its session and spares both sides the
    // certificate signature and its check.
    void* share_ = nullptr;
    long maxConnects_ = 0;
    std::string body_;
    std::string responseHeaders_;
    PutBuffer putBuffer_;
    PutBuffer postBody_;
    GetBuffer getBuffer_;
    int directRead_ = 0;
    bool lastRecoveredByProbe_ = false;
    bool lastInDoubt_ = false;
    std::string caFile_;
    bool verify_ = true;
    int proxyType_ = 0;
    std::string proxyAddress_;
    uint32_t proxyPort_ = 0;
    int tunnel_ = 0;
    CurlSettings settings_;
    sts_session_def_v7_t* session_ = nullptr;
    stsp_server_handle_s* logOwner_ = nullptr;
    long currentConnectTimeout_ = 0;
};
