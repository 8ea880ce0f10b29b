#include "CurlRequest.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

#include <curl/curl.h>

#include "AtmosRestHeader.h"
#include "AtmosXmlParser.h"
#include "CurlDebug.h"
#include "CurlProxy.h"
#include "CurlRetry.h"
#include "platform.h"
#include "qel_globals.h"
#include "qel_log.h"
#include "qel_status_map.h"
#include "qel_util.h"
#include "sts_status.h"

using Qstr::Plugin::Common::CurlDebug;
using Qstr::Plugin::Common::CurlProxy;

struct CurlRequest::Exchange {
    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() {
        if (easy != nullptr) {
            if (owner != nullptr) {
                owner->giveBackEasy(easy);
            } else {
                curl_easy_cleanup(easy);
            }
        }
        if (headerList != nullptr) curl_slist_free_all(headerList);
    }

    CurlRequest* owner = nullptr;  // takes the handle back for the next request

    AtmosRestHeader* request = nullptr;
    int method = 0;
    // A listing by tag: "not found" is the store's answer for a tag that no
    // object carries, which every lookup of a free name expects.
    bool listing = false;
    const CreateProbe* probe = nullptr;

    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    std::string body;
    std::string responseHeaders;
    PutBuffer put;
    PutBuffer post;  // the body of a POST, empty for most
    GetBuffer get;
    bool directRead = false;
    // The range a direct read asks for, when its "range" header names one.
    bool ranged = false;
    uint64_t rangeFirst = 0;
    uint64_t rangeLast = 0;

    // The attempt in progress or just ended.
    bool attempted = false;  // at least one attempt ran
    bool inFlight = false;   // on the multi handle now
    int result = CURLE_OK;   // libcurl's result
    long statusLine = 0;     // HTTP status of the last status line received
    int sends = 0;           // times libcurl was about to send the request
    bool resendRefused = false;
    uint64_t bodyBound = kMaxBufferedBody;  // of a buffered body
    const char* overflow = nullptr;  // what passed its bound, if anything
    uint64_t overflowBound = 0;
    int status = STS_EOK;

    // The whole request.
    RetryRules rules;
    bool recovered = false;  // the probe found the object of a create
};

