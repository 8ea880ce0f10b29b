/*
 * Keeps objects in memory by id and, once open() has been given a directory, mirrors them to files
 * there that a later open() loads back. Beside the objects, tags_ maps the name of a listable
 * metadata entry to the creation numbers and ids of the objects carrying it, and listing and tag
 * browsing work from that index. Whatever changes an object's metadata must therefore change the
 * index with it. The entry points take mutex_, while the index, persist and load helpers expect it
 * to be held already, since locking it again on the same thread would not work.
 */
#include "sim_store.h"

#include "sim_auth.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace atmossim {

namespace fs = std::filesystem;

std::string toHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Going through unsigned char keeps bytes of 0x80 and up from becoming negative indexes. Byte
  // 0x4a gives digits[4] and digits[10], which is "4a".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Inverse of toHex, so upper-case digits are refused. On a bad digit *bytes keeps what was decoded
// up to there; on an odd length it is left untouched. Empty text decodes to empty bytes.
bool fromHex(const std::string& text, std::string* bytes) {
  if (text.size() % 2) return false;
  bytes->clear();
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = value(text[i]), lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

void Store::open(const std::string& dataDir) {
  std::lock_guard<std::mutex> lock(mutex_);
  dataDir_ = dataDir;
  // An empty directory name means memory only; the persist helpers test for the same thing and
  // return at once.
  if (dataDir_.empty()) return;
  std::error_code ec;
  fs::create_directories(dataDir_, ec);
  // The error code of create_directories is passed over because this test decides: what matters is
  // that a directory is there now.
  if (!fs::is_directory(dataDir_)) throw std::runtime_error("cannot use data directory " + dataDir_);
  load();
}

// Runs before create() has changed anything, so a throw here leaves the store as it was. The
// caller holds the lock, which keeps the id free until it is inserted.
std::string Store::newId() const {
  // 22 random bytes, 44 lower-case hex characters, as the store's ids look.
  for (;;) {
    unsigned char raw[22];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("RAND_bytes failed");
    std::string id = toHex(std::string(reinterpret_cast<char*>(raw), sizeof raw));
    if (!objects_.count(id)) return id;
  }
}

// Updates entries by name and appends new ones, so names stay unique within *into. With the same
// name twice in the input, the later one wins. The listable flag is replaced too, which can move
// an object in or out of a tag.
void Store::merge(std::vector<MetaEntry>* into, const std::vector<MetaEntry>& entries) {
  for (const MetaEntry& e : entries) {
    auto it = std::find_if(into->begin(), into->end(),
                           [&](const MetaEntry& m) { return m.name == e.name; });
    if (it == into->end()) {
      into->push_back(e);
    } else {
      it->value = e.value;
      it->listable = e.listable;
    }
  }
}

// Returns a copy without the content, so the result stays usable after the lock is released.
ListedObject Store::listed(const StoredObject& object) {
  ListedObject l;
  l.id = object.id;
  l.size = object.data.size();
  l.metadata = object.metadata;
  l.uid = object.uid;
  l.ctime = object.ctime;
  l.mtime = object.mtime;
  l.atime = object.atime;
  l.itime = object.itime;
  return l;
}

void Store::indexTags(const StoredObject& object) {
  for (const MetaEntry& e : object.metadata)
    if (e.listable) tags_[e.name][object.seq] = object.id;
}

// Must see the metadata exactly as it was when indexed, so it has to run before any merge into the
// object.
void Store::unindexTags(const StoredObject& object) {
  for (const MetaEntry& e : object.metadata) {
    if (!e.listable) continue;
    auto it = tags_.find(e.name);
    if (it == tags_.end()) continue;
    it->second.erase(object.seq);
    // A tag with no objects left is dropped, because tagExists() and childTags() take the mere
    // presence of a key as proof that the tag exists.
    if (it->second.empty()) tags_.erase(it);
  }
}

// A tag also exists as the parent of a longer one: "a/b" alone makes "a" exist.
bool Store::tagExists(const std::string& tag) const {
  if (tags_.count(tag)) return true;
  const std::string prefix = tag + "/";
  // If any key starts with the prefix, the first key not below the prefix does, so one lookup is
  // enough. For "a" the search starts at "a/" and so passes over a sibling such as "a-b".
  auto it = tags_.lower_bound(prefix);
  return it != tags_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

std::string Store::create(std::string&& body, const std::vector<MetaEntry>& metadata,
                          const std::string& uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  StoredObject object;
  object.id = newId();
  object.seq = nextSeq_++;
  object.data = std::move(body);
  merge(&object.metadata, metadata);
  object.uid = uid;
  object.ctime = object.mtime = object.atime = object.itime = nowSeconds();
  indexTags(object);
  // Content goes out before the metadata file. load() looks for .meta files, so a process that
  // stops between the two leaves a .data file that is ignored, not an object without content.
  persistData(object);
  persistMeta(object);
  // Copied first, because the object is moved into the map on the next line.
  std::string id = object.id;
  objects_.emplace(id, std::move(object));
  return id;
}

// *first and *last are both input and output: they come back as the range served, both ends
// inclusive. *size is set even when the range is refused. A null out yields the sizes without
// copying content.
int Store::read(const std::string& id, bool ranged, std::uint64_t* first, std::uint64_t* last,
                std::string* out, std::uint64_t* size) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = objects_.find(id);
  if (it == objects_.end()) return kNotFound;
  StoredObject& object = it->second;
  const std::uint64_t length = object.data.size();
  *size = length;
  object.atime = nowSeconds();
  if (!ranged) {
    *first = 0;
    *last = length ? length - 1 : 0;
    if (out) out->assign(object.data);
    return kOk;
  }
  // This also refuses any range on an empty object, so length - 1 below cannot wrap.
  if (*first >= length) return kBadRange;
  if (*last >= length) *last = length - 1;
  // Expects *first <= *last from the caller. With 10 bytes, a request for 4 to 99 is cut to 4 to 9
  // and copies 6 bytes.
  if (out) out->assign(object.data, *first, *last - *first + 1);
  return kOk;
}

// Without a range the body replaces the content; with one it is laid over it from first on and may
// extend it. *delta receives the change in size, negative when a replacement is shorter.
int Store::write(const std::string& id, bool ranged, std::uint64_t first, std::string&& body,
                 const std::vector<MetaEntry>& metadata, std::int64_t* delta) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = objects_.find(id);
  if (it == objects_.end()) return kNotFound;
  StoredObject& object = it->second;
  const std::uint64_t before = object.data.size();
  // Starting exactly at the end is allowed and appends; starting beyond it would leave a gap and
  // is refused.
  if (ranged && first > before) return kBadRange;
  if (!ranged) {
    object.data = std::move(body);
  } else if (first == before) {
    object.data.append(body);  // grows geometrically: a run of appends stays linear
  } else if (!body.empty()) {
    const std::uint64_t end = first + body.size();
    // Resizing comes before the address is taken, as it may move the buffer. With 10 bytes, a body
    // of 5 at 8 ends at 13, so the content grows by 3 and 2 old bytes are overwritten.
    if (end > before) object.data.resize(end);
    std::memcpy(&object.data[first], body.data(), body.size());
  }
  if (!metadata.empty()) {
    // The old entries leave the index before the merge, since the merge may clear a listable flag
    // and unindexTags() would then skip that tag and leave a stale entry.
    unindexTags(object);
    merge(&object.metadata, metadata);
    indexTags(object);
  }
  object.mtime = object.ctime = nowSeconds();
  *delta = static_cast<std::int64_t>(object.data.size()) - static_cast<std::int64_t>(before);
  // body still has its size here, because the branches for a ranged write copy from it; the one
  // without a range moved it away, so that case writes from the object.
  if (ranged)
    persistRange(object, first, body.size());
  else
    persistData(object);
  persistMeta(object);
  return kOk;
}

