// The objects of the emulated store: content, user metadata and the tag index
// of their listable entries. Every member is safe to call from several threads.
#pragma once

#include "atmos_sim.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace atmossim {

// Lower-case hexadecimal of bytes, and back (false for text that is none).
std::string toHex(const std::string& bytes);
bool fromHex(const std::string& text, std::string* bytes);

// Atmos error codes the store answers.
enum AtmosCode {
  kOk = 0,
  kInternalError = 1001,
  kInvalidArgument = 1002,
  kNotFound = 1003,
  kBadRange = 1004,
  kLengthMismatch = 1011,
  kTimeWindow = 1031,
  kSignatureMismatch = 1032,
  kUnknownUser = 1033,
  kResourceNotFound = 1008,
};

struct StoredObject {
  std::string id;
  std::uint64_t seq = 0;  // creation order: listings answer in it
  std::string data;
  std::vector<MetaEntry> metadata;
  std::string uid;
  std::int64_t ctime = 0, mtime = 0, atime = 0, itime = 0;
};

// An object as a listing shows it: everything but the content.
struct ListedObject {
  std::string id;
  std::uint64_t size = 0;
  std::vector<MetaEntry> metadata;
  std::string uid;
  std::int64_t ctime = 0, mtime = 0, atime = 0, itime = 0;
};

class Store {
 public:
  // With a directory, objects found there are loaded and every change is
  // written through. Throws std::runtime_error when the directory is unusable.
  void open(const std::string& dataDir);

  std::string create(std::string&& body, const std::vector<MetaEntry>& metadata,
                     const std::string& uid);
  // last == UINT64_MAX: to the end. Answers kOk, kNotFound or kBadRange; on
  // success *first and *last hold the range sent and *size the object's size;
  // a null out copies nothing.
  int read(const std::string& id, bool ranged, std::uint64_t* first, std::uint64_t* last,
           std::string* out, std::uint64_t* size);
  // Ranged: body written at first (appends at the size); else the content is
  // replaced. The caller has checked that the body fills the range.
  int write(const std::string& id, bool ranged, std::uint64_t first, std::string&& body,
            const std::vector<MetaEntry>& metadata, std::int64_t* delta);
  int remove(const std::string& id);
  int setMetadata(const std::string& id, const std::vector<MetaEntry>& metadata);
  int describe(const std::string& id, ListedObject* out) const;

  // Takes effect from the next list() on.
  void setListOrder(ListOrder order, std::uint64_t seed);
  // Objects carrying exactly tag in the listing order, from the place of the
  // object of creation number `from` on (0: from the start; that object may be
  // gone since); *next is the number to continue from, 0 when none remain.
  // kNotFound for an unknown tag.
  int list(const std::string& tag, std::uint64_t from, std::size_t limit,
           std::vector<ListedObject>* out, std::uint64_t* next) const;
  // Direct children of parent ("" for the top), those after `after`; *more
  // when some remain. kNotFound for an unknown parent.
  int childTags(const std::string& parent, const std::string& after, std::size_t limit,
                std::vector<std::string>* out, bool* more) const;

  std::vector<ObjectInfo> dump() const;
  bool objectData(const std::string& id, std::string* data) const;
  void reset();

 private:
  void indexTags(const StoredObject& object);
  void unindexTags(const StoredObject& object);
  bool tagExists(const std::string& tag) const;
  static void merge(std::vector<MetaEntry>* into, const std::vector<MetaEntry>& entries);
  static ListedObject listed(const StoredObject& object);
  std::string newId() const;

  void persistMeta(const StoredObject& object) const;
  void persistData(const StoredObject& object) const;
  void persistRange(const StoredObject& object, std::uint64_t offset, std::uint64_t length) const;
  void unpersist(const std::string& id) const;
  void load();

  mutable std::mutex mutex_;
  std::unordered_map<std::string, StoredObject> objects_;
  // tag -> creation number -> id
  std::map<std::string, std::map<std::uint64_t, std::string>> tags_;
  std::uint64_t nextSeq_ = 1;
  ListOrder order_ = ListOrder::Creation;
  std::uint64_t seed_ = 0;
  std::string dataDir_;
};

}  // namespace atmossim