namespace {

using Exchange = CurlRequest::Exchange;

const char* const kPerform = "CurlRequest::perform";

// libcurl calls its callbacks through pointers of its own types; these
// trampolines have exactly those types and forward to the class.
size_t readFromBufferCb(char* destination, size_t size, size_t count, void* userp) {
    return CurlRequest::readFromBuffer(destination, size, count, userp);
}
int debugTraceCb(CURL* handle, curl_infotype type, char* data, size_t size, void* userp) {
    return CurlRequest::debugTrace(handle, static_cast<int>(type), data, size, userp);
}
int sockoptNoopCb(void* userp, curl_socket_t socket, curlsocktype purpose) {
    return CurlRequest::sockoptNoop(userp, static_cast<int>(socket), static_cast<int>(purpose));
}

// A buffered body: listings, error documents, the service version.
size_t appendBodyCb(char* data, size_t size, size_t count, void* userp) {
    auto* exchange = static_cast<Exchange*>(userp);
    const size_t n = size * count;
    if (exchange->body.size() + n > exchange->bodyBound) {
        exchange->overflow = "body";
        exchange->overflowBound = exchange->bodyBound;
        return 0;  // libcurl ends the transfer
    }
    exchange->body.append(data, n);
    return n;
}

// A ranged read lands in the caller's buffer, but an error answer must not:
// its document goes to the body string, as much as the log needs.
size_t writeDirectCb(char* data, size_t size, size_t count, void* userp) {
    auto* exchange = static_cast<Exchange*>(userp);
    if (exchange->statusLine >= 400) {
        const size_t n = size * count;
        const size_t bound = static_cast<size_t>(CurlRequest::kMaxDirectReadErrorBody);
        const size_t room = exchange->body.size() < bound ? bound - exchange->body.size() : 0;
        exchange->body.append(data, std::min(n, room));
        return n;
    }
    return CurlRequest::writeToBuffer(data, size, count, &exchange->get);
}

size_t appendHeaderCb(char* data, size_t size, size_t count, void* userp) {
    auto* exchange = static_cast<Exchange*>(userp);
    const size_t n = size * count;
    if (exchange->responseHeaders.size() + n > CurlRequest::kMaxHeaderText) {
        exchange->overflow = "header text";
        exchange->overflowBound = CurlRequest::kMaxHeaderText;
        return 0;
    }
    // "HTTP/1.1 404 Not Found": the write callback must know the status
    // before the first body byte.
    if (n > 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        const char* end = data + n;
        const char* p = static_cast<const char*>(std::memchr(data, ' ', n));
        long code = 0;
        for (p = p != nullptr ? p + 1 : end; p < end && *p >= '0' && *p <= '9' && code < 1000; ++p)
            code = code * 10 + (*p - '0');
        exchange->statusLine = code;
    }
    exchange->responseHeaders.append(data, n);
    return n;
}

// Asked before every send of an attempt, libcurl's own resends included.
int prereqCb(void* userp, char* /*remoteIp*/, char* /*localIp*/, int /*remotePort*/, int /*localPort*/) {
    auto* exchange = static_cast<Exchange*>(userp);
    if (!ResendRule::libcurlMaySend(++exchange->sends)) {
        exchange->resendRefused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// libcurl rewinds an upload before it sends it on another connection.
int seekPutBufferCb(void* userp, curl_off_t offset, int origin) {
    auto* buffer = static_cast<CurlRequest::PutBuffer*>(userp);
    if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (offset < 0 || static_cast<uint64_t>(offset) > buffer->length) return CURL_SEEKFUNC_FAIL;
    buffer->offset = static_cast<uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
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

// libcurl's own trace, to the log through the session.
void traceTo(CURL* easy, sts_session_def_v7_t* session) {
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, debugTraceCb);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, static_cast<void*>(session));
}

// libcurl runs in the host's thread: no signals for its time-outs.
void setUrlAndTimeouts(CURL* easy, const std::string& url, const CurlSettings& settings) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, settings.connectTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, settings.timeoutSeconds);
}

// The answer's body and header text go to the exchange; every send of the
// request is asked for first.
void setCallbacks(CURL* easy, Exchange& exchange) {
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
    if (exchange.directRead) {
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeDirectCb);
    } else {
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBodyCb);
    }
    curl_easy_setopt(easy, CURLOPT_WRITEHEADER, static_cast<void*>(&exchange));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, appendHeaderCb);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, sockoptNoopCb);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, prereqCb);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, static_cast<void*>(&exchange));
}

void setTls(CURL* easy, bool verify, const std::string& caFile) {
    // Groups with fast implementations first, whatever the system's TLS
    // configuration lists: a server that does not take the first key share
    // costs a round trip more, and P-384 costs milliseconds per handshake.
    curl_easy_setopt(easy, CURLOPT_SSL_EC_CURVES, "X25519:P-256:P-384:P-521");
    if (!verify) return;
    // The cipher suites are left to the TLS library's defaults: a fixed list
    // of CBC and triple-DES suites would forbid the modern ones.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    // The named file alone: no system directory beside it, and libcurl keeps
    // a store built from one file in the multi handle, so it is parsed once
    // per client rather than once per connection.
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
}

void setMethod(CURL* easy, Exchange& exchange, int method) {
    switch (method) {
        case HTTP_POST:  // with an empty body, or a create's first content
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.post.length));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, exchange.post.length > 0 ? exchange.post.data : "");
            break;
        case HTTP_PUT:  // its "content-length" header gives the size
            // CURLOPT_UPLOAD is the current name of CURLOPT_PUT.
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, readFromBufferCb);
            curl_easy_setopt(easy, CURLOPT_READDATA, static_cast<void*>(&exchange.put));
            curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, seekPutBufferCb);
            curl_easy_setopt(easy, CURLOPT_SEEKDATA, static_cast<void*>(&exchange.put));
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
}