int Store::remove(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = objects_.find(id);
  if (it == objects_.end()) return kNotFound;
  // Needs the object's metadata and number, so it has to come before the erase.
  unindexTags(it->second);
  objects_.erase(it);
  unpersist(id);
  return kOk;
}

int Store::setMetadata(const std::string& id, const std::vector<MetaEntry>& metadata) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = objects_.find(id);
  if (it == objects_.end()) return kNotFound;
  StoredObject& object = it->second;
  unindexTags(object);
  merge(&object.metadata, metadata);
  indexTags(object);
  // A metadata change moves ctime alone; mtime is left for changes of content.
  object.ctime = nowSeconds();
  persistMeta(object);
  return kOk;
}

int Store::describe(const std::string& id, ListedObject* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = objects_.find(id);
  if (it == objects_.end()) return kNotFound;
  *out = listed(it->second);
  return kOk;
}

// Tokens handed out by list() are read in whichever order is set when they come back, so a change
// here alters where a listing under way continues.
void Store::setListOrder(ListOrder order, std::uint64_t seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  order_ = order;
  seed_ = seed;
}

namespace {

// splitmix64's finalizer: every bit of the input moves about half the output.
std::uint64_t mix(std::uint64_t x) {
  // The multiplications wrap modulo 2^64, and each step can be undone, so different inputs give
  // different results.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

// Appends up to limit objects to *out, beginning with the one at from, where 0 means the
// beginning. *next receives the number to pass as from for the following page, or 0 when the
// listing is finished.
int Store::list(const std::string& tag, std::uint64_t from, std::size_t limit,
                std::vector<ListedObject>* out, std::uint64_t* next) const {
  std::lock_guard<std::mutex> lock(mutex_);
  *next = 0;
  if (!tagExists(tag)) return kNotFound;
  auto t = tags_.find(tag);
  if (t == tags_.end()) return kOk;  // a parent tag only: no object carries it
  const std::map<std::uint64_t, std::string>& index = t->second;
  // The place of a listing is a creation number, so that a token stays good
  // when its object, or any other, comes or goes between pages.
  auto add = [&](std::uint64_t seq, const std::string& id) {
    if (out->size() >= limit) {
      *next = seq;
      return false;
    }
    // at() relies on the index naming no id that is missing from objects_, which remove() and
    // reset() keep true.
    out->push_back(listed(objects_.at(id)));
    return true;
  };
  switch (order_) {
    case ListOrder::Creation:
      // If the object numbered from is gone, lower_bound lands on the next higher number, so the
      // listing goes on without a gap.
      for (auto it = index.lower_bound(from); it != index.end(); ++it)
        if (!add(it->first, it->second)) break;
      break;
    case ListOrder::Reverse:
      // upper_bound followed by the decrement makes from itself the first result, or the nearest
      // lower number if it is gone. With 2, 5 and 9, from 5 yields 5 then 2; with 5 removed it
      // yields 2.
      for (auto it = from ? index.upper_bound(from) : index.end(); it != index.begin();) {
        --it;
        if (!add(it->first, it->second)) break;
      }
      break;
    case ListOrder::Shuffle: {
      // Ordered by a hash of seed and creation number, the number breaking ties.
      using Place = std::pair<std::uint64_t, std::uint64_t>;
      auto place = [this](std::uint64_t seq) { return Place(mix(mix(seed_) ^ seq), seq); };
      // Computed from the number alone, so the place is known even if that object has since been
      // removed.
      const Place start = place(from);
      std::vector<std::pair<Place, const std::string*>> rest;
      for (const auto& entry : index) {
        const Place p = place(entry.first);
        if (!from || !(p < start)) rest.emplace_back(p, &entry.second);
      }
      // One more than a page, to know where the next one starts.
      const std::size_t wanted = limit < rest.size() ? limit + 1 : rest.size();
      std::partial_sort(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(wanted), rest.end(),
                        [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t i = 0; i < wanted; ++i)
        if (!add(rest[i].first.second, *rest[i].second)) break;
      break;
    }
  }
  return kOk;
}

// Lists the distinct next path segments below parent, or the top-level ones when parent is empty.
// Unlike from in list(), after is exclusive: it names the last child already received.
int Store::childTags(const std::string& parent, const std::string& after, std::size_t limit,
                     std::vector<std::string>* out, bool* more) const {
  std::lock_guard<std::mutex> lock(mutex_);
  *more = false;
  if (!parent.empty() && !tagExists(parent)) return kNotFound;
  const std::string prefix = parent.empty() ? std::string() : parent + "/";
  std::vector<std::string> children;
  for (auto it = tags_.lower_bound(prefix);
       it != tags_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    const std::string rest = it->first.substr(prefix.size());
    const std::string child = rest.substr(0, rest.find('/'));
    // A doubled slash gives an empty segment, which is skipped.
    if (!child.empty()) children.push_back(child);
  }
  // Key order is not child order: "a", "a-b", "a/c" yield a, a-b, a. Without the sort, unique()
  // would miss the second a, as it removes adjacent repeats.
  std::sort(children.begin(), children.end());
  children.erase(std::unique(children.begin(), children.end()), children.end());
  auto it = after.empty() ? children.begin()
                          : std::upper_bound(children.begin(), children.end(), after);
  for (; it != children.end(); ++it) {
    if (out->size() >= limit) {
      *more = true;
      break;
    }
    out->push_back(*it);
  }
  return kOk;
}

std::vector<ObjectInfo> Store::dump() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<const StoredObject*> ordered;
  for (const auto& o : objects_) ordered.push_back(&o.second);
  // The map is keyed by random ids, so creation order has to be restored from seq. The pointers
  // stay valid because the lock is held throughout.
  std::sort(ordered.begin(), ordered.end(),
            [](const StoredObject* a, const StoredObject* b) { return a->seq < b->seq; });
  std::vector<ObjectInfo> out;
  for (const StoredObject* o : ordered) {
    ObjectInfo info;
    info.id = o->id;
    info.size = o->data.size();
    info.metadata = o->metadata;
    out.push_back(std::move(info));
  }
  return out;
}

// Unlike read(), this leaves the access time alone.
bool Store::objectData(const std::string& id, std::string* data) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = objects_.find(id);
  if (it == objects_.end()) return false;
  *data = it->second.data;
  return true;
}

void Store::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Files are removed while the map still holds their ids. nextSeq_ is not set back, so numbers
  // keep rising after a reset.
  for (const auto& o : objects_) unpersist(o.first);
  objects_.clear();
  tags_.clear();
}

