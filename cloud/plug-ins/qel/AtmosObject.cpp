/*
 * Holds what the plug-in knows of a stored object and converts it to and from the texts used in
 * requests. AtmosObject tracks a position and size, ObjectId carries an id with its image
 * attributes, and ByteRange writes and parses range headers. MetadataList gathers name=value
 * entries in call order, each marked listable or not, and joinMetadata later turns one of the two
 * groups into a single text. The tag methods choose their entries by ObjectKind and build tag
 * paths with the hash helpers.
 */
#include "AtmosObject.h"

#include <cctype>
#include <locale>
#include <sstream>

#include "qel_tag_hash.h"

AtmosObject::AtmosObject() : position(0), size(0) {}

AtmosObject::~AtmosObject() = default;

// Also records that the size was set from outside; growth through advanceAfterWrite leaves
// sizeListed as it is.
void AtmosObject::setSize(uint64_t newSize) {
    size = newSize;
    sizeListed = true;
}

uint64_t AtmosObject::getSize() const { return size; }

void AtmosObject::setPosition(uint64_t newPosition) { position = newPosition; }

// Moves the position behind the bytes written and grows the size only when the write went past the
// end. With size 100, a write of 50 at 100 gives position and size 150; one of 10 at 20 gives
// position 30 and leaves the size at 100. An offset of 101 answers -1 and changes nothing.
int AtmosObject::advanceAfterWrite(uint64_t offset, uint64_t length) {
    // A write can start at most at the end (an append); beyond it would leave a hole.
    if (offset > size) {
        return -1;
    }
    position = offset + length;
    if (position > size) {
        size = position;
    }
    return 0;
}

// Numbers start at 0 and texts empty, so an attribute never set looks the same as one set to 0 or
// to an empty text.
ObjectId::ObjectId()
    : saveas(0),
      flags(0),
      status(0),
      backup_time(0),
      copy_number(0),
      stream_number(0),
      image_type(0),
      fragment_number(0),
      instance_number(0),
      image_size(0) {}

// Delegates to the default constructor so that the numbers are zeroed here as well.
ObjectId::ObjectId(const std::string& idText) : ObjectId() { id = idText; }

ObjectId::ObjectId(const ObjectId& other) = default;

ObjectId& ObjectId::operator=(const ObjectId& other) = default;

ObjectId::~ObjectId() = default;

bool ObjectId::isIdEmpty() const { return id.empty(); }

std::string ObjectId::getId() const { return id; }
// Returns the object itself so that calls can be chained; the other setters return nothing.
ObjectId& ObjectId::setId(const std::string& value) {
    id = value;
    return *this;
}

// The text getters return copies, which stay unchanged when the attribute is set again.
std::string ObjectId::getLsuName() const { return lsu_name; }
void ObjectId::setLsuName(const std::string& value) { lsu_name = value; }
std::string ObjectId::getImageName() const { return image_name; }
void ObjectId::setImageName(const std::string& value) { image_name = value; }
std::string ObjectId::getPolicy() const { return policy; }
void ObjectId::setPolicy(const std::string& value) { policy = value; }
std::string ObjectId::getDate() const { return date; }
void ObjectId::setDate(const std::string& value) { date = value; }
std::string ObjectId::getFullDate() const { return full_date; }
void ObjectId::setFullDate(const std::string& value) { full_date = value; }
std::string ObjectId::getFormat() const { return format; }
void ObjectId::setFormat(const std::string& value) { format = value; }
std::string ObjectId::getDpaId() const { return DPA_Id; }
void ObjectId::setDpaId(const std::string& value) { DPA_Id = value; }
std::string ObjectId::getDpaVersion() const { return DPA_Version; }
void ObjectId::setDpaVersion(const std::string& value) { DPA_Version = value; }
std::string ObjectId::getMasterServer() const { return master_server; }
void ObjectId::setMasterServer(const std::string& value) { master_server = value; }
std::string ObjectId::getClient() const { return client; }
void ObjectId::setClient(const std::string& value) { client = value; }
std::string ObjectId::getSlpName() const { return SLP_name; }
void ObjectId::setSlpName(const std::string& value) { SLP_name = value; }

uint32_t ObjectId::getSaveAs() const { return saveas; }
void ObjectId::setSaveAs(uint32_t value) { saveas = value; }
uint32_t ObjectId::getFlags() const { return flags; }
void ObjectId::setFlags(uint32_t value) { flags = value; }
uint32_t ObjectId::getStatus() const { return status; }
void ObjectId::setStatus(uint32_t value) { status = value; }
uint32_t ObjectId::getBackupTime() const { return backup_time; }
void ObjectId::setBackupTime(uint32_t value) { backup_time = value; }
uint32_t ObjectId::getCopyNumber() const { return copy_number; }
void ObjectId::setCopyNumber(uint32_t value) { copy_number = value; }
uint32_t ObjectId::getStreamNumber() const { return stream_number; }
void ObjectId::setStreamNumber(uint32_t value) { stream_number = value; }
uint32_t ObjectId::getImageType() const { return image_type; }
void ObjectId::setImageType(uint32_t value) { image_type = value; }
uint32_t ObjectId::getFragmentNumber() const { return fragment_number; }
void ObjectId::setFragmentNumber(uint32_t value) { fragment_number = value; }
uint32_t ObjectId::getInstanceNumber() const { return instance_number; }
void ObjectId::setInstanceNumber(uint32_t value) { instance_number = value; }

