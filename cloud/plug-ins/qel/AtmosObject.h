// Plain values through which the client and the plug-in speak of stored
// objects: an object's size and position, its id with the image description
// its user metadata carries, one metadata entry, a byte range, and the list of
// entries (with the object's tags) that a create request sends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class AtmosObject {
public:
    AtmosObject();
    virtual ~AtmosObject();

    // Setting a size makes it known.
    void setSize(uint64_t newSize);
    uint64_t getSize() const;
    // Whether the size is known: set, or given by a listing as a plain decimal
    // number. An object whose size is not known cannot be read whole.
    bool isSizeListed() const { return sizeListed; }
    void setSizeListed(bool listed) { sizeListed = listed; }
    void setPosition(uint64_t newPosition);

    // Bookkeeping after a successful write of length bytes at offset:
    // 0, or -1 (nothing changed) when offset lies beyond the known size.
    int advanceAfterWrite(uint64_t offset, uint64_t length);

private:
    uint64_t position;
    uint64_t size;
    bool sizeListed = false;
};

class ObjectId : public AtmosObject {
public:
    ObjectId();
    explicit ObjectId(const std::string& id);
    ObjectId(const ObjectId& other);
    ObjectId& operator=(const ObjectId& other);
    virtual ~ObjectId();

    bool isIdEmpty() const;

    std::string getId() const;
    ObjectId& setId(const std::string& value);

    std::string getLsuName() const;
    void setLsuName(const std::string& value);
    std::string getImageName() const;
    void setImageName(const std::string& value);
    std::string getPolicy() const;
    void setPolicy(const std::string& value);
    std::string getDate() const;
    void setDate(const std::string& value);
    std::string getFullDate() const;
    void setFullDate(const std::string& value);
    std::string getFormat() const;
    void setFormat(const std::string& value);
    std::string getDpaId() const;
    void setDpaId(const std::string& value);
    std::string getDpaVersion() const;
    void setDpaVersion(const std::string& value);
    std::string getMasterServer() const;
    void setMasterServer(const std::string& value);
    std::string getClient() const;
    void setClient(const std::string& value);
    std::string getSlpName() const;
    void setSlpName(const std::string& value);

    uint32_t getSaveAs() const;
    void setSaveAs(uint32_t value);
    uint32_t getFlags() const;
    void setFlags(uint32_t value);
    uint32_t getStatus() const;
    void setStatus(uint32_t value);
    uint32_t getBackupTime() const;
    void setBackupTime(uint32_t value);
    uint32_t getCopyNumber() const;
    void setCopyNumber(uint32_t value);
    uint32_t getStreamNumber() const;
    void setStreamNumber(uint32_t value);
    uint32_t getImageType() const;
    void setImageType(uint32_t value);
    uint32_t getFragmentNumber() const;
    void setFragmentNumber(uint32_t value);
    uint32_t getInstanceNumber() const;
    void setInstanceNumber(uint32_t value);

    uint64_t getImageSize() const;
    void setImageSize(uint64_t value);

    // Of an object that belongs to an image: the id of the image object it
    // was made for ("image_id"), which tells the generations of one image
    // name apart; of a reference object also the referring image's name
    // ("referring_image"); of an image object the state of its block map
    // that an inclusion from it relies on ("map_token").
    const std::string& getImageId() const { return image_id; }
    void setImageId(const std::string& value) { image_id = value; }
    const std::string& getReferringImage() const { return referring_image; }
    void setReferringImage(const std::string& value) { referring_image = value; }
    const std::string& getMapToken() const { return map_token; }
    void setMapToken(const std::string& value) { map_token = value; }

private:
    std::string id;
    std::string lsu_name;
    std::string image_name;
    std::string policy;
    std::string date;
    std::string full_date;
    std::string format;
    std::string DPA_Id;
    std::string DPA_Version;
    std::string master_server;
    std::string client;
    std::string SLP_name;
    uint32_t saveas;
    uint32_t flags;
    uint32_t status;
    uint32_t backup_time;
    uint32_t copy_number;
    uint32_t stream_number;
    uint32_t image_type;
    uint32_t fragment_number;
    uint32_t instance_number;
    uint64_t image_size;
    std::string image_id;
    std::string referring_image;
    std::string map_token;
};