// On disk: <id>.data holds the content, <id>.meta one line per field with the
// texts hex-encoded, so that any byte of a name or value survives.
void Store::persistMeta(const StoredObject& object) const {
  if (dataDir_.empty()) return;
  const fs::path path = fs::path(dataDir_) / (object.id + ".meta");
  const fs::path temp = fs::path(dataDir_) / (object.id + ".meta.tmp");
  {
    // The inner block closes the stream, and so flushes it, before the rename puts the new file in
    // place of the old one. A leftover temporary ends in .tmp, which load() skips.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << "seq " << object.seq << "\n"
        << "uid " << toHex(object.uid) << "\n"
        << "times " << object.ctime << " " << object.mtime << " " << object.atime << " "
        << object.itime << "\n";
    // The value stands last on its line, so an empty one reads back as empty without shifting
    // other fields.
    for (const MetaEntry& e : object.metadata)
      out << "meta " << (e.listable ? 1 : 0) << " " << toHex(e.name) << " " << toHex(e.value)
          << "\n";
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
}

void Store::persistData(const StoredObject& object) const {
  if (dataDir_.empty()) return;
  std::ofstream out(fs::path(dataDir_) / (object.id + ".data"), std::ios::binary | std::ios::trunc);
  out.write(object.data.data(), static_cast<std::streamsize>(object.data.size()));
}

// Call it after the content in memory has changed, since it copies the bytes from there to the
// same offset in the file.
void Store::persistRange(const StoredObject& object, std::uint64_t offset,
                         std::uint64_t length) const {
  if (dataDir_.empty()) return;
  // Opening for both input and output keeps the existing content but fails if there is no file;
  // the whole content is then written instead.
  std::fstream out(fs::path(dataDir_) / (object.id + ".data"),
                   std::ios::binary | std::ios::in | std::ios::out);
  if (!out) {
    persistData(object);
    return;
  }
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(object.data.data() + offset, static_cast<std::streamsize>(length));
}

void Store::unpersist(const std::string& id) const {
  if (dataDir_.empty()) return;
  std::error_code ec;
  // The .meta file goes first: if the process stops here, the remaining .data file is not loaded
  // as an object.
  fs::remove(fs::path(dataDir_) / (id + ".meta"), ec);
  fs::remove(fs::path(dataDir_) / (id + ".data"), ec);
}

// Rebuilds objects_, tags_ and nextSeq_ from the directory; open() calls it with the lock held.
// Lines with an unknown key are ignored.
void Store::load() {
  for (const auto& entry : fs::directory_iterator(dataDir_)) {
    const fs::path path = entry.path();
    if (path.extension() != ".meta") continue;
    StoredObject object;
    object.id = path.stem().string();
    std::ifstream in(path, std::ios::binary);
    std::string line;
    bool ok = true;
    while (ok && std::getline(in, line)) {
      std::istringstream fields(line);
      std::string key;
      fields >> key;
      if (key == "seq") {
        fields >> object.seq;
      } else if (key == "uid") {
        std::string hex;
        fields >> hex;
        ok = fromHex(hex, &object.uid);
      } else if (key == "times") {
        fields >> object.ctime >> object.mtime >> object.atime >> object.itime;
      } else if (key == "meta") {
        int listable = 0;
        std::string name, value;
        fields >> listable >> name >> value;
        MetaEntry e;
        e.listable = listable != 0;
        ok = fromHex(name, &e.name) && fromHex(value, &e.value);
        object.metadata.push_back(e);
      }
    }
    // An object with undecodable hex is left out of the store, and its files stay on disk.
    if (!ok) continue;
    std::ifstream data(fs::path(dataDir_) / (object.id + ".data"), std::ios::binary);
    std::ostringstream content;
    // With a missing or empty .data file nothing is inserted, and the object loads with empty
    // content.
    content << data.rdbuf();
    object.data = content.str();
    // Keeps new numbers above the loaded ones, whatever order the files come in: after loading 7
    // and then 3, the next is at least 8.
    nextSeq_ = std::max(nextSeq_, object.seq + 1);
    indexTags(object);
    objects_.emplace(object.id, std::move(object));
  }
}

}  // namespace atmossim