uint64_t ObjectId::getImageSize() const { return image_size; }
void ObjectId::setImageSize(uint64_t value) { image_size = value; }

Metadata::Metadata(std::string entryName, std::string entryValue, bool isListableEntry)
    : name(std::move(entryName)), value(std::move(entryValue)), listable(isListableEntry) {}

Metadata::Metadata(const Metadata& other) = default;

Metadata& Metadata::operator=(const Metadata& other) = default;

Metadata::~Metadata() = default;

std::string Metadata::toNameValue() const { return name + "=" + value; }

bool Metadata::isListable() const { return listable; }

// A reference into this entry: it ends with the entry, and for one held in a MetadataList also
// when a later add makes the vector move its elements.
const std::string& Metadata::getName() const { return name; }

const std::string& Metadata::getValue() const { return value; }

// Both ends are inclusive, so 0 and 99 stand for 100 bytes, and an empty range cannot be
// expressed.
ByteRange::ByteRange(uint64_t firstByte, uint64_t lastByte) : first(firstByte), last(lastByte) {}

std::string ByteRange::toHeaderValue() const {
    return "Bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

namespace {

// Plain decimal digits from pos on, at least one, within 64 bits; pos moves
// past them.
bool readDecimal(const std::string& text, size_t& pos, uint64_t& value) {
    const size_t start = pos;
    value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        const uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
        // Tests before multiplying, since the product would wrap unnoticed. With UINT64_MAX at
        // 18446744073709551615 and value at 1844674407370955161, a digit 5 still fits, while 6
        // lowers the limit to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
        ++pos;
    }
    return pos > start;
}

}  // namespace

// Accepts exactly 44 lower-case hexadecimal digits; a capital A to F fails, as does an empty text.
bool isStoreObjectId(const std::string& id) {
    if (id.size() != 44) return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Reads "bytes", the character in unit, then first-last. With a blank as unit a total must follow,
// as in "bytes 0-99/200"; with '=' the text ends after the range, as in "bytes=0-99". The outputs
// are written only once the whole text has been accepted, so a false answer leaves them untouched.
bool ByteRange::parse(const std::string& text, char unit, ByteRange& range, uint64_t* total, bool* totalKnown) {
    static const char kUnit[] = "bytes";
    const size_t unitLength = sizeof kUnit - 1;
    // Refusing texts of 5 characters or fewer first makes sure that text[5] exists.
    if (text.size() <= unitLength || text[unitLength] != unit) return false;
    for (size_t i = 0; i < unitLength; ++i) {
        // The cast matters because tolower is undefined for negative char values.
        if (std::tolower(static_cast<unsigned char>(text[i])) != kUnit[i]) return false;
    }
    size_t pos = unitLength + 1;
    uint64_t first = 0, last = 0;
    // The order counts: pos is checked against the end before the character there is read and
    // stepped over. Both numbers are required, so the open forms "bytes=5-" and "bytes=-5" are
    // refused.
    if (!readDecimal(text, pos, first) || pos >= text.size() || text[pos++] != '-' ||
        !readDecimal(text, pos, last) || last < first) {
        return false;
    }
    uint64_t length = 0;
    bool known = false;
    if (unit == ' ') {
        if (pos >= text.size() || text[pos++] != '/') return false;
        // A '*' stands for an unknown total and is accepted only as the last character.
        if (pos + 1 == text.size() && text[pos] == '*') {
            ++pos;
        } else {
            // last is a zero-based position, so the total must be larger: "0-99/100" passes and
            // "0-99/99" does not.
            if (!readDecimal(text, pos, length) || length <= last) return false;
            known = true;
        }
    }
    // Anything left over, such as a second range after a comma, refuses the whole text.
    if (pos != text.size()) return false;
    range = ByteRange(first, last);
    // An unknown or absent total is given as 0. No known total can be 0, as it must exceed last.
    if (total != nullptr) *total = length;
    if (totalKnown != nullptr) *totalKnown = known;
    return true;
}

// addImageTags indexes this table with an ObjectKind, so the entries must stay in the order of the
// kinds' values.
const std::string objectTagPrefixes[kObjectKindCount] = {
    "is_lsu/",       "is_block_map/",   "is_block_data/", "is_reference/", "is_metadata/",
    "is_deleted/",   "is_lsuprofile/",  "is_event/",      "is_delmarker/", "is_refcount/",
};

MetadataList::MetadataList() = default;

MetadataList::~MetadataList() = default;

// Appends without looking for the key, so adding a key twice keeps both entries in call order.
void MetadataList::add(const std::string& key, const std::string& value, bool listable) {
    entries.emplace_back(key, value, listable);
}

void MetadataList::add(const std::string& key, uint32_t value, bool listable) {
    // The readers take digits up to the first other character, so a digit
    // group separator of the process's locale would corrupt the stored value.
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << value;
    entries.emplace_back(key, text.str(), listable);
}

// The setters from here to setInstanceNumber fix the key and add a non-listable entry. They append
// as add does: a second call does not replace the first value.
void MetadataList::setImageVersion(const std::string& value) { add("image_version", value, false); }
void MetadataList::setDate(const std::string& value) { add("date", value, false); }
void MetadataList::setPolicy(const std::string& value) { add("policy", value, false); }
void MetadataList::setSaveAs(uint32_t value) { add("saveas", value, false); }
void MetadataList::setFlags(uint32_t value) { add("flags", value, false); }
void MetadataList::setStatus(uint32_t value) { add("status", value, false); }

// Formats the number here because the numeric add takes only 32 bits: 5000000000 would arrive
// there as 705032704.
void MetadataList::setImageSize(uint64_t value) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << value;
    add("image_size", text.str(), false);
}

