/*
 * Runs an HTTPS object store on the loopback address for client tests, and can answer wrongly on
 * demand. An accept thread starts one thread per connection, and that thread reads a request,
 * hands it to handle, and writes the Answer or breaks the connection. handle sends control paths
 * aside, and for other requests takes a waiting fault before and around apply, which checks the
 * signature and routes to the store. Faults, counters, users, objects and the held and delayed
 * counts are shared by all connections. start must come before requests, and stop wakes every
 * waiting thread before joining it.
 */
#include "atmos_sim.h"

#include "sim_auth.h"
#include "sim_control.h"
#include "sim_store.h"
#include "sim_tls.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <list>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace atmossim {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Request = http::request<http::string_body>;

namespace {

// Links a service error code to the HTTP status and message that errorAnswer sends with it.
struct CodeInfo {
  int code;
  unsigned status;
  const char* message;
};

// Searched from front to back by codeInfo. A code without a row here still gets an answer, with
// status 500 and a general message, unless the caller gives a status of its own.
const CodeInfo kCodes[] = {
    {1001, 500, "An internal error occurred."},
    {1002, 400, "One or more arguments in the request were invalid."},
    {1003, 404, "The requested object was not found."},
    {1004, 416, "The specified range cannot be satisfied."},
    {1005, 400, "One or more metadata tags were not found for the requested object."},
    {1006, 409, "Operation aborted because of a conflicting operation in process against the resource."},
    {1008, 404, "The requested resource was not found on the server."},
    {1011, 400, "The specified object length does not match the actual length of the attached object."},
    {1016, 400, "The resource you are trying to create already exists."},
    {1031, 403, "The request timestamp was outside the valid time window."},
    {1032, 403, "There was a mismatch between the signature in the request and the signature computed by the server."},
    {1033, 403, "Unable to retrieve the secret key for the specified user."},
    {1040, 500, "The server is busy. Please try again."},
};

// The result points into the static table, so nobody frees it. Null means an unlisted code, 0
// among them, and callers must test for it.
const CodeInfo* codeInfo(int code) {
  for (const CodeInfo& c : kCodes)
    if (c.code == code) return &c;
  return nullptr;
}

// Strips only blanks and tabs. The result is a copy, so it stays valid after the request whose
// header was viewed is gone; text of blanks alone gives an empty string.
std::string trim(boost::beast::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  return std::string(text.substr(b, e - b));
}

// Each character is replaced once as it is read, so the ampersand of a freshly written entity is
// not escaped again.
std::string xmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string jsonEscape(const std::string& text) {
  std::string out;
  // Read as unsigned, because a byte of 0x80 or more could be negative as a plain char and would
  // then pass the test for control characters. Such bytes are copied as they are, which keeps
  // UTF-8 text whole.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Items are trimmed and empty ones left out, so "a, ,b" gives a and b, and empty text gives an
// empty list.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = trim(boost::beast::string_view(text).substr(start, comma - start));
    if (!item.empty()) out.push_back(item);
    start = comma + 1;
  }
  return out;
}

// "a=1, b=2,c=": the blank after a separator is the joiner's, not the name's;
// a value is kept exactly as sent.
std::vector<MetaEntry> parseMetadata(const std::string& text, bool listable) {
  std::vector<MetaEntry> out;
  std::size_t start = 0;
  while (start < text.size()) {
    // Every comma ends an entry, so a value cannot hold one.
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    start = comma + 1;
    std::size_t b = 0;
    while (b < item.size() && (item[b] == ' ' || item[b] == '\t')) ++b;
    item.erase(0, b);
    if (item.empty()) continue;
    MetaEntry e;
    e.listable = listable;
    const std::size_t eq = item.find('=');
    // Without an "=", eq is npos and the whole item is the name with an empty value. Only the
    // first "=" separates: "k=a=b" has the name k and the value a=b.
    e.name = trim(boost::beast::string_view(item).substr(0, eq));
    if (eq != std::string::npos) e.value = item.substr(eq + 1);
    if (!e.name.empty()) out.push_back(e);
  }
  return out;
}

// Writes the entries of one kind, listable or not, in the form parseMetadata reads. No entry of
// that kind gives an empty string.
std::string joinMetadata(const std::vector<MetaEntry>& entries, bool listable) {
  std::string out;
  for (const MetaEntry& e : entries) {
    if (e.listable != listable) continue;
    if (!out.empty()) out += ", ";
    out += e.name + "=" + e.value;
  }
  return out;
}

bool parseNumber(const std::string& text, std::uint64_t* value) {
  // Nineteen digits at most keep the sum below 10^19, which fits 64 bits (about 1.8 * 10^19), so
  // the loop needs no overflow test. On failure *value is left as it was.
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

// "Bytes=first-last" or "Bytes=first-" (unit in any case); false when unreadable.
bool parseRange(const std::string& text, std::uint64_t* first, std::uint64_t* last) {
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos) return false;
  std::string unit = trim(boost::beast::string_view(text).substr(0, eq));
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit != "bytes") return false;
  const std::string spec = trim(boost::beast::string_view(text).substr(eq + 1));
  const std::size_t dash = spec.find('-');
  // A range that starts with the dash, such as "bytes=-500", is not supported and counts as
  // unreadable.
  if (dash == std::string::npos || dash == 0) return false;
  if (!parseNumber(spec.substr(0, dash), first)) return false;
  const std::string end = spec.substr(dash + 1);
  // An open end becomes the largest 64-bit value. No written number can be mistaken for it, since
  // it has 20 digits and parseNumber stops at 19. updateObject relies on this to tell the two
  // apart.
  if (end.empty()) {
    *last = std::numeric_limits<std::uint64_t>::max();
    return true;
  }
  // A failure here comes after *first has been set, so callers must not use the outputs when the
  // result is false.
  return parseNumber(end, last) && *last >= *first;
}

// Splits first and decodes each part afterwards, so an encoded "&" or "=" stays inside its name or
// value. A name without "=" is present with an empty value, which args.count can see, and the last
// of repeated names wins.
std::map<std::string, std::string> parseQuery(const std::string& query) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    const std::string item = query.substr(start, amp - start);
    const std::size_t eq = item.find('=');
    out[percentDecode(item.substr(0, eq))] =
        eq == std::string::npos ? std::string() : percentDecode(item.substr(eq + 1));
    start = amp + 1;
  }
  return out;
}

// What a handler decides to reply, free of connection matters. serve turns it into the HTTP
// response and adds the server, date and length fields.
struct Answer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType;
  std::string body;
  // A HEAD answer announces the length of the body it does not send.
  bool headOnly = false;
  // Read for every HEAD request in place of the body size; an error answer leaves it at 0.
  std::uint64_t announcedLength = 0;
};

// A listing body with every system "size" entry reading sizeText, or left out
// when sizeText is empty.
std::string withListedSize(const std::string& body, const std::string& sizeText) {
  // This markup must stay equal to what appendMetadata writes, or the entries are no longer found
  // and the listing goes out unchanged.
  static const std::string kStart = "<Metadata><Name>size</Name><Value>";
  static const std::string kEnd = "</Value></Metadata>";
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t start = body.find(kStart, at);
    if (start == std::string::npos) break;
    const std::size_t end = body.find(kEnd, start + kStart.size());
    if (end == std::string::npos) break;
    out.append(body, at, start - at);
    if (!sizeText.empty()) out += kStart + xmlEscape(sizeText) + kEnd;
    at = end + kEnd.size();
  }
  // Copies what follows the last replaced entry; without a match, at is still 0 and this is the
  // whole body.
  out.append(body, at, std::string::npos);
  return out;
}

