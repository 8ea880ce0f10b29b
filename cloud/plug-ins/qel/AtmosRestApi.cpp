/*
 * Carries the client's object operations to an Atmos store as HTTP requests: reads, writes,
 * creates and deletes of single objects, batches with several in flight, and listings by tag. An
 * operation builds an AtmosRestHeader, hands it with any body or buffer to the shared CurlRequest,
 * and turns the outcome into an sts status. Answer headers and body of a single request stay in
 * that CurlRequest, so they are fetched before the next one goes out. A create can carry an
 * identity by which an object is looked for when its answer got lost. Where several objects share
 * a name, preferredObject picks one by a fixed order.
 */
#include "AtmosRestApi.h"

#include <cinttypes>
#include <memory>
#include <set>
#include <unordered_map>

#include "AtmosXmlParser.h"
#include "CurlRequest.h"
#include "qel_log.h"
#include "qel_tag_hash.h"
#include "sts_status.h"

namespace {

// Largest page a listing asks for.
constexpr int kPageSize = 200;

// Number of image buckets per LSU (the short tag hash gives 0 to 996).
constexpr int kImageBuckets = 997;

// Most pages one listing follows; at 200 objects a page far beyond any store
// we serve, and a bound on a store that never stops handing out tokens.
constexpr int kMaxListingPages = 1000000;

// Pages in a row that bring no object (or child tag) the listing has not
// seen: a store that hands out a new token with the same page again ends
// here, not at the page bound. A store may answer a page without objects
// and a token now and then.
constexpr int kMaxPagesWithoutNews = 16;

// The status every object is created with; a close changes it.
constexpr uint32_t kCreatedStatus = 33;

// The user metadata a single-object lookup asks for, in this order: the
// image description, then what tells who an object belongs to and whether
// its blocks may be shared (the generation, the referring image, the map's
// state).
const char* const kLookupUserTags =
    "image_size,date,full_date,policy,format,DPA_Id,DPA_Version,master_server,client,SLP_name,"
    "saveas,flags,status,backup_time,copy_number,stream_number,image_type,fragment_number,"
    "instance_number,lsu_name,image_name,image_id,referring_image,map_token";

// The user metadata of image listings.
const char* const kListUserTags = "image_name,date,policy,saveas,flags,status";

// Ends in a slash, as kBlockMapPrefix does, so that a name can be appended directly: with the
// image "img1" the plain form is "is_reference/img1".
const char* const kReferencePrefix = "is_reference/";
const char* const kBlockMapPrefix = "is_block_map/";

// The hashed form of the tag of all references to an image in the new
// format, the plain form in any other.
std::string referenceTag(int format, const std::string& referred) {
    if (format == TAG_NEW) return makeHashedTagPath(kReferencePrefix, referred);
    return kReferencePrefix + referred;
}

// The page size for a listing into list with the given limit; -1 when the
// list already holds enough.
int64_t pageSizeFor(int limit, size_t entries) {
    // A limit of 0 means no limit: the page size stays the same however long the list grows.
    if (limit == 0) return kPageSize;
    // Computed as signed 64-bit so that a list longer than the limit gives a negative number
    // instead of wrapping. Limit 250 with 200 entries wants 50; with 260 entries it wants -10,
    // which becomes -1; limit 500 with 100 entries wants 400, which is cut to 200.
    int64_t wanted = static_cast<int64_t>(limit) - static_cast<int64_t>(entries);
    if (wanted <= 0) return -1;
    return wanted < kPageSize ? wanted : kPageSize;
}

// Both metadata kinds go out on every create, empty or not (the transport
// sends an empty header so that it matches the signature).
void setCreateHeaders(AtmosRestHeader& request, const MetadataList& metadata) {
    // joinMetadata selects entries by their listable flag, so each entry goes into exactly one of
    // the two headers.
    request.setHeader("x-emc-listable-meta", metadata.joinMetadata(true));
    request.setHeader("x-emc-meta", metadata.joinMetadata(false));
}

// The range of a ranged read or write; a write also names its length.
// Without a range a PUT would replace the whole object.
void setRangeHeaders(AtmosRestHeader& request, uint64_t offset, uint64_t length, bool write) {
    // Both ends of the range are inclusive, hence the minus one: offset 4096 with length 1024
    // gives Bytes=4096-5119. The length has to be at least 1, because such a range cannot name
    // zero bytes.
    request.setHeader("range", ByteRange(offset, offset + length - 1).toHeaderValue());
    if (write) request.setHeaderNumber("content-length", length);
}

// A first page of a lookup by tag: the metadata every lookup asks for.
void setLookupHeaders(AtmosRestHeader& request, const std::string& tag) {
    // readLookupPage passes the same constant to the parser as the most objects a page may hold,
    // so the two have to change together.
    request.setHeaderNumber("x-emc-limit", kPageSize);
    request.setHeader("x-emc-tags", tag);
    request.setHeader("x-emc-system-tags", "size");
    request.setHeader("x-emc-user-tags", kLookupUserTags);
}

// Makes a POST on an existing object an update of its user metadata. The entry goes out in
// x-emc-meta, the header that setCreateHeaders uses for entries that are not listable.
void setMetadataHeaders(AtmosRestHeader& request, const std::string& name, const std::string& value) {
    request.setQuery("metadata/user");
    request.setHeader("x-emc-meta", name + "=" + value);
}

// Appends the objects of `more` whose ids `into` lacks.
void appendNew(std::vector<ObjectId>& into, const std::vector<ObjectId>& more) {
    for (const ObjectId& object : more) {
        // An object without an id counts as known from the start and is therefore never added:
        // without an id it could be neither compared nor addressed.
        bool known = object.isIdEmpty();
        for (const ObjectId& have : into) known = known || have.getId() == object.getId();
        // Objects added here are compared against in the later rounds, so an id that occurs twice
        // within `more` goes in once: {A} with {B, A, B} becomes {A, B}.
        if (!known) into.push_back(object);
    }
}

}  // namespace

namespace {

// Common start of the factories below. Fields that a kind does not use keep the defaults of
// StoreRequest.
StoreRequest requestOf(StoreRequest::Kind kind, const ObjectId& object) {
    StoreRequest request;
    request.kind = kind;
    request.object = object;
    return request;
}

}  // namespace

// Sets no kind, so it relies on Lookup being the kind a StoreRequest starts with.
StoreRequest StoreRequest::lookup(const std::string& tag) {
    StoreRequest request;
    request.tag = tag;
    return request;
}

// The bound is the largest object size performAll accepts for this read. A larger object, or one
// whose size is not known, ends with STS_ESOFTWARE before any memory is taken or any request is
// sent.
StoreRequest StoreRequest::read(const ObjectId& object, uint64_t bound) {
    StoreRequest request = requestOf(Read, object);
    request.bound = bound;
    return request;
}

StoreRequest StoreRequest::remove(const ObjectId& object) { return requestOf(Delete, object); }

// Starts with an object without an id; performAll puts the new object there once the store has
// made it. The content is copied into the request, so the caller's string may go away, but the
// request has to stay in place while performAll runs, because the transfer points into that copy.
StoreRequest StoreRequest::create(const MetadataList& metadata, const CreateIdentity& identity,
                                  const std::string& content) {
    StoreRequest request = requestOf(Create, ObjectId());
    request.metadata = metadata;
    request.identity = identity;
    request.content = content;
    return request;
}

// Works on a copy of the object: after success the new size and position are found in the
// request's object, not in the one passed here.
StoreRequest StoreRequest::replace(const ObjectId& object, const std::string& content) {
    StoreRequest request = requestOf(Replace, object);
    request.content = content;
    return request;
}

StoreRequest StoreRequest::setMetadata(const ObjectId& object, const std::string& name, const std::string& value) {
    StoreRequest request = requestOf(SetMetadata, object);
    request.name = name;
    request.value = value;
    return request;
}

// Splits at commas and blanks alike and treats a run of them as one separator, so no empty tag
// comes out: "a, b,,c" gives a, b and c. Appends to out without clearing it, which lets getTagList
// collect tags over several pages.
void splitListableTags(const std::string& text, std::vector<std::string>& out) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = text.find_first_not_of(", ", pos);
        // Nothing but separators is left, as after the last tag in "a, ".
        if (start == std::string::npos) break;
        size_t end = text.find_first_of(", ", start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        pos = end;
    }
}

