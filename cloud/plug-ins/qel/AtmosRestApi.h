// The Atmos REST client: every access of the plug-in to the object store is one
// of its operations. Each operation builds one request header, hands it to the
// client's CurlRequest and answers a host status code (0 on success, otherwise
// the failed request's status unchanged).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AtmosObject.h"
#include "AtmosRestHeader.h"
#include "CurlSettings.h"
#include "sts_session.h"

class ListingReader;
class CurlRequest;
struct stsp_server_handle_s;

// The abstract store interface. Callers in the plug-in reach these five
// operations through its slots; the order of the slots is fixed.
class AtmosInterface {
public:
    virtual ~AtmosInterface() {}
    virtual int createObject(const MetadataList& metadata, ObjectId& object) = 0;
    virtual int deleteObject(ObjectId& object) = 0;
    virtual int readObject(ObjectId& object, void* buffer, uint64_t offset, uint64_t length,
                           uint64_t* received) = 0;
    virtual int updateObject(ObjectId& object, const void* data, uint64_t offset, uint64_t length,
                             uint64_t* written) = 0;
    virtual int appendObject(ObjectId& object, const void* data, uint64_t length, uint64_t* written) = 0;
};

// Of several objects that carry one name (a create that the store applied
// twice), the one that every lookup takes, whatever order the store lists
// them in: the larger body first (the object written fully), then one whose
// status a close has changed, then the smaller id. True when a comes first.
bool isPreferredObject(const ObjectId& a, const ObjectId& b);
// Index of the preferred object with an id, objects.size() when there is none.
size_t preferredObject(const std::vector<ObjectId>& objects);

// Splits a listable-tags header value at every run of commas and blanks and
// appends the pieces in order; empty pieces are dropped.
void splitListableTags(const std::string& text, std::vector<std::string>& out);

// How a create finds the object it made when the store may have made it
// although its answer was lost: the tag that only that object carries, or
// for an LSU object (found through "is_lsu") the LSU name.
struct CreateIdentity {
    std::string tag;
    std::string lsuName;
};

// One request of a batch that several requests in flight carry out; its
// status and result come back in the same record.
struct RangedRead {
    ObjectId object;
    char* buffer = nullptr;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t received = 0;
    int status = 0;
};
struct ObjectCreate {
    MetadataList metadata;
    CreateIdentity identity;
    ObjectId object;
    int status = 0;
};
struct RangedWrite {
    ObjectId* object = nullptr;
    const char* data = nullptr;
    uint64_t offset = 0;
    uint64_t length = 0;
    int status = 0;
    bool inDoubt = false;  // as lastRequestInDoubt
};
struct TagProbe {
    std::string tag;
    bool carried = false;  // some object carries the tag
    std::vector<ObjectId> objects;  // those of the first page
    std::string token;              // more pages follow
    int status = 0;
};

// One request of a batch of several kinds that go out together: a lookup of
// every object that carries a tag, a read of an object's whole body (of its
// listed size, at most bound bytes), a delete, or the update of one user
// metadata entry. Its results come back in the same record.
struct StoreRequest {
    enum Kind { Lookup, Read, Delete, SetMetadata, Create, Replace };
    Kind kind = Lookup;
    std::string tag;                  // Lookup
    ObjectId object;                  // Read, Delete, SetMetadata; Create: the new object
    uint64_t bound = 0;               // Read
    std::string name;                 // SetMetadata
    std::string value;
    MetadataList metadata;            // Create, found again by its identity
    CreateIdentity identity;
    std::string content;              // Create: the first body; Replace: the whole new body
    // out
    int status = 0;                   // a lookup of a tag no object carries answers 0
    std::vector<ObjectId> objects;    // Lookup: every page
    std::string body;                 // Read

    static StoreRequest lookup(const std::string& tag);
    static StoreRequest read(const ObjectId& object, uint64_t bound);
    static StoreRequest remove(const ObjectId& object);
    static StoreRequest setMetadata(const ObjectId& object, const std::string& name, const std::string& value);
    static StoreRequest create(const MetadataList& metadata, const CreateIdentity& identity,
                               const std::string& content = std::string());
    static StoreRequest replace(const ObjectId& object, const std::string& content);
};