void MetadataList::setFullDate(const std::string& value) { add("full_date", value, false); }
void MetadataList::setFormat(const std::string& value) { add("format", value, false); }
void MetadataList::setDpaId(const std::string& value) { add("DPA_Id", value, false); }
void MetadataList::setDpaVersion(const std::string& value) { add("DPA_Version", value, false); }
void MetadataList::setMasterServer(const std::string& value) { add("master_server", value, false); }
void MetadataList::setClient(const std::string& value) { add("client", value, false); }
void MetadataList::setSlpName(const std::string& value) { add("SLP_name", value, false); }
void MetadataList::setBackupTime(uint32_t value) { add("backup_time", value, false); }
void MetadataList::setCopyNumber(uint32_t value) { add("copy_number", value, false); }
void MetadataList::setStreamNumber(uint32_t value) { add("stream_number", value, false); }
void MetadataList::setImageType(uint32_t value) { add("image_type", value, false); }
void MetadataList::setFragmentNumber(uint32_t value) { add("fragment_number", value, false); }
void MetadataList::setInstanceNumber(uint32_t value) { add("instance_number", value, false); }

// Picks the entries whose mark equals listable and joins them with commas, none at the end. After
// addLsuTags for a KIND_LSU named A, true gives "is_lsu=1" and false gives "lsu_name=A". No
// matching entry gives an empty text.
std::string MetadataList::joinMetadata(bool listable) const {
    std::string joined;
    bool firstItem = true;
    for (const Metadata& entry : entries) {
        if (entry.isListable() != listable) {
            continue;
        }
        if (!firstItem) {
            joined += ",";
        }
        joined += entry.toNameValue();
        firstItem = false;
    }
    return joined;
}

void MetadataList::addLsuTags(const std::string& lsuName, ObjectKind kind, const std::string& imageName) {
    if (kind == KIND_BLOCK_MAP) {
        // Without an image name there is no bucket to compute, and the return also skips the plain
        // lsu_name entry below.
        if (imageName.empty()) {
            return;
        }
        // Image objects of an LSU are spread over buckets of their names.
        add("is_block_map/" + lsuName + "/" + tagHashShort(imageName), "lsu_name", true);
    } else if (kind == KIND_LSU) {
        add("is_lsu", "1", true);
    }
    add("lsu_name", lsuName, false);
}

// References are left to addReferenceTags. For the other kinds the tag's value is the key of the
// plain entry that holds the name itself.
void MetadataList::addImageTags(const std::string& name, ObjectKind kind) {
    if (kind == KIND_REFERENCE) {
        return;
    }
    add(makeHashedTagPath(objectTagPrefixes[kind], name), "image_name", true);
    add("image_name", name, false);
}

void MetadataList::addReferenceTags(const std::string& referringName, const std::string& referredName,
                                    ObjectKind kind) {
    if (kind != KIND_REFERENCE) {
        return;
    }
    // Two tags are added: the path of the referred image, and the same path with the referring
    // name below it. If B refers to A and A's path is P, they are P and P/B, while the plain
    // image_name entry holds A.
    const std::string referred = makeHashedTagPath(objectTagPrefixes[KIND_REFERENCE], referredName);
    add(referred, "image_name", true);
    add(referred + "/" + referringName, "image_name", true);
    add("image_name", referredName, false);
}

// The one place that forms this path, so a tag built for a search matches the one addImagePartTags
// stores.
std::string imagePartTag(const std::string& imageName) { return makeHashedTagPath("is_image_part/", imageName); }

void MetadataList::addImagePartTags(const std::string& imageName, const std::string& imageId) {
    add(imagePartTag(imageName), "image_name", true);
    add("image_id", imageId, false);
}

// Gives access to the list itself, not a copy; a later add can invalidate iterators and element
// references taken from it.
const std::vector<Metadata>& MetadataList::getEntries() const { return entries; }