AtmosRestApi::AtmosRestApi() : curl_(new CurlRequest()) {}

AtmosRestApi::~AtmosRestApi() = default;

void AtmosRestApi::setEndpoint(const AtmosEndpoint& endpoint) { endpoint_ = endpoint; }

// Turns peer verification on along with the file, because the CA file only matters while the
// peer's certificate is being checked.
void AtmosRestApi::setCaCertFile(const std::string& path) {
    curl_->setVerifyPeer(true);
    curl_->setCaFile(path);
}

void AtmosRestApi::setSession(sts_session_def_v7_t* session) { curl_->setSession(session); }

// Kept here and handed on as well, so that messages of this class and of the transport go to the
// same owner.
void AtmosRestApi::setLogOwner(stsp_server_handle_s* owner) {
    logOwner_ = owner;
    curl_->setLogOwner(owner);
}

void AtmosRestApi::setTransportSettings(const CurlSettings& settings) { curl_->setSettings(settings); }

void AtmosRestApi::setProxy(int type, const std::string& address, uint32_t port, int tunnel) {
    curl_->setProxy(type, address, port, tunnel);
}

// The format used by objectTag, openReferenceImage and getReferenceImageList. The functions whose
// names end in "In" take a format as an argument and do not look at this one.
void AtmosRestApi::setTagFormat(int format) { tagFormat_ = format; }

int AtmosRestApi::getTagFormat() { return tagFormat_; }

// Speaks of the transport's last request, so it has to be asked before another operation is
// started. Writes sent through updateObjects report their doubt one by one in inDoubt instead.
bool AtmosRestApi::lastRequestInDoubt() const { return curl_->lastInDoubt(); }

// ---------------------------------------------------------------------------
// Operations on one object

int AtmosRestApi::createObject(const MetadataList& metadata, ObjectId& object) {
    // Without an identity the transport gets no probe, so a create whose answer is lost is not
    // searched for and ends with the transport's failure.
    return create(metadata, object, nullptr);
}

int AtmosRestApi::createObject(const MetadataList& metadata, ObjectId& object, const CreateIdentity& identity,
                               const std::string* content) {
    return create(metadata, object, &identity, content);
}

// The probe of a create whose answer was lost: looks for the object that the create may have made.
// An LSU object cannot be found by a tag of its name, so an identity with an lsuName is searched
// for in the whole marker listing, and any other by its tag. STS_ENOOBJ means that no such object
// was found; other failures mean that the search itself did not succeed.
int AtmosRestApi::findCreated(const CreateIdentity& identity, ObjectId& found) {
    if (identity.lsuName.empty()) return get_object_id(identity.tag, found);
    std::vector<ObjectId> all;
    int rc = listLsuObjects("AtmosRestApi::createObject", all);
    if (rc != STS_EOK) return rc;
    std::vector<ObjectId> named;
    for (const ObjectId& candidate : all) {
        // The name has to match whole and in letter case. Ids need no check here, since
        // preferredObject passes over objects without one.
        if (candidate.getLsuName() == identity.lsuName) named.push_back(candidate);
    }
    const size_t best = preferredObject(named);
    // An index equal to the size is the "none" answer of preferredObject and must not be used to
    // index the list.
    if (best == named.size()) return STS_ENOOBJ;
    found = named[best];
    return STS_EOK;
}

int AtmosRestApi::create(const MetadataList& metadata, ObjectId& object, const CreateIdentity* identity,
                         const std::string* content) {
    static const char* const fn = "AtmosRestApi::createObject";
    AtmosRestHeader request(HTTP_POST, endpoint_);
    setCreateHeaders(request, metadata);
    // Null and empty content both send a create without a body. They differ afterwards: empty
    // content makes the size of the new object known, as 0, while null sets no size.
    if (content != nullptr && !content->empty()) {
        request.setHeaderNumber("content-length", content->size());
        curl_->setPostBody(content->data(), content->size());
    }
    ObjectId found;
    // The probe writes into found through the reference it captures, so found has to be declared
    // before the request and live until takeCreated has read it.
    int rc = identity != nullptr
                 ? curl_->perform(request, HTTP_POST, [&]() { return findCreated(*identity, found); })
                 : curl_->perform(request, HTTP_POST);
    if (rc != STS_EOK) {
        logMessage(logOwner_, fn, QEL_LOG_ERROR, "curl_->perform:%d.", rc);
        return rc;
    }
    // Whether the probe recovered the object is asked only when an identity was given, because
    // without a probe found is still empty.
    rc = takeCreated(metadata, curl_->getResponseHeaders(), identity != nullptr && curl_->lastRecoveredByProbe(),
                     found, object);
    if (rc == STS_EOK && content != nullptr) object.setSize(content->size());
    return rc;
}

// Settles the id of a new object for single and batched creates alike: from the probe's find when
// the answer was lost, otherwise from the "location" header. object is assigned only on success,
// so a failed create leaves the caller's value as it was.
int AtmosRestApi::takeCreated(const MetadataList& metadata, const std::string& responseHeaders, bool recovered,
                              const ObjectId& found, ObjectId& object) {
    static const char* const fn = "AtmosRestApi::createObject";
    ObjectId created;
    // Only the id of the find is carried over, not the size and description that the listing gave
    // with it.
    if (recovered) {
        // The store made the object although its answer was lost.
        created = ObjectId(found.getId());
    } else {
        AtmosRestHeader response(responseHeaders);
        created = response.readLocationId();
        if (created.isIdEmpty()) {
            // The callers take 0 to mean the value now names the new object, so a
            // create without an id in "location" must fail.
            logMessage(logOwner_, fn, QEL_LOG_ERROR, "no object id in location header:%s.",
                       response.getHeader("location").c_str());
            return STS_ESOFTWARE;
        }
    }
    object = created;
    logMessage(logOwner_, fn, QEL_LOG_DEBUG, "created %s", metadata.joinMetadata(true).c_str());
    return STS_EOK;
}

// An object that is already gone comes back as STS_ENOOBJ and is logged like any failure. Callers
// for whom that is as good as a deletion, such as removeExtraObjects, test for it themselves.
int AtmosRestApi::deleteObject(ObjectId& object) {
    AtmosRestHeader request(HTTP_DELETE, endpoint_, object);
    int rc = curl_->perform(request, HTTP_DELETE);
    if (rc != STS_EOK) {
        logMessage(logOwner_, "AtmosRestApi::deleteObject", QEL_LOG_ERROR, "curl_->perform:%d.", rc);
    }
    return rc;
}

int AtmosRestApi::readObject(ObjectId& object, void* buffer, uint64_t offset, uint64_t length,
                             uint64_t* received) {
    AtmosRestHeader request(HTTP_GET, endpoint_, object);
    // A plain read range: unlike a write it sends no content-length, since a GET has no body here.
    setRangeHeaders(request, offset, length, false);
    // The body lands in the caller's buffer, never in a string of ours.
    curl_->setGetBuffer(static_cast<char*>(buffer), length);
    int rc = curl_->perform(request, HTTP_GET);
    *received = curl_->takeReceivedLength();
    // The received count has already been handed over at this point, so the caller gets it for a
    // failed read too.
    if (rc != STS_EOK) {
        logMessage(logOwner_, "AtmosRestApi::readObject", QEL_LOG_ERROR, "curl_->perform:%d.", rc);
        return rc;
    }
    object.setPosition(offset + length);
    return STS_EOK;
}

int AtmosRestApi::updateObject(ObjectId& object, const void* data, uint64_t offset, uint64_t length,
                               uint64_t* written) {
    AtmosRestHeader request(HTTP_PUT, endpoint_, object);
    setRangeHeaders(request, offset, length, true);
    curl_->setPutBuffer(static_cast<const char*>(data), length);
    int rc = curl_->perform(request, HTTP_PUT);
    // A failure returns before *written and the object's size and position are touched, so
    // *written holds a count only when the status is STS_EOK.
    if (rc != STS_EOK) {
        logMessage(logOwner_, "AtmosRestApi::updateObject", QEL_LOG_ERROR, "curl_->perform:%d.", rc);
        return rc;
    }
    object.advanceAfterWrite(offset, length);
    *written = length;
    return STS_EOK;
}

