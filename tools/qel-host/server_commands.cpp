// The server and LSU subcommands: each opens one storage server as the host
// does (session record, name, credential block), does its work through the
// table slots and closes what it opened.
//
//   COMMAND SERVER [LSU] [--uid UID (--secret-file FILE | --secret-env VAR)] [--verbose | --quiet]
//
// The secret comes from a file or an environment variable, never from the
// command line, and is never printed.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "commands.h"
#include "sts_server_ops.h"

namespace qelhost {

namespace {

// What one command line asks for. After a successful parse withCredentials is true exactly when
// both --uid and a secret option were given.
struct ServerArguments {
    std::string server;
    std::string lsu;
    bool withCredentials = false;
    std::string uid;
    std::string secret;
    bool verbose = false;
    bool quiet = false;
};

std::string fieldText(const char* field, size_t width) {
    size_t length = 0;
    while (length < width && field[length] != '\0') ++length;
    return std::string(field, length);
}

// The first line of the file, without its line end.
bool readSecretFile(const std::string& path, std::string& secret, std::string& error) {
    // The stream is tested only for opening, so an empty file yields an empty secret and still
    // counts as read.
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the secret file " + path;
        return false;
    }
    // getline drops the '\n' but leaves the '\r' of a file with CRLF line ends, which the loop
    // below removes: "abc\r\n" becomes "abc".
    std::getline(in, secret);
    while (!secret.empty() && (secret.back() == '\r' || secret.back() == '\n')) secret.pop_back();
    return true;
}

// Parses SERVER, the optional LSU (when wanted) and the options.
bool parseServerArguments(const Arguments& args, bool wantsLsu, ServerArguments& parsed, std::string& error) {
    std::vector<std::string> positional;
    bool secretGiven = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the word after the option and moves i past it, so the main loop does not see it
        // again. The next word is taken as it stands, even when it begins with dashes.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        if (arg == "--uid") {
            if (!value(parsed.uid)) return false;
            parsed.withCredentials = true;
        } else if (arg == "--secret-file") {
            std::string path;
            // The secret is read while parsing, so an unreadable file stops the command before the
            // plug-in is asked for anything. When several secret options are given, the last one
            // wins.
            if (!value(path) || !readSecretFile(path, parsed.secret, error)) return false;
            secretGiven = true;
        } else if (arg == "--secret-env") {
            std::string variable;
            if (!value(variable)) return false;
            const char* text = std::getenv(variable.c_str());
            // Only an unset variable is refused; one that is set but empty gives an empty secret.
            if (text == nullptr) {
                error = "the environment holds no " + variable;
                return false;
            }
            parsed.secret = text;
            secretGiven = true;
        } else if (arg == "--verbose") {
            parsed.verbose = true;
        } else if (arg == "--quiet") {
            parsed.quiet = true;
        } else if (arg.rfind("--", 0) == 0) {
            error = "unknown option " + arg;
            return false;
        } else {
            positional.push_back(arg);
        }
    }
    // The count must match exactly, so a surplus word is an error and not silently dropped. With
    // wantsLsu, "store1 lsu1" passes and "store1" alone does not.
    if (positional.size() != (wantsLsu ? 2u : 1u)) {
        error = wantsLsu ? "wants a storage-server name and an LSU name" : "wants a storage-server name";
        return false;
    }
    // Checked after the loop so that --uid and the secret option may come in either order.
    if (secretGiven && !parsed.withCredentials) {
        error = "a secret needs --uid";
        return false;
    }
    if (parsed.withCredentials && !secretGiven) {
        error = "--uid needs --secret-file or --secret-env";
        return false;
    }
    parsed.server = positional[0];
    if (wantsLsu) parsed.lsu = positional[1];
    return true;
}

// The host's session record; the plug-in's log lines go to stdout.
int printLogLine(void* context, const char* text, int32_t level) {
    // context is the stream that open() stored in sd_log_context.
    auto* out = static_cast<std::ostream*>(context);
    *out << "  log[" << level << "] " << text << "\n";
    return 0;
}

