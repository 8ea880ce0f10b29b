#include "CurlRequest.h"

#include <algorithm>
#include <cstring>

#include <curl/curl.h>

#include "AtmosRestHeader.h"
#include "AtmosXmlParser.h"
#include "CurlDebug.h"
#include "CurlProxy.h"
#include "platform.h"
#include "qel_globals.h"
#include "qel_log.h"
#include "qel_server_handle.h"
#include "qel_status_map.h"
#include "qel_util.h"
#include "sts_status.h"

using Qstr::Plugin::Common::CurlDebug;
using Qstr::Plugin::Common::CurlProxy;

namespace {

// libcurl calls its callbacks through pointers of its own types; these
// trampolines have exactly those types and forward to the class.
size_t writeToBufferCb(char* data, size_t size, size_t count, void* userp) {
    return CurlRequest::writeToBuffer(data, size, count, userp);
}
size_t appendToStringCb(char* data, size_t size, size_t count, void* userp) {
    return CurlRequest::appendToString(data, size, count, userp);
}
size_t readFromBufferCb(char* destination, size_t size, size_t count, void* userp) {
    return CurlRequest::readFromBuffer(destination, size, count, userp);
}
int debugTraceCb(CURL* handle, curl_infotype type, char* data, size_t size, void* userp) {
    return CurlRequest::debugTrace(handle, static_cast<int>(type), data, size, userp);
}
int sockoptNoopCb(void* userp, curl_socket_t socket, curlsocktype purpose) {
    return CurlRequest::sockoptNoop(userp, static_cast<int>(socket), static_cast<int>(purpose));
}

// libcurl drops a line "name:" whose value is empty or only blanks (it only
// stops a header of its own by that name) but sends "name;" as an empty
// header. The signature covers every x-emc header, empty ones included, so
// those must reach the store; other empty lines ("Expect",
// "transfer-encoding") are meant to send nothing.
std::string wireHeaderLine(const std::string& line) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && line.find_first_not_of(" \t\r\n\v\f", colon + 1) == std::string::npos &&
        AtmosRestHeader::hasXEmcPrefix(line.substr(0, colon))) {
        return line.substr(0, colon) + ";";
    }
    return line;
}

void sleepSeconds(int seconds) { platform::sleepMs(static_cast<uint32_t>(seconds) * 1000u); }

}  // namespace

CurlRequest::CurlRequest() {
    // The CA bundle of the install directory, until the owner names one.
    char directory[platform::kMaxPath + 1];
    getDirOfPath(installPath, directory, static_cast<int>(sizeof directory));
    caFile_ = std::string(directory) + platform::kPathSeparator + "cacert.pem";
}

CurlRequest::~CurlRequest() {
    releaseHandle();
    // The share outlives every handle that used it.
    if (share_ != nullptr) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

void CurlRequest::releaseHandle() {
    if (easy_ != nullptr) {
        curl_easy_cleanup(easy_);
        easy_ = nullptr;
    }
    if (headerList_ != nullptr) {
        curl_slist_free_all(headerList_);
        headerList_ = nullptr;
    }
}

void CurlRequest::setVerifyPeer(bool verify) { verify_ = verify; }
void CurlRequest::setCaFile(const std::string& path) { caFile_ = path; }
void CurlRequest::setSession(sts_session_def_v7_t* session) { session_ = session; }
void CurlRequest::setLogOwner(stsp_server_handle_s* owner) { logOwner_ = owner; }

void CurlRequest::setProxy(int proxyType, const std::string& address, uint32_t port, int tunnel) {
    proxyType_ = proxyType;
    proxyAddress_ = address;
    proxyPort_ = port;
    tunnel_ = tunnel;
}

void CurlRequest::setPutBuffer(const char* data, uint64_t length) {
    putBuffer_.data = data;
    putBuffer_.offset = 0;
    putBuffer_.length = length;
}

void CurlRequest::setGetBuffer(char* data, uint64_t capacity) {
    getBuffer_.data = data;
    getBuffer_.offset = 0;
    getBuffer_.capacity = capacity;
    directRead_ = 1;
}

uint64_t CurlRequest::takeReceivedLength() {
    directRead_ = 0;
    return getBuffer_.offset;
}

std::string CurlRequest::takeBody() {
    directRead_ = 0;
    return body_;
}

size_t CurlRequest::writeToBuffer(char* data, size_t size, size_t count, void* userp) {
    auto* buffer = static_cast<GetBuffer*>(userp);
    uint64_t n = static_cast<uint64_t>(size) * count;
    // libcurl must be handed back every byte it offers; a full buffer answers
    // short, and libcurl ends the transfer as a write error.
    if (buffer->offset + n > buffer->capacity) n = buffer->capacity - buffer->offset;
    if (n > 0) std::memcpy(buffer->data + buffer->offset, data, static_cast<size_t>(n));
    buffer->offset += n;
    return static_cast<size_t>(n);
}

size_t CurlRequest::appendToString(char* data, size_t size, size_t count, void* userp) {
    auto* text = static_cast<std::string*>(userp);
    text->append(data, size * count);
    return size * count;
}

size_t CurlRequest::readFromBuffer(char* destination, size_t size, size_t count, void* userp) {
    auto* buffer = static_cast<PutBuffer*>(userp);
    if (buffer == nullptr || buffer->data == nullptr || buffer->offset >= buffer->length) return 0;
    uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(size) * count, buffer->length - buffer->offset);
    std::memcpy(destination, buffer->data + buffer->offset, static_cast<size_t>(n));
    buffer->offset += n;
    return static_cast<size_t>(n);
}