// The end of the object is the size kept in object, not one asked of the store: with size 1000 and
// length 24, bytes 1000 to 1023 are written. The kept size therefore has to be current; one that
// lags behind would make the write cover existing bytes.
int AtmosRestApi::appendObject(ObjectId& object, const void* data, uint64_t length, uint64_t* written) {
    return updateObject(object, data, object.getSize(), length, written);
}

// ---------------------------------------------------------------------------
// Several requests in flight

int AtmosRestApi::readEach(const std::function<RangedRead*()>& next, const std::function<void(RangedRead&)>& ended,
                           size_t inFlight) {
    // A read's request is built when its turn comes and goes when it ends.
    struct Pending {
        // Belongs to the caller and has to stay alive, buffer included, until ended has been
        // called with it.
        RangedRead* read = nullptr;
        // transfer.request points to this header, so the two live and go together in one Pending.
        std::unique_ptr<AtmosRestHeader> request;
        CurlRequest::Transfer transfer;
    };
    // Keyed by the address of the transfer inside its heap-allocated Pending. That address does
    // not change when the unique_ptr is moved or the map rehashes, which is how the end callback
    // finds its way from a transfer back to the read.
    std::unordered_map<const CurlRequest::Transfer*, std::unique_ptr<Pending>> pending;
    return curl_->performEach(
        [&]() -> CurlRequest::Transfer* {
            RangedRead* read = next();
            // A null from the caller's source means that there are no more reads and is passed on
            // with that meaning.
            if (read == nullptr) return nullptr;
            auto entry = std::make_unique<Pending>();
            entry->read = read;
            entry->request = std::make_unique<AtmosRestHeader>(HTTP_GET, endpoint_, read->object);
            setRangeHeaders(*entry->request, read->offset, read->length, false);
            // Taken before entry is moved into the map. The move empties the pointer entry but
            // leaves the Pending where it is, so this reference stays valid for the return.
            CurlRequest::Transfer& transfer = entry->transfer;
            transfer.request = entry->request.get();
            transfer.method = HTTP_GET;
            transfer.getData = read->buffer;
            transfer.getCapacity = read->length;
            pending.emplace(&transfer, std::move(entry));
            return &transfer;
        },
        [&](CurlRequest::Transfer& transfer) {
            auto found = pending.find(&transfer);
            // Every transfer handed out was entered in the map first, so the lookup finds it,
            // provided that each transfer ends exactly once. Taking the pointer out before the
            // erase keeps the Pending alive for the lines below.
            std::unique_ptr<Pending> entry = std::move(found->second);
            pending.erase(found);
            RangedRead& read = *entry->read;
            read.status = transfer.status;
            read.received = transfer.received;
            if (read.status != STS_EOK) {
                logMessage(logOwner_, "AtmosRestApi::readObject", QEL_LOG_ERROR, "curl_->perform:%d.", read.status);
            } else {
                read.object.setPosition(read.offset + read.length);
            }
            // Header and transfer are released before the caller's callback runs. read refers to
            // the caller's object and not to anything inside entry, so it outlives the reset.
            entry.reset();
            ended(read);
        },
        inFlight);
}

// Creates objects without content, each with a probe and a status of its own. One failure does not
// keep the results of the others from being taken. The return value is the first failure in list
// order, not in the order of time, so the caller has to look at every status to know which objects
// exist.
int AtmosRestApi::createObjects(std::vector<ObjectCreate>& creates, size_t inFlight) {
    static const char* const fn = "AtmosRestApi::createObject";
    std::vector<std::unique_ptr<AtmosRestHeader>> requests;
    // found and transfers get their full size here and must not grow later: the probes hold
    // pointers into found, and a reallocation would leave them dangling.
    std::vector<ObjectId> found(creates.size());
    std::vector<CurlRequest::Transfer> transfers(creates.size());
    for (size_t i = 0; i < creates.size(); ++i) {
        ObjectCreate& create = creates[i];
        requests.emplace_back(new AtmosRestHeader(HTTP_POST, endpoint_));
        setCreateHeaders(*requests.back(), create.metadata);
        transfers[i].request = requests.back().get();
        transfers[i].method = HTTP_POST;
        // The probe captures this pointer and the next by value, because the loop's own variables
        // are gone by the time it may run.
        const CreateIdentity* identity = &create.identity;
        ObjectId* into = &found[i];
        transfers[i].probe = [this, identity, into]() { return findCreated(*identity, *into); };
    }
    // The batch's own result is not used: a transfer that went well can still fail in takeCreated
    // for want of an id, so the first failure is worked out below.
    curl_->performBatch(transfers, inFlight);
    int first = STS_EOK;
    for (size_t i = 0; i < creates.size(); ++i) {
        ObjectCreate& create = creates[i];
        int status = transfers[i].status;
        if (status == STS_EOK) {
            status = takeCreated(create.metadata, transfers[i].responseHeaders, transfers[i].recoveredByProbe,
                                 found[i], create.object);
        } else {
            logMessage(logOwner_, fn, QEL_LOG_ERROR, "curl_->perform:%d.", status);
        }
        create.status = status;
        // Once first holds a failure it is not replaced: of the statuses STS_EOK, STS_ENOOBJ and
        // STS_ESOFTWARE the result is STS_ENOOBJ.
        if (first == STS_EOK) first = status;
    }
    return first;
}

// Sends ranged writes with several in flight and gives each its own status. The data buffers are
// used in place, so they have to stay unchanged until the call returns.
int AtmosRestApi::updateObjects(std::vector<RangedWrite>& writes, size_t inFlight) {
    std::vector<std::unique_ptr<AtmosRestHeader>> requests;
    std::vector<CurlRequest::Transfer> transfers(writes.size());
    for (size_t i = 0; i < writes.size(); ++i) {
        RangedWrite& write = writes[i];
        requests.emplace_back(new AtmosRestHeader(HTTP_PUT, endpoint_, *write.object));
        setRangeHeaders(*requests.back(), write.offset, write.length, true);
        transfers[i].request = requests.back().get();
        transfers[i].method = HTTP_PUT;
        transfers[i].putData = write.data;
        transfers[i].putLength = write.length;
    }
    int first = curl_->performBatch(transfers, inFlight);
    // The bookkeeping runs in list order after the batch, whatever order the transfers ended in.
    // advanceAfterWrite changes nothing for an offset beyond the known size, so adjoining writes
    // that extend one object have to stand in the list with ascending offsets.
    for (size_t i = 0; i < writes.size(); ++i) {
        RangedWrite& write = writes[i];
        write.status = transfers[i].status;
        write.inDoubt = transfers[i].inDoubt;
        if (write.status != STS_EOK) {
            logMessage(logOwner_, "AtmosRestApi::updateObject", QEL_LOG_ERROR, "curl_->perform:%d.", write.status);
        } else {
            write.object->advanceAfterWrite(write.offset, write.length);
        }
    }
    return first;
}

int AtmosRestApi::readLookupPage(int status, const std::string& body, const std::string& responseHeaders,
                                 const std::string& tag, std::vector<ObjectId>& objects, std::string& token) {
    static const char* const fn = "get_object_id";
    // Cleared before any return, so that a failed lookup shows no objects or token of an earlier
    // use.
    objects.clear();
    token.clear();
    if (status == STS_ENOOBJ) return STS_EOK;  // no object carries it
    if (status != STS_EOK) {
        logMessage(logOwner_, fn, QEL_LOG_ERROR, "curl_->perform:%d.", status);
        return status;
    }
    ListingReader page;
    if (page.parse(body, kPageSize) != STS_EOK) {
        logMessage(logOwner_, fn, QEL_LOG_ERROR, "the answer to the listing of %s is no listing. leave.", tag.c_str());
        return STS_ESOFTWARE;
    }
    AtmosRestHeader response(responseHeaders);
    page.appendObjects(objects, true);
    // A token that is not empty says that the listing goes on. It is only a sign to the callers:
    // they read the whole listing anew with findObjects rather than continue from here.
    token = response.getHeader("x-emc-token");
    return STS_EOK;
}