// A listing of the objects, or of the child tags, of one tag.
bool isListing(const AtmosRestHeader& request, int method) {
    const std::string path = request.buildResourcePath();
    return method == HTTP_GET && (path == "/rest/objects" || path == "/rest/objects?listabletags") &&
           !request.getHeader("x-emc-tags").empty();
}

// What a buffered body of the request may hold: a listing page no more than
// the objects it asks for can fill.
uint64_t bodyBoundOf(const AtmosRestHeader& request, bool listing) {
    const std::string limit = request.getHeader("x-emc-limit");
    if (!listing || limit.empty() || limit.size() > 9 || limit.find_first_not_of("0123456789") != std::string::npos) {
        return CurlRequest::kMaxBufferedBody;
    }
    const uint64_t objects = std::stoull(limit);
    return std::min(CurlRequest::kMaxBufferedBody,
                    objects * CurlRequest::kMaxListedObjectBytes + CurlRequest::kListingEnvelopeBytes);
}

}  // namespace

CurlRequest::CurlRequest() {
    // The CA bundle of the install directory, until the owner names one.
    char directory[platform::kMaxPath + 1];
    getDirOfPath(installPath, directory, static_cast<int>(sizeof directory));
    caFile_ = std::string(directory) + platform::kPathSeparator + "cacert.pem";
}