// A status given by the caller wins over the table. errorAnswer(1003) gives 404 with an XML body,
// errorAnswer(1003, 503) the same body with 503, and errorAnswer(0, 503) a bare 503 without a
// body.
Answer errorAnswer(int code, unsigned status = 0) {
  const CodeInfo* info = codeInfo(code);
  Answer a;
  a.status = status ? status : (info ? info->status : 500);
  if (code != 0) {
    a.contentType = "text/xml";
    a.body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>") +
             std::to_string(code) + "</Code><Message>" +
             (info ? info->message : "An error occurred.") + "</Message></Error>";
  }
  return a;
}

// The body is taken by value and moved on, so a long listing passed with std::move is not copied.
Answer textAnswer(unsigned status, const std::string& contentType, std::string body) {
  Answer a;
  a.status = status;
  a.contentType = contentType;
  a.body = std::move(body);
  return a;
}

// Key exchange groups with fast implementations in OpenSSL 3.0. P-384 and
// P-521 run on generic big-number code there (about 1 ms per scalar
// multiplication, three of them per handshake on each side), and a system
// configuration that puts them first made every connection cost several
// milliseconds; a client that leads with one of them is asked for another.
const char* const kKeyExchangeGroups = "X25519:P-256";

// Tells serve what to do with the answer: send it, close the connection without it, or send its
// header with too little body. The connection ends after Drop and Cut.
enum class Action { Answer, Drop, Cut };

// The token of a listing's first page: a client that sends it back is answered
// that page again. Object tokens are creation numbers, which start at 1, and
// child-tag tokens hex text of even length, so it is neither.
const char kStartToken[] = "0";

// Per connection thread: ranged transfers bring bodies of one size again and
// again, and reusing their memory spares the page faults of a fresh 64 MiB
// allocation per request. Spares beyond this size are let go.
thread_local std::string tRequestSpare;
// readObject takes this buffer for the bytes it reads, and serve puts it back through keepSpare
// after the response is written.
thread_local std::string tResponseSpare;
// 512 MiB. It bounds what one thread keeps for each of its two spares between requests.
const std::size_t kMaxSpare = 512u << 20;

// Keeps the larger of the two buffers. With a spare of 1 MiB and a used body of 64 MiB they change
// places, and clear drops the content while the capacity remains. The content of used is lost to
// the caller, so call this only when the body is done with.
void keepSpare(std::string* spare, std::string* used) {
  if (used->capacity() > spare->capacity() && used->capacity() <= kMaxSpare) {
    spare->swap(*used);
    spare->clear();
  }
}

// Set while a FreshToken fault has a listing answered from its first page.
// A connection thread serves one request at a time.
thread_local bool tListFromStart = false;

// The answer's x-emc-token, in place of any it has.
void setToken(Answer* answer, const std::string& token) {
  // The old entry has to go first: serve adds headers with insert, which keeps repeats, so the
  // client would otherwise see two tokens.
  auto& headers = answer->headers;
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [](const auto& h) { return h.first == "x-emc-token"; }),
                headers.end());
  headers.emplace_back("x-emc-token", token);
}

// Declared ahead because the control handler uses them before their definitions further down.
std::string dumpAsJson(const std::vector<ObjectInfo>& objects);
std::string dumpAsText(const std::vector<ObjectInfo>& objects);

}  // namespace

// The state behind Server. The accept thread and the connection threads hold plain references to
// it, so it must outlive them; stop joins them all. Each group of shared fields has its own mutex.
class Server::Impl {
 public:
  Options options;
  TlsIdentity identity;
  std::unique_ptr<ssl::context> tls;
  // Only gives the sockets their context. All socket calls here block, so it is never run.
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread acceptThread;
  // The port really bound, which differs from the one asked for when that was 0.
  unsigned short port = 0;
  // Not atomic and without a mutex, so start and stop have to be called from one thread at a time.
  bool running = false;

  // Shared by the connection's own thread, the accept loop and stop. The list and the thread each
  // hold a reference, so it lives until both have let go.
  struct Connection {
    std::thread thread;
    // Guards fd, so that stop cannot shut down a descriptor number that was closed and handed out
    // again in the meantime.
    std::mutex mutex;
    int fd = -1;  // -1 once the socket is closed
    // Tells the accept loop that the thread is at its end and can be joined with hardly any wait.
    std::atomic<bool> done{false};
  };
  std::mutex connectionsMutex;
  std::list<std::shared_ptr<Connection>> connections;

  // Read without a lock in the loops, but set under stopMutex so that a thread about to sleep does
  // not miss it.
  std::atomic<bool> stopping{false};
  std::mutex stopMutex;
  std::condition_variable stopSignal;

  // Users can be added while requests are being authenticated.
  mutable std::mutex usersMutex;
  std::map<std::string, std::string> users;

  Store store;
  Control control;

  void acceptLoop();
  void serve(std::shared_ptr<Connection> connection, tcp::socket socket);
  Answer handle(Request& request, const std::string& path, const std::string& query,
                Action* action, long long* cutBytes);
  Answer apply(Request& request, const std::string& path, const std::string& query);
  Answer handleControl(const Request& request, const std::string& path,
                       const std::string& query);
  // Gives kOk or the service code of the refusal.
  int authenticate(const Request& request);
  Answer handleObjects(Request& request, const std::string& id, const std::string& query);
  Answer createObject(Request& request);
  Answer readObject(const Request& request, const std::string& id, bool head);
  Answer updateObject(Request& request, const std::string& id);
  Answer updateMetadata(const Request& request, const std::string& id);
  Answer listObjects(const Request& request);
  Answer listTags(const Request& request);
  Answer service(bool head);
  void sleepUnlessStopping(int ms);
  // Waits at a hold fault until released or stopping.
  void holdRequest();
  int heldNow();
  void releaseAll();
  // A request taken by a Delay fault counts from its fault until it is applied.
  void beginDelayed();
  void endDelayed();
  int delayedNow();
  bool awaitNoDelayed(int timeoutMs);
  std::string countersJson() const;

  std::mutex holdMutex;
  std::condition_variable holdSignal;
  // Requests waiting in holdRequest that have not been released, guarded by holdMutex together
  // with holdGeneration.
  int held = 0;
  std::uint64_t holdGeneration = 0;  // raised by every release

  std::mutex delayMutex;
  std::condition_variable delaySignal;
  int delayed = 0;
};

void Server::Impl::beginDelayed() {
  std::lock_guard<std::mutex> lock(delayMutex);
  ++delayed;
}

// The waiter in awaitNoDelayed tests for zero itself, so every decrease may wake it.
void Server::Impl::endDelayed() {
  std::lock_guard<std::mutex> lock(delayMutex);
  --delayed;
  delaySignal.notify_all();
}

int Server::Impl::delayedNow() {
  std::lock_guard<std::mutex> lock(delayMutex);
  return delayed;
}

// True when no delayed request was left within the time. A timeout of zero or less only tests the
// present state.
bool Server::Impl::awaitNoDelayed(int timeoutMs) {
  std::unique_lock<std::mutex> lock(delayMutex);
  return delaySignal.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                              [this] { return delayed == 0; });
}

int Server::Impl::heldNow() {
  std::lock_guard<std::mutex> lock(holdMutex);
  return held;
}

