// An open storage server for the commands that work on LSUs and images: the
// host's session record, the credential block and the server handle, closed
// again when the object goes.
//
// Options taken from a command's words:
//   --server NAME       storage-server name, e.g. qel:qel:127.0.0.1:8443
//   --uid UID           the store's user id
//   --secret-file FILE  the shared secret (Base64), first line of FILE; without
//                       it the secret comes from the environment variable
//                       QEL_SECRET. It is never taken from the command line,
//                       so that it shows in no process list, and never printed.
//   --lsu NAME          the LSU that image commands work in
//   --verbose           the plug-in's debug lines as well (errors and
//                       warnings are always shown)
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "commands.h"
#include "host_calls.h"
#include "plugin_host.h"

namespace qelhost {

struct ServerOptions {
    std::string serverName;
    std::string uid;
    std::string secretFile;
    std::string lsuName;
    bool verbose = false;
};

// Takes the options above out of args and leaves the other words in rest.
// Answers false with the reason in error for an option without its value.
bool parseServerOptions(const Arguments& args, ServerOptions& options, Arguments& rest, std::string& error);

class ServerSession {
public:
    explicit ServerSession(PluginHost& host) : host_(host) {}
    ~ServerSession();
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    // Reads the secret, opens the server with credentials and says what the
    // open answered. Answers the status (STS_EOK on success).
    int open(const ServerOptions& options, std::ostream& out);

    stsp_server_handle_s* server() const { return server_; }
    // The record that names the LSU of the options in image calls.
    const stsp_lsu& lsu() const { return lsu_; }

private:
    PluginHost& host_;
    sts_session_def_v7_t session_{};
    stsp_server_handle_s* server_ = nullptr;
    stsp_lsu lsu_{};
};

// An image definition that names an image; the other fields empty.
void nameImage(sts_image_def_v10_t& definition, const std::string& name);

// A field of a host record as text, read no further than its width.
std::string recordText(const char* field, size_t width);

}  // namespace qelhost
