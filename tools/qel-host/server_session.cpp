/*
 * Parses the server options commands share and keeps one storage server open for the life of a
 * ServerSession. Parsing only collects words and checks that they fit together; the secret is read
 * in open(), which passes it to the plug-in in a credential block and then wipes both. After a
 * successful open the session holds the server handle and an LSU record that refers to it, ready
 * for the image calls. The destructor closes the server, so a session must end before the plug-in
 * is terminated.
 */
#include "server_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

namespace qelhost {

namespace {

// The host's log sink: the plug-in's lines among the command's own.
int printLogLine(void* context, const char* text, int32_t level) {
    *static_cast<std::ostream*>(context) << "  log[" << level << "] " << text << "\n";
    return 0;
}

// Relies on parseServerOptions() having made sure that exactly one source is named; without a file
// name it goes straight to the variable.
bool readSecret(const ServerOptions& options, std::string& secret, std::string& error) {
    if (!options.secretFile.empty()) {
        std::ifstream file(options.secretFile);
        if (!file) {
            error = "cannot read the secret file " + options.secretFile;
            return false;
        }
        // getline leaves the '\r' of a CRLF line end, which must not become part of the secret.
        std::getline(file, secret);
        while (!secret.empty() && (secret.back() == '\r' || secret.back() == '\n')) secret.pop_back();
        return true;
    }
    const char* value = std::getenv(options.secretVariable.c_str());
    if (value == nullptr) {
        error = "the environment holds no " + options.secretVariable;
        return false;
    }
    secret = value;
    return true;
}

}  // namespace

// Words it does not know, options included, are not errors here: they go to rest in their order,
// for the command to judge. options is filled along the way and may be half set when the answer is
// false.
bool parseServerOptions(const Arguments& args, ServerOptions& options, Arguments& rest, std::string& error,
                        bool wantsLsu) {
    Arguments words;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        // Points at the field that takes the next word, or is null for a word that takes no value
        // here.
        std::string* target = word == "--uid"           ? &options.uid
                              : word == "--secret-file" ? &options.secretFile
                              : word == "--secret-env"  ? &options.secretVariable
                                                        : nullptr;
        if (target != nullptr) {
            if (i + 1 >= args.size()) {
                error = word + " needs a value";
                return false;
            }
            *target = args[++i];
            // word still refers to the option itself, although i has moved on to its value.
            if (word == "--uid") options.withCredentials = true;
        } else if (word == "--verbose") {
            options.verbose = true;
        } else if (word == "--quiet") {
            options.quiet = true;
        } else {
            words.push_back(word);
        }
    }
    bool secretGiven = !options.secretFile.empty() || !options.secretVariable.empty();
    if (!options.secretFile.empty() && !options.secretVariable.empty()) {
        error = "give either --secret-file or --secret-env";
        return false;
    }
    // The user id and the secret come together or not at all.
    if (secretGiven != options.withCredentials) {
        error = secretGiven ? "a secret needs --uid" : "--uid needs --secret-file or --secret-env";
        return false;
    }
    const size_t leading = wantsLsu ? 2 : 1;
    // The names must lead the words that are left. With wantsLsu, "store1 --output f" is refused
    // at the second word, so an option is not mistaken for an LSU name.
    for (size_t i = 0; i < leading; ++i) {
        if (i >= words.size() || words[i].rfind("--", 0) == 0) {
            error = wantsLsu ? "wants a storage-server name and an LSU name first"
                             : "wants a storage-server name first";
            return false;
        }
    }
    options.serverName = words[0];
    if (wantsLsu) options.lsuName = words[1];
    // For "store1 lsu1 image1 --output f" with wantsLsu, rest becomes "image1 --output f".
    rest.assign(words.begin() + leading, words.end());
    return true;
}

const char* serverOptionsHelp() {
    return "  --uid UID           the store's user id; without it the server is opened\n"
           "                      without credentials and the open makes no request\n"
           "  --secret-file FILE  with --uid: the shared secret (Base64), the first line of FILE\n"
           "  --secret-env VAR    with --uid: the shared secret from the environment variable\n"
           "                      VAR; the secret is never taken from the command line\n"
           "  --verbose           print the plug-in's log lines of every level\n"
           "  --quiet             print none of them (otherwise its warnings and errors)\n";
}

