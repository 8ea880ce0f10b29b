#include "CldProviderManager.h"

#include <cerrno>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLString.hpp>

#include <cstdio>
#include <memory>
#include <vector>

#include "Dom.h"
#include "platform.h"
#include "sts_status.h"

namespace Qstr {
namespace Plugin {
namespace Common {

namespace {

using xercesc::XMLString;

std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool isValidPrefix(const std::string& prefix) {
    if (prefix.empty() || prefix.size() > CldProviderManager::kMaxPrefixLength) return false;
    for (char c : prefix) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Xerces-C's own strings, released when they go out of scope.
class XmlName {
public:
    explicit XmlName(const char* text) : value_(XMLString::transcode(text)) {}
    ~XmlName() { XMLString::release(&value_); }
    XmlName(const XmlName&) = delete;
    XmlName& operator=(const XmlName&) = delete;
    const XMLCh* get() const { return value_; }

private:
    XMLCh* value_;
};

std::string toString(const XMLCh* text) {
    if (text == nullptr) return std::string();
    char* local = XMLString::transcode(text);
    std::string result = local != nullptr ? local : "";
    XMLString::release(&local);
    return result;
}

// Parses the catalogue text into prefixes; 0 or STS_ESOFTWARE.
int parseCatalogue(const std::string& content, std::map<std::string, std::string>& prefixes) {
    // The XML platform is process-wide and is shared with the response
    // parsers of other server handles, which may run on other threads: it is
    // started once and never stopped here, since a start and stop of its own
    // around every reading would race with theirs.
    if (Dom::instance().initialize() != 0) return STS_ESOFTWARE;
    int status = 0;
    try {
        // The catalogue needs no DTD, schema or entity: none is fetched, and
        // entity expansion is kept small.
        xercesc::SecurityManager security;
        security.setEntityExpansionLimit(100);
        xercesc::HandlerBase errorHandler;  // throws on every error
        std::unique_ptr<xercesc::XercesDOMParser> parser(new xercesc::XercesDOMParser());
        parser->setValidationScheme(xercesc::XercesDOMParser::Val_Never);
        parser->setDoNamespaces(false);
        parser->setDoSchema(false);
        parser->setLoadExternalDTD(false);
        parser->setDisableDefaultEntityResolution(true);
        parser->setSecurityManager(&security);
        parser->setErrorHandler(&errorHandler);

        xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(content.data()), content.size(),
                                          "CloudProvider.xml");
        parser->parse(source);

        xercesc::DOMDocument* document = parser->getDocument();
        xercesc::DOMElement* root = document != nullptr ? document->getDocumentElement() : nullptr;
        XmlName rootName("CloudProviders");
        XmlName providerName("Provider");
        XmlName typeName("type");
        XmlName prefixName("prefix");
        if (root == nullptr || !XMLString::equals(root->getTagName(), rootName.get())) {
            status = STS_ESOFTWARE;
        } else {
            for (xercesc::DOMNode* node = root->getFirstChild(); node != nullptr; node = node->getNextSibling()) {
                if (node->getNodeType() != xercesc::DOMNode::ELEMENT_NODE) continue;
                auto* element = static_cast<xercesc::DOMElement*>(node);
                if (!XMLString::equals(element->getTagName(), providerName.get())) continue;
                std::string type = lowerAscii(toString(element->getAttribute(typeName.get())));
                std::string prefix = toString(element->getAttribute(prefixName.get()));
                if (type.empty() || !isValidPrefix(prefix)) continue;
                prefixes.emplace(type, prefix);  // the first entry of a type stays
            }
        }
    } catch (...) {
        // Xerces-C reports malformed text and its own failures by exceptions.
        status = STS_ESOFTWARE;
    }
    return status;
}

}  // namespace

int CldProviderManager::LoadProviders(const std::string& path) {
    prefixes_.clear();
    refusal_.clear();
    std::string content;
    // A regular file only, read no further than the bound: a FIFO or a link
    // to a device would keep the server open waiting or reading for ever.
    const int error = path.empty() ? ENOENT : platform::readRegularFile(path, kMaxCatalogueSize, content);
    refusal_ = platform::refusalOf(error, kMaxCatalogueSize);
    if (error != 0) return STS_ESYS;
    int status;
    std::map<std::string, std::string> prefixes;
    status = parseCatalogue(content, prefixes);
    if (status != 0) return status;
    prefixes_.swap(prefixes);
    return 0;
}

int CldProviderManager::GetPropPrefix(const std::string& provider, std::string& prefix) const {
    auto found = prefixes_.find(lowerAscii(provider));
    if (found == prefixes_.end()) {
        prefix.clear();
        return STS_ENOOBJ;
    }
    prefix = found->second;
    return 0;
}

}  // namespace Common
}  // namespace Plugin
}  // namespace Qstr