int CurlRequest::debugTrace(void* handle, int type, char* data, size_t size, void* userp) {
    CurlDebug::logger(handle, static_cast<curl_infotype>(type), data, size, userp);
    const char* prefix = nullptr;
    switch (type) {
        case CURLINFO_TEXT: prefix = "== Info: "; break;
        case CURLINFO_HEADER_IN: prefix = "<= Recv header: "; break;
        case CURLINFO_HEADER_OUT: prefix = "=> Send header: "; break;
        default: return 0;
    }
    // The request's header block carries the signature and the uid.
    std::string text = prefix + CurlDebug::maskHeaderBlock(data, size);
    logMessage(nullptr, "Curl Debug", QEL_LOG_DEBUG, "%s", text.c_str());
    return 0;
}

int CurlRequest::sockoptNoop(void* userp, int socket, int purpose) { return CURL_SOCKOPT_OK; }

int CurlRequest::start_(const std::string& url, int method) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        logMessage(logOwner_, "CurlRequest::start_", QEL_LOG_ERROR, "curl_easy_init fail.");
        return STS_ENOTINIT;
    }
    easy_ = easy;
    body_.clear();
    responseHeaders_.clear();
    if (share_ == nullptr) {
        CURLSH* share = curl_share_init();
        if (share != nullptr && curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
            curl_share_cleanup(share);
            share = nullptr;
        }
        share_ = share;
    }
    // Without a share every connection makes a full handshake; no failure.
    if (share_ != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(share_));

    int logCurl = logOwner_ != nullptr ? logOwner_->logCurl : 0;
    long connectTimeout = logOwner_ != nullptr ? static_cast<long>(logOwner_->connectTimeout) : 0;
    long timeout = logOwner_ != nullptr ? static_cast<long>(logOwner_->timeout) : 0;

    if (logCurl != 0) {
        curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, debugTraceCb);
        curl_easy_setopt(easy, CURLOPT_DEBUGDATA, static_cast<void*>(session_));
    }
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, connectTimeout);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, timeout);
    if (directRead_ != 0) {
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&getBuffer_));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeToBufferCb);
    } else {
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&body_));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendToStringCb);
    }
    curl_easy_setopt(easy, CURLOPT_WRITEHEADER, static_cast<void*>(&responseHeaders_));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, appendToStringCb);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, sockoptNoopCb);

    if (verify_) {
        // The cipher suites are left to the TLS library's defaults: a fixed
        // list of CBC and triple-DES suites would forbid the modern ones.
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_CAINFO, caFile_.c_str());
    }

    if (proxyType_ != 0) {
        int type = static_cast<int>(CurlProxy::toLibcurlType(static_cast<Qstr::Plugin::Common::CurlProxyType>(proxyType_)));
        std::string address = proxyAddress_;
        if (CurlProxy::isValidIp(address) && CurlProxy::isValidPort(proxyPort_)) {
            logMessage(logOwner_, "CurlRequest::start", QEL_LOG_DEBUG,
                       "Setting proxy ip: %s; port = %d; proxy type: %s(%d)", proxyAddress_.c_str(),
                       static_cast<int>(proxyPort_), type == 0 ? "HTTP" : "SOCKS", type);
            curl_easy_setopt(easy, CURLOPT_PROXYTYPE, static_cast<long>(type));
            curl_easy_setopt(easy, CURLOPT_PROXY, proxyAddress_.c_str());
            curl_easy_setopt(easy, CURLOPT_PROXYPORT, static_cast<long>(proxyPort_));
            if (tunnel_ != 0) {
                logMessage(logOwner_, "CurlRequest::start", QEL_LOG_DEBUG, "Setting HTTP Tunneling");
                curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
            }
        } else {
            logMessage(logOwner_, "CurlRequest::start", QEL_LOG_ERROR,
                       "Curl Proxy is enabled (%d), but proxy IP (%s) or proxy port (%lu) is invalid", type,
                       proxyAddress_.c_str(), static_cast<unsigned long>(proxyPort_));
        }
    }

    switch (method) {
        case HTTP_POST:  // with an empty body
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
            break;
        case HTTP_PUT:  // its "content-length" header gives the size
            // CURLOPT_UPLOAD is the current name of CURLOPT_PUT.
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, readFromBufferCb);
            curl_easy_setopt(easy, CURLOPT_READDATA, static_cast<void*>(&putBuffer_));
            break;
        case HTTP_DELETE:
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
        case HTTP_HEAD:
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
            break;
        default:  // GET
            break;
    }
    return STS_EOK;
}