// Frees every request held now and none that comes later, because each one remembers the
// generation it started in.
void Server::Impl::releaseAll() {
  std::lock_guard<std::mutex> lock(holdMutex);
  // Counted as gone at once, so that a hold set right after the release
  // never sees one that is still waking up.
  ++holdGeneration;
  held = 0;
  holdSignal.notify_all();
}

void Server::Impl::holdRequest() {
  std::unique_lock<std::mutex> lock(holdMutex);
  // With the generation at 4 and two requests held, a release sets it to 5 and held to 0. A
  // request held before those two wake notes 5, makes held 1 and keeps waiting, while the two see
  // 5 instead of 4 and leave.
  const std::uint64_t generation = holdGeneration;
  ++held;
  holdSignal.notify_all();
  holdSignal.wait(lock, [&] { return holdGeneration != generation || stopping.load(); });
  // The generation is unchanged only when stopping ended the wait. releaseAll has then not taken
  // this request off the count, so it does so itself; doing it after a release too would count it
  // twice.
  if (holdGeneration == generation) --held;
}

// A delay ends early when the server stops, so stop does not have to wait for it. The condition
// also keeps a chance wake-up from cutting the delay short.
void Server::Impl::sleepUnlessStopping(int ms) {
  std::unique_lock<std::mutex> lock(stopMutex);
  stopSignal.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping.load(); });
}

void Server::Impl::acceptLoop() {
  for (;;) {
    // A new socket for each turn, since the last one was moved into its connection thread.
    tcp::socket socket(io);
    boost::system::error_code ec;
    acceptor->accept(socket, ec);
    // Tested before the error, as stop wakes the blocked accept by shutting the listening socket
    // down, and a connection accepted at that moment must not get a thread.
    if (stopping) return;
    if (ec) {
      // These two mean that the listening socket itself is no longer usable. Other errors concern
      // a single connection, and the loop goes on.
      if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument) return;
      continue;
    }
    // Sends small answers at once instead of waiting to join them with later data. A failure is
    // ignored, since it would only cost speed.
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>();
    // Noted before the thread starts, so that stop can reach the socket from the moment the
    // connection is listed.
    connection->fd = socket.native_handle();
    std::lock_guard<std::mutex> lock(connectionsMutex);
    for (auto it = connections.begin(); it != connections.end();) {
      // Ended connections are collected here, when the next one arrives; until then their finished
      // threads stay in the list. Erasing one without the join would destroy a joinable thread,
      // which ends the program.
      if ((*it)->done) {
        (*it)->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    // The thread owns the socket from here on. The lambda is mutable because it moves the captured
    // socket into serve.
    connection->thread = std::thread(
        [this, connection, s = std::move(socket)]() mutable { serve(connection, std::move(s)); });
    connections.push_back(connection);
  }
}

// Runs one connection from the handshake to the close, with as many requests as the client sends
// on it. Every way out goes through finish.
void Server::Impl::serve(std::shared_ptr<Connection> connection, tcp::socket socket) {
  // Closing and setting fd to -1 happen under one lock, so stop sees either an open descriptor or
  // none. done comes last, when the socket needs nothing more.
  auto finish = [&] {
    std::lock_guard<std::mutex> lock(connection->mutex);
    boost::system::error_code ignored;
    socket.close(ignored);
    connection->fd = -1;
    connection->done = true;
  };
  // The stream only refers to the socket, which lets finish close it directly, without a TLS
  // closing message.
  ssl::stream<tcp::socket&> stream(socket, *tls);
  boost::system::error_code ec;
  stream.handshake(ssl::stream_base::server, ec);
  if (ec) return finish();
  // Lives across requests: bytes read beyond the end of one request are the start of the next.
  boost::beast::flat_buffer buffer;
  while (!stopping) {
    http::request_parser<http::string_body> parser;
    // 64 KiB for the request line and all headers; more than that ends the connection without an
    // answer.
    parser.header_limit(64 * 1024);
    // Boost 1.74 compares a Content-Length against an absent limit as "over".
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Lends the parser the memory of an earlier body. clear keeps the capacity, so a body of the
    // same size needs no new allocation.
    parser.get().body().swap(tRequestSpare);
    parser.get().body().clear();
    http::read_header(stream, buffer, parser, ec);
    if (ec) break;
    // The header is read apart from the body for this: a client that sent this field may hold its
    // body back until it is told to go on.
    if (boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> proceed{http::status::continue_, 11};
      http::write(stream, proceed, ec);
      if (ec) break;
    }
    // The string body reserves the whole Content-Length before the first byte
    // arrives, so a large upload lands in one allocation.
    http::read(stream, buffer, parser, ec);
    if (ec) break;
    Request request = parser.release();

    // The path is cut off before decoding, so an encoded "?" stays part of it. The query is left
    // encoded because parseQuery has to split it first.
    const std::string target(request.target());
    const std::size_t q = target.find('?');
    const std::string path = percentDecode(target.substr(0, q));
    const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);

    Action action = Action::Answer;
    long long cutBytes = -1;
    Answer answer = handle(request, path, query, &action, &cutBytes);
    // handle is done with the request body, so its memory can serve the next request.
    keepSpare(&tRequestSpare, &request.body());
    // Nothing has been written yet, so the client sees the connection close without a single byte
    // of answer.
    if (action == Action::Drop || stopping) break;

    http::response<http::string_body> response{static_cast<http::status>(answer.status),
                                               request.version()};
    response.set(http::field::server, "atmos-sim");
    response.set(http::field::date, formatHttpDate(nowSeconds()));
    if (!answer.contentType.empty()) response.set(http::field::content_type, answer.contentType);
    for (const auto& h : answer.headers) response.insert(h.first, h.second);
    response.keep_alive(request.keep_alive());
    const bool head = answer.headOnly || request.method() == http::verb::head;
    // Taken before the body is cleared or moved away. A HEAD answer carries this length with no
    // body behind it.
    const std::uint64_t bodyLength = head ? answer.announcedLength : answer.body.size();
    if (head) answer.body.clear();
    response.body() = std::move(answer.body);
    response.content_length(bodyLength);

    if (action == Action::Cut) {
      // The whole length is announced, part of the body sent, then the
      // connection goes without a TLS close: a transfer cut short.
      std::ostringstream header;
      header << response.base();
      std::string wire = header.str();
      const std::size_t full = response.body().size();
      // At least one announced byte is held back. For a body of 1000 bytes, -1 sends 500, 200
      // sends 200, and 5000 sends 999.
      std::size_t sent = cutBytes < 0 ? full / 2 : static_cast<std::size_t>(cutBytes);
      // An empty body has nothing to cut, so the header is written again with a length of 1 and no
      // byte follows. The client still finds the transfer short.
      if (full == 0) {
        response.content_length(1);
        std::ostringstream h2;
        h2 << response.base();
        wire = h2.str();
        sent = 0;
      } else if (sent >= full) {
        sent = full - 1;
      }
      wire.append(response.body(), 0, sent);
      asio::write(stream, asio::buffer(wire), ec);
      break;
    }
    http::write(stream, response, ec);
    // Only after the write, which still needs the body. The next read on this connection takes the
    // buffer from here.
    keepSpare(&tResponseSpare, &response.body());
    if (ec || !request.keep_alive()) break;
  }
  finish();
}

