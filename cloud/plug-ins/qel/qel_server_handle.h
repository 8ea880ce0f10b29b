// The server handle: what the plug-in keeps for one open storage server.
#pragma once

#include <cstdint>
#include <string>

#include "AtmosRestApi.h"
#include "sts_session.h"

struct stsp_server_handle_s {
    // First member: the store client; the server open makes this handle its
    // log owner.
    AtmosRestApi atmos;
    std::string storageServerName;
    std::string lsuName;
    int32_t logCurl = 0;
    uint32_t connectTimeout = 0;
    uint32_t timeout = 0;
    uint32_t writeBufferNum = 0;
    uint64_t writeBufferSize = 0;
    uint64_t readBufferSize = 0;
    sts_session_def_v7_t* session = nullptr;
    int32_t proxyType = 0;
    std::string proxyAddress;
    uint32_t proxyPort = 70000;
    int32_t proxyTunnel = 0;
    std::string logTag;
    // The property prefix the open chose: the keys and file names of every
    // configuration call on this server.
    std::string propertyPrefix;
};
