// atmos-sim: an Atmos REST store on loopback for tests and benchmarks.
//
// Start it in-process on port 0, learn the port, point a client at
// https://127.0.0.1:<port> with the CA certificate it writes, and control it
// through the methods below (the same control surface is reachable over HTTPS
// under "/_sim/", unsigned).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace atmossim {

struct User {
  std::string uid;     // "subtenant/user" or a user name alone
  std::string secret;  // the shared secret, Base64
};

// The order of object listings by tag. Paging is exact in every order: an
// object that carries the tag during the whole listing is listed exactly once.
// Child-tag listings are sorted bytewise whatever the order.
enum class ListOrder {
  Creation,  // oldest first
  Reverse,   // newest first
  Shuffle,   // a fixed permutation of the creation numbers for each seed
};

struct Options {
  unsigned short port = 0;  // 0: a free port, see Server::port
  // Both or neither. Neither: a CA and a certificate for 127.0.0.1/localhost
  // are made at start, and the CA is written to caCertFile when it is set.
  std::string certFile;
  std::string keyFile;
  std::string caCertFile;
  std::vector<User> users;
  int dateWindowSeconds = 15 * 60;  // how far x-emc-date may be from the clock
  std::string dataDir;              // keep objects in this directory as well
  std::size_t maxPage = 5000;       // the most entries one listing page holds
  std::string version = "2.1.4";    // what /rest/service answers
  ListOrder listOrder = ListOrder::Creation;
  std::uint64_t listSeed = 0;  // the seed of ListOrder::Shuffle
};

enum class FaultKind {
  Status,  // httpStatus, with an Atmos error body when atmosCode is not 0
  NotXml,  // httpStatus with a body that is no XML
  Drop,    // the connection is closed without an answer
  // The request is applied when delayMs is over (or the server stops), also
  // when the client has given up by then, and answered after that.
  Delay,
  Cut,     // the answer announces its length, sends cutBytes of the body, closes
  // The request is applied, then the connection is closed without an answer
  // (no status line, no TLS close).
  ApplyDrop,
  // A listing (by tag, or of child tags) is answered as usual but with an
  // x-emc-token equal to the request's, or "0" (the start) for a first page,
  // so that a client following tokens lists for ever. No effect on others.
  RepeatToken,
  // A listing by tag is answered as usual but with every object's system
  // metadata "size" reading sizeText, or left out when sizeText is empty.
  ListedSize,
  // A ranged read is answered 206 with cutBytes bytes (all that the range
  // asks for when -1) from fromByte on, the Content-Range and Content-Length
  // saying so: the range of another request, or a short one. No effect on
  // other requests, nor on a range the object cannot satisfy.
  WrongRange,
  // A ranged read is answered 200 with the whole object and no
  // Content-Range, as a proxy that drops the Range header answers.
  NoRange,
  // A listing (by tag, or of child tags) is answered with its first page,
  // whatever token the request sends, and a token never handed out before:
  // a client that follows tokens is handed the same page for ever.
  FreshToken,
  // The request is held, not applied, until releaseHeld() (or the server
  // stops); then its connection is closed without an answer. A test kills a
  // client while heldCount() shows it waiting at that request.
  Hold,
  // The same, but the request is applied before it is held: the client dies
  // right after the store did the work.
  HoldApplied,
};

// Lets the next `skip` requests that match pass untouched, then applies to the
// next `count` ones: method ("" any), path (exact, or a prefix when it ends in
// "*"; it holds "?query" when it has a "?") and tag (the x-emc-tags value, ""
// any). A request meets the waiting faults in the order they were injected and
// goes no further than the first that matches, whether it skips or applies.
struct Fault {
  FaultKind kind = FaultKind::Status;
  std::string method;
  std::string path;
  std::string tag;
  int count = 1;
  int skip = 0;
  int httpStatus = 0;  // 0: the status of atmosCode, else 500
  int atmosCode = 0;
  int delayMs = 0;
  long long cutBytes = -1;  // Cut: -1 is half the body; WrongRange: -1 is the range's length
  long long fromByte = 0;   // WrongRange
  std::string sizeText;     // ListedSize
};

struct MetaEntry {
  std::string name;
  std::string value;
  bool listable = false;
};

struct ObjectInfo {
  std::string id;
  std::uint64_t size = 0;
  std::vector<MetaEntry> metadata;  // in the order first set
};

struct Counter {
  std::string method;
  std::string path;  // with "?query" when the request had one
  std::string tag;
  std::uint64_t count = 0;
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 and serves on threads of its own; answers the port.
  // Throws std::runtime_error when it cannot.
  unsigned short start(const Options& options);
  void stop();
  unsigned short port() const;
  // The PEM of the CA made at start (empty with a given certificate).
  std::string caCertificatePem() const;
  bool writeCaCertificate(const std::string& path) const;

  void addUser(const User& user);

  void injectFault(const Fault& fault);
  void clearFaults();
  // Requests waiting at a Hold or HoldApplied fault now, and the release of
  // them all (each closed without an answer).
  int heldCount() const;
  void releaseHeld();
  // Requests taken by a Delay fault and not applied yet, and a wait until
  // there are none: true once there are none, false when timeoutMs passed
  // first. A test waits on it for the writes a client gave up on to land.
  int delayedCount() const;
  bool awaitDelayed(int timeoutMs) const;

  // Applies from the next listing page on; tokens handed out before are read
  // in the new order.
  void setListOrder(ListOrder order, std::uint64_t seed = 0);

  std::vector<Counter> counters() const;
  // The sum over counters matching as a Fault matches ("" any).
  std::uint64_t requestCount(const std::string& method, const std::string& path = "",
                             const std::string& tag = "") const;
  void resetCounters();
  // The most requests of the method ("" any) that were being served at once
  // (from their fault, a delay included, to their answer) since the last
  // resetCounters; requests of the control surface do not count.
  std::uint64_t peakInFlight(const std::string& method = "") const;

  std::vector<ObjectInfo> dump() const;
  std::string dumpJson() const;
  std::string dumpText() const;
  // The content of an object; false when there is none of that id.
  bool objectData(const std::string& id, std::string* data) const;
  void resetObjects();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// "creation", "reverse", "shuffle" or "shuffle:SEED" (seed 0 when none); false
// for anything else.
bool parseListOrder(const std::string& text, ListOrder* order, std::uint64_t* seed);

// Reads "uid secret" lines ('#' starts a comment); false with a message when unreadable.
bool readUsersFile(const std::string& path, std::vector<User>* users, std::string* error);

}  // namespace atmossim