// Asks for the first page of each tag only, with several requests in flight. A listing that goes
// on shows in probe.token, and reading the rest is left to the caller.
int AtmosRestApi::probeTags(std::vector<TagProbe>& probes, size_t inFlight) {
    std::vector<std::unique_ptr<AtmosRestHeader>> requests;
    std::vector<CurlRequest::Transfer> transfers(probes.size());
    for (size_t i = 0; i < probes.size(); ++i) {
        requests.emplace_back(new AtmosRestHeader(HTTP_GET, endpoint_));
        setLookupHeaders(*requests.back(), probes[i].tag);
        transfers[i].request = requests.back().get();
        transfers[i].method = HTTP_GET;
    }
    curl_->performBatch(transfers, inFlight);
    int first = STS_EOK;
    for (size_t i = 0; i < probes.size(); ++i) {
        TagProbe& probe = probes[i];
        probe.status = readLookupPage(transfers[i].status, transfers[i].body, transfers[i].responseHeaders, probe.tag,
                                      probe.objects, probe.token);
        // A first page without an object but with a token says nothing of
        // the rest: the name counts as carried.
        probe.carried = probe.status == STS_EOK && (!probe.objects.empty() || !probe.token.empty());
        // The first failure in the order of the probes; the later ones are still evaluated and
        // keep their own status.
        if (first == STS_EOK) first = probe.status;
    }
    return first;
}

// Runs requests of mixed kinds, several in flight, and writes each outcome into its own
// StoreRequest. No order holds among them, so a request that needs the effect of another belongs
// in a later call. The vector must not change meanwhile, since transfers point into its strings.
// Returns the first failure in list order; a delete of an object that is already gone does not
// count as one.
int AtmosRestApi::performAll(std::vector<StoreRequest>& requests, size_t inFlight) {
    // A request's header and transfer are made when its turn comes and go
    // when it ends.
    struct Pending {
        StoreRequest* request = nullptr;
        std::unique_ptr<AtmosRestHeader> header;
        CurlRequest::Transfer transfer;
        ObjectId found;  // a create's object, when its probe found it
    };
    // Finds the request of an ended transfer by the transfer's address, which is stable because
    // the Pending lives on the heap.
    std::unordered_map<const CurlRequest::Transfer*, std::unique_ptr<Pending>> pending;
    // Lookups whose first page came with a token. They are read in full after performEach has
    // returned; the pointers stay good because the vector of requests does not change.
    std::vector<StoreRequest*> morePages;
    size_t next = 0;
    curl_->performEach(
        [&]() -> CurlRequest::Transfer* {
            // A loop, because a request may need no transfer at all: a read that is refused, or
            // one of an empty object, is settled on the spot and the next request is tried. Null
            // is returned only when none is left.
            while (next < requests.size()) {
                StoreRequest& request = requests[next++];
                // Results of an earlier run are dropped first, so a request that is run again does
                // not show old objects or bytes.
                request.status = STS_EOK;
                request.objects.clear();
                request.body.clear();
                auto entry = std::make_unique<Pending>();
                entry->request = &request;
                CurlRequest::Transfer& transfer = entry->transfer;
                switch (request.kind) {
                    case StoreRequest::Lookup:
                        entry->header = std::make_unique<AtmosRestHeader>(HTTP_GET, endpoint_);
                        setLookupHeaders(*entry->header, request.tag);
                        transfer.method = HTTP_GET;
                        break;
                    case StoreRequest::Read: {
                        const ObjectId& object = request.object;
                        // Whether the size is known is asked before the size itself is used;
                        // otherwise an object of unknown size could pass for an empty one and end
                        // as a successful read of nothing.
                        if (!object.isSizeListed() || object.getSize() > request.bound) {
                            logMessage(logOwner_, "AtmosRestApi::readObject", QEL_LOG_ERROR,
                                       "object %s has no size to read it by, or one past %" PRIu64
                                       " bytes. leave.",
                                       object.getId().c_str(), request.bound);
                            request.status = STS_ESOFTWARE;
                            // Goes on with the while loop, not just out of the switch. The entry
                            // is dropped without having been entered in the map, so the end
                            // callback does not see this request.
                            continue;
                        }
                        // A byte range cannot name zero bytes, so an empty object is settled
                        // without a request, with STS_EOK and an empty body.
                        if (object.getSize() == 0) continue;
                        // The body gets its full size before the transfer takes its address. It
                        // must not be resized until the transfer ends, because the answer is
                        // written straight into the string.
                        request.body.resize(static_cast<size_t>(object.getSize()));
                        entry->header = std::make_unique<AtmosRestHeader>(HTTP_GET, endpoint_, object);
                        // Covers the whole object by its known size: a size of 10 asks for
                        // Bytes=0-9.
                        setRangeHeaders(*entry->header, 0, object.getSize(), false);
                        transfer.method = HTTP_GET;
                        transfer.getData = &request.body[0];
                        transfer.getCapacity = object.getSize();
                        break;
                    }
                    case StoreRequest::Delete:
                        entry->header = std::make_unique<AtmosRestHeader>(HTTP_DELETE, endpoint_, request.object);
                        transfer.method = HTTP_DELETE;
                        break;
                    case StoreRequest::SetMetadata:
                        entry->header = std::make_unique<AtmosRestHeader>(HTTP_POST, endpoint_, request.object);
                        setMetadataHeaders(*entry->header, request.name, request.value);
                        transfer.method = HTTP_POST;
                        break;
                    case StoreRequest::Replace:
                        // No range: the store takes the body as the object's whole new content.
                        entry->header = std::make_unique<AtmosRestHeader>(HTTP_PUT, endpoint_, request.object);
                        // Empty content is sent as a body of length 0, the same request with which
                        // truncateObject empties an object.
                        entry->header->setHeaderNumber("content-length", request.content.size());
                        transfer.method = HTTP_PUT;
                        transfer.putData = request.content.data();
                        transfer.putLength = request.content.size();
                        break;
                    case StoreRequest::Create: {
                        entry->header = std::make_unique<AtmosRestHeader>(HTTP_POST, endpoint_);
                        setCreateHeaders(*entry->header, request.metadata);
                        transfer.method = HTTP_POST;
                        // The length is sent for empty content too, as 0, whereas create() leaves
                        // the header out in that case.
                        entry->header->setHeaderNumber("content-length", request.content.size());
                        transfer.postData = request.content.data();
                        transfer.postLength = request.content.size();
                        const CreateIdentity* identity = &request.identity;
                        // Points into the Pending, which the map keeps until the transfer ends, so
                        // the probe may write there at any moment before that.
                        ObjectId* into = &entry->found;
                        transfer.probe = [this, identity, into]() { return findCreated(*identity, *into); };
                        break;
                    }
                }
                transfer.request = entry->header.get();
                // transfer is a reference into the Pending, so it can still be returned after
                // entry has been moved into the map.
                pending.emplace(&transfer, std::move(entry));
                return &transfer;
            }
            return nullptr;
        },
        [&](CurlRequest::Transfer& transfer) {
            auto found = pending.find(&transfer);
            std::unique_ptr<Pending> entry = std::move(found->second);
            pending.erase(found);
            StoreRequest& request = *entry->request;
            switch (request.kind) {
                case StoreRequest::Lookup: {
                    std::string token;
                    request.status = readLookupPage(transfer.status, transfer.body, transfer.responseHeaders, request.tag,
                                                    request.objects, token);
                    // Only the first page is in request.objects at this point; the pass after
                    // performEach replaces it with the whole listing.
                    if (request.status == STS_EOK && !token.empty()) morePages.push_back(&request);
                    break;
                }
                case StoreRequest::Read:
                    request.status = transfer.status;
                    // The body was filled with zero bytes up to the known size, so a short answer
                    // must not pass for the full content: 60 bytes received of a size of 100 ends
                    // in STS_ENOENT.
                    if (request.status == STS_EOK && transfer.received < request.object.getSize()) {
                        request.status = STS_ENOENT;
                    }
                    if (request.status != STS_EOK) {
                        // Bytes of a read that failed or fell short are dropped, so a body is
                        // never left half filled beside a failure.
                        request.body.clear();
                        logMessage(logOwner_, "AtmosRestApi::readObject", QEL_LOG_ERROR, "curl_->perform:%d.",
                                   request.status);
                    }
                    break;
                case StoreRequest::Delete:
                    request.status = transfer.status;
                    // An object that is already gone is no reason for an error message, but the
                    // status stays STS_ENOOBJ, so the caller can tell the two cases apart.
                    if (request.status != STS_EOK && request.status != STS_ENOOBJ) {
                        logMessage(logOwner_, "AtmosRestApi::deleteObject", QEL_LOG_ERROR, "curl_->perform:%d.",
                                   request.status);
                    }
                    break;
                case StoreRequest::SetMetadata:
                    request.status = transfer.status;
                    if (request.status != STS_EOK) {
                        logMessage(logOwner_, "AtmosRestApi::updateUserMetadata", QEL_LOG_ERROR,
                                   "curl_->perform:%d.", request.status);
                    }
                    break;
                case StoreRequest::Replace:
                    request.status = transfer.status;
                    if (request.status == STS_EOK) {
                        // The content has replaced everything, so the size is set outright and
                        // does not depend on the size known before.
                        request.object.setSize(request.content.size());
                        request.object.setPosition(request.content.size());
                    } else {
                        logMessage(logOwner_, "AtmosRestApi::replaceObject", QEL_LOG_ERROR, "curl_->perform:%d.",
                                   request.status);
                    }
                    break;
                case StoreRequest::Create:
                    request.status = transfer.status;
                    if (request.status == STS_EOK) {
                        request.status = takeCreated(request.metadata, transfer.responseHeaders,
                                                     transfer.recoveredByProbe, entry->found, request.object);
                        // takeCreated assigns a fresh object, so the size has to be set after it
                        // and would be lost if set before.
                        if (request.status == STS_EOK) request.object.setSize(request.content.size());
                    } else {
                        logMessage(logOwner_, "AtmosRestApi::createObject", QEL_LOG_ERROR, "curl_->perform:%d.",
                                   request.status);
                    }
                    break;
            }
        },
        inFlight);
    // A lookup of more than one page: the whole listing, one page after
    // another.
    for (StoreRequest* request : morePages) {
        std::vector<ObjectId> all;
        // Starts again at the first page instead of using the token, so the result comes from one
        // continuous listing.
        request->status = findObjects("AtmosRestApi::findObjectsOfTags", request->tag, all);
        // The objects may have gone since the first page was read. A lookup that finds none is a
        // valid result with an empty list.
        if (request->status == STS_ENOOBJ) request->status = STS_EOK;
        request->objects.clear();
        appendNew(request->objects, all);
    }
    int first = STS_EOK;
    for (const StoreRequest& request : requests) {
        if (first == STS_EOK && request.status != STS_EOK &&
            !(request.kind == StoreRequest::Delete && request.status == STS_ENOOBJ)) {
            first = request.status;
        }
    }
    return first;
}