class AtmosRestApi : public AtmosInterface {
public:
    AtmosRestApi();
    ~AtmosRestApi() override;
    // One client per server handle; it owns the transport of its requests.
    AtmosRestApi(const AtmosRestApi&) = delete;
    AtmosRestApi& operator=(const AtmosRestApi&) = delete;

    int createObject(const MetadataList& metadata, ObjectId& object) override;
    int deleteObject(ObjectId& object) override;
    int readObject(ObjectId& object, void* buffer, uint64_t offset, uint64_t length,
                   uint64_t* received) override;
    int updateObject(ObjectId& object, const void* data, uint64_t offset, uint64_t length,
                     uint64_t* written) override;
    int appendObject(ObjectId& object, const void* data, uint64_t length, uint64_t* written) override;

    // A create that the transport may send again after a failure that may
    // have reached the store, once a lookup of the identity finds nothing;
    // when the lookup finds the object, that object is taken. The plain
    // create above is never sent again after such a failure. A content given
    // is the new object's whole body from the start (it must outlive the call).
    int createObject(const MetadataList& metadata, ObjectId& object, const CreateIdentity& identity,
                     const std::string* content = nullptr);

    // Set-up, made once by the server open before the first request.
    void setEndpoint(const AtmosEndpoint& endpoint);
    void setCaCertFile(const std::string& path);
    void setSession(sts_session_def_v7_t* session);
    void setLogOwner(stsp_server_handle_s* owner);
    void setTransportSettings(const CurlSettings& settings);
    void setProxy(int type, const std::string& address, uint32_t port, int tunnel);
    void setTagFormat(int format);
    int getTagFormat();
    stsp_server_handle_s* logOwner() const { return logOwner_; }
    // The last request went out again after an attempt that may have reached
    // the store: that attempt may still be applied late.
    bool lastRequestInDoubt() const;

    // Ranged reads that next() hands out when their turn comes (null: no
    // more), at most inFlight in flight, each with the retry rules of its
    // single form; ended() hears of each one with its status and received
    // set. Each read stays the caller's and must live until it has ended;
    // only the requests in flight are built. 0, or the status of the first
    // read handed out that failed.
    int readEach(const std::function<RangedRead*()>& next, const std::function<void(RangedRead&)>& ended,
                 size_t inFlight);
    // The same operations for several objects at once, with at most inFlight
    // requests in flight; each request has the retry rules of its single
    // form. 0, or the status of the first one (in order) that failed.
    int createObjects(std::vector<ObjectCreate>& creates, size_t inFlight);
    int updateObjects(std::vector<RangedWrite>& writes, size_t inFlight);
    // Whether any object carries each tag (the first page of its listing).
    int probeTags(std::vector<TagProbe>& probes, size_t inFlight);
    // The requests together, at most inFlight in flight (a lookup's further
    // pages, and the retries of a request whose first attempt failed, after
    // them), each with the retry rules of its single form: 0, or the status of
    // the first one that failed, in order; each request's own status is set.
    int performAll(std::vector<StoreRequest>& requests, size_t inFlight);

    int truncateObject(ObjectId& object, uint64_t size);

    // ---- replaceObject (added for the image close) ----
    // Replaces the object's whole content by length bytes of data in one PUT
    // without a range; length 0 leaves it empty. Either the new content is
    // stored or the old one stays. On success size and position become
    // length and written is set to length.
    int replaceObject(ObjectId& object, const void* data, uint64_t length, uint64_t* written);
    // ---- end of replaceObject ----

    int updateUserMetadata(ObjectId& object, const std::string& name, const std::string& value);
    int getServerVersion(std::string& version);
    int checkAlive();

