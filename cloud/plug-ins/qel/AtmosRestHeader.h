// One REST request (or response) record of the Atmos store: method,
// endpoint, addressed object, resource path and query, and the ordered map of
// header lines; plus the endpoint and access-list values it is built from.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "AtmosObject.h"

// HTTP method numbers, as the requests and the transport pass them.
enum HttpMethod {
    HTTP_POST = 0,
    HTTP_GET = 1,
    HTTP_PUT = 2,
    HTTP_DELETE = 3,
    HTTP_HEAD = 4,
    HTTP_OPTIONS = 5,
};

// The store's address (without scheme), the Atmos user id and the shared
// secret (Base64). The secret only keys the request signature.
class AtmosEndpoint {
public:
    AtmosEndpoint();
    // Drops one trailing "/" of url.
    AtmosEndpoint(const std::string& url, const std::string& uid, const std::string& secret);
    AtmosEndpoint(const AtmosEndpoint& other);
    AtmosEndpoint& operator=(const AtmosEndpoint& other);
    virtual ~AtmosEndpoint();

    const std::string& getUrl() const;
    const std::string& getUid() const;
    const std::string& getSecret() const;

private:
    std::string url;
    std::string uid;
    std::string secret;
};

// The text of the uid after its first "/", or the whole uid.
std::string getUidUser(const AtmosEndpoint& endpoint);

// One access-control entry.
class Grant {
public:
    Grant(const std::string& name, int32_t permission);
    virtual ~Grant();

    std::string name;
    int32_t permission;
};

// 0 FULL_CONTROL, 1 WRITE, 2 READ, 3 NONE, any other FULL_CONTROL.
std::string permissionName(int32_t permission);
// name=PERMISSION
std::string grantToString(const Grant& grant);

class AtmosRestHeaderInterface {
public:
    AtmosRestHeaderInterface();
    virtual ~AtmosRestHeaderInterface();

protected:
    std::string objectsPath;    // "/rest/objects"
    std::string namespacePath;  // "/rest/namespace"
    std::string servicePath;    // "/rest/service"
};

class AtmosRestHeader : public AtmosRestHeaderInterface {
public:
    // A request on the objects path, with the default headers.
    AtmosRestHeader(int32_t method, const AtmosEndpoint& endpoint);
    // The same, addressing one object: its id follows the path.
    AtmosRestHeader(int32_t method, const AtmosEndpoint& endpoint, const ObjectId& object);
    // A response record read from the raw header text of one attempt.
    explicit AtmosRestHeader(const std::string& responseHeaderText);
    virtual ~AtmosRestHeader();

    // Header map.
    void setDefaultHeaders();
    void setHeader(const std::string& name, const std::string& value);
    void setHeaderNumber(const std::string& name, uint64_t number);
    std::string getHeader(const std::string& name) const;
    // The same, the name matched without regard to letter case, as HTTP
    // compares the names of answer headers.
    std::string findHeader(const std::string& name) const;
    void removeHeader(const std::string& name);
    std::string getHeaderLine(const std::string& name) const;
    static std::string joinHeaderLine(const std::string& name, const std::string& value);
    // One "name:value" line per entry, in map order: what goes on the wire.
    std::vector<std::string> getHeaderLines() const;

    // Single values for the string to sign.
    int32_t getMethod() const;
    static std::string httpMethodName(int32_t method);
    std::string getMethodName() const;
    std::string getContentType() const;
    std::string getRange() const;
    std::string getDate() const;
    // The resource as the store reads it for the signature: the path
    // percent-decoded and lower-cased, then "?" and the query.
    std::string getCanonicalResource() const;
    std::string getUserAcl() const;

    // Path, query and URL.
    void setQuery(const std::string& query);
    // Switches to one of the three base paths; any other text is ignored.
    void setResourceBase(const std::string& path);
    std::string buildResourcePath() const;
    std::string buildUrl() const;

    // Responses: the id after the resource path and "/" in "location".
    ObjectId readLocationId();

    // "%a, %d %b %Y %H:%M:%S GMT" of the current time; "" when it cannot be
    // converted to UTC.
    static std::string formatHttpDate();

    // Signing: a fresh "x-emc-date", then "x-emc-signature" over the request
    // as it stands. Called before every attempt.
    void signRequest();
    std::string computeSignature() const;
    std::string buildStringToSign() const;
    std::vector<std::string> getSignedHeaderLines() const;
    static bool hasXEmcPrefix(const std::string& name);
    static bool lessHeaderLine(const std::string& a, const std::string& b);

    static std::string trimBlanks(const std::string& text);

private:
    void parseHeaderText(const std::string& text);
    void splitHeaderLine(const std::string& line);

    std::map<std::string, std::string> headers;
    int32_t method;
    AtmosEndpoint endpoint;
    ObjectId object;
    std::string query;
    std::string resourcePath;
};