int AtmosRestApi::truncateObject(ObjectId& object, uint64_t size) {
    static const char* const fn = "AtmosRestApi::truncateObject";
    // Emptying is the only truncation offered; any other size is refused without a request to the
    // store.
    if (size != 0) {
        logMessage(logOwner_, fn, QEL_LOG_ERROR, "cannot truncate size to %d.", static_cast<int>(size));
        return STS_EINVAL;
    }
    // A PUT without a range replaces the whole content, so one with an empty body leaves the
    // object empty.
    AtmosRestHeader request(HTTP_PUT, endpoint_, object);
    request.setHeaderNumber("content-length", 0);
    curl_->setPutBuffer(nullptr, 0);
    int rc = curl_->perform(request, HTTP_PUT);
    if (rc != STS_EOK) {
        logMessage(logOwner_, fn, QEL_LOG_ERROR, "curl_->perform:%d.", rc);
        return rc;
    }
    object.advanceAfterWrite(0, 0);
    return STS_EOK;
}

// Changes the entry in the store only. The description fields kept in object stay as they are, so
// a caller that goes on using them has to set the new value itself.
int AtmosRestApi::updateUserMetadata(ObjectId& object, const std::string& name, const std::string& value) {
    AtmosRestHeader request(HTTP_POST, endpoint_, object);
    setMetadataHeaders(request, name, value);
    int rc = curl_->perform(request, HTTP_POST);
    if (rc != STS_EOK) {
        logMessage(logOwner_, "AtmosRestApi::updateUserMetadata", QEL_LOG_ERROR, "curl_->perform:%d.", rc);
    }
    return rc;
}

int AtmosRestApi::getServerVersion(std::string& version) {
    AtmosRestHeader request(HTTP_GET, endpoint_);
    // The version is asked of the service and not of an object, so the resource path is replaced
    // and no id is needed.
    request.setResourceBase("/rest/service");
    int rc = curl_->perform(request, HTTP_GET);
    if (rc != STS_EOK) {
        logMessage(logOwner_, "AtmosRestApi::getServerVersion", QEL_LOG_ERROR, "curl_->perform:%d.", rc);
        return rc;
    }
    // Taken out of the transport before it is parsed; the parser works on this local text.
    std::string body = curl_->takeBody();
    AtmosXmlParser parser;
    parser.parse(body.c_str());  // an unreadable body reads as an empty document
    version = parser.getAtmosVersion();
    return STS_EOK;
}

// The store counts as alive once the version request succeeds. The version itself is only logged,
// so an answer without a readable one still passes.
int AtmosRestApi::checkAlive() {
    static const char* const fn = "AtmosRestApi::checkAlive";
    std::string version;
    int rc = getServerVersion(version);
    if (rc != STS_EOK) {
        logMessage(logOwner_, fn, QEL_LOG_ERROR, "get service version failed:%d.", rc);
        return rc;
    }
    logMessage(logOwner_, fn, QEL_LOG_DEBUG, "version=%s", version.c_str());
    return STS_EOK;
}

// ---------------------------------------------------------------------------
// Lookups by tag

bool isPreferredObject(const ObjectId& a, const ObjectId& b) {
    // Size decides first, so of two objects with one name the one holding more data wins, whatever
    // the ids are: 4096 bytes go before 0 bytes.
    if (a.getSize() != b.getSize()) return a.getSize() > b.getSize();
    // A status other than the one set at creation shows that the object was changed afterwards, so
    // it is preferred to an untouched twin of the same size.
    const bool touchedA = a.getStatus() != kCreatedStatus;
    const bool touchedB = b.getStatus() != kCreatedStatus;
    if (touchedA != touchedB) return touchedA;
    // The last resort is the text order of the ids: with equal sizes and both untouched, an id
    // starting "4a" goes before one starting "4b". As ids differ, the choice does not depend on
    // the order of the listing, and hosts that see the same objects agree.
    return a.getId() < b.getId();
}

// Returns an index, or objects.size() when the list is empty or holds no object with an id.
// Callers have to test for that value before they index.
size_t preferredObject(const std::vector<ObjectId>& objects) {
    size_t best = objects.size();
    for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i].isIdEmpty()) continue;
        // The first object with an id is taken without a comparison, because best is not a valid
        // index until then.
        if (best == objects.size() || isPreferredObject(objects[i], objects[best])) best = i;
    }
    return best;
}

// Uses the current format, which openObjectWithUnknownTagFormat switches for its second try.
// objectTagIn is for searches that have to name the format themselves.
std::string AtmosRestApi::objectTag(ObjectKind kind, const std::string& name) const {
    if (tagFormat_ == TAG_NEW) return makeHashedTagPath(objectTagPrefixes[kind], name);
    return objectTagPrefixes[kind] + name;
}

std::string AtmosRestApi::objectTagIn(int format, ObjectKind kind, const std::string& name) {
    if (format == TAG_NEW) return makeHashedTagPath(objectTagPrefixes[kind], name);
    return objectTagPrefixes[kind] + name;
}

std::string AtmosRestApi::referenceTagIn(int format, const std::string& referred) {
    return referenceTag(format, referred);
}

// The referred image comes first, so the references to one image share the beginning of their
// tags: in the plain form, referred "a" and referring "b" give "is_reference/a/b".
std::string AtmosRestApi::pairTagIn(int format, const std::string& referring, const std::string& referred) {
    return referenceTag(format, referred) + "/" + referring;
}


