// Server operations: opening a storage server (name, settings, store client,
// credential check), closing it, and the server information record.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "AtmosRestHeader.h"
#include "CurlProxy.h"
#include "platform.h"
#include "qel.h"
#include "qel_log.h"
#include "qel_names.h"
#include "qel_server_handle.h"
#include "qel_settings.h"
#include "qel_util.h"

using Qstr::Plugin::Common::CurlProxy;

namespace {

const char* const kCaBundleName = "cacert.pem";

// Fixed values of the server information record.
constexpr uint32_t kServerInfoWord = 22;
constexpr uint32_t kServerInfoFlags1 = 0x100000;
constexpr uint32_t kServerInfoFlags2 = 0x400000;

// The parts of a storage-server name. With a second ":" the address is what
// follows it and the kept name what follows the first; otherwise the address
// follows the first ":" (the whole name without one) and the name is kept whole.
struct ServerName {
    std::string providerType;
    std::string address;
    std::string storageServerName;
};

ServerName splitServerName(const std::string& name) {
    ServerName parts;
    parts.providerType = getProviderType(name);
    size_t first = name.find(':');
    size_t second = first == std::string::npos ? std::string::npos : name.find(':', first + 1);
    if (second == std::string::npos) {
        parts.storageServerName = name;
        parts.address = first == std::string::npos ? name : name.substr(first + 1);
    } else {
        parts.storageServerName = name.substr(first + 1);
        parts.address = name.substr(second + 1);
    }
    return parts;
}

// The user id starts 8 bytes into the block, the secret right after the user
// id's terminator.
void readCredentials(const sts_credentials_t* credentials, std::string& uid, std::string& secret) {
    uid.clear();
    secret.clear();
    if (credentials == nullptr) return;
    const char* texts = credentials->sc_texts;
    uid = texts;
    secret = texts + uid.size() + 1;
}

std::string caBundlePath() {
    char dir[kInstallPathSize];
    getDirOfPath(installPath, dir, sizeof dir);
    return std::string(dir) + platform::kPathSeparator + kCaBundleName;
}

const char* const kOpenFunction = "stspi_open_server";

// The prefix of the server's provider, or "qel" when the catalogue gives
// none. The configuration calls of this server use the prefix chosen here.
std::string choosePropertyPrefix(const std::string& providerType, std::string& refusal) {
    std::string prefix;
    if (loadProviderPrefix(providerType, &prefix, &refusal) != 0) {
        prefix = "qel";
        setPropertyPrefix(prefix);
    }
    return prefix;
}

// Each setting from the file the writer puts it in, with a proxy that
// cannot work turned off.
plugin_config readServerSettings(const std::string& name, sts_session_def_v7_t* session, const char* tag) {
    const plugin_config conf = read_config_file(getConfFileName(name), name, session);
    const plugin_config pref = read_config_file(getPrefFileName(name), name, session);
    plugin_config settings = settingsFromFiles(conf, pref);
    if (!CurlProxy::isValidProxy(settings.proxy_type, settings.proxy_ip, settings.proxy_port)) {
        logSessionMessage(session, kOpenFunction, QEL_LOG_WARN, tag,
                          "CURL proxy is enabled, but either the proxy IP address (%s) or the proxy port (%lu) "
                          "is invalid. Disabling proxy.",
                          settings.proxy_ip.c_str(), static_cast<unsigned long>(settings.proxy_port));
        settings.proxy_type = "NONE";
    }
    return settings;
}

// The client allocates its transport as it is built, so either allocation
// can fail here; null then.
stsp_server_handle_s* allocateServerHandle(sts_session_def_v7_t* session, const char* tag) {
    try {
        return new stsp_server_handle_s();
    } catch (const std::bad_alloc&) {
        logSessionMessage(session, kOpenFunction, QEL_LOG_ERROR, tag, "failed to allocate stsp server handle");
        logSessionMessage(session, kOpenFunction, QEL_LOG_DEBUG, tag, "leave");
        return nullptr;
    }
}

// A LOG_CURL value other than "YES" leaves libcurl's log off; one that is
// not "NO" either is worth a warning.
void takeSettings(stsp_server_handle_s* handle, const plugin_config& settings) {
    putSettings(settings, *handle);
    if (settings.log_curl != "YES" && settings.log_curl != "NO") {
        logMessage(handle, kOpenFunction, QEL_LOG_WARN, "log_curl is not YES or NO");
    }
}

// The store client goes to the server's address with the credentials, trusts
// the install directory's CA bundle and logs through the handle.
void setUpStoreClient(stsp_server_handle_s* handle, const std::string& address,
                      const sts_credentials_t* credentials) {
    std::string uid;
    std::string secret;
    readCredentials(credentials, uid, secret);
    handle->atmos.setEndpoint(AtmosEndpoint(address, uid, secret));
    handle->atmos.setCaCertFile(caBundlePath());
    handle->atmos.setSession(handle->session);
    handle->atmos.setTransportSettings({handle->connectTimeout, handle->timeout, handle->logCurl != 0});
    handle->atmos.setLogOwner(handle);
    handle->atmos.setProxy(handle->proxyType, handle->proxyAddress, handle->proxyPort, handle->proxyTunnel);
}

// A hand-edited name that the store or the configuration text cannot carry
// would make LSU objects under another name at every list open.
void checkConfiguredLsuName(stsp_server_handle_s* handle) {
    const std::string fault = storedTextFault(handle->lsuName, StoredTextKind::ConfiguredName);
    if (!fault.empty()) {
        logMessage(handle, kOpenFunction, QEL_LOG_WARN, "configured LSU name %s. The name is not used.",
                   fault.c_str());
        handle->lsuName.clear();
    }
    if (handle->lsuName.empty() || handle->lsuName == kLsuNamePlaceholder) {
        logMessage(handle, kOpenFunction, QEL_LOG_WARN, "Warning: no lsu name specified.");
    }
}

// One service-version request; 0 or the status that ends the open.
int checkCredentials(stsp_server_handle_s* handle) {
    const int alive = handle->atmos.checkAlive();
    if (alive == STS_EOK) {
        logMessage(handle, kOpenFunction, QEL_LOG_DEBUG, "Server is alive.");
    } else if (alive == STS_EAUTH) {
        logMessage(handle, kOpenFunction, QEL_LOG_ERROR, "Credential error.");
    } else {
        logMessage(handle, kOpenFunction, QEL_LOG_ERROR, "Error:%d occurs when check credential.", alive);
    }
    return alive;
}

int openServer(sts_session_def_v7_t* session, const char* serverName, const sts_credentials_t* credentials,
               stsp_server_handle_s** out) {
    const std::string name = serverName;
    const ServerName parts = splitServerName(name);
    std::string refusal;
    const std::string prefix = choosePropertyPrefix(parts.providerType, refusal);

    const std::string tag = makeServerTag(name);
    const char* tagText = tag.c_str();
    logSessionMessage(session, kOpenFunction, QEL_LOG_DEBUG, tagText, "entry");
    if (!refusal.empty()) {
        logSessionMessage(session, kOpenFunction, QEL_LOG_WARN, tagText,
                          "%s; it is not read. The prefix %s is used.", refusal.c_str(), prefix.c_str());
    }
    if (parts.address.empty()) {
        logSessionMessage(session, kOpenFunction, QEL_LOG_ERROR, tagText, "Qel server name is empty");
        return STS_EINVAL;
    }
    logSessionMessage(session, kOpenFunction, QEL_LOG_DEBUG, tagText,
                      "Qel stype: %s, server name: %s, sts server name: %s", parts.providerType.c_str(),
                      parts.address.c_str(), parts.storageServerName.c_str());

    stsp_server_handle_s* handle = allocateServerHandle(session, tagText);
    if (handle == nullptr) return STS_ENOMEM;
    int status = callGuarded([&] {
        const plugin_config settings = readServerSettings(name, session, tagText);
        handle->storageServerName = parts.storageServerName;
        handle->session = session;
        handle->logTag = tag;
        handle->propertyPrefix = prefix;
        takeSettings(handle, settings);
        setUpStoreClient(handle, parts.address, credentials);
        checkConfiguredLsuName(handle);
        return credentials != nullptr ? checkCredentials(handle) : STS_EOK;
    });
    if (status != STS_EOK) {
        delete handle;
        return status;
    }
    logMessage(handle, kOpenFunction, QEL_LOG_DEBUG, "leave");
    *out = handle;
    return STS_EOK;
}

int fillServerInfo(sts_session_def_v7_t* session, const char* serverName, sts_server_info_t* info) {
    static const char* const kFunction = "stspi_get_server_prop_byname";
    const std::string tag = makeServerTag(serverName);
    logSessionMessage(session, kFunction, QEL_LOG_DEBUG, tag.c_str(), "entry");
    std::memset(info, 0, sizeof *info);
    std::snprintf(info->si_server_name, sizeof info->si_server_name, "%s", serverName);
    info->si_word1 = kServerInfoWord;
    info->si_flags1 |= kServerInfoFlags1;
    info->si_flags2 |= kServerInfoFlags2;
    logSessionMessage(session, kFunction, QEL_LOG_DEBUG, tag.c_str(), "leave");
    return STS_EOK;
}

}  // namespace

