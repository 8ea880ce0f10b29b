#include "CldProviderManager.h"

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLString.hpp>

#include <cstdio>
#include <memory>
#include <vector>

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

// Xerces-C keeps one process-wide state, counted: this pairs one start with
// its end whatever way the reading leaves.
class XmlPlatform {
public:
    XmlPlatform() {
        try {
            xercesc::XMLPlatformUtils::Initialize();
            started_ = true;
        } catch (...) {
            started_ = false;
        }
    }
    ~XmlPlatform() {
        if (started_) xercesc::XMLPlatformUtils::Terminate();
    }
    XmlPlatform(const XmlPlatform&) = delete;
    XmlPlatform& operator=(const XmlPlatform&) = delete;
    bool started() const { return started_; }

private:
    bool started_ = false;
};

int readFile(const std::string& path, std::vector<char>& content) {
    FILE* file = platform::openShared(path, "rb");
    if (file == nullptr) return STS_ESYS;
    char chunk[8192];
    int status = 0;
    for (;;) {
        size_t got = std::fread(chunk, 1, sizeof chunk, file);
        content.insert(content.end(), chunk, chunk + got);
        if (content.size() > CldProviderManager::kMaxCatalogueSize) {
            status = STS_ESYS;
            break;
        }
        if (got < sizeof chunk) {
            if (std::ferror(file)) status = STS_ESYS;
            break;
        }
    }
    std::fclose(file);
    return status;
}

// Parses the catalogue text into prefixes; 0 or STS_ESOFTWARE.
int parseCatalogue(const std::vector<char>& content, std::map<std::string, std::string>& prefixes) {
    XmlPlatform platformGuard;
    if (!platformGuard.started()) return STS_ESOFTWARE;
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
    std::vector<char> content;
    int status = readFile(path, content);
    if (status != 0) return status;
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