void CurlRequest::headers(AtmosRestHeader& request) {
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    if (headerList_ != nullptr) {
        curl_slist_free_all(headerList_);
        headerList_ = nullptr;
    }
    // An empty value keeps libcurl from sending "Expect: 100-continue".
    request.setHeader("Expect", "");
    request.signRequest();
    for (const std::string& line : request.getHeaderLines()) {
        if (line.find("x-emc-signature") == std::string::npos && line.find("x-emc-uid") == std::string::npos) {
            logMessage(logOwner_, "CurlRequest::headers", QEL_LOG_DEBUG, "hd:%s", line.c_str());
        }
        headerList_ = curl_slist_append(headerList_, wireHeaderLine(line).c_str());
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
}

int CurlRequest::check_curl_perform_result(int result) {
    if (result != CURLE_OK) {
        logMessage(logOwner_, "Curl Debug", QEL_LOG_ERROR, "Error returned from libcurl: %s (%d)",
                   curl_easy_strerror(static_cast<CURLcode>(result)), result);
        return mapCurlCode(result);
    }
    long httpCode = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &httpCode);
    logMessage(logOwner_, "Curl Debug", QEL_LOG_DEBUG, "HTTP code:(%d)", static_cast<int>(httpCode));
    int status = mapHttpStatus(httpCode);
    if (status == STS_EOK) return STS_EOK;

    // An empty body, or one that is no XML, reads as a document without an
    // Error element, so the parse's own result is not looked at.
    int code = 0;
    std::string message;
    {
        AtmosXmlParser parser;  // released on leaving this block
        parser.parse(body_.c_str());
        code = parser.getErrorCode();
        message = parser.getErrorMessage();
    }
    if (code != 0) {
        logMessage(logOwner_, "Curl Debug", QEL_LOG_ERROR, "Error returned from atmos : %s (%d)", message.c_str(),
                   code);
        return mapAtmosErrorCode(code);
    }
    logMessage(logOwner_, "Curl Debug", QEL_LOG_ERROR, "Failed to parse atmos error code: %s", message.c_str());
    return status;
}