// objects[i] and statuses[i] belong to tags[i]. A tag that no object carries gives an empty list
// with STS_EOK. A tag that fails does not stop the others; the return value is the first failure
// in the order of the tags.
int AtmosRestApi::findObjectsOfEachTag(const std::vector<std::string>& tags,
                                       std::vector<std::vector<ObjectId>>& objects, std::vector<int>& statuses) {
    std::vector<TagProbe> probes(tags.size());
    for (size_t i = 0; i < tags.size(); ++i) probes[i].tag = tags[i];
    objects.assign(tags.size(), {});
    statuses.assign(tags.size(), STS_EOK);
    // Both outputs already have their empty form here. Returning also keeps a batch of no
    // transfers, with an inFlight of 0, from the transport.
    if (tags.empty()) return STS_EOK;
    probeTags(probes, tags.size());
    int first = STS_EOK;
    for (size_t i = 0; i < probes.size(); ++i) {
        const TagProbe& probe = probes[i];
        int rc = probe.status;
        // Without a token the first page is the whole listing, and its objects can be used as they
        // are.
        if (rc == STS_EOK && probe.token.empty()) {
            appendNew(objects[i], probe.objects);
        } else if (rc == STS_EOK) {
            // More than one page: the whole listing, one page after another.
            std::vector<ObjectId> all;
            rc = findObjects("AtmosRestApi::findObjectsOfTags", probe.tag, all);
            if (rc == STS_ENOOBJ) rc = STS_EOK;
            // A listing that fails on a later page can leave the objects of earlier pages here, so
            // statuses[i] has to be looked at before objects[i].
            appendNew(objects[i], all);
        }
        statuses[i] = rc;
        if (first == STS_EOK) first = rc;
    }
    return first;
}

// Adds the union of the objects of all tags to what objects already holds; an object that carries
// several of the tags goes in once. Nothing is added unless every tag could be read, so a partial
// answer is not taken for the whole.
int AtmosRestApi::findObjectsOfTags(const std::vector<std::string>& tags, std::vector<ObjectId>& objects) {
    std::vector<std::vector<ObjectId>> each;
    std::vector<int> statuses;
    int rc = findObjectsOfEachTag(tags, each, statuses);
    if (rc != STS_EOK) return rc;
    for (const std::vector<ObjectId>& found : each) appendNew(objects, found);
    return STS_EOK;
}

// Asks for the name in both tag formats, whatever the current one is, so objects made under either
// are found. None at all is STS_EOK with nothing added, not STS_ENOOBJ.
int AtmosRestApi::findNamedObjects(ObjectKind kind, const std::string& name, std::vector<ObjectId>& objects) {
    return findObjectsOfTags({objectTagIn(TAG_NEW, kind, name), objectTagIn(TAG_OLD, kind, name)}, objects);
}

int AtmosRestApi::findReferenceObjects(const std::string& referring, const std::string& referred,
                                       std::vector<ObjectId>& objects) {
    return findObjectsOfTags({pairTagIn(TAG_NEW, referring, referred), pairTagIn(TAG_OLD, referring, referred)},
                             objects);
}

// Reads every page of one tag with the full lookup metadata. A tag that no object carries comes
// back as STS_ENOOBJ, which callers that take "none" for a valid result turn into STS_EOK.
int AtmosRestApi::findObjects(const char* fn, const std::string& tag, std::vector<ObjectId>& objects) {
    return listTagPages(
        fn, tag, "size", kLookupUserTags, [] { return int64_t(kPageSize); },
        [&](const ListingReader& page) {
            page.appendObjects(objects, true);
            // False asks for the next page; the listing then ends only when the store gives no
            // further token or a request fails.
            return false;
        });
}

int AtmosRestApi::get_object_id(std::string tag, ObjectId& object) {
    static const char* const fn = "get_object_id";
    std::vector<ObjectId> found;
    int rc = findObjects(fn, tag, found);
    if (rc != STS_EOK) return rc;
    // A create that the store applied twice leaves two objects of one name:
    // every lookup takes the same one, whatever order the store lists them in.
    const size_t best = preferredObject(found);
    // Reached when the store did answer with a listing but no object in it has an id. A tag
    // answered with "not found" has already returned above and left object unchanged, so callers
    // have to go by the status and not by an empty id.
    if (best == found.size()) {
        object = ObjectId();
        // No object carries the tag: the caller decides whether that is an error.
        logMessage(logOwner_, fn, QEL_LOG_DEBUG, "Error: Object ID is empty, because of a server unknown error.");
        return STS_ENOOBJ;
    }
    object = found[best];
    return STS_EOK;
}

int AtmosRestApi::openObject(const char* name, ObjectId& object, ObjectKind kind) {
    // The search for an LSU does not depend on the tag format. It also deletes further objects of
    // the same name, so opening an LSU can change the store.
    if (kind == KIND_LSU) return findLsuObject(name, object);
    return get_object_id(objectTag(kind, name), object);
}

// Asks for the size and the LSU name only. The status is not requested, so when preferredObject
// chooses among these objects, the size and then the id decide.
int AtmosRestApi::listLsuObjects(const char* fn, std::vector<ObjectId>& objects) {
    return listTagPages(
        fn, "is_lsu", "size", "lsu_name", [] { return int64_t(kPageSize); },
        [&](const ListingReader& page) {
            page.appendObjects(objects, false);
            return false;
        });
}

// LSU objects carry no tag made of their name, only the "is_lsu" marker and
// their name in "lsu_name": the whole marker listing is read and every object
// of that name (whole and case-sensitive) counted. Several hosts that create
// an LSU at once leave several objects of one name: all of them take the one
// with the smallest id, and the others are removed here.
int AtmosRestApi::findLsuObject(const std::string& lsuName, ObjectId& object) {
    static const char* const fn = "AtmosRestApi::findLsuObject";
    std::vector<ObjectId> all;
    int rc = listLsuObjects(fn, all);
    if (rc == STS_ENOOBJ) return STS_ENOOBJ;
    if (rc != STS_EOK) return rc;
    std::vector<ObjectId> named;
    for (const ObjectId& candidate : all) {
        if (!candidate.isIdEmpty() && candidate.getLsuName() == lsuName) named.push_back(candidate);
    }
    const size_t best = preferredObject(named);
    if (best == named.size()) return STS_ENOOBJ;
    object = named[best];
    // The chosen object has been copied out by now, and a removal that fails is only logged, so
    // the lookup succeeds either way and a later one can try the removal again.
    removeExtraObjects(fn, named, best);
    return STS_EOK;
}

// Deletes everything in the list from the store except the object at index keep. The caller must
// therefore pass objects of one and the same name only, as findLsuObject does by filtering first.
void AtmosRestApi::removeExtraObjects(const char* fn, std::vector<ObjectId>& objects, size_t keep) {
    for (size_t i = 0; i < objects.size(); ++i) {
        if (i == keep || objects[i].isIdEmpty()) continue;
        const std::string id = objects[i].getId();
        logMessage(logOwner_, fn, QEL_LOG_WARN, "removing %s, a second object of the name of %s.", id.c_str(),
                   objects[keep].getId().c_str());
        int rc = deleteObject(objects[i]);
        // Another host may have removed the same object in the meantime, so "not found" counts as
        // done.
        if (rc != STS_EOK && rc != STS_ENOOBJ) {
            logMessage(logOwner_, fn, QEL_LOG_WARN, "removing %s failed(%d). continue.", id.c_str(), rc);
        }
    }
}

int AtmosRestApi::openReferenceImage(const char* referring, const char* referred, ObjectId& object) {
    // The same form as pairTagIn gives, but always in the current format; findReferenceObjects
    // searches both.
    std::string tag = referenceTag(tagFormat_, referred) + "/" + referring;
    logMessage(logOwner_, "AtmosRestApi::openReferenceImage", QEL_LOG_DEBUG, "refered/refering name:%s.",
               tag.c_str());
    return get_object_id(tag, object);
}