CurlRequest::~CurlRequest() {
    // The kept connections go with the multi handle; the share outlives
    // every handle that used it.
    for (void* easy : spareEasy_) curl_easy_cleanup(static_cast<CURL*>(easy));
    spareEasy_.clear();
    if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
    if (share_ != nullptr) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

void CurlRequest::setSettings(const CurlSettings& settings) { settings_ = settings; }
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

void CurlRequest::setPostBody(const char* data, uint64_t length) {
    postBody_.data = data;
    postBody_.offset = 0;
    postBody_.length = length;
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

// Handles of ended requests, reset and kept for the next ones: a request
// still has a handle of its own, without the cost of making one.
void* CurlRequest::takeEasy() {
    if (spareEasy_.empty()) return curl_easy_init();
    CURL* easy = static_cast<CURL*>(spareEasy_.back());
    spareEasy_.pop_back();
    curl_easy_reset(easy);
    return easy;
}

void CurlRequest::giveBackEasy(void* easy) {
    if (easy == nullptr) return;
    if (spareEasy_.size() >= kSpareHandles) {
        curl_easy_cleanup(static_cast<CURL*>(easy));
        return;
    }
    spareEasy_.push_back(easy);
}

int CurlRequest::start_(Exchange& exchange, const std::string& url, int method) {
    const int status = attachHandle(exchange);
    if (status != STS_EOK) return status;
    CURL* easy = exchange.easy;
    shareTlsSessions(easy);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(&exchange));
    if (settings_.traceLibcurl) traceTo(easy, session_);
    setUrlAndTimeouts(easy, url, settings_);
    setCallbacks(easy, exchange);
    setTls(easy, verify_, caFile_);
    if (proxyType_ != 0) goThroughProxy(easy);
    setMethod(easy, exchange, method);
    return STS_EOK;
}

// One multi handle per client: it keeps the connections, the host-name
// cache and the parsed CA file between requests.
int CurlRequest::attachHandle(Exchange& exchange) {
    if (!ensureMulti()) {
        logMessage(logOwner_, "CurlRequest::start_", QEL_LOG_ERROR, "curl_multi_init fail.");
        return STS_ENOTINIT;
    }
    CURL* easy = takeEasy();
    if (easy == nullptr) {
        logMessage(logOwner_, "CurlRequest::start_", QEL_LOG_ERROR, "curl_easy_init fail.");
        return STS_ENOTINIT;
    }
    exchange.easy = easy;
    exchange.owner = this;
    exchange.body.clear();
    exchange.responseHeaders.clear();
    return STS_EOK;
}

void CurlRequest::shareTlsSessions(void* easy) {
    if (share_ == nullptr) {
        CURLSH* share = curl_share_init();
        if (share != nullptr && curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
            curl_share_cleanup(share);
            share = nullptr;
        }
        share_ = share;
    }
    // Without a share a new connection makes a full handshake; no failure.
    if (share_ != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(share_));
}

// An address and port that the common library's checks refuse leave the
// request direct, with a warning.
void CurlRequest::goThroughProxy(void* easy) {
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

void CurlRequest::headers(Exchange& exchange) {
    AtmosRestHeader& request = *exchange.request;
    curl_easy_setopt(exchange.easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    if (exchange.headerList != nullptr) {
        curl_slist_free_all(exchange.headerList);
        exchange.headerList = nullptr;
    }
    // An empty value keeps libcurl from sending "Expect: 100-continue".
    request.setHeader("Expect", "");
    request.signRequest();
    for (const std::string& line : request.getHeaderLines()) {
        if (line.find("x-emc-signature") == std::string::npos && line.find("x-emc-uid") == std::string::npos) {
            logMessage(logOwner_, "CurlRequest::headers", QEL_LOG_DEBUG, "hd:%s", line.c_str());
        }
        exchange.headerList = curl_slist_append(exchange.headerList, wireHeaderLine(line).c_str());
    }
    curl_easy_setopt(exchange.easy, CURLOPT_HTTPHEADER, exchange.headerList);
}

int CurlRequest::check_curl_perform_result(Exchange& exchange, int result) {
    if (result != CURLE_OK) {
        logMessage(logOwner_, "Curl Debug", QEL_LOG_ERROR, "Error returned from libcurl: %s (%d)",
                   curl_easy_strerror(static_cast<CURLcode>(result)), result);
        return statusOfCurlResult(result, exchange.resendRefused);
    }
    long httpCode = 0;
    curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &httpCode);
    logMessage(logOwner_, "Curl Debug", QEL_LOG_DEBUG, "HTTP code:(%d)", static_cast<int>(httpCode));
    int status = mapHttpStatus(httpCode);
    if (status == STS_EOK) return STS_EOK;

    // An empty body, or one that is no XML, reads as a document without an
    // Error element, so the parse's own result is not looked at. A direct
    // read is judged by its HTTP status alone.
    int code = 0;
    std::string message;
    {
        AtmosXmlParser parser;  // released on leaving this block
        const bool document = !exchange.directRead && exchange.body.size() <= kMaxErrorDocument;
        parser.parse(document ? exchange.body.c_str() : "");
        code = parser.getErrorCode();
        message = parser.getErrorMessage();
    }
    if (code != 0) {
        const int mapped = mapAtmosErrorCode(code);
        const int level = exchange.listing && mapped == STS_ENOOBJ ? QEL_LOG_DEBUG : QEL_LOG_ERROR;
        logMessage(logOwner_, "Curl Debug", level, "Error returned from atmos : %s (%d)", message.c_str(), code);
        return mapped;
    }
    logMessage(logOwner_, "Curl Debug", QEL_LOG_ERROR, "Failed to parse atmos error code: %s", message.c_str());
    return status;
}

// Refuses a request that cannot be sent as it stands, then opens its handle.
int CurlRequest::open(Exchange& exchange) {
    // A header value is sent as it stands, so a line break in one (from a name
    // or text that the host gave) would add header lines of its own.
    for (const std::string& line : exchange.request->getHeaderLines()) {
        if (line.find_first_of("\r\n") != std::string::npos) {
            logMessage(logOwner_, kPerform, QEL_LOG_ERROR, "a request header holds a line break, request refused.");
            return STS_EINVAL;
        }
    }
    exchange.listing = isListing(*exchange.request, exchange.method);
    exchange.bodyBound = bodyBoundOf(*exchange.request, exchange.listing);
    ByteRange asked(0, 0);
    exchange.ranged = exchange.directRead && ByteRange::parse(exchange.request->getRange(), '=', asked);
    exchange.rangeFirst = asked.first;
    exchange.rangeLast = asked.last;
    exchange.rules = RetryRules(requestKindOf(exchange.method, exchange.request->buildResourcePath()),
                                exchange.probe != nullptr, settings_.connectTimeoutSeconds, proxyType_ != 0);
    currentConnectTimeout_ = exchange.rules.connectTimeoutSeconds();
    int status = start_(exchange, exchange.request->buildUrl(), exchange.method);
    if (status != STS_EOK) logMessage(logOwner_, kPerform, QEL_LOG_ERROR, "start:%d.", status);
    return status;
}

bool CurlRequest::ensureMulti() {
    if (multi_ == nullptr) {
        multi_ = curl_multi_init();
        if (multi_ != nullptr && maxConnects_ > 0)
            curl_multi_setopt(static_cast<CURLM*>(multi_), CURLMOPT_MAXCONNECTS, maxConnects_);
    }
    return multi_ != nullptr;
}

// One attempt of each exchange that next() hands out (null: none now), at
// most maxInFlight on the wire at a time; each one's status is set as it
// ends, and ended() hears of it. An exchange whose handle cannot be opened
// stays unattempted, with the status of the refusal. A handle whose attempt
// succeeded is released at once: nothing more goes through it. False when
// the multi handle itself failed: the attempts on it ended, and next() was
// not asked again.
bool CurlRequest::runAttempts(const std::function<Exchange*()>& next, size_t maxInFlight,
                              const std::function<void(Exchange&)>& ended) {
    std::vector<Exchange*> active;
    auto finish = [&](Exchange& exchange, int result) {
        exchange.inFlight = false;
        exchange.result = result;
        exchange.status = conclude(exchange);
        if (exchange.status == STS_EOK) {
            giveBackEasy(exchange.easy);
            exchange.easy = nullptr;
            curl_slist_free_all(exchange.headerList);
            exchange.headerList = nullptr;
        }
        if (ended) ended(exchange);
    };
    auto begin = [&](Exchange& exchange) {
        if (exchange.easy == nullptr) {
            exchange.status = open(exchange);
            if (exchange.status != STS_EOK) {
                if (ended) ended(exchange);
                return;
            }
        }
        headers(exchange);
        exchange.body.clear();
        exchange.responseHeaders.clear();
        exchange.attempted = true;
        exchange.statusLine = 0;
        exchange.sends = 0;
        exchange.resendRefused = false;
        exchange.overflow = nullptr;
        if (curl_multi_add_handle(static_cast<CURLM*>(multi_), exchange.easy) != CURLM_OK) {
            finish(exchange, CURLE_OUT_OF_MEMORY);
            return;
        }
        exchange.inFlight = true;
        active.push_back(&exchange);
    };
    bool more = true;
    auto fill = [&] {
        bool added = false;
        while (more && active.size() < maxInFlight) {
            Exchange* exchange = next();
            if (exchange == nullptr) {
                more = false;
                break;
            }
            const size_t before = active.size();
            begin(*exchange);
            added = added || active.size() > before;
        }
        return added;
    };
    fill();
    while (!active.empty()) {
        CURLM* multi = static_cast<CURLM*>(multi_);
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            // The multi handle itself failed: the attempts on it end here,
            // and no other is started.
            std::vector<Exchange*> stopped;
            stopped.swap(active);
            for (Exchange* exchange : stopped) {
                curl_multi_remove_handle(multi, exchange->easy);
                finish(*exchange, CURLE_OUT_OF_MEMORY);
            }
            return false;
        }
        bool added = false;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            const CURLcode result = message->data.result;
            void* owner = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
            curl_multi_remove_handle(multi, easy);
            auto* exchange = static_cast<Exchange*>(owner);
            auto inFlight = std::find(active.begin(), active.end(), exchange);
            if (inFlight == active.end()) continue;
            active.erase(inFlight);
            finish(*exchange, result);
            added = fill() || added;
        }
        // A handle just added has work to do before any wait.
        if (!active.empty() && !added) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    return true;
}

int CurlRequest::conclude(Exchange& exchange) {
    int status;
    if (exchange.overflow != nullptr) {
        logMessage(logOwner_, kPerform, QEL_LOG_ERROR, "Error: the answer's %s passed %llu bytes, request ended.",
                   exchange.overflow, static_cast<unsigned long long>(exchange.overflowBound));
        status = STS_ESOFTWARE;
    } else {
        status = check_curl_perform_result(exchange, exchange.result);
        if (status == STS_EOK && exchange.ranged) status = checkRangedAnswer(exchange);
    }
    logMessage(logOwner_, kPerform, QEL_LOG_DEBUG, "check_curl_perform_result return:%d.", status);
    return status;
}

// A ranged read succeeded only when the store answered that very range: 206,
// a Content-Range that starts where the request does and ends where it does
// (or earlier, where the object ends), and that many bytes. Anything else (a
// proxy that dropped the range and sent the whole object, another range, a
// short body) is handled as a cut answer: the attempt failed, its bytes are
// no answer, and the read goes out again under the network rules.
int CurlRequest::checkRangedAnswer(Exchange& exchange) {
    long httpCode = 0;
    curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &httpCode);
    AtmosRestHeader response(exchange.responseHeaders);
    ByteRange answered(0, 0);
    uint64_t total = 0;
    bool totalKnown = false;
    const char* fault = nullptr;
    if (httpCode != 206) {
        fault = "the answer is not partial content";
    } else if (!ByteRange::parse(response.findHeader("content-range"), ' ', answered, &total, &totalKnown)) {
        fault = "it names no range";
    } else if (answered.first != exchange.rangeFirst || answered.last > exchange.rangeLast) {
        fault = "it names another range";
    } else if (answered.last < exchange.rangeLast && !(totalKnown && answered.last + 1 == total)) {
        fault = "it ends before the range and before the object";
    } else if (exchange.get.offset != answered.last - answered.first + 1) {
        fault = "its body is not as long as its range";
    }
    if (fault == nullptr) return STS_EOK;
    logMessage(logOwner_, kPerform, QEL_LOG_ERROR,
               "Error: the answer to the read of bytes %llu-%llu is not that range: %s. It counts as a cut answer.",
               static_cast<unsigned long long>(exchange.rangeFirst), static_cast<unsigned long long>(exchange.rangeLast),
               fault);
    return STS_ENET;
}

