// Reader of the store's XML answers (listings, errors, service version) over
// a Xerces-C DOM parser. No Xerces-C exception leaves this class.
//
// Answers come from the network, so a body may be hostile. A document type
// declaration is refused outright (no answer of the store carries one), which
// also rules out every entity but the predefined ones. Nesting has no bound of
// its own: Xerces-C keeps its element stack on the heap and every walk here
// follows the tree's links instead of recursing, so depth costs memory, not
// stack, and the size of a buffered body bounds it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/SecurityManager.hpp>

#include "AtmosObject.h"

// One object of a listing page as it stands in the answer: its id, the
// system metadata "size" (the first entry of that name), and the user
// metadata entries in order.
struct ListedEntry {
    std::string id;
    bool systemList = false;  // the object has a system metadata list
    bool sizeFound = false;
    std::string size;
    std::vector<std::pair<std::string, std::string>> user;

    // Into an ObjectId: the id and size only when there is a system list; the
    // user fields of a lookup (allFields) or of an image listing. function
    // names the log lines of the sizes.
    void fill(ObjectId& object, bool allFields, const char* function) const;
};

// A listing page read as it streams, without a document tree: a page costs
// about its own size. Strict about the form the store answers with: the
// root ListObjectsResponse, its Object children, in each of them ObjectID,
// SystemMetadataList and UserMetadataList, in those Metadata with Name and
// Value. Refuses, as a parse that fails, a body that is not well formed, has
// a document type declaration, has another root, or holds more objects than
// the request asked for.
class ListingReader {
public:
    // 0, or 2060016.
    int parse(const std::string& text, size_t maxObjects);
    const std::vector<ListedEntry>& entries() const { return entries_; }
    // As AtmosXmlParser::getObjectIdList and getLSUNameList.
    size_t appendObjects(std::vector<ObjectId>& objects, bool allFields) const;
    size_t appendLsuNames(std::vector<std::string>& names) const;

private:
    std::vector<ListedEntry> entries_;
};

class AtmosXmlParser {
public:
    AtmosXmlParser();
    ~AtmosXmlParser();
    AtmosXmlParser(const AtmosXmlParser&) = delete;
    AtmosXmlParser& operator=(const AtmosXmlParser&) = delete;

    // 0, or 2060016 when text (read up to its first NUL) is not a well-formed
    // document or has a document type declaration; the parser then holds no
    // document and every reader answers as for an empty one.
    int parse(const char* text);

    // Whether the last parse succeeded and the document element has that
    // name, any namespace prefix left aside: tells a listing from a body
    // that merely parsed.
    bool hasRootElement(const std::string& localName);

    // First element of that name below parent (at any depth), or in the whole
    // document when parent is null.
    xercesc::DOMElement* findElement(xercesc::DOMElement* parent, const std::string& name);
    // Depth-first search, from node itself on, for the first element of that
    // name with non-empty text; the subtree of a matching element whose text
    // is empty is not searched.
    std::string getElementText(xercesc::DOMNode* node, const std::string& name);
    std::string getMetadataName(xercesc::DOMElement* metadata);
    std::string getMetadataValue(xercesc::DOMElement* metadata);

    // The first object of a listing.
    ObjectId getObjectId();
    // Appends every object of a listing page; answers the list's new size.
    // allFields: every user-metadata field a lookup asks for, not only those
    // of an image listing.
    size_t getObjectIdList(std::vector<ObjectId>& objects, bool allFields = false);
    // Whether the last parse gave a listing (root element ListObjectsResponse).
    bool isListing();
    // Appends the "lsu_name" values of every object; answers the new size.
    size_t getLSUNameList(std::vector<std::string>& names);

    int32_t getErrorCode();
    std::string getErrorMessage();
    std::string getAtmosVersion();
    std::string getRootChildText(const std::string& name);

private:
    void release();
    xercesc::DOMDocument* document();

    xercesc::XercesDOMParser* parser;
    xercesc::HandlerBase* errorHandler;
    xercesc::SecurityManager* securityManager;
    bool parsed;  // the parser holds the document of the last, successful parse
};