    // Lookups by tag. Every page of the tag is read and the preferred object
    // taken (isPreferredObject).
    int get_object_id(std::string tag, ObjectId& object);
    // Every object that carries the tag, with the lookup's metadata; 2060018
    // when the store knows no such tag.
    int findObjects(const char* fn, const std::string& tag, std::vector<ObjectId>& objects);
    // Every object of a kind and a name, or every reference object of a pair,
    // tagged in either format (each id once): 0, also when there is none, or
    // the failure of a listing.
    int findNamedObjects(ObjectKind kind, const std::string& name, std::vector<ObjectId>& objects);
    // Every object that carries any of the tags, the tags listed at once.
    int findObjectsOfTags(const std::vector<std::string>& tags, std::vector<ObjectId>& objects);
    // The same, the objects of each tag apart (none for a tag the store does
    // not know); statuses[i] is the status of the listing of tags[i]. 0, or
    // the first failure in tag order.
    int findObjectsOfEachTag(const std::vector<std::string>& tags, std::vector<std::vector<ObjectId>>& objects,
                             std::vector<int>& statuses);
    int findReferenceObjects(const std::string& referring, const std::string& referred,
                             std::vector<ObjectId>& objects);
    // The tag of all reference objects that name the referred image, and of
    // the one of a pair, in the given tagging format.
    static std::string referenceTagIn(int format, const std::string& referred);
    static std::string pairTagIn(int format, const std::string& referring, const std::string& referred);
    // The tag of a kind and a name in the given tagging format.
    static std::string objectTagIn(int format, ObjectKind kind, const std::string& name);
    // Deletes every object of the list but the one at keep, logging each; a
    // failed delete is logged and passed over.
    void removeExtraObjects(const char* fn, std::vector<ObjectId>& objects, size_t keep);
    // KIND_LSU is looked up through findLsuObject, every other kind by the tag
    // of the kind and the name.
    int openObject(const char* name, ObjectId& object, ObjectKind kind);
    // The LSU object of that name, through the "is_lsu" listing and "lsu_name".
    int findLsuObject(const std::string& lsuName, ObjectId& object);
    int openReferenceImage(const char* referring, const char* referred, ObjectId& object);
    int openObjectWithUnknownTagFormat(const char* name, ObjectId& object, ObjectKind kind, int* format);

    // Paged listings. A limit of 0 means no limit; a positive limit stops once
    // the list holds that many entries.
    int getObjectList(std::vector<ObjectId>& list, std::string tag, int limit);
    int getLSUList(std::vector<std::string>& names, int limit);
    // Every LSU object with its id and "lsu_name".
    int getLSUObjects(std::vector<ObjectId>& objects);
    int getTagList(std::string tag, std::vector<std::string>& children);
    int getReferenceImageList(std::vector<ObjectId>& list, const char* referred, int limit);
    int getImageList(std::vector<ObjectId>& list, const char* lsu, int limit);

    // LSU operations.
    int delete_lsu(const char* lsu);
    int is_lsu_empty(const char* lsu, bool* empty);

private:
    // The first page of a lookup by tag, as a probe or a batch reads it: 0
    // also when no object carries the tag (2060018), a page that is no
    // listing 2060022, or the request's failure.
    int readLookupPage(int status, const std::string& body, const std::string& responseHeaders,
                       const std::string& tag, std::vector<ObjectId>& objects, std::string& token);
    int create(const MetadataList& metadata, ObjectId& object, const CreateIdentity* identity,
               const std::string* content = nullptr);
    // The new object of a create that succeeded: the one its probe found, or
    // the id of its "location" (2060022 when there is none).
    int takeCreated(const MetadataList& metadata, const std::string& responseHeaders, bool recovered,
                    const ObjectId& found, ObjectId& object);
    // 0 and the object when an object of the identity exists, 2060018 when none.
    int findCreated(const CreateIdentity& identity, ObjectId& found);

    // The tag of a kind and a name in the form of the current tagging format.
    std::string objectTag(ObjectKind kind, const std::string& name) const;

    int listLsuObjects(const char* fn, std::vector<ObjectId>& objects);

    // Walks the paged listing of one tag. Before each page `pageSize` says how
    // many entries to ask for (0 or less: stop); `take` reads the page and
    // answers true when the caller has what it wanted. Stops after the page
    // without a token. A failed request is logged under `fn` and answered; a
    // page that is no listing (or holds more objects than asked for), a
    // token handed out twice, pages in a row that bring no new object, or
    // more pages than any store holds answer 2060022.
    int listTagPages(const char* fn, const std::string& tag, const char* systemTags, const char* userTags,
                     const std::function<int64_t()>& pageSize, const std::function<bool(const ListingReader&)>& take);

    AtmosEndpoint endpoint_;
    std::unique_ptr<CurlRequest> curl_;
    stsp_server_handle_s* logOwner_ = nullptr;
    int tagFormat_ = TAG_NEW;
};