ServerSession::~ServerSession() {
    if (server_ == nullptr) return;
    auto closeServer = host_.slot<stspi_close_server_fn>(STSPI_SLOT_CLOSE_SERVER);
    if (closeServer != nullptr) closeServer(server_);
}

int ServerSession::open(const ServerOptions& options, std::ostream& out) {
    auto openServer = host_.slot<stspi_open_server_fn>(STSPI_SLOT_OPEN_SERVER);
    auto closeServer = host_.slot<stspi_close_server_fn>(STSPI_SLOT_CLOSE_SERVER);
    // The close call is required up front, so that no server is opened that could not be closed
    // again.
    if (openServer == nullptr || closeServer == nullptr) {
        out << "the plug-in offers no stspi_open_server and stspi_close_server\n";
        return STS_ENOTSUP;
    }
    std::string secret, error;
    if (options.withCredentials && !readSecret(options, secret, error)) {
        out << error << "\n";
        return STS_EINVAL;
    }
    // uid '\0' secret '\0' after the eight reserved bytes.
    if (options.uid.size() + secret.size() + 2 > STS_CREDENTIALS_TEXT_SIZE) {
        out << "the user id and secret do not fit the credential block\n";
        return STS_EINVAL;
    }
    // The zeroed block supplies both NULs, so only the characters are copied. A user id of 2
    // characters puts the secret at offset 3.
    sts_credentials_t credentials;
    std::memset(&credentials, 0, sizeof credentials);
    std::memcpy(credentials.sc_texts, options.uid.c_str(), options.uid.size());
    std::memcpy(credentials.sc_texts + options.uid.size() + 1, secret.c_str(), secret.size());

    std::memset(&session_, 0, sizeof session_);
    // The plug-in gets the stream's address, so out must outlive the session.
    session_.sd_log_context = &out;
    session_.sd_log_func = printLogLine;
    session_.sd_log_mask = options.verbose ? 0xFu : options.quiet ? 0u : (STS_LOGMASK_ERROR | STS_LOGMASK_WARN);

    int status = openServer(&session_, options.serverName.c_str(), options.withCredentials ? &credentials : nullptr,
                            nullptr, &server_);
    // The plug-in has copied the credentials; keep no copy of the secret.
    std::memset(&credentials, 0, sizeof credentials);
    std::fill(secret.begin(), secret.end(), '\0');
    out << "stspi_open_server(\"" << options.serverName << "\", "
        << (options.withCredentials ? "uid \"" + options.uid + "\" with its secret" : std::string("no credentials"))
        << ") answered " << statusText(status) << "\n";
    if (status != STS_EOK) {
        // Whatever the failed call left in the handle is dropped, so the destructor does not try
        // to close it.
        server_ = nullptr;
        return status;
    }
    // Filled only after a successful open, since it carries the server handle. The name stays
    // empty when the options were parsed without an LSU.
    std::memset(&lsu_, 0, sizeof lsu_);
    lsu_.sl_server_handle = server_;
    std::snprintf(lsu_.sl_lsu_name, sizeof lsu_.sl_lsu_name, "%s", options.lsuName.c_str());
    return STS_EOK;
}

// Zeroing first leaves the fields not set here at zero. A name too long for the field is cut and
// still terminated.
void nameImage(sts_image_def_v10_t& definition, const std::string& name) {
    std::memset(&definition, 0, sizeof definition);
    definition.img_version = 10;
    std::snprintf(definition.img_basename, sizeof definition.img_basename, "%s", name.c_str());
}

// The width bounds the scan, so a field without a NUL comes back at full width.
std::string recordText(const char* field, size_t width) {
    size_t length = 0;
    while (length < width && field[length] != '\0') ++length;
    return std::string(field, length);
}

}  // namespace qelhost