// Asks the retry rules after a failed attempt whether the request goes out
// again, and does what must come before: the retry line, the wait, the
// rewind of the buffers, and for a create the probe. Changes status where
// the request ends in another way than its last attempt.
bool CurlRequest::sendAgain(Exchange& exchange, int& status) {
    AttemptOutcome outcome;
    outcome.status = status;
    outcome.curlResult = exchange.result;
    if (exchange.result == CURLE_OK) curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &outcome.httpCode);
    outcome.sends = exchange.sends;
    outcome.overflow = exchange.overflow != nullptr;
    const RetryDecision decision = exchange.rules.afterFailure(outcome);
    switch (decision.verdict) {
        case ResendVerdict::EndGone:
            logMessage(logOwner_, kPerform, QEL_LOG_DEBUG,
                       "an earlier attempt of this delete reached the store: the object is gone.");
            status = STS_EOK;
            return false;
        case ResendVerdict::EndUnsafe:
            logMessage(logOwner_, kPerform, QEL_LOG_ERROR,
                       "Error: the create may have reached the store, it is not sent again.");
            return false;
        case ResendVerdict::End:
            return false;
        case ResendVerdict::Retry:
        case ResendVerdict::RetryAfterProbe:
            break;
    }
    waitForRetry(exchange, decision);
    rewindBuffers(exchange);
    if (!decision.sendsAgain()) return false;
    curl_easy_setopt(exchange.easy, CURLOPT_FRESH_CONNECT, decision.step.freshConnection ? 1L : 0L);
    return decision.verdict != ResendVerdict::RetryAfterProbe || probeFindsNothing(exchange, status);
}