// Puts the faults around the real work. Control paths leave first, so they are not counted, take
// no fault and need no signature. Some faults replace apply, some act before or after it, and the
// rest change its answer.
Answer Server::Impl::handle(Request& request, const std::string& path, const std::string& query,
                            Action* action, long long* cutBytes) {
  if (path == "/_sim" || path.compare(0, 6, "/_sim/") == 0)
    return handleControl(request, path, query);

  const std::string method(request.method_string());
  // The query is part of the key, so "/rest/objects" and "/rest/objects?listabletags" are counted
  // and matched as different paths.
  const std::string key = query.empty() ? path : path + "?" + query;
  const std::string tag = trim(request["x-emc-tags"]);
  // Calls leave on every way out, the early returns of the faults included, so the number of
  // requests in service comes down again each time.
  struct Serving {
    Control& control;
    const std::string& method;
    ~Serving() { control.leave(method); }
  } serving{control, method};
  control.enter(method);
  Fault fault;
  // When false, fault holds only its defaults, so each later look at fault.kind must also test
  // taken.
  const bool taken = control.take(method, key, tag, &fault);
  // Lowers the delayed count when handle returns, which is after apply. A count of zero therefore
  // means that the changes of the delayed requests are in the store, though their answers may
  // still be on the way.
  struct Delayed {
    Impl& impl;
    const bool counted;
    ~Delayed() {
      if (counted) impl.endDelayed();
    }
  } delayedRequest{*this, taken && fault.kind == FaultKind::Delay};
  if (delayedRequest.counted) beginDelayed();
  if (taken) {
    switch (fault.kind) {
      // The request is not applied, so the store stays as it was and the signature is not looked
      // at.
      case FaultKind::Status:
        return errorAnswer(fault.atmosCode, static_cast<unsigned>(fault.httpStatus));
      case FaultKind::NotXml:
        return textAnswer(fault.httpStatus ? static_cast<unsigned>(fault.httpStatus) : 500,
                          "text/plain", "Service unavailable: this is not an XML document\n");
      case FaultKind::Drop:
        *action = Action::Drop;
        return Answer();
      // The request is applied after the wait, and its answer is sent as usual.
      case FaultKind::Delay:
        sleepUnlessStopping(fault.delayMs);
        break;
      // The request is applied in full; serve shortens the transfer of the answer.
      case FaultKind::Cut:
        *action = Action::Cut;
        *cutBytes = fault.cutBytes;
        break;
      // The request takes effect below but the client gets no answer, so it cannot tell this from
      // a plain Drop.
      case FaultKind::ApplyDrop:
        *action = Action::Drop;
        break;
      // The request waits, then the connection is closed without the request having been applied.
      // HoldApplied differs in applying it before the wait.
      case FaultKind::Hold:
        holdRequest();
        *action = Action::Drop;
        return Answer();
      case FaultKind::HoldApplied:
        apply(request, path, query);
        holdRequest();
        *action = Action::Drop;
        return Answer();
      // These need the real answer and change it below, or steer the listing through
      // tListFromStart.
      case FaultKind::RepeatToken:
      case FaultKind::ListedSize:
      case FaultKind::WrongRange:
      case FaultKind::NoRange:
      case FaultKind::FreshToken:
        break;
    }
  }
  // listObjects and listTags read this flag. It is set just around apply, so the next request on
  // this thread starts without it.
  tListFromStart = taken && fault.kind == FaultKind::FreshToken;
  Answer answer = apply(request, path, query);
  tListFromStart = false;
  // True for a successful page of objects or of child tags. Errors and other requests keep their
  // answers even when one of the listing faults was taken for them.
  const bool listed = answer.status == 200 && request.method() == http::verb::get &&
                      (path == "/rest/objects" || path == "/rest/objects/") &&
                      (query.empty() || query == "listabletags");
  if (taken && fault.kind == FaultKind::ListedSize && listed && query.empty()) {
    answer.body = withListedSize(answer.body, fault.sizeText);
  }
  if (taken && fault.kind == FaultKind::FreshToken && listed) {
    // Shared by all connections, so every answer gets a token not given before in this process:
    // "0.1", "0.2" and so on. The page is the first one each time, so a client that follows the
    // tokens never reaches an end while the fault lasts.
    static std::atomic<std::uint64_t> handedOut{0};
    setToken(&answer, std::string(kStartToken) + "." + std::to_string(++handedOut));
  }
  const std::string objectsPrefix = "/rest/objects/";
  const bool rangedRead = answer.status == 206 && request.method() == http::verb::get &&
                          path.compare(0, objectsPrefix.size(), objectsPrefix) == 0 && query.empty();
  // Replaces the bytes of a correct ranged answer. For "bytes=100-199" with fromByte 0, WrongRange
  // sends bytes 0 to 99, or 0 to 9 when cutBytes is 10. NoRange sends the whole object with status
  // 200, as a server that ignores Range would.
  if (taken && rangedRead && (fault.kind == FaultKind::WrongRange || fault.kind == FaultKind::NoRange)) {
    const std::string id = path.substr(objectsPrefix.size());
    std::uint64_t first = 0, last = 0, size = 0;
    parseRange(trim(request[http::field::range]), &first, &last);
    const bool whole = fault.kind == FaultKind::NoRange;
    const std::uint64_t length = last - first + 1;
    std::uint64_t from = static_cast<std::uint64_t>(std::max(0LL, fault.fromByte));
    std::uint64_t to = fault.cutBytes < 0 ? from + length - 1 : from + static_cast<std::uint64_t>(fault.cutBytes) - 1;
    std::string body;
    // If cutBytes is 0 or this read fails, the correct answer stays in place.
    if (fault.cutBytes != 0 && store.read(id, !whole, &from, &to, &body, &size) == kOk) {
      auto& headers = answer.headers;
      headers.erase(std::remove_if(headers.begin(), headers.end(),
                                   [](const auto& h) { return h.first == "Content-Range"; }),
                    headers.end());
      if (whole) {
        answer.status = 200;
      } else {
        // Names the bytes really sent, not those asked for, so a client can notice the difference
        // from this header.
        headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                                  std::to_string(size));
      }
      answer.body.swap(body);
    }
  }
  // The page belongs to the token that was sent, and the same token goes out again, so following
  // it brings the same page. A first request has no token and gets kStartToken, which both
  // listings read as their beginning.
  if (taken && fault.kind == FaultKind::RepeatToken && listed) {
    std::string token = trim(request["x-emc-token"]);
    if (token.empty()) token = kStartToken;
    setToken(&answer, token);
  }
  return answer;
}

// Does what the request asks, without any fault. The signature is tested before the path, so an
// unsigned request for an unknown path gets the authentication error.
Answer Server::Impl::apply(Request& request, const std::string& path, const std::string& query) {
  const int auth = authenticate(request);
  if (auth != kOk) return errorAnswer(auth);

  const bool head = request.method() == http::verb::head;
  if (path == "/rest/service") {
    if (request.method() == http::verb::get || head) return service(head);
    return errorAnswer(kInvalidArgument);
  }
  if (path == "/rest/objects" || path == "/rest/objects/") return handleObjects(request, "", query);
  const std::string objectsPrefix = "/rest/objects/";
  if (path.compare(0, objectsPrefix.size(), objectsPrefix) == 0) {
    const std::string id = path.substr(objectsPrefix.size());
    // An object id is a single path segment; a further slash cannot name an object.
    if (id.find('/') != std::string::npos) return errorAnswer(kNotFound);
    return handleObjects(request, id, query);
  }
  return errorAnswer(kResourceNotFound);
}