class Metadata {
public:
    Metadata(std::string name, std::string value, bool listable);
    Metadata(const Metadata& other);
    Metadata& operator=(const Metadata& other);
    virtual ~Metadata();

    // name=value, nothing escaped or trimmed.
    std::string toNameValue() const;
    bool isListable() const;
    const std::string& getName() const;
    const std::string& getValue() const;

private:
    std::string name;
    std::string value;
    bool listable;
};

// Whether id has the form of the ids the store hands out: 44 lower-case
// hexadecimal characters. Only such an id, taken from a stored text, goes
// into a request's path.
bool isStoreObjectId(const std::string& id);

// First and last byte of a ranged request, both inclusive.
struct ByteRange {
    ByteRange(uint64_t first, uint64_t last);

    // The value of the "range" request header: Bytes=first-last.
    std::string toHeaderValue() const;
    // Reads "<unit>=first-last" (the unit "bytes" in any letter case, plain
    // decimal numbers, first not after last), as toHeaderValue writes it when
    // unit is "=", and "bytes first-last/<total or *>" as a Content-Range
    // answer header holds it when unit is " ". total is 0 and totalKnown
    // false for "*". False for anything else.
    static bool parse(const std::string& text, char unit, ByteRange& range, uint64_t* total = nullptr,
                      bool* totalKnown = nullptr);

    uint64_t first;
    uint64_t last;
};

// Kinds of stored objects; the index into objectTagPrefixes.
enum ObjectKind {
    KIND_LSU = 0,
    KIND_BLOCK_MAP = 1,
    KIND_BLOCK_DATA = 2,
    KIND_REFERENCE = 3,
    KIND_METADATA = 4,
    KIND_DELETED = 5,
    KIND_LSU_PROFILE = 6,
    KIND_EVENT = 7,
    KIND_DELMARKER = 8,
    KIND_REFCOUNT = 9,
};

constexpr int kObjectKindCount = 10;

// Tag prefix of each ObjectKind, built at load and read-only afterwards.
extern const std::string objectTagPrefixes[kObjectKindCount];

// The tag of every object made for the image of that name (its blocks,
// reference objects and metadata object, of any write pass): a deletion
// finds them all through it.
std::string imagePartTag(const std::string& imageName);

// Tagging formats: prefix, two hash buckets and the name; or prefix and name.
constexpr int TAG_NEW = 1;
constexpr int TAG_OLD = 2;

// The "image_version" of every object the plug-in makes.
constexpr const char* kImageVersion = "1.0";
// The "status" every object is created with; the close of an image changes
// that of its image object.
constexpr uint32_t kCreatedStatus = 33;

// The user metadata of one create request, in the order added. Entries are
// never merged: a key added twice is sent twice.
class MetadataList {
public:
    MetadataList();
    ~MetadataList();

    void add(const std::string& key, const std::string& value, bool listable);
    void add(const std::string& key, uint32_t value, bool listable);

    void setImageVersion(const std::string& value);
    void setDate(const std::string& value);
    void setPolicy(const std::string& value);
    void setSaveAs(uint32_t value);
    void setFlags(uint32_t value);
    void setStatus(uint32_t value);
    void setImageSize(uint64_t value);
    void setFullDate(const std::string& value);
    void setFormat(const std::string& value);
    void setDpaId(const std::string& value);
    void setDpaVersion(const std::string& value);
    void setMasterServer(const std::string& value);
    void setClient(const std::string& value);
    void setSlpName(const std::string& value);
    void setBackupTime(uint32_t value);
    void setCopyNumber(uint32_t value);
    void setStreamNumber(uint32_t value);
    void setImageType(uint32_t value);
    void setFragmentNumber(uint32_t value);
    void setInstanceNumber(uint32_t value);

    // Wire form of the entries whose listable flag equals the argument:
    // name=value items joined by "," without blanks.
    std::string joinMetadata(bool listable) const;

    void addLsuTags(const std::string& lsuName, ObjectKind kind, const std::string& imageName);
    void addImageTags(const std::string& name, ObjectKind kind);
    void addReferenceTags(const std::string& referringName, const std::string& referredName, ObjectKind kind);
    // The listable tag that every object made for an image carries, whatever
    // its kind (imagePartTag), and the id of the image object it belongs to.
    void addImagePartTags(const std::string& imageName, const std::string& imageId);

    const std::vector<Metadata>& getEntries() const;

private:
    std::vector<Metadata> entries;
};