// The retry line, or the line of the spent budget; the wait, then the
// connect time-out of the next attempt.
void CurlRequest::waitForRetry(Exchange& exchange, const RetryDecision& decision) {
    const FailureLines& lines = linesOf(decision.failure);
    const RetryBudget::Step& step = decision.step;
    if (!step.again) {
        logMessage(logOwner_, kPerform, QEL_LOG_ERROR, "%s", lines.spent);
        return;
    }
    if (lines.namesWait) {
        logMessage(logOwner_, kPerform, QEL_LOG_DEBUG, lines.retry, step.left, step.waitSeconds);
    } else {
        logMessage(logOwner_, kPerform, QEL_LOG_DEBUG, lines.retry, step.left);
    }
    if (step.waitSeconds > 0) sleepSeconds(step.waitSeconds);
    if (step.connectTimeoutChanged) {
        currentConnectTimeout_ = step.connectTimeoutSeconds;
        curl_easy_setopt(exchange.easy, CURLOPT_CONNECTTIMEOUT, step.connectTimeoutSeconds);
    }
}

// A retried request sends its body again, and a retried direct read fills
// the caller's buffer again, from the start.
void CurlRequest::rewindBuffers(Exchange& exchange) {
    if (exchange.method == HTTP_PUT) {
        exchange.put.offset = 0;
        logMessage(logOwner_, kPerform, QEL_LOG_DEBUG, "setting putBuffer_.offset to 0");
    }
    if (exchange.method == HTTP_GET && exchange.directRead) {
        exchange.get.offset = 0;
        logMessage(logOwner_, kPerform, QEL_LOG_DEBUG, "setting getBuffer_.offset to 0");
    }
}

