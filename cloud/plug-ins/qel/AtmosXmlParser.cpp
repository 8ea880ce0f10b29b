#include "AtmosXmlParser.h"

#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/AttributeList.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>

#include "Dom.h"
#include "qel_log.h"
#include "sts_status.h"

using Qstr::Plugin::Common::Dom;
using namespace xercesc;

namespace {

std::string nodeName(const DOMNode* node) { return Dom::xmlChToString(node->getNodeName()); }

// The value of a node's first child: an element's text when it begins with
// text, else empty.
std::string firstChildValue(const DOMNode* node) {
    const DOMNode* child = node->getFirstChild();
    return child == nullptr ? std::string() : Dom::xmlChToString(child->getNodeValue());
}

bool isMetadataEntry(const DOMNode* node) {
    return node->getNodeType() == DOMNode::ELEMENT_NODE && nodeName(node) == "Metadata";
}

// A DOM parser for which a document type declaration is a fatal error. The
// scanner refuses it where it meets it, in whatever encoding the body has,
// before any part of it (internal entities above all) is read.
class NoDoctypeParser : public XercesDOMParser {
public:
    NoDoctypeParser() { getScanner()->setDisallowDTD(true); }
};

// As strtoull reads it: blanks, a sign (minus negates modulo 2^64), digits up
// to the first other character; nothing gives 0, too large the largest value.
uint64_t readUnsigned(const std::string& text) {
    return static_cast<uint64_t>(std::strtoull(text.c_str(), nullptr, 10));
}

// Digits only, at most 20 of them and within 64 bits.
bool isPlainNumber(const std::string& text) {
    if (text.empty() || text.size() > 20) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return text.size() < 20 || text <= "18446744073709551615";
}

// As atoi reads it, kept inside the 32-bit range.
int32_t readCode(const std::string& text) {
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace

AtmosXmlParser::AtmosXmlParser() : parser(nullptr), errorHandler(nullptr), securityManager(nullptr), parsed(false) {
    if (Dom::instance().initialize() != 0) {
        return;  // no platform: every parse fails and every reader reads an empty document
    }
    try {
        parser = new NoDoctypeParser();
        parser->setValidationScheme(XercesDOMParser::Val_Never);
        parser->setDoNamespaces(false);
        parser->setDoSchema(false);
        parser->setValidationSchemaFullChecking(false);
        parser->setLoadExternalDTD(false);
        // Answers come from the network: besides refusing a document type
        // declaration, no entity is fetched from elsewhere and entity
        // expansion is bounded.
        parser->setDisableDefaultEntityResolution(true);
        securityManager = new SecurityManager();
        parser->setSecurityManager(securityManager);
        errorHandler = new HandlerBase();
        parser->setErrorHandler(errorHandler);
    } catch (...) {
        release();
    }
}

AtmosXmlParser::~AtmosXmlParser() { release(); }

void AtmosXmlParser::release() {
    try {
        if (parser != nullptr) {
            parser->setErrorHandler(nullptr);
        }
        delete errorHandler;
        errorHandler = nullptr;
        delete parser;
        parser = nullptr;
        delete securityManager;
        securityManager = nullptr;
    } catch (...) {
    }
    parsed = false;
}

DOMDocument* AtmosXmlParser::document() { return parsed && parser != nullptr ? parser->getDocument() : nullptr; }

int AtmosXmlParser::parse(const char* text) {
    parsed = false;
    if (parser == nullptr || text == nullptr) {
        return STS_ENOTSUP;
    }
    MemBufInputSource* source = nullptr;
    try {
        parser->resetDocumentPool();
        source = new MemBufInputSource(reinterpret_cast<const XMLByte*>(text), std::strlen(text), "XML buffer",
                                       false);
        parser->parse(*source);
        delete source;
        parsed = parser->getDocument() != nullptr;
        return parsed ? 0 : STS_ENOTSUP;
    } catch (...) {
        // XMLException, SAXException (every fatal error, through HandlerBase),
        // DOMException and running out of memory all end the same way.
        delete source;
        try {
            parser->resetDocumentPool();
        } catch (...) {
        }
        return STS_ENOTSUP;
    }
}

bool AtmosXmlParser::hasRootElement(const std::string& localName) {
    try {
        DOMDocument* doc = document();
        DOMElement* root = doc == nullptr ? nullptr : doc->getDocumentElement();
        if (root == nullptr) {
            return false;
        }
        // Namespaces are not processed, so a prefix is part of the name.
        const std::string name = nodeName(root);
        const size_t colon = name.find(':');
        return (colon == std::string::npos ? name : name.substr(colon + 1)) == localName;
    } catch (...) {
        return false;
    }
}

DOMElement* AtmosXmlParser::findElement(DOMElement* parent, const std::string& name) {
    DOMDocument* doc = document();
    if (doc == nullptr) {
        return nullptr;
    }
    XMLCh* wanted = nullptr;
    try {
        wanted = XMLString::transcode(name.c_str());
        DOMNodeList* found = parent != nullptr ? parent->getElementsByTagName(wanted) : doc->getElementsByTagName(wanted);
        XMLString::release(&wanted);
        if (found == nullptr || found->getLength() == 0) {
            return nullptr;
        }
        return static_cast<DOMElement*>(found->item(0));
    } catch (...) {
        if (wanted != nullptr) {
            XMLString::release(&wanted);
        }
        return nullptr;
    }
}

std::string AtmosXmlParser::getElementText(DOMNode* node, const std::string& name) {
    // Walks the tree through its own links in document order, without
    // recursion: a hostile body may nest as deep as its size allows.
    DOMNode* current = node;
    while (current != nullptr) {
        if (current->getNodeType() != DOMNode::TEXT_NODE && current->hasChildNodes()) {
            if (nodeName(current) != name) {
                current = current->getFirstChild();
                continue;
            }
            // An empty element of the wanted name does not end the search,
            // but its own subtree is not searched.
            std::string text = firstChildValue(current);
            if (!text.empty()) {
                return text;
            }
        }
        // On to the next node after current's subtree, never leaving node's.
        while (current != node && current->getNextSibling() == nullptr) {
            current = current->getParentNode();
        }
        current = current == node ? nullptr : current->getNextSibling();
    }
    return std::string();
}

namespace {

std::string childText(DOMElement* element, const char* childName) {
    if (element == nullptr) {
        return std::string();
    }
    for (DOMNode* child = element->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
        if (nodeName(child) == childName) {
            return firstChildValue(child);
        }
    }
    return std::string();
}

}  // namespace

std::string AtmosXmlParser::getMetadataName(DOMElement* metadata) { return childText(metadata, "Name"); }

std::string AtmosXmlParser::getMetadataValue(DOMElement* metadata) { return childText(metadata, "Value"); }

// An Object element of a document as ListedEntry: the first system and the
// first user metadata list anywhere below it, their Metadata children, and
// the first ObjectID with text (at any depth).
static ListedEntry entryOf(AtmosXmlParser& reader, DOMElement* object) {
    ListedEntry entry;
    DOMElement* system = reader.findElement(object, "SystemMetadataList");
    if (system != nullptr) {
        entry.systemList = true;
        for (DOMNode* child = system->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
            if (!isMetadataEntry(child)) {
                continue;
            }
            DOMElement* metadata = static_cast<DOMElement*>(child);
            if (reader.getMetadataName(metadata) == "size") {
                entry.sizeFound = true;
                entry.size = reader.getMetadataValue(metadata);
                break;
            }
        }
        entry.id = reader.getElementText(object, "ObjectID");
    }
    DOMElement* user = reader.findElement(object, "UserMetadataList");
    if (user == nullptr) {
        return entry;
    }
    for (DOMNode* child = user->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
        if (!isMetadataEntry(child)) {
            continue;
        }
        DOMElement* metadata = static_cast<DOMElement*>(child);
        entry.user.emplace_back(reader.getMetadataName(metadata), reader.getMetadataValue(metadata));
    }
    return entry;
}

void ListedEntry::fill(ObjectId& id, bool allFields, const char* function) const {
    if (systemList) {
        const uint64_t bytes = sizeFound ? readUnsigned(size) : 0;
        if (sizeFound) logMessage(nullptr, function, QEL_LOG_DEBUG, "size:%" PRIu64, bytes);
        id.setId(this->id);
        id.setSize(bytes);
        id.setSizeListed(sizeFound && isPlainNumber(size));
    }
    for (const auto& field : user) {
        const std::string& name = field.first;
        const std::string& value = field.second;
        if (name.empty()) {
            continue;
        }
        const uint32_t low = static_cast<uint32_t>(readUnsigned(value));
        if (name == "date") id.setDate(value);
        else if (name == "policy") id.setPolicy(value);
        else if (name == "image_name") id.setImageName(value);
        else if (name == "lsu_name") id.setLsuName(value);
        else if (name == "saveas") id.setSaveAs(low);
        else if (name == "flags") id.setFlags(low);
        else if (name == "status") id.setStatus(low);
        else if (name == "image_id") id.setImageId(value);
        else if (name == "referring_image") id.setReferringImage(value);
        else if (name == "map_token") id.setMapToken(value);
        else if (name == "image_size") {
            id.setImageSize(readUnsigned(value));
            logMessage(nullptr, function, QEL_LOG_DEBUG, "size:%" PRIu64, id.getImageSize());
        } else if (!allFields) {
            continue;
        } else if (name == "full_date") id.setFullDate(value);
        else if (name == "format") id.setFormat(value);
        else if (name == "DPA_Id") id.setDpaId(value);
        else if (name == "DPA_Version") id.setDpaVersion(value);
        else if (name == "master_server") id.setMasterServer(value);
        else if (name == "client") id.setClient(value);
        else if (name == "SLP_name") id.setSlpName(value);
        else if (name == "backup_time") id.setBackupTime(low);
        else if (name == "copy_number") id.setCopyNumber(low);
        else if (name == "stream_number") id.setStreamNumber(low);
        else if (name == "image_type") id.setImageType(low);
        else if (name == "fragment_number") id.setFragmentNumber(low);
        else if (name == "instance_number") id.setInstanceNumber(low);
    }
}

ObjectId AtmosXmlParser::getObjectId() {
    ObjectId id;
    try {
        DOMElement* object = findElement(nullptr, "Object");
        if (object != nullptr) {
            entryOf(*this, object).fill(id, true, "getObjectId");
        }
    } catch (...) {
    }
    return id;
}

namespace {

// Every element of that name in the document, in document order.
template <typename Visit>
void forEachElement(DOMDocument* doc, const char* name, Visit visit) {
    if (doc == nullptr) {
        return;
    }
    XMLCh* wanted = XMLString::transcode(name);
    DOMNodeList* found = doc->getElementsByTagName(wanted);
    XMLString::release(&wanted);
    const XMLSize_t count = found == nullptr ? 0 : found->getLength();
    for (XMLSize_t i = 0; i < count; ++i) {
        visit(static_cast<DOMElement*>(found->item(i)));
    }
}

}  // namespace

bool AtmosXmlParser::isListing() { return hasRootElement("ListObjectsResponse"); }

size_t AtmosXmlParser::getObjectIdList(std::vector<ObjectId>& objects, bool allFields) {
    try {
        forEachElement(document(), "Object", [&](DOMElement* object) {
            ObjectId id;
            entryOf(*this, object).fill(id, allFields, "getObjectIdList");
            objects.push_back(id);
        });
    } catch (...) {
    }
    return objects.size();
}

size_t AtmosXmlParser::getLSUNameList(std::vector<std::string>& names) {
    try {
        forEachElement(document(), "Object", [&](DOMElement* object) {
            for (const auto& field : entryOf(*this, object).user) {
                if (field.first == "lsu_name") names.push_back(field.second);
            }
        });
    } catch (...) {
    }
    return names.size();
}

int32_t AtmosXmlParser::getErrorCode() {
    try {
        DOMElement* error = findElement(nullptr, "Error");
        return error == nullptr ? 0 : readCode(getElementText(error, "Code"));
    } catch (...) {
        return 0;
    }
}

std::string AtmosXmlParser::getErrorMessage() {
    try {
        DOMElement* error = findElement(nullptr, "Error");
        if (error == nullptr) {
            return "No error message found";
        }
        return getElementText(error, "Message");
    } catch (...) {
        return "No error message found";
    }
}

std::string AtmosXmlParser::getAtmosVersion() {
    try {
        DOMElement* version = findElement(nullptr, "Version");
        return version == nullptr ? std::string() : getElementText(version, "Atmos");
    } catch (...) {
        return std::string();
    }
}

std::string AtmosXmlParser::getRootChildText(const std::string& name) {
    try {
        DOMDocument* doc = document();
        return doc == nullptr ? std::string() : getElementText(doc->getDocumentElement(), name);
    } catch (...) {
        return std::string();
    }
}

// ---- listing pages as they stream ---------------------------------------------

namespace {

// Builds the entries of a listing page from the parser's events. Depths: 1
// the root, 2 an Object, 3 its ObjectID or metadata lists, 4 a Metadata, 5
// its Name or Value. Text is gathered only directly inside the element read.
class ListingHandler : public xercesc::HandlerBase {
public:
    ListingHandler(std::vector<ListedEntry>& entries, size_t maxObjects) : entries_(entries), max_(maxObjects) {}

    bool refused() const { return refused_; }
    // The root element was read to its end.
    bool complete() const { return rootEnded_; }

    void startElement(const XMLCh* const qname, xercesc::AttributeList&) override {
        // As the document reader names them: the root with any prefix left
        // aside, the elements below it whole.
        ++depth_;
        const std::string name = depth_ == 1 ? localName(qname) : Dom::xmlChToString(qname);
        collect_ = Collect::None;
        if (depth_ == 1) {
            if (name != "ListObjectsResponse") refuse();
        } else if (depth_ == 2) {
            inObject_ = name == "Object";
            if (!inObject_) return;
            if (entries_.size() == max_) refuse();
            entries_.emplace_back();
            list_ = List::None;
            seenSystem_ = seenUser_ = false;
        } else if (depth_ == 3 && inObject_) {
            list_ = List::None;
            if (name == "ObjectID" && entries_.back().id.empty()) {
                collect_ = Collect::Id;
            } else if (name == "SystemMetadataList" && !seenSystem_) {
                seenSystem_ = true;
                entries_.back().systemList = true;
                list_ = List::System;
            } else if (name == "UserMetadataList" && !seenUser_) {
                seenUser_ = true;
                list_ = List::User;
            }
        } else if (depth_ == 4 && list_ != List::None) {
            inMetadata_ = name == "Metadata";
            metaName_.clear();
            metaValue_.clear();
            haveName_ = haveValue_ = false;
        } else if (depth_ == 5 && list_ != List::None && inMetadata_) {
            if (name == "Name" && !haveName_) collect_ = Collect::Name;
            if (name == "Value" && !haveValue_) collect_ = Collect::Value;
        }
        text_.clear();
    }

    void endElement(const XMLCh* const) override {
        if (collect_ != Collect::None) {
            const std::string text = Dom::xmlChToString(text_.data(), text_.size());
            if (collect_ == Collect::Id) entries_.back().id = text;
            if (collect_ == Collect::Name) {
                metaName_ = text;
                haveName_ = true;
            }
            if (collect_ == Collect::Value) {
                metaValue_ = text;
                haveValue_ = true;
            }
            collect_ = Collect::None;
        }
        if (depth_ == 4 && list_ != List::None && inMetadata_) {
            ListedEntry& entry = entries_.back();
            if (list_ == List::User) {
                entry.user.emplace_back(metaName_, metaValue_);
            } else if (!entry.sizeFound && metaName_ == "size") {
                entry.sizeFound = true;
                entry.size = metaValue_;
            }
            inMetadata_ = false;
        } else if (depth_ == 3) {
            list_ = List::None;
        } else if (depth_ == 2) {
            inObject_ = false;
        } else if (depth_ == 1) {
            rootEnded_ = true;
        }
        --depth_;
    }

    void characters(const XMLCh* const chars, const XMLSize_t length) override {
        if (collect_ != Collect::None) text_.append(chars, length);
    }

    // An error the scanner goes on after (an unknown XML version) refuses a
    // page as the document reader refuses it.
    void error(const xercesc::SAXParseException&) override { refuse(); }

private:
    enum class Collect { None, Id, Name, Value };
    enum class List { None, System, User };

    // Ends the parse: what comes after cannot make the page an answer.
    [[noreturn]] void refuse() {
        refused_ = true;
        throw Refused();
    }
    struct Refused {};

    // Namespaces are not processed, so a prefix is part of the name.
    static std::string localName(const XMLCh* qname) {
        const std::string name = Dom::xmlChToString(qname);
        const size_t colon = name.find(':');
        return colon == std::string::npos ? name : name.substr(colon + 1);
    }

    std::vector<ListedEntry>& entries_;
    const size_t max_;
    bool refused_ = false;
    bool rootEnded_ = false;
    int depth_ = 0;
    bool inObject_ = false;
    bool seenSystem_ = false;
    bool seenUser_ = false;
    List list_ = List::None;
    bool inMetadata_ = false;
    Collect collect_ = Collect::None;
    std::basic_string<XMLCh> text_;
    std::string metaName_;
    std::string metaValue_;
    bool haveName_ = false;
    bool haveValue_ = false;
};

// A streaming parser for which a document type declaration is a fatal
// error, as for the document reader.
class NoDoctypeStreamParser : public SAXParser {
public:
    NoDoctypeStreamParser() { const_cast<XMLScanner&>(getScanner()).setDisallowDTD(true); }
};

}  // namespace

int ListingReader::parse(const std::string& text, size_t maxObjects) {
    entries_.clear();
    if (Dom::instance().initialize() != 0) return STS_ENOTSUP;
    bool ok = false;
    try {
        // The same refusals as the document reader: no document type
        // declaration, nothing fetched, entity expansion bounded.
        NoDoctypeStreamParser parser;
        parser.setValidationScheme(SAXParser::Val_Never);
        parser.setDoNamespaces(false);
        parser.setDoSchema(false);
        parser.setLoadExternalDTD(false);
        parser.setDisableDefaultEntityResolution(true);
        SecurityManager security;
        parser.setSecurityManager(&security);
        ListingHandler handler(entries_, maxObjects);
        parser.setDocumentHandler(&handler);
        parser.setErrorHandler(&handler);  // a fatal error throws
        MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()), text.size(), "listing", false);
        // A page past its bound ends at once: the handler throws.
        parser.parse(source);
        ok = !handler.refused() && handler.complete();
    } catch (...) {
        ok = false;
    }
    if (!ok) entries_.clear();
    return ok ? STS_EOK : STS_ENOTSUP;
}

size_t ListingReader::appendObjects(std::vector<ObjectId>& objects, bool allFields) const {
    for (const ListedEntry& entry : entries_) {
        ObjectId id;
        entry.fill(id, allFields, "getObjectIdList");
        objects.push_back(id);
    }
    return objects.size();
}

size_t ListingReader::appendLsuNames(std::vector<std::string>& names) const {
    for (const ListedEntry& entry : entries_) {
        for (const auto& field : entry.user) {
            if (field.first == "lsu_name") names.push_back(field.second);
        }
    }
    return names.size();
}