// Tests the user, then the signature, then the time, and reports the first that fails. A wrongly
// signed old request is thus a signature mismatch, not a time error.
int Server::Impl::authenticate(const Request& request) {
  const std::string uid = trim(request["x-emc-uid"]);
  std::string secret;
  {
    // Held only to copy the secret, so that signing does not block other connections.
    std::lock_guard<std::mutex> lock(usersMutex);
    auto it = users.find(uid);
    if (it == users.end()) return kUnknownUser;
    secret = it->second;
  }
  const std::string signature = trim(request["x-emc-signature"]);
  if (signature.empty()) return kSignatureMismatch;
  HeaderList headers;
  for (const auto& field : request)
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  // Built from the request as received. The target is the undecoded one, because that is the text
  // the client signed.
  const std::string text =
      canonicalString(std::string(request.method_string()),
                      std::string(request[http::field::content_type]),
                      std::string(request[http::field::range]),
                      std::string(request[http::field::date]), std::string(request.target()),
                      headers);
  if (signText(text, secret) != signature) return kSignatureMismatch;

  std::string date = trim(request["x-emc-date"]);
  // The Date header counts only when x-emc-date is missing or empty.
  if (date.empty()) date = trim(request[http::field::date]);
  std::int64_t when = 0;
  if (!parseHttpDate(date, &when)) return kTimeWindow;
  const std::int64_t skew = nowSeconds() - when;
  // Clocks may differ either way, and the limit itself still passes: with a window of 300, a
  // request 300 seconds old is accepted and one 301 seconds old is refused.
  if (skew > options.dateWindowSeconds || -skew > options.dateWindowSeconds) return kTimeWindow;
  return kOk;
}

Answer Server::Impl::service(bool head) {
  Answer a = textAnswer(200, "text/xml",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Service><Version><Atmos>" +
                            xmlEscape(options.version) + "</Atmos></Version></Service>");
  a.headers.emplace_back("x-emc-features", "object, nlink, keypool-create");
  // HEAD gives the length of the body that GET would send; serve drops the body itself.
  if (head) {
    a.headOnly = true;
    a.announcedLength = a.body.size();
  }
  return a;
}

// An empty id means the collection, where objects are created and listed; otherwise the method
// acts on one object. A query that is not known for the case is refused, not ignored.
Answer Server::Impl::handleObjects(Request& request, const std::string& id,
                                   const std::string& query) {
  const http::verb method = request.method();
  if (id.empty()) {
    if (method == http::verb::post && query.empty()) return createObject(request);
    if (method == http::verb::get && query.empty()) return listObjects(request);
    if (method == http::verb::get && query == "listabletags") return listTags(request);
    return errorAnswer(kInvalidArgument);
  }
  if (query == "metadata/user") {
    if (method == http::verb::post) return updateMetadata(request, id);
    return errorAnswer(kInvalidArgument);
  }
  if (!query.empty()) return errorAnswer(kInvalidArgument);
  switch (method) {
    case http::verb::get: return readObject(request, id, false);
    case http::verb::head: return readObject(request, id, true);
    case http::verb::put: return updateObject(request, id);
    // Success is a 204 without a body; any other result of remove becomes an error answer.
    case http::verb::delete_: {
      const int code = store.remove(id);
      if (code != kOk) return errorAnswer(code);
      Answer a;
      a.status = 204;
      return a;
    }
    default: return errorAnswer(kInvalidArgument);
  }
}

namespace {

// Joins both metadata headers into one list, the ordinary entries first, each marked with the
// header it came from.
std::vector<MetaEntry> requestMetadata(const Request& request) {
  std::vector<MetaEntry> entries = parseMetadata(std::string(request["x-emc-meta"]), false);
  const std::vector<MetaEntry> listable =
      parseMetadata(std::string(request["x-emc-listable-meta"]), true);
  entries.insert(entries.end(), listable.begin(), listable.end());
  return entries;
}

// Both headers are added even when there is nothing to put in them, in which case the value is
// empty.
void addMetadataHeaders(Answer* a, const std::vector<MetaEntry>& metadata) {
  a->headers.emplace_back("x-emc-meta", joinMetadata(metadata, false));
  a->headers.emplace_back("x-emc-listable-meta", joinMetadata(metadata, true));
}

}  // namespace

Answer Server::Impl::createObject(Request& request) {
  // Taken before the body is moved into the store, after which its size can no longer be relied
  // on.
  const std::uint64_t size = request.body().size();
  const std::string id =
      store.create(std::move(request.body()), requestMetadata(request), trim(request["x-emc-uid"]));
  Answer a;
  a.status = 201;
  a.headers.emplace_back("location", "/rest/objects/" + id);
  a.headers.emplace_back("x-emc-delta", std::to_string(size));
  a.headers.emplace_back("x-emc-policy", "default");
  return a;
}

Answer Server::Impl::readObject(const Request& request, const std::string& id, bool head) {
  const std::string range = trim(request[http::field::range]);
  std::uint64_t first = 0, last = 0, size = 0;
  if (!range.empty() && !parseRange(range, &first, &last)) return errorAnswer(kInvalidArgument);
  Answer a;
  // Reads into the spare buffer of this thread. The swap is undone on failure, so the memory stays
  // for the next read.
  if (!head) a.body.swap(tResponseSpare);
  // A HEAD passes no place for the data but still gets the range checked and the size. first and
  // last are used below as the bytes served, so read must set them for an open range or none.
  const int code = store.read(id, !range.empty(), &first, &last, head ? nullptr : &a.body, &size);
  if (code != kOk) {
    if (!head) a.body.swap(tResponseSpare);
    Answer e = errorAnswer(code);
    if (code == kBadRange) e.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return e;
  }
  ListedObject info;
  // A second look at the store. If the object is gone by then, the answer still has its data but
  // no metadata headers.
  if (store.describe(id, &info) == kOk) addMetadataHeaders(&a, info.metadata);
  a.headers.emplace_back("x-emc-policy", "default");
  a.contentType = "application/octet-stream";
  if (!range.empty()) {
    a.status = 206;
    a.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                std::to_string(last) + "/" + std::to_string(size));
  }
  if (head) {
    a.headOnly = true;
    // An empty object needs its own case: with first and last both 0 the formula would announce 1
    // byte.
    a.announcedLength = size == 0 ? 0 : last - first + 1;
  }
  return a;
}

Answer Server::Impl::updateObject(Request& request, const std::string& id) {
  const std::string range = trim(request[http::field::range]);
  std::uint64_t first = 0, last = 0;
  if (!range.empty()) {
    if (!parseRange(range, &first, &last)) return errorAnswer(kInvalidArgument);
    const std::uint64_t length = request.body().size();
    // A closed range must match the body: "bytes=10-19" needs exactly 10 bytes. An open end takes
    // a body of any length. This is tested before the store is called, so a mismatch changes
    // nothing.
    if (last != std::numeric_limits<std::uint64_t>::max() && last - first + 1 != length)
      return errorAnswer(kLengthMismatch);
  }
  std::int64_t delta = 0;
  const int code =
      store.write(id, !range.empty(), first, std::move(request.body()), requestMetadata(request), &delta);
  if (code != kOk) return errorAnswer(code);
  Answer a;
  a.headers.emplace_back("x-emc-delta", std::to_string(delta));
  a.headers.emplace_back("x-emc-policy", "default");
  return a;
}

Answer Server::Impl::updateMetadata(const Request& request, const std::string& id) {
  const std::vector<MetaEntry> entries = requestMetadata(request);
  // A request that names no metadata is an error, not an update without effect.
  if (entries.empty()) return errorAnswer(kInvalidArgument);
  const int code = store.setMetadata(id, entries);
  if (code != kOk) return errorAnswer(code);
  return Answer();
}

