// The HTTPS transport of one AtmosRestApi: one store request at a time over
// libcurl's easy interface, signed anew, retried by failure class and
// classified into a host status code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "sts_session.h"

// libcurl stays inside CurlRequest.cpp; these two are all the header needs.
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

    // Attempts per failure class within one request; never refilled.
    static constexpr int kNetworkBudget = 9;
    static constexpr int kTimeoutBudget = 3;
    static constexpr int kBusyBudget = 10;
    static constexpr int kServerErrorBudget = 7;
    static constexpr int kRefusedBudget = 3;
    static constexpr int kFirstBackoffSeconds = 2;
    static constexpr int kFixedWaitSeconds = 2;
    static constexpr int kBackoffCeilingSeconds = 60;

    CurlRequest();
    virtual ~CurlRequest();
    CurlRequest(const CurlRequest&) = delete;
    CurlRequest& operator=(const CurlRequest&) = delete;

    // Set-up, once per server handle.
    void setVerifyPeer(bool verify);
    void setCaFile(const std::string& path);
    void setSession(sts_session_def_v7_t* session);
    void setLogOwner(stsp_server_handle_s* owner);
    void setProxy(int proxyType, const std::string& address, uint32_t port, int tunnel);

    // Per request.
    void setPutBuffer(const char* data, uint64_t length);
    void setGetBuffer(char* data, uint64_t capacity);
    int perform(AtmosRestHeader& request, int method);
    // Asked before a create is sent again after an attempt that may have
    // reached the store: 0 = the object is there, 2060018 = it is not (send
    // again), other = give up with it.
    using CreateProbe = std::function<int()>;
    int perform(AtmosRestHeader& request, int method, const CreateProbe& probe);
    // The last perform answered 0 because its probe found the object.
    bool lastRecoveredByProbe() const { return recoveredByProbe_; }
    uint64_t takeReceivedLength();
    std::string takeBody();
    const std::string& getResponseHeaders() const { return responseHeaders_; }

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

    int start_(const std::string& url, int method);
    void headers(AtmosRestHeader& request);
    int check_curl_perform_result(int result);

private:
    void releaseHandle();

    void* easy_ = nullptr;
    // TLS sessions kept between this client's requests: each request has a
    // handle and a connection of its own, and resuming a session spares both
    // sides the certificate signature and its check on every connection.
    void* share_ = nullptr;
    std::string body_;
    std::string responseHeaders_;
    PutBuffer putBuffer_;
    GetBuffer getBuffer_;
    int directRead_ = 0;
    curl_slist* headerList_ = nullptr;
    std::string caFile_;
    bool verify_ = true;
    int proxyType_ = 0;
    std::string proxyAddress_;
    uint32_t proxyPort_ = 0;
    int tunnel_ = 0;
    sts_session_def_v7_t* session_ = nullptr;
    stsp_server_handle_s* logOwner_ = nullptr;
    long currentConnectTimeout_ = 0;
    bool recoveredByProbe_ = false;
};
