// An open storage server for the commands that work on LSUs and images: the
// host's session record, the credential block and the server handle, closed
// again when the object goes.
//
// The image commands take SERVER and LSU as their first two words, and these
// options anywhere:
//   --uid UID           the store's user id; without it the server is opened
//                       without credentials
//   --secret-file FILE  the shared secret (Base64), the first line of FILE, or
//   --secret-env VAR    the shared secret from the environment variable VAR.
//                       The secret is never taken from the command line, so
//                       that it shows in no process list, and never printed.
//   --verbose           the plug-in's log lines of every level, not only its
//                       errors and warnings;
//   --quiet             none of them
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
    std::string lsuName;
    bool withCredentials = false;
    std::string uid;
    std::string secretFile;
    std::string secretVariable;
    bool verbose = false;
    bool quiet = false;
};

// Takes the options above, then SERVER and LSU (SERVER alone without
// wantsLsu), out of args and leaves the other words in rest, in order.
// Answers false with the reason in error.
bool parseServerOptions(const Arguments& args, ServerOptions& options, Arguments& rest, std::string& error,
                        bool wantsLsu = true);

// The options above as the help names them, one a line.
const char* serverOptionsHelp();

class ServerSession {
public:
    explicit ServerSession(PluginHost& host) : host_(host) {}
    ~ServerSession();
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    // Reads the secret, opens the server with credentials and says what the
    // open answered; the plug-in's log lines go to out as long as the server is
    // open. Answers the status (STS_EOK on success).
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