// A create that may have reached the store goes out again only when its
// probe finds no object; found, it answers 0 with that object.
bool CurlRequest::probeFindsNothing(Exchange& exchange, int& status) {
    // The probe runs requests of its own through this client; this request's
    // handle is idle meanwhile.
    const int found = (*exchange.probe)();
    currentConnectTimeout_ = exchange.rules.connectTimeoutSeconds();
    if (found == STS_EOK) {
        logMessage(logOwner_, kPerform, QEL_LOG_DEBUG, "the store holds the object of the create: it is not sent again.");
        exchange.recovered = true;
        status = STS_EOK;
        return false;
    }
    if (found != STS_ENOOBJ) {
        logMessage(logOwner_, kPerform, QEL_LOG_ERROR, "Error: the lookup of the object of the create failed: %d.",
                   found);
        status = found;
        return false;
    }
    logMessage(logOwner_, kPerform, QEL_LOG_DEBUG, "the store does not hold the object of the create: sending it again.");
    return true;
}

int CurlRequest::retryUntilDone(Exchange& exchange, int status) {
    while (status != STS_EOK && sendAgain(exchange, status)) {
        runAttempts(once(exchange), 1);
        status = exchange.status;
    }
    return status;
}

std::function<Exchange*()> CurlRequest::once(Exchange& exchange) {
    bool given = false;
    return [&exchange, given]() mutable -> Exchange* {
        if (given) return nullptr;
        given = true;
        return &exchange;
    };
}

int CurlRequest::perform(AtmosRestHeader& request, int method) { return perform(request, method, CreateProbe()); }

int CurlRequest::perform(AtmosRestHeader& request, int method, const CreateProbe& probe) {
    lastRecoveredByProbe_ = false;
    lastInDoubt_ = false;
    Exchange exchange;
    exchange.request = &request;
    exchange.method = method;
    exchange.probe = probe ? &probe : nullptr;
    exchange.put = putBuffer_;
    exchange.post = postBody_;
    postBody_ = PutBuffer();
    exchange.get = getBuffer_;
    exchange.directRead = directRead_ != 0;

    runAttempts(once(exchange), 1);
    int status = exchange.status;
    if (exchange.attempted) status = retryUntilDone(exchange, status);

    // A probe may have run requests meanwhile; what the caller reads now is
    // this request's.
    body_.swap(exchange.body);
    responseHeaders_.swap(exchange.responseHeaders);
    putBuffer_.offset = exchange.put.offset;
    getBuffer_.offset = exchange.get.offset;
    lastRecoveredByProbe_ = exchange.recovered;
    lastInDoubt_ = exchange.rules.reachedBefore();
    return status;
}