// An open server and the host records it was opened with; closes it at the end.
class OpenServer {
public:
    // Opens nothing yet. The records are zeroed because they go to the plug-in whole, and the
    // fields open() does not set have to read as zero.
    OpenServer(PluginHost& host, std::ostream& out) : host_(host), out_(out) {
        std::memset(&session_, 0, sizeof session_);
        std::memset(&credentials_, 0, sizeof credentials_);
    }
    // Also runs after a failed or skipped open. The credential block is wiped here too, since
    // open() can return with it filled when the open slot is empty.
    ~OpenServer() {
        std::memset(&credentials_, 0, sizeof credentials_);
        if (handle_ == nullptr) return;
        auto close = host_.slot<stspi_close_server_fn>(STSPI_SLOT_CLOSE_SERVER);
        if (close != nullptr) out_ << "stspi_close_server answered " << statusText(close(handle_)) << "\n";
    }

    bool open(const ServerArguments& args) {
        session_.sd_log_context = &out_;
        session_.sd_log_func = &printLogLine;
        // --verbose takes precedence when --quiet is given as well; with neither, only warnings
        // and errors get through.
        session_.sd_log_mask = args.verbose ? 0xFu : args.quiet ? 0u : (STS_LOGMASK_WARN | STS_LOGMASK_ERROR);
        // Stays null without --uid, which is how the plug-in is told that there are no
        // credentials.
        const sts_credentials_t* credentials = nullptr;
        if (args.withCredentials) {
            // The 2 counts the terminating NULs: a user id of 4 characters and a secret of 10 need
            // 16 bytes.
            if (args.uid.size() + args.secret.size() + 2 > sizeof credentials_.sc_texts) {
                out_ << "the user id and the secret do not fit the credential block\n";
                return false;
            }
            // Both texts are copied with their NUL and stand back to back. A user id of 4
            // characters fills bytes 0 to 4, and the secret starts at byte 5.
            std::memcpy(credentials_.sc_texts, args.uid.c_str(), args.uid.size() + 1);
            std::memcpy(credentials_.sc_texts + args.uid.size() + 1, args.secret.c_str(), args.secret.size() + 1);
            credentials = &credentials_;
        }
        auto open = host_.slot<stspi_open_server_fn>(STSPI_SLOT_OPEN_SERVER);
        if (open == nullptr) {
            out_ << "no stspi_open_server in slot " << STSPI_SLOT_OPEN_SERVER << "\n";
            return false;
        }
        // The session record is a member and not a local, so the address handed over here stays
        // valid until the destructor has closed the server.
        int status = open(&session_, args.server.c_str(), credentials, nullptr, &handle_);
        // Wiped as soon as the call is back, whatever it answered. The message below uses the
        // pointer only as a yes or no and prints the user id without the secret.
        std::memset(&credentials_, 0, sizeof credentials_);
        out_ << "stspi_open_server(\"" << args.server << "\", "
             << (credentials ? "uid \"" + args.uid + "\" with its secret" : std::string("no credentials"))
             << ") answered " << statusText(status) << "\n";
        return status == STS_EOK;
    }

    stsp_server_handle_s* handle() const { return handle_; }
    sts_session_def_v7_t* session() { return &session_; }

private:
    // Both are borrowed and must outlive this object, because the destructor looks up the close
    // slot and prints its answer.
    PluginHost& host_;
    std::ostream& out_;
    sts_session_def_v7_t session_;
    sts_credentials_t credentials_;
    stsp_server_handle_s* handle_ = nullptr;
};

// Parses, initialises the LSU table when needed, and opens the server.
bool start(PluginHost& host, const Arguments& args, bool wantsLsu, std::ostream& out, ServerArguments& parsed,
           OpenServer& server) {
    // Arguments are checked first, so a bad command line never reaches the plug-in. init2 comes
    // before the open because lsuSlot() answers null until it has succeeded. parsed belongs to the
    // caller, which needs the LSU name afterwards.
    std::string error;
    if (!parseServerArguments(args, wantsLsu, parsed, error)) {
        out << "error: " << error << "\n";
        return false;
    }
    if (host.init2(STS_API_VERSION) != STS_EOK) {
        out << "stspi_init2 failed\n";
        return false;
    }
    return server.open(parsed);
}