int CurlRequest::perform(AtmosRestHeader& request, int method) {
    int networkLeft = kNetworkBudget;
    int timeoutLeft = kTimeoutBudget;
    int busyLeft = kBusyBudget;
    int serverErrorLeft = kServerErrorBudget;
    int refusedLeft = kRefusedBudget;
    int networkBackoff = kFirstBackoffSeconds;
    int serverErrorBackoff = kFirstBackoffSeconds;
    currentConnectTimeout_ = logOwner_ != nullptr ? static_cast<long>(logOwner_->connectTimeout) : 0;

    // A header value is sent as it stands, so a line break in one (from a name
    // or text that the host gave) would add header lines of its own.
    for (const std::string& line : request.getHeaderLines()) {
        if (line.find_first_of("\r\n") != std::string::npos) {
            logMessage(logOwner_, "CurlRequest::perform", QEL_LOG_ERROR,
                       "a request header holds a line break, request refused.");
            return STS_EINVAL;
        }
    }

    std::string url = request.buildUrl();
    int status = start_(url, method);
    if (status != STS_EOK) {
        logMessage(logOwner_, "CurlRequest::perform", QEL_LOG_ERROR, "start:%d.", status);
        return status;
    }

    const char* fn = "CurlRequest::perform";
    do {
        headers(request);
        body_.clear();
        responseHeaders_.clear();
        CURLcode result = curl_easy_perform(easy_);
        status = check_curl_perform_result(result);
        logMessage(logOwner_, fn, QEL_LOG_DEBUG, "check_curl_perform_result return:%d.", status);
        if (status == STS_EOK) break;

        if (status == STS_ENET) {
            int left = --networkLeft;
            if (left <= 0) {
                logMessage(logOwner_, fn, QEL_LOG_ERROR, "Error: Curl perform error, aborted");
            } else {
                logMessage(logOwner_, fn, QEL_LOG_DEBUG, "Curl perform error, retrying (max: %d) after %d seconds...",
                           left, networkBackoff);
                sleepSeconds(networkBackoff);
                networkBackoff = std::min(networkBackoff * 2, kBackoffCeilingSeconds);
                // A connection that could not be made is tried again with less
                // patience; through a proxy the wait shrinks faster.
                if (proxyType_ != 0) {
                    currentConnectTimeout_ /= 2;
                } else {
                    currentConnectTimeout_ -= 20;
                    if (currentConnectTimeout_ < 1) currentConnectTimeout_ = 1;
                }
                curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, currentConnectTimeout_);
            }
        } else if (status == STS_EABORT) {
            int left = --timeoutLeft;
            if (left <= 0) {
                logMessage(logOwner_, fn, QEL_LOG_ERROR, "Error: Curl timed out, perform aborted");
            } else {
                logMessage(logOwner_, fn, QEL_LOG_DEBUG, "Curl timed out, retrying (max: %d)...", left);
            }
        } else if (status == STS_ESOFTWARE) {
            int left = --serverErrorLeft;
            if (left <= 0) {
                logMessage(logOwner_, fn, QEL_LOG_ERROR, "Error: The server encountered an internal error.");
            } else {
                logMessage(logOwner_, fn, QEL_LOG_DEBUG,
                           "The server encountered an internal error, retrying (max: %d) after %d seconds...", left,
                           serverErrorBackoff);
                sleepSeconds(serverErrorBackoff);
                serverErrorBackoff = std::min(serverErrorBackoff * 2, kBackoffCeilingSeconds);
            }
        } else if (status == STS_EBUSY) {
            int left = --busyLeft;
            if (left <= 0) {
                logMessage(logOwner_, fn, QEL_LOG_ERROR, "Error: The server is busy now.");
            } else {
                logMessage(logOwner_, fn, QEL_LOG_DEBUG, "The server is busy now, retrying (max: %d)...", left);
                sleepSeconds(kFixedWaitSeconds);
            }
        } else if (status == STS_EINVAL || status == STS_EACCESS) {
            int left = --refusedLeft;
            if (left <= 0) {
                logMessage(logOwner_, fn, QEL_LOG_ERROR, "Error: The server may encounter an internal error.");
            } else {
                logMessage(logOwner_, fn, QEL_LOG_DEBUG,
                           "The server may encounter an internal error, retrying (max: %d)...", left);
                sleepSeconds(kFixedWaitSeconds);
            }
        } else {
            break;  // not a class that is retried
        }

        // A retried request sends its body again, and a retried direct read
        // fills the caller's buffer again, from the start.
        if (method == HTTP_PUT) {
            putBuffer_.offset = 0;
            logMessage(logOwner_, fn, QEL_LOG_DEBUG, "setting putBuffer_.offset to 0");
        }
        if (method == HTTP_GET && directRead_ != 0) {
            getBuffer_.offset = 0;
            logMessage(logOwner_, fn, QEL_LOG_DEBUG, "setting getBuffer_.offset to 0");
        }
    } while (networkLeft > 0 && timeoutLeft > 0 && busyLeft > 0 && serverErrorLeft > 0 && refusedLeft > 0);

    releaseHandle();
    return status;
}

int CurlRequest::perform(AtmosRestHeader& request, int method, const CreateProbe&) {
    recoveredByProbe_ = false;
    return perform(request, method);
}