namespace {

// The page size a listing asks for, bounded by the store's; false when unreadable.
bool pageLimit(const Request& request, std::size_t maxPage, std::size_t* limit) {
  *limit = maxPage ? maxPage : 1;
  const std::string text = trim(request["x-emc-limit"]);
  if (text.empty()) return true;
  std::uint64_t asked = 0;
  if (!parseNumber(text, &asked)) return false;
  // The client can only lower the page size. With maxPage 1000, asking for 50 gives 50, while 5000
  // or 0 gives 1000. The limit is at least 1, so a page has room for an entry.
  if (asked > 0 && asked < *limit) *limit = static_cast<std::size_t>(asked);
  return true;
}

// Presence matters apart from the value: a tag header sent empty restricts the listing to no
// names, while a missing one leaves it open.
bool hasField(const Request& request, const char* name) {
  return request.find(name) != request.end();
}

// withListedSize searches for this exact layout, so a change here must be made there too.
void appendMetadata(std::string* xml, const char* name, const std::string& value) {
  *xml += "<Metadata><Name>";
  *xml += xmlEscape(name);
  *xml += "</Name><Value>";
  *xml += xmlEscape(value);
  *xml += "</Value></Metadata>";
}

// The names count only when restricted is set; an empty list then lets nothing through.
bool wanted(const std::vector<std::string>& names, bool restricted, const std::string& name) {
  if (!restricted) return true;
  for (const std::string& n : names)
    if (n == name) return true;
  return false;
}

}  // namespace

// Builds one page of the objects under a tag. The token is the number from which the store goes
// on, and 0 stands for the beginning.
Answer Server::Impl::listObjects(const Request& request) {
  const std::string tag = trim(request["x-emc-tags"]);
  if (tag.empty()) return errorAnswer(kInvalidArgument);
  std::size_t limit = 0;
  if (!pageLimit(request, options.maxPage, &limit)) return errorAnswer(kInvalidArgument);
  std::uint64_t from = 0;
  // Under a FreshToken fault the token sent is not read at all, since the ones that fault hands
  // out contain a dot and parseNumber would refuse them.
  const std::string token = tListFromStart ? std::string() : trim(request["x-emc-token"]);
  if (!token.empty() && !parseNumber(token, &from)) return errorAnswer(kInvalidArgument);

  std::vector<ListedObject> objects;
  std::uint64_t next = 0;
  const int code = store.list(tag, from, limit, &objects, &next);
  if (code != kOk) return errorAnswer(code);

  const bool restrictSystem = hasField(request, "x-emc-system-tags");
  const bool restrictUser = hasField(request, "x-emc-user-tags");
  // Naming tags of either kind turns metadata on. The two restrictions are separate: a request
  // with only x-emc-system-tags still gets all the user metadata.
  const bool withMeta = trim(request["x-emc-include-meta"]) == "1" || restrictSystem || restrictUser;
  const std::vector<std::string> systemNames = splitList(std::string(request["x-emc-system-tags"]));
  const std::vector<std::string> userNames = splitList(std::string(request["x-emc-user-tags"]));

  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListObjectsResponse xmlns=\"http://www.emc.com/cos/\">\n";
  for (const ListedObject& o : objects) {
    xml += "  <Object>\n    <ObjectID>" + o.id + "</ObjectID>\n";
    if (withMeta) {
      // The uid is shown without its part up to the first slash: "a/b" is listed as b, and a uid
      // without a slash as it is.
      const std::pair<const char*, std::string> system[] = {
          {"objectid", o.id},
          {"size", std::to_string(o.size)},
          {"ctime", formatIsoDate(o.ctime)},
          {"mtime", formatIsoDate(o.mtime)},
          {"atime", formatIsoDate(o.atime)},
          {"itime", formatIsoDate(o.itime)},
          {"uid", o.uid.substr(o.uid.find('/') == std::string::npos ? 0 : o.uid.find('/') + 1)},
          {"policyname", "default"},
          {"nlink", "1"},
      };
      xml += "    <SystemMetadataList>";
      for (const auto& s : system)
        if (wanted(systemNames, restrictSystem, s.first)) appendMetadata(&xml, s.first, s.second);
      xml += "</SystemMetadataList>\n    <UserMetadataList>";
      for (const MetaEntry& e : o.metadata) {
        if (!wanted(userNames, restrictUser, e.name)) continue;
        xml += "<Metadata><Name>" + xmlEscape(e.name) + "</Name><Value>" + xmlEscape(e.value) +
               "</Value><Listable>" + (e.listable ? "true" : "false") + "</Listable></Metadata>";
      }
      xml += "</UserMetadataList>\n";
    }
    xml += "  </Object>\n";
  }
  xml += "</ListObjectsResponse>\n";
  Answer a = textAnswer(200, "text/xml", std::move(xml));
  // A page without a token is the last one; clients take its absence as the end.
  if (next) a.headers.emplace_back("x-emc-token", std::to_string(next));
  return a;
}

// Lists child tags in a header, with an empty body. Unlike listObjects it accepts an empty tag and
// passes it to the store as the parent.
Answer Server::Impl::listTags(const Request& request) {
  const std::string parent = trim(request["x-emc-tags"]);
  std::size_t limit = 0;
  if (!pageLimit(request, options.maxPage, &limit)) return errorAnswer(kInvalidArgument);
  std::string after;
  const std::string token = tListFromStart ? std::string() : trim(request["x-emc-token"]);
  // kStartToken has an odd length and so is no hex text. It is let through by name, and after
  // stays empty, which starts at the first page.
  if (!token.empty() && token != kStartToken && !fromHex(token, &after))
    return errorAnswer(kInvalidArgument);
  std::vector<std::string> children;
  bool more = false;
  const int code = store.childTags(parent, after, limit, &children, &more);
  if (code != kOk) return errorAnswer(code);
  std::string joined;
  for (const std::string& c : children) {
    if (!joined.empty()) joined += ", ";
    joined += c;
  }
  Answer a;
  a.headers.emplace_back("x-emc-listable-tags", joined);
  // The next page goes on after the last child of this one. Its name is written in hex so that any
  // character in it can travel in a header. The store must set more only together with at least
  // one child.
  if (more) a.headers.emplace_back("x-emc-token", toHex(children.back()));
  return a;
}

std::string Server::Impl::countersJson() const {
  std::string json = "{\"counters\":[";
  bool firstEntry = true;
  for (const Counter& c : control.counters()) {
    if (!firstEntry) json += ",";
    firstEntry = false;
    json += "{\"method\":\"" + jsonEscape(c.method) + "\",\"path\":\"" + jsonEscape(c.path) +
            "\",\"tag\":\"" + jsonEscape(c.tag) + "\",\"count\":" + std::to_string(c.count) + "}";
  }
  json += "],\"peak_in_flight\":{";
  bool firstPeak = true;
  // The empty name stands for all methods together and is written as "all".
  for (const char* verb : {"", "GET", "PUT", "POST", "DELETE", "HEAD"}) {
    if (!firstPeak) json += ",";
    firstPeak = false;
    json += "\"" + std::string(*verb ? verb : "all") + "\":" + std::to_string(control.peakInFlight(verb));
  }
  return json + "}}\n";
}