// Names an LSU by server handle and name without opening it. The handle is borrowed, so the record
// is of no use after the server is closed. snprintf cuts a name that is too long for the field and
// still terminates it.
std::unique_ptr<stsp_lsu> makeLsu(stsp_server_handle_s* handle, const std::string& name) {
    std::unique_ptr<stsp_lsu> lsu(new stsp_lsu());
    lsu->sl_server_handle = handle;
    std::snprintf(lsu->sl_lsu_name, sizeof lsu->sl_lsu_name, "%s", name.c_str());
    return lsu;
}

}  // namespace

// The exit code is settled before the destructor closes the server, so the close's answer is
// printed but does not count. The same goes for the other commands here.
int runServerOpen(PluginHost& host, const Arguments& args, std::ostream& out) {
    ServerArguments parsed;
    OpenServer server(host, out);
    return start(host, args, false, out, parsed, server) ? 0 : 1;
}

int runServerProps(PluginHost& host, const Arguments& args, std::ostream& out) {
    ServerArguments parsed;
    OpenServer server(host, out);
    // From here on a plain return is enough on failure, since the destructor of server closes it.
    if (!start(host, args, false, out, parsed, server)) return 1;
    auto props = host.slot<stspi_get_server_prop_fn>(STSPI_SLOT_GET_SERVER_PROP);
    if (props == nullptr) return 1;
    // The parentheses zero the record, so a field the plug-in leaves alone prints as zero or
    // empty.
    std::unique_ptr<sts_server_info_t> info(new sts_server_info_t());
    int status = props(server.handle(), info.get());
    out << "stspi_get_server_prop answered " << statusText(status) << "\n";
    if (status != STS_EOK) return 1;
    out << "  server name: \"" << fieldText(info->si_server_name, sizeof info->si_server_name) << "\"\n";
    out << "  word at 1024: " << info->si_word1 << "\n";
    // The flags are formatted in a stream of their own because std::hex sticks, and would turn
    // later numbers in out to hexadecimal.
    std::ostringstream flags;
    flags << std::hex << "0x" << info->si_flags1 << " and 0x" << info->si_flags2;
    out << "  flags at 1056 and 1092: " << flags.str() << "\n";
    return 0;
}

int runLsuList(PluginHost& host, const Arguments& args, std::ostream& out) {
    ServerArguments parsed;
    OpenServer server(host, out);
    if (!start(host, args, false, out, parsed, server)) return 1;
    auto openList = host.slot<stspi_open_lsu_list_v11_fn>(STSPI_SLOT_OPEN_LSU_LIST_V11);
    auto list = host.slot<stspi_list_lsu_fn>(STSPI_SLOT_LIST_LSU);
    auto closeList = host.slot<stspi_close_lsu_list_fn>(STSPI_SLOT_CLOSE_LSU_LIST);
    // All three calls are required before the list is opened, so it is never opened without a way
    // to read and close it.
    if (openList == nullptr || list == nullptr || closeList == nullptr) return 1;
    stsp_lsu_list_handle_s* handle = nullptr;
    int status = openList(server.handle(), nullptr, &handle);
    out << "stspi_open_lsu_list_v11 answered " << statusText(status) << "\n";
    if (status != STS_EOK) return 1;
    char name[STS_MAX_LSUNAME];
    int count = 0;
    // The loop ends at the first answer other than success, and that answer is kept. For three
    // LSUs the call succeeds three times and then answers STS_ENOENT.
    while ((status = list(handle, name)) == STS_EOK) {
        out << "  LSU " << ++count << ": \"" << fieldText(name, sizeof name) << "\"\n";
    }
    out << "stspi_list_lsu answered " << statusText(status) << " after " << count << " names\n";
    // Closed however the loop ended, and before the destructor closes the server the list belongs
    // to.
    out << "stspi_close_lsu_list answered " << statusText(closeList(handle)) << "\n";
    // Running out of entries is the normal end. Another status means the listing broke off, so the
    // exit code is 1 even if names were printed.
    return status == STS_ENOENT ? 0 : 1;
}