int CurlRequest::performBatch(std::vector<Transfer>& transfers, size_t maxInFlight) {
    for (Transfer& transfer : transfers) transfer.status = STS_ESYS;
    size_t next = 0;
    return performEach([&]() { return next < transfers.size() ? &transfers[next++] : nullptr; },
                       [](Transfer&) {}, maxInFlight);
}

int CurlRequest::performEach(const std::function<Transfer*()>& next, const std::function<void(Transfer&)>& ended,
                             size_t maxInFlight) {
    if (maxInFlight == 0) maxInFlight = 1;
    // The kept connections must cover the requests in flight, or most of them
    // would be closed after every batch.
    // libcurl's own bound is four per handle in use, met by single requests.
    if (maxInFlight > 4 && static_cast<long>(maxInFlight) > maxConnects_) {
        maxConnects_ = static_cast<long>(maxInFlight);
        if (multi_ != nullptr) curl_multi_setopt(static_cast<CURLM*>(multi_), CURLMOPT_MAXCONNECTS, maxConnects_);
    }
    // Only the transfers in flight, and those waiting for their retries, have
    // an exchange: memory follows maxInFlight, not the number of transfers.
    struct Live {
        Transfer* transfer = nullptr;
        size_t order = 0;
        std::unique_ptr<Exchange> exchange;
    };
    std::unordered_map<const Exchange*, Live> live;
    std::vector<Live*> failed;
    size_t handedOut = 0;
    size_t firstFailed = SIZE_MAX;
    int first = STS_EOK;
    bool exhausted = false;

    auto settle = [&](Live& entry, int status) {
        Transfer& transfer = *entry.transfer;
        Exchange& exchange = *entry.exchange;
        transfer.status = status;
        transfer.received = exchange.get.offset;
        transfer.recoveredByProbe = exchange.recovered;
        transfer.inDoubt = exchange.rules.reachedBefore();
        transfer.body.swap(exchange.body);
        transfer.responseHeaders.swap(exchange.responseHeaders);
        if (status != STS_EOK && entry.order < firstFailed) {
            firstFailed = entry.order;
            first = status;
        }
        live.erase(entry.exchange.get());  // its handle and header list
        ended(transfer);
    };
    auto produce = [&]() -> Exchange* {
        // A failed attempt is retried alone before anything new starts.
        while (!exhausted && failed.empty()) {
            Transfer* transfer = next();
            if (transfer == nullptr) {
                exhausted = true;
                break;
            }
            auto exchange = std::make_unique<Exchange>();
            exchange->request = transfer->request;
            exchange->method = transfer->method;
            exchange->probe = transfer->probe ? &transfer->probe : nullptr;
            exchange->put.data = transfer->putData;
            exchange->put.length = transfer->putLength;
            exchange->post.data = transfer->postData;
            exchange->post.length = transfer->postLength;
            exchange->get.data = transfer->getData;
            exchange->get.capacity = transfer->getCapacity;
            exchange->directRead = transfer->getData != nullptr;
            Exchange* made = exchange.get();
            Live& entry = live[made];
            entry.transfer = transfer;
            entry.order = handedOut++;
            entry.exchange = std::move(exchange);
            if (transfer->request == nullptr) {
                logMessage(logOwner_, kPerform, QEL_LOG_ERROR, "a transfer without a request, refused.");
                settle(entry, STS_EINVAL);
                continue;
            }
            return made;
        }
        return nullptr;
    };
    auto attemptEnded = [&](Exchange& exchange) {
        Live& entry = live[&exchange];
        if (exchange.status == STS_EOK || !exchange.attempted) {
            settle(entry, exchange.status);
        } else {
            failed.push_back(&entry);
        }
    };
    for (;;) {
        const bool whole = runAttempts(produce, maxInFlight, attemptEnded);
        std::sort(failed.begin(), failed.end(), [](const Live* a, const Live* b) { return a->order < b->order; });
        std::vector<Live*> retried;
        retried.swap(failed);
        for (Live* entry : retried) settle(*entry, retryUntilDone(*entry->exchange, entry->exchange->status));
        if (!whole) {
            // What was never handed out is not done either.
            if (first == STS_EOK) first = STS_ESYS;
            return first;
        }
        if (exhausted) return first;
    }
}