// Tries the current tag format first and the other one only after "not found". Any other failure
// says nothing about the format and is returned at once. *format names the format that matched, or
// stays 0 when nothing was opened.
int AtmosRestApi::openObjectWithUnknownTagFormat(const char* name, ObjectId& object, ObjectKind kind,
                                                 int* format) {
    const int remembered = tagFormat_;
    *format = 0;
    int rc = openObject(name, object, kind);
    if (rc == STS_ENOOBJ) {
        logMessage(logOwner_, "AtmosRestApi::openObjectWithUnknownTagFormat", QEL_LOG_DEBUG,
                   remembered == TAG_NEW ? "trying atmos.openObject with old tagging format"
                                         : "trying atmos.openObject with new tagging format");
        // openObject takes the format from tagFormat_, so the member itself is switched for the
        // second try: from TAG_NEW to TAG_OLD, and from any other value to TAG_NEW.
        tagFormat_ = remembered == TAG_NEW ? TAG_OLD : TAG_NEW;
        rc = openObject(name, object, kind);
    }
    // Has to come before the old value is put back; otherwise a match on the second try would be
    // reported with the wrong format.
    if (rc == STS_EOK) *format = tagFormat_;
    tagFormat_ = remembered;
    return rc;
}

// ---------------------------------------------------------------------------
// Listings

int AtmosRestApi::listTagPages(const char* fn, const std::string& tag, const char* systemTags,
                               const char* userTags, const std::function<int64_t()>& pageSize,
                               const std::function<bool(const ListingReader&)>& take) {
    // Empty for the first page, then the token of the page before. The other headers are the same
    // on every page except for the limit, which pageSize supplies. take gets each parsed page and
    // returns true to end the listing early.
    std::string token;
    std::set<std::string> tokens;
    std::set<std::string> seen;
    int pagesWithoutNews = 0;
    for (int pages = 0;; ++pages) {
        // Asked anew for each page, because take may have made the caller's list longer: a limit
        // of 250 gives a page of 200 and, if that comes back full, one of 50.
        int64_t page = pageSize();
        // A list that already holds the limit needs no page at all.
        if (page <= 0) break;
        // Tested after the page size, so a list that has just reached its limit still ends as a
        // success.
        if (pages == kMaxListingPages) {
            logMessage(logOwner_, fn, QEL_LOG_ERROR, "the listing of %s passed %d pages. leave.", tag.c_str(),
                       kMaxListingPages);
            return STS_ESOFTWARE;
        }
        AtmosRestHeader request(HTTP_GET, endpoint_);
        request.setHeaderNumber("x-emc-limit", static_cast<uint64_t>(page));
        request.setHeader("x-emc-tags", tag);
        if (systemTags != nullptr) request.setHeader("x-emc-system-tags", systemTags);
        request.setHeader("x-emc-user-tags", userTags);
        if (!token.empty()) request.setHeader("x-emc-token", token);
        int rc = curl_->perform(request, HTTP_GET);
        if (rc != STS_EOK) {
            // A tag that no object carries: the answer a lookup of a free name expects.
            logMessage(logOwner_, fn, rc == STS_ENOOBJ ? QEL_LOG_DEBUG : QEL_LOG_ERROR, "curl_->perform:%d.", rc);
            return rc;
        }
        std::string body = curl_->takeBody();
        ListingReader reader;
        // A page that cannot be read says nothing about what the store holds:
        // taking it as empty would let a create make a second object of a
        // name, or a deletion free a block that is still in use. Nor is a
        // page with more objects than asked for an answer to the request.
        if (reader.parse(body, static_cast<size_t>(page)) != STS_EOK) {
            logMessage(logOwner_, fn, QEL_LOG_ERROR, "the answer to the listing of %s is no listing. leave.",
                       tag.c_str());
            return STS_ESOFTWARE;
        }
        // The reader holds the entries from here on. Assigning a fresh string, where clear() would
        // usually keep the capacity, lets the page's text go before the caller's list grows.
        body = std::string();
        if (take(reader)) break;
        // Reads the headers of the last answer after take has run, so take must not send a request
        // of its own.
        AtmosRestHeader response(curl_->getResponseHeaders());
        token = response.getHeader("x-emc-token");
        if (token.empty()) break;
        // A store that hands out a token again, or new tokens that bring
        // nothing new, would keep us listing for ever.
        if (!tokens.insert(token).second) {
            logMessage(logOwner_, fn, QEL_LOG_ERROR, "the store repeated the listing token %s for %s. leave.",
                       token.c_str(), tag.c_str());
            return STS_ESOFTWARE;
        }
        bool news = false;
        // insert stands on the left of || so that it runs for every entry. The other way round,
        // the first new id would cut the rest of the page off from being remembered, and a later
        // repetition of those ids would pass for news.
        for (const ListedEntry& entry : reader.entries()) news = seen.insert(entry.id).second || news;
        // One new id anywhere in a page sets the count back: 15 stale pages and then one with news
        // go on, 16 stale pages in a row end the listing. A page without entries counts as stale.
        pagesWithoutNews = news ? 0 : pagesWithoutNews + 1;
        if (pagesWithoutNews == kMaxPagesWithoutNews) {
            logMessage(logOwner_, fn, QEL_LOG_ERROR, "the listing of %s brought no new object in %d pages. leave.",
                       tag.c_str(), kMaxPagesWithoutNews);
            return STS_ESOFTWARE;
        }
    }
    return STS_EOK;
}

// Appends to list, and the limit covers what the list held before: with 80 entries and a limit of
// 100, only 20 more are asked for. getImageList relies on this to spread one limit over many
// listings. A limit of 0 means no limit.
int AtmosRestApi::getObjectList(std::vector<ObjectId>& list, std::string tag, int limit) {
    static const char* const fn = "AtmosRestApi::getObjectList";
    logMessage(logOwner_, fn, QEL_LOG_DEBUG, "Getting object ID list for %s", tag.c_str());
    if (limit < 0) {
        logMessage(logOwner_, fn, QEL_LOG_ERROR, "limit value is invalid(%d). leave.", limit);
        return STS_EINVAL;
    }
    return listTagPages(
        fn, tag, "size", kListUserTags, [&] { return pageSizeFor(limit, list.size()); },
        [&](const ListingReader& page) {
            page.appendObjects(list, false);
            // Stops once the list is full, before the token is looked at. With a limit of 0 the
            // first test keeps the listing going to its last page.
            return limit != 0 && list.size() >= static_cast<size_t>(limit);
        });
}

int AtmosRestApi::getLSUList(std::vector<std::string>& names, int limit) {
    static const char* const fn = "AtmosRestApi::getLSUList";
    if (limit < 0) {
        logMessage(logOwner_, fn, QEL_LOG_ERROR, "limit value is invalid(%d). leave.", limit);
        return STS_EINVAL;
    }
    // Cleared here, unlike the list of getObjectList, so the limit counts only the names found by
    // this call.
    names.clear();
    // The null leaves the system tags header out, since only the names are wanted.
    return listTagPages(
        fn, "is_lsu", nullptr, "lsu_name", [&] { return pageSizeFor(limit, names.size()); },
        [&](const ListingReader& page) {
            page.appendLsuNames(names);
            return limit != 0 && names.size() >= static_cast<size_t>(limit);
        });
}

// Gives every LSU marker object, several of one name included, and removes none of them, in
// contrast to findLsuObject. STS_ENOOBJ tells that the store has none.
int AtmosRestApi::getLSUObjects(std::vector<ObjectId>& objects) {
    return listLsuObjects("AtmosRestApi::getLSUList", objects);
}

