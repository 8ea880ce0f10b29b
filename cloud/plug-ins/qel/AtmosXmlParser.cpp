#include "AtmosXmlParser.h"

#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/sax/SAXException.hpp>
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

namespace {

// Which user-metadata names a reader takes into the ObjectId.
enum class UserFields { All, Listing };

}  // namespace

// System metadata "size" into the object's size and the id, when the object
// has a system metadata list at all; then the user metadata fields.
static void readObject(AtmosXmlParser& reader, DOMElement* object, ObjectId& id, UserFields fields,
                       const char* function) {
    DOMElement* system = reader.findElement(object, "SystemMetadataList");
    if (system != nullptr) {
        uint64_t size = 0;
        bool listed = false;
        for (DOMNode* child = system->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
            if (!isMetadataEntry(child)) {
                continue;
            }
            DOMElement* entry = static_cast<DOMElement*>(child);
            if (reader.getMetadataName(entry) == "size") {
                const std::string text = reader.getMetadataValue(entry);
                size = readUnsigned(text);
                listed = isPlainNumber(text);
                logMessage(nullptr, function, QEL_LOG_DEBUG, "size:%" PRIu64, size);
                break;
            }
        }
        id.setId(reader.getElementText(object, "ObjectID"));
        id.setSize(size);
        id.setSizeListed(listed);
    }

    DOMElement* user = reader.findElement(object, "UserMetadataList");
    if (user == nullptr) {
        return;
    }
    const bool all = fields == UserFields::All;
    for (DOMNode* child = user->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
        if (!isMetadataEntry(child)) {
            continue;
        }
        DOMElement* entry = static_cast<DOMElement*>(child);
        const std::string name = reader.getMetadataName(entry);
        if (name.empty()) {
            continue;
        }
        const std::string value = reader.getMetadataValue(entry);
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
        } else if (!all) {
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
            readObject(*this, object, id, UserFields::All, "getObjectId");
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
            readObject(*this, object, id, allFields ? UserFields::All : UserFields::Listing, "getObjectIdList");
            objects.push_back(id);
        });
    } catch (...) {
    }
    return objects.size();
}

size_t AtmosXmlParser::getLSUNameList(std::vector<std::string>& names) {
    try {
        forEachElement(document(), "Object", [&](DOMElement* object) {
            DOMElement* user = findElement(object, "UserMetadataList");
            if (user == nullptr) {
                return;
            }
            for (DOMNode* child = user->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
                if (isMetadataEntry(child) && getMetadataName(static_cast<DOMElement*>(child)) == "lsu_name") {
                    names.push_back(getMetadataValue(static_cast<DOMElement*>(child)));
                }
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