int stspi_open_server(sts_session_def_v7_t* session, const char* serverName, const sts_credentials_t* credentials,
                      const void*, stsp_server_handle_s** handle) {
    // The host finds no handle after any failure, a refused argument included.
    if (handle != nullptr) *handle = nullptr;
    if (session == nullptr || serverName == nullptr || handle == nullptr) return STS_EINVAL;
    return callGuarded([&] { return openServer(session, serverName, credentials, handle); });
}

int stspi_close_server(stsp_server_handle_s* handle) {
    if (handle == nullptr) return STS_EINVAL;
    return callGuarded([&] {
        logMessage(handle, "stspi_close_server", QEL_LOG_DEBUG, "entry");
        logMessage(handle, "stspi_close_server", QEL_LOG_DEBUG, "leave");
        delete handle;
        return STS_EOK;
    });
}

int stspi_get_server_prop(stsp_server_handle_s* handle, sts_server_info_t* info) {
    if (handle == nullptr || info == nullptr) return STS_EINVAL;
    return callGuarded([&] {
        logMessage(handle, "stspi_get_server_prop", QEL_LOG_DEBUG, "entry");
        return stspi_get_server_prop_byname(handle->session, handle->storageServerName.c_str(), info);
    });
}

int stspi_get_server_prop_byname(sts_session_def_v7_t* session, const char* serverName, sts_server_info_t* info) {
    if (session == nullptr || serverName == nullptr || info == nullptr) return STS_EINVAL;
    return callGuarded([&] { return fillServerInfo(session, serverName, info); });
}