// Collects the child tags of a tag. They come in an answer header and not in a body, so this has a
// paging loop of its own with the same guards as listTagPages: the page bound, the repeated token
// and the pages without news.
int AtmosRestApi::getTagList(std::string tag, std::vector<std::string>& children) {
    static const char* const fn = "AtmosRestApi::getTagList";
    logMessage(logOwner_, fn, QEL_LOG_DEBUG, "enter");
    std::string token;
    std::set<std::string> tokens;
    // Starts with what children already holds, so only tags that are new to the caller's list
    // count as news.
    std::set<std::string> seen(children.begin(), children.end());
    int pagesWithoutNews = 0;
    for (int pages = 0;; ++pages) {
        if (pages == kMaxListingPages) {
            logMessage(logOwner_, fn, QEL_LOG_ERROR, "the listing of %s passed %d pages. leave.", tag.c_str(),
                       kMaxListingPages);
            return STS_ESOFTWARE;
        }
        AtmosRestHeader request(HTTP_GET, endpoint_);
        request.setQuery("listabletags");
        request.setHeader("x-emc-tags", tag);
        if (!token.empty()) request.setHeader("x-emc-token", token);
        int rc = curl_->perform(request, HTTP_GET);
        if (rc != STS_EOK) {
            logMessage(logOwner_, fn, rc == STS_ENOOBJ ? QEL_LOG_DEBUG : QEL_LOG_ERROR, "curl_->perform:%d. leaving", rc);
            return rc;
        }
        AtmosRestHeader response(curl_->getResponseHeaders());
        std::string tags = response.getHeader("x-emc-listable-tags");
        logMessage(logOwner_, fn, QEL_LOG_DEBUG, "%s", tags.c_str());
        // splitListableTags appends, so the tags of this page begin at this index; everything
        // before it is already in seen.
        const size_t before = children.size();
        splitListableTags(tags, children);
        bool news = false;
        // insert comes first for the same reason as in listTagPages: each tag of the page has to
        // be remembered, not just those up to the first new one.
        for (size_t k = before; k < children.size(); ++k) news = seen.insert(children[k]).second || news;
        token = response.getHeader("x-emc-token");
        if (token.empty()) break;
        if (!tokens.insert(token).second) {
            logMessage(logOwner_, fn, QEL_LOG_ERROR, "the store repeated the listing token %s for %s. leave.",
                       token.c_str(), tag.c_str());
            return STS_ESOFTWARE;
        }
        pagesWithoutNews = news ? 0 : pagesWithoutNews + 1;
        if (pagesWithoutNews == kMaxPagesWithoutNews) {
            logMessage(logOwner_, fn, QEL_LOG_ERROR, "the listing of %s brought no new tag in %d pages. leave.",
                       tag.c_str(), kMaxPagesWithoutNews);
            return STS_ESOFTWARE;
        }
    }
    logMessage(logOwner_, fn, QEL_LOG_DEBUG, "leaving");
    return STS_EOK;
}

int AtmosRestApi::getReferenceImageList(std::vector<ObjectId>& list, const char* referred, int limit) {
    static const char* const fn = "AtmosRestApi::getReferenceImageList";
    if (referred == nullptr) {
        logMessage(logOwner_, fn, QEL_LOG_ERROR, "invalid pointer to image name. leave.");
        return STS_EINVAL;
    }
    logMessage(logOwner_, fn, QEL_LOG_DEBUG, "refered:%s.", referred);
    // Looks under the tag of the current format only, and adds to list by the limit rules of
    // getObjectList.
    int rc = getObjectList(list, referenceTag(tagFormat_, referred), limit);
    // The store answers a tag that no object carries with "not found": the
    // image has no reference objects in this format.
    if (rc == STS_ENOOBJ) rc = STS_EOK;
    return rc;
}

// Gathers the block map objects of an LSU in two steps: first those under each bucket, the child
// tags of the LSU's tag, then those that carry the LSU's tag itself. lsu must not be null, as it
// goes straight into the message and the tag.
int AtmosRestApi::getImageList(std::vector<ObjectId>& list, const char* lsu, int limit) {
    logMessage(logOwner_, "AtmosRestApi::getImageList", QEL_LOG_DEBUG, "Getting image list for LSU :%s.", lsu);
    const std::string lsuTag = std::string(kBlockMapPrefix) + lsu;
    std::vector<std::string> buckets;
    // Every listing must succeed: a list of only some images after an outage
    // would read as a store that holds no more than those.
    int rc = getTagList(lsuTag, buckets);
    // An LSU tag without children is no failure: the loop has nothing to do and the last listing
    // decides.
    if (rc != STS_EOK && rc != STS_ENOOBJ) return rc;
    for (const std::string& bucket : buckets) {
        // The same list and limit go into every call. With a limit of 300, a first bucket of 180
        // images leaves 120 for the rest, and once the list is full the remaining calls return
        // without sending a request.
        rc = getObjectList(list, lsuTag + "/" + bucket, limit);
        // A bucket whose last image went away since the tag listing is
        // answered "not found"; the other buckets still count.
        if (rc != STS_EOK && rc != STS_ENOOBJ) return rc;
    }
    return getObjectList(list, lsuTag, limit);
}

// ---------------------------------------------------------------------------
// LSU operations

int AtmosRestApi::delete_lsu(const char* lsu) {
    static const char* const fn = "AtmosRestApi::delete_lsu";
    if (lsu == nullptr) {
        logMessage(logOwner_, fn, QEL_LOG_ERROR, "Invalid lsu  name. leave.");
        return STS_EINVAL;
    }
    // Serves the log message only; the object itself is found by its lsu_name.
    const std::string tag = std::string("is_lsu/") + lsu;
    ObjectId object;
    // This step also removes further objects of the name, so that the delete below can take the
    // last one. Whether the LSU still holds images is not checked here; a caller that cares has to
    // ask is_lsu_empty first.
    int rc = findLsuObject(lsu, object);
    if (rc != STS_EOK) return rc;
    logMessage(logOwner_, fn, QEL_LOG_DEBUG, "deleting %s with OID %s", tag.c_str(), object.getId().c_str());
    return deleteObject(object);
}

// Asks the buckets one after another and stops at the first that holds an object, so an LSU
// without images costs 997 requests. *empty is set to true at the start and is still true after a
// failure, so it means something only together with STS_EOK.
int AtmosRestApi::is_lsu_empty(const char* lsu, bool* empty) {
    static const char* const fn = "AtmosRestApi::is_lsu_empty";
    *empty = true;
    if (lsu == nullptr) {
        logMessage(logOwner_, fn, QEL_LOG_ERROR, "Invalid container name. leave.");
        return STS_EINVAL;
    }
    const std::string lsuTag = std::string(kBlockMapPrefix) + lsu + "/";
    for (int bucket = 0; bucket < kImageBuckets; ++bucket) {
        AtmosRestHeader request(HTTP_GET, endpoint_);
        request.setHeaderNumber("x-emc-limit", kPageSize);
        // The buckets run from 0 to 996: for an LSU "lsu1" the tags are "is_block_map/lsu1/0" to
        // "is_block_map/lsu1/996".
        request.setHeader("x-emc-tags", lsuTag + std::to_string(bucket));
        request.setHeader("x-emc-system-tags", "size");
        request.setHeader("x-emc-user-tags", kListUserTags);
        int rc = curl_->perform(request, HTTP_GET);
        // The store answers a bucket tag that no image carries with "not
        // found": that bucket is empty, the next one may not be.
        if (rc == STS_ENOOBJ) continue;
        if (rc != STS_EOK) {
            logMessage(logOwner_, fn, QEL_LOG_ERROR, "curl_->perform:%d.", rc);
            return rc;
        }
        ListingReader page;
        // An answer that cannot be read must not pass for an empty bucket.
        if (page.parse(curl_->takeBody(), kPageSize) != STS_EOK) {
            logMessage(logOwner_, fn, QEL_LOG_ERROR, "the answer to the listing of %s%d is no listing. leave.",
                       lsuTag.c_str(), bucket);
            return STS_ESOFTWARE;
        }
        // One object settles the answer, so the remaining buckets are not asked.
        if (!page.entries().empty()) {
            *empty = false;
            return STS_EOK;
        }
    }
    return STS_EOK;
}

// ---- replaceObject (added for the image close) -------------------------------

int AtmosRestApi::replaceObject(ObjectId& object, const void* data, uint64_t length, uint64_t* written) {
    AtmosRestHeader request(HTTP_PUT, endpoint_, object);
    // No range: the store takes the body as the object's whole new content.
    request.setHeaderNumber("content-length", length);
    curl_->setPutBuffer(static_cast<const char*>(data), length);
    int rc = curl_->perform(request, HTTP_PUT);
    if (rc != STS_EOK) {
        logMessage(logOwner_, "AtmosRestApi::replaceObject", QEL_LOG_ERROR, "curl_->perform:%d.", rc);
        return rc;
    }
    // The size is set outright, because a replacement can also shrink the object: 5000 bytes
    // replaced by 1200 leave a size of 1200. The position moves to the new end.
    object.setSize(length);
    object.setPosition(length);
    *written = length;
    return STS_EOK;
}

// ---- end of replaceObject ------------------------------------------------------