// Serves the test controls over the same port as the store. Arguments come from the query string,
// and the request body is not used.
Answer Server::Impl::handleControl(const Request& request, const std::string& path,
                                   const std::string& query) {
  const std::map<std::string, std::string> args = parseQuery(query);
  auto arg = [&](const char* name) {
    auto it = args.find(name);
    return it == args.end() ? std::string() : it->second;
  };
  // A missing or empty argument takes the fallback. Text that is no number becomes 0, not an
  // error.
  auto number = [&](const char* name, long long fallback) {
    const std::string text = arg(name);
    return text.empty() ? fallback : std::atoll(text.c_str());
  };
  const http::verb method = request.method();
  if (path == "/_sim/faults") {
    if (method == http::verb::delete_) {
      control.clearFaults();
      return textAnswer(200, "text/plain", "ok\n");
    }
    if (method != http::verb::post) return textAnswer(405, "text/plain", "use POST or DELETE\n");
    static const std::pair<const char*, FaultKind> kinds[] = {
        {"status", FaultKind::Status},       {"notxml", FaultKind::NotXml},
        {"drop", FaultKind::Drop},           {"delay", FaultKind::Delay},
        {"cut", FaultKind::Cut},             {"applydrop", FaultKind::ApplyDrop},
        {"repeattoken", FaultKind::RepeatToken}, {"listedsize", FaultKind::ListedSize},
        {"wrongrange", FaultKind::WrongRange},   {"norange", FaultKind::NoRange},
        {"freshtoken", FaultKind::FreshToken},   {"hold", FaultKind::Hold},
        {"holdapplied", FaultKind::HoldApplied}};
    Fault fault;
    bool known = false;
    for (const auto& k : kinds)
      if (arg("kind") == k.first) {
        fault.kind = k.second;
        known = true;
      }
    // An unknown kind is refused before anything is injected.
    if (!known)
      return textAnswer(400, "text/plain",
                        "kind: status, notxml, drop, delay, cut, applydrop, repeattoken, listedsize, wrongrange, "
                        "norange, freshtoken, hold or holdapplied\n");
    fault.method = arg("method");
    fault.path = arg("path");
    fault.tag = arg("tag");
    // Without arguments a fault hits one request, the first that matches. The -1 for bytes means
    // half of the body to Cut and the length asked for to WrongRange.
    fault.count = static_cast<int>(number("count", 1));
    fault.skip = static_cast<int>(number("skip", 0));
    fault.httpStatus = static_cast<int>(number("status", 0));
    fault.atmosCode = static_cast<int>(number("code", 0));
    fault.delayMs = static_cast<int>(number("delay", 0));
    fault.cutBytes = number("bytes", -1);
    fault.fromByte = number("from", 0);
    fault.sizeText = arg("size");
    control.injectFault(fault);
    return textAnswer(200, "text/plain", "ok\n");
  }
  if (path == "/_sim/held") {
    if (method == http::verb::get) return textAnswer(200, "text/plain", std::to_string(heldNow()) + "\n");
    if (method == http::verb::delete_) {
      releaseAll();
      return textAnswer(200, "text/plain", "ok\n");
    }
    return textAnswer(405, "text/plain", "use GET or DELETE\n");
  }
  if (path == "/_sim/delayed") {
    if (method != http::verb::get) return textAnswer(405, "text/plain", "use GET\n");
    // Waits up to the given milliseconds. The count that follows tells the caller whether it was
    // enough: 0 means nothing is delayed any more.
    if (args.count("wait")) awaitNoDelayed(static_cast<int>(number("wait", 0)));
    return textAnswer(200, "text/plain", std::to_string(delayedNow()) + "\n");
  }
  if (path == "/_sim/order") {
    if (method != http::verb::post) return textAnswer(405, "text/plain", "use POST\n");
    ListOrder order = ListOrder::Creation;
    std::uint64_t seed = 0;
    // "shuffle:7" brings its seed along, and a separate seed argument, read second, replaces it.
    // If either is unreadable the order in the store stays unchanged.
    if (!parseListOrder(arg("order"), &order, &seed) ||
        (args.count("seed") && !parseNumber(arg("seed"), &seed)))
      return textAnswer(400, "text/plain",
                        "order: creation, reverse or shuffle; seed: a number\n");
    store.setListOrder(order, seed);
    return textAnswer(200, "text/plain", "ok\n");
  }
  if (path == "/_sim/counters") {
    if (method == http::verb::delete_) {
      control.resetCounters();
      return textAnswer(200, "text/plain", "ok\n");
    }
    // Any one filter changes the reply from the full JSON to a single number as text; filters not
    // given are passed on empty.
    if (args.count("method") || args.count("path") || args.count("tag"))
      return textAnswer(200, "text/plain",
                        std::to_string(control.requestCount(arg("method"), arg("path"), arg("tag"))) +
                            "\n");
    return textAnswer(200, "application/json", countersJson());
  }
  if (path == "/_sim/objects") {
    if (method == http::verb::delete_) {
      store.reset();
      return textAnswer(200, "text/plain", "ok\n");
    }
    return arg("format") == "text" ? textAnswer(200, "text/plain", dumpAsText(store.dump()))
                                   : textAnswer(200, "application/json", dumpAsJson(store.dump()));
  }
  // Clears objects, counters and waiting faults. The users stay, and requests already held are not
  // released by it. Methods other than POST end in the 404 below.
  if (path == "/_sim/reset" && method == http::verb::post) {
    store.reset();
    control.resetCounters();
    control.clearFaults();
    return textAnswer(200, "text/plain", "ok\n");
  }
  return textAnswer(404, "text/plain", "unknown control path\n");
}

// ---------------------------------------------------------------------------

namespace {

std::string dumpAsJson(const std::vector<ObjectInfo>& objects) {
  std::string json = "{\"objects\":[";
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const ObjectInfo& o = objects[i];
    if (i) json += ",";
    json += "\n{\"id\":\"" + o.id + "\",\"size\":" + std::to_string(o.size) + ",\"metadata\":[";
    for (std::size_t j = 0; j < o.metadata.size(); ++j) {
      const MetaEntry& e = o.metadata[j];
      if (j) json += ",";
      json += "{\"name\":\"" + jsonEscape(e.name) + "\",\"value\":\"" + jsonEscape(e.value) +
              "\",\"listable\":" + (e.listable ? "true" : "false") + "}";
    }
    // Repeats the names of the listable entries, so a test can look up tags without going through
    // the metadata.
    json += "],\"tags\":[";
    bool firstTag = true;
    for (const MetaEntry& e : o.metadata) {
      if (!e.listable) continue;
      if (!firstTag) json += ",";
      firstTag = false;
      json += "\"" + jsonEscape(e.name) + "\"";
    }
    json += "]}";
  }
  return json + "\n]}\n";
}

// Three lines for each object: its id with the size, the ordinary metadata and the listable
// metadata, the last two in header form.
std::string dumpAsText(const std::vector<ObjectInfo>& objects) {
  std::string text;
  for (const ObjectInfo& o : objects) {
    text += o.id + " size=" + std::to_string(o.size) + "\n";
    text += "  meta: " + joinMetadata(o.metadata, false) + "\n";
    text += "  listable: " + joinMetadata(o.metadata, true) + "\n";
  }
  return text;
}

}  // namespace

Server::Server() : impl_(new Impl) {}

// The threads refer to Impl, so they must have ended before impl_ is released.
Server::~Server() { stop(); }

