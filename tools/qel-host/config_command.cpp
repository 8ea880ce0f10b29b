// "config-get" and "config-set": the server's configuration as the host reads
// and changes it, a property-list text of entries "name=...,value=...;".
#include <fstream>
#include <sstream>
#include <vector>

#include "commands.h"
#include "server_session.h"

namespace qelhost {

namespace {

const char* const kCredentialsUsage = " [--uid UID (--secret-file FILE | --secret-env VAR)] [--verbose | --quiet]";

// Room for the reasons of a refused text.
constexpr uint32_t kMessageSize = 4096;

// The entries of a file: one per line or back to back. The plug-in skips an
// entry that follows a blank or a line end, so each line is trimmed and the
// lines are joined, each closed by ";" when it is not yet.
std::string entriesOfFile(std::istream& in) {
    std::string text, line;
    while (std::getline(in, line)) {
        const size_t first = line.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) continue;
        const size_t last = line.find_last_not_of(" \t\r\n");
        text += line.substr(first, last - first + 1);
        if (text.back() != ';') text += ';';
    }
    return text;
}

bool parse(const Arguments& args, const char* usage, size_t words, ServerOptions& options, Arguments& rest,
           std::ostream& out) {
    std::string error;
    if (!parseServerOptions(args, options, rest, error, false)) {
        out << "error: " << error << "\n";
        return false;
    }
    if (rest.size() != words) {
        out << "usage: " << usage << kCredentialsUsage << "\n";
        return false;
    }
    return true;
}

}  // namespace

int runConfigGet(PluginHost& host, const Arguments& args, std::ostream& out) {
    ServerOptions options;
    Arguments rest;
    if (!parse(args, "config-get SERVER", 0, options, rest, out)) return 2;
    auto getConfig = host.slot<stspi_get_server_config_v11_fn>(STSPI_SLOT_GET_SERVER_CONFIG_V11);
    if (getConfig == nullptr) {
        out << "the plug-in offers no stspi_get_server_config_v11\n";
        return 1;
    }
    ServerSession server(host);
    if (server.open(options, out) != STS_EOK) return 1;
    // As a host does: a first buffer, and one of the size asked for when it is too small.
    std::vector<char> buffer(1024);
    uint32_t needed = 0;
    int status = getConfig(server.server(), buffer.data(), static_cast<uint32_t>(buffer.size()), &needed);
    if (status == STS_ENOSPC && needed > buffer.size()) {
        out << "stspi_get_server_config_v11 answered " << statusText(status) << ": " << needed
            << " bytes needed\n";
        buffer.assign(needed, '\0');
        status = getConfig(server.server(), buffer.data(), static_cast<uint32_t>(buffer.size()), &needed);
    }
    out << "stspi_get_server_config_v11 answered " << statusText(status) << "\n";
    if (status != STS_EOK) return 1;
    const std::string text = recordText(buffer.data(), buffer.size());
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find(';', start);
        end = end == std::string::npos ? text.size() : end + 1;
        out << "  " << text.substr(start, end - start) << "\n";
        start = end;
    }
    return 0;
}

int runConfigSet(PluginHost& host, const Arguments& args, std::ostream& out) {
    ServerOptions options;
    Arguments rest;
    if (!parse(args, "config-set SERVER FILE", 1, options, rest, out)) return 2;
    std::ifstream file(rest[0]);
    if (!file) {
        out << "cannot read " << rest[0] << "\n";
        return 1;
    }
    const std::string text = entriesOfFile(file);
    auto setConfig = host.slot<stspi_set_server_config_v11_fn>(STSPI_SLOT_SET_SERVER_CONFIG_V11);
    if (setConfig == nullptr) {
        out << "the plug-in offers no stspi_set_server_config_v11\n";
        return 1;
    }
    ServerSession server(host);
    if (server.open(options, out) != STS_EOK) return 1;
    std::vector<char> message(kMessageSize, '\0');
    int status = setConfig(server.server(), text.c_str(), message.data(), kMessageSize);
    out << "stspi_set_server_config_v11 answered " << statusText(status) << "\n";
    // Each reason begins with a blank.
    const std::string reasons = recordText(message.data(), message.size());
    if (!reasons.empty()) out << "  reasons:" << reasons << "\n";
    if (status == STS_EOK) out << "  the settings take effect at the next open of the server\n";
    return status == STS_EOK ? 0 : 1;
}

}  // namespace qelhost