int runLsuCreate(PluginHost& host, const Arguments& args, std::ostream& out) {
    ServerArguments parsed;
    OpenServer server(host, out);
    if (!start(host, args, true, out, parsed, server)) return 1;
    // These two sit in the LSU table, which init2 has filled in start(). Both are looked up before
    // anything is created, so that a new LSU's handle can be closed.
    auto create = host.lsuSlot<stspi_create_lsu_v11_fn>(STSPI_LSU_SLOT_CREATE_LSU_V11);
    auto close = host.lsuSlot<stsp_close_lsu_fn>(STSPI_LSU_SLOT_CLOSE_LSU);
    if (create == nullptr || close == nullptr) return 1;
    std::unique_ptr<sts_lsu_def_v11_t> definition(new sts_lsu_def_v11_t());
    // The number has to agree with the v11 record and the v11 call it is passed to.
    definition->sld_version = 11;
    std::snprintf(definition->sld_name, sizeof definition->sld_name, "%s", parsed.lsu.c_str());
    stsp_lsu_handle_s* handle = nullptr;
    int status = create(server.handle(), definition.get(), &handle);
    out << "stspi_create_lsu_v11(\"" << parsed.lsu << "\") answered " << statusText(status) << "\n";
    if (status != STS_EOK) return 1;
    // The LSU handle is closed while its server is still open. The answer is only printed: once
    // the LSU has been created the command counts as successful.
    out << "stsp_close_lsu answered " << statusText(close(handle)) << "\n";
    return 0;
}

int runLsuDescribe(PluginHost& host, const Arguments& args, std::ostream& out) {
    ServerArguments parsed;
    OpenServer server(host, out);
    if (!start(host, args, true, out, parsed, server)) return 1;
    // Looks the LSU up by name through the main table, so there is no LSU handle to open or close.
    auto props = host.slot<stspi_get_lsu_prop_byname_v11_fn>(STSPI_SLOT_GET_LSU_PROP_BYNAME_V11);
    if (props == nullptr) return 1;
    auto lsu = makeLsu(server.handle(), parsed.lsu);
    std::unique_ptr<sts_lsu_info_v11_t> info(new sts_lsu_info_v11_t());
    int status = props(lsu.get(), info.get());
    out << "stspi_get_lsu_prop_byname_v11(\"" << parsed.lsu << "\") answered " << statusText(status) << "\n";
    if (status != STS_EOK) return 1;
    const sts_lsu_def_v11_t& def = info->sli_def;
    out << "  record version: " << info->sli_version << "\n";
    // Text fields go through fieldText() because they may fill their width without a NUL.
    out << "  server name: \"" << fieldText(info->sli_server_name, sizeof info->sli_server_name) << "\"\n";
    out << "  LSU name: \"" << fieldText(def.sld_name, sizeof def.sld_name) << "\" (definition version "
        << def.sld_version << ")\n";
    out << "  definition words: " << def.sld_word1 << " " << def.sld_word2 << " " << def.sld_word3 << " "
        << def.sld_word4 << "; sizes: " << def.sld_size1 << " " << def.sld_size2 << " " << def.sld_size3 << "\n";
    out << "  sizes: " << info->sli_size1 << " " << info->sli_size2 << " " << info->sli_size3 << " "
        << info->sli_size4 << " " << info->sli_size5 << "\n";
    return 0;
}

int runLsuDelete(PluginHost& host, const Arguments& args, std::ostream& out) {
    ServerArguments parsed;
    OpenServer server(host, out);
    if (!start(host, args, true, out, parsed, server)) return 1;
    auto remove = host.lsuSlot<stspi_delete_lsu_fn>(STSPI_LSU_SLOT_DELETE_LSU);
    if (remove == nullptr) return 1;
    // Deletion needs only the name record; the LSU is not opened first, and nothing asks for
    // confirmation.
    auto lsu = makeLsu(server.handle(), parsed.lsu);
    int status = remove(lsu.get());
    out << "stspi_delete_lsu(\"" << parsed.lsu << "\") answered " << statusText(status) << "\n";
    return status == STS_EOK ? 0 : 1;
}

}  // namespace qelhost