// Prepares the TLS identity, users and store, then listens, and starts the accept thread last, so
// that the first request finds everything in place. Errors are thrown, and as running is still
// false then, start can be called again.
unsigned short Server::start(const Options& options) {
  if (impl_->running) throw std::runtime_error("atmos-sim: already started");
  Impl& s = *impl_;
  s.options = options;
  if (options.certFile.empty() != options.keyFile.empty())
    throw std::runtime_error("atmos-sim: a certificate needs its key and a key its certificate");
  s.identity = options.certFile.empty() ? makeTlsIdentity()
                                        : loadTlsIdentity(options.certFile, options.keyFile);
  s.tls.reset(new ssl::context(ssl::context::tls_server));
  // Leaves TLS 1.2 and newer.
  s.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  s.tls->use_certificate_chain(asio::buffer(s.identity.certificatePem));
  s.tls->use_private_key(asio::buffer(s.identity.keyPem), ssl::context::pem);
  if (SSL_CTX_set1_groups_list(s.tls->native_handle(), kKeyExchangeGroups) != 1)
    throw std::runtime_error("atmos-sim: cannot set the TLS key exchange groups");
  if (!options.caCertFile.empty() && !s.identity.caPem.empty() &&
      !writeCaCertificate(options.caCertFile))
    throw std::runtime_error("atmos-sim: cannot write " + options.caCertFile);
  {
    std::lock_guard<std::mutex> lock(s.usersMutex);
    // Adds to the users already there, so those given through addUser before the start are kept
    // unless the uid is the same.
    for (const User& u : options.users) s.users[u.uid] = u.secret;
  }
  s.store.open(options.dataDir);
  s.store.setListOrder(options.listOrder, options.listSeed);

  s.acceptor.reset(new tcp::acceptor(s.io));
  // Reachable from this machine only. Port 0 lets the system choose a free port, which is read
  // back below.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  boost::system::error_code ec;
  s.acceptor->open(endpoint.protocol(), ec);
  // Allows binding again soon after a stop, while old connections still linger in the system. Each
  // step runs only if the one before worked, so ec holds the first error for the message.
  if (!ec) s.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor->bind(endpoint, ec);
  if (!ec) s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    s.acceptor.reset();
    throw std::runtime_error("atmos-sim: cannot listen on 127.0.0.1:" +
                             std::to_string(options.port) + ": " + ec.message());
  }
  s.port = s.acceptor->local_endpoint().port();
  // Set back so that a server that was stopped can be started again; the new threads would
  // otherwise leave at once.
  s.stopping = false;
  s.running = true;
  s.acceptThread = std::thread([&s] { s.acceptLoop(); });
  return s.port;
}

// Ends all threads and returns when they are gone. Does nothing on a server that is not running,
// so the destructor may follow an explicit call.
void Server::stop() {
  Impl& s = *impl_;
  if (!s.running) return;
  {
    // With the lock held, no thread can be between testing the flag and falling asleep in
    // sleepUnlessStopping, where it would miss the signal.
    std::lock_guard<std::mutex> lock(s.stopMutex);
    s.stopping = true;
  }
  s.stopSignal.notify_all();
  {
    // The flag was set under another mutex. Taking this one makes a thread in holdRequest either
    // see the flag or already be waiting when the signal comes.
    std::lock_guard<std::mutex> lock(s.holdMutex);
    s.holdSignal.notify_all();
  }
  // A blocked accept or read returns once its socket is shut down.
  ::shutdown(s.acceptor->native_handle(), SHUT_RDWR);
  // Joined before the list is taken, so no connection can be added behind it.
  s.acceptThread.join();
  boost::system::error_code ignored;
  s.acceptor->close(ignored);
  s.acceptor.reset();
  std::list<std::shared_ptr<Impl::Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(s.connectionsMutex);
    connections.swap(s.connections);
  }
  for (auto& c : connections) {
    {
      std::lock_guard<std::mutex> lock(c->mutex);
      // Wakes a thread blocked in a read or write. -1 means the thread has closed its socket
      // already.
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    // Outside the lock, because the thread needs the same mutex in finish and would otherwise
    // never end.
    c->thread.join();
  }
  s.running = false;
}

// Keeps the last port after a stop, and is 0 before the first start.
unsigned short Server::port() const { return impl_->port; }

std::string Server::caCertificatePem() const { return impl_->identity.caPem; }

bool Server::writeCaCertificate(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << impl_->identity.caPem;
  // The flush brings out write errors, such as a full disk, that would otherwise appear only when
  // the file is closed.
  return static_cast<bool>(out.flush());
}

// Can be used before the start or while running. A known uid gets the new secret, which counts
// from the next request on.
void Server::addUser(const User& user) {
  std::lock_guard<std::mutex> lock(impl_->usersMutex);
  impl_->users[user.uid] = user.secret;
}

void Server::injectFault(const Fault& fault) { impl_->control.injectFault(fault); }
void Server::clearFaults() { impl_->control.clearFaults(); }
int Server::heldCount() const { return impl_->heldNow(); }
void Server::releaseHeld() { impl_->releaseAll(); }
int Server::delayedCount() const { return impl_->delayedNow(); }
// True when no delayed request is left, false when the time ran out first.
bool Server::awaitDelayed(int timeoutMs) const { return impl_->awaitNoDelayed(timeoutMs); }
void Server::setListOrder(ListOrder order, std::uint64_t seed) {
  impl_->store.setListOrder(order, seed);
}
std::vector<Counter> Server::counters() const { return impl_->control.counters(); }
std::uint64_t Server::requestCount(const std::string& method, const std::string& path,
                                   const std::string& tag) const {
  return impl_->control.requestCount(method, path, tag);
}
void Server::resetCounters() { impl_->control.resetCounters(); }
std::uint64_t Server::peakInFlight(const std::string& method) const {
  return impl_->control.peakInFlight(method);
}
std::vector<ObjectInfo> Server::dump() const { return impl_->store.dump(); }
std::string Server::dumpJson() const { return dumpAsJson(impl_->store.dump()); }
std::string Server::dumpText() const { return dumpAsText(impl_->store.dump()); }
bool Server::objectData(const std::string& id, std::string* data) const {
  return impl_->store.objectData(id, data);
}
void Server::resetObjects() { impl_->store.reset(); }

// Reads "creation", "reverse", "shuffle" or "shuffle:N". "shuffle" alone has seed 0 and
// "shuffle:42" seed 42, while "shuffle42" and "shuffle:" are refused. The outputs are set only on
// success.
bool parseListOrder(const std::string& text, ListOrder* order, std::uint64_t* seed) {
  const std::string shuffle = "shuffle";
  if (text == "creation" || text == "reverse") {
    *order = text == "creation" ? ListOrder::Creation : ListOrder::Reverse;
    *seed = 0;
    return true;
  }
  if (text.compare(0, shuffle.size(), shuffle) != 0) return false;
  std::uint64_t value = 0;
  if (text.size() > shuffle.size() &&
      (text[shuffle.size()] != ':' || !parseNumber(text.substr(shuffle.size() + 1), &value)))
    return false;
  *order = ListOrder::Shuffle;
  *seed = value;
  return true;
}

// Reads one "uid secret" pair per line. Users are appended, and those read before a bad line stay
// in the list although the result is false.
bool readUsersFile(const std::string& path, std::vector<User>* users, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counts blank and comment lines too, so the number in the error is the one an editor shows.
    ++number;
    // A "#" starts a comment anywhere in the line, so neither a uid nor a secret can contain one.
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    User u;
    if (!(fields >> u.uid)) continue;
    std::string extra;
    // Exactly two fields are allowed: a missing secret and a third word are both errors.
    if (!(fields >> u.secret) || (fields >> extra)) {
      *error = path + ":" + std::to_string(number) + ": expected \"uid secret\"";
      return false;
    }
    users->push_back(u);
  }
  return true;
}

}  // namespace atmossim
