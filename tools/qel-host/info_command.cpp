// "info": what the plug-in tells the host about itself.
#include <cstdio>
#include <string>

#include "commands.h"

namespace qelhost {

namespace {

// A text field of the record, read no further than its width.
std::string fieldText(const char* field, size_t width) {
    // The width is tested before the byte, so a field filled to its last byte with no NUL is never
    // read past its end.
    size_t length = 0;
    while (length < width && field[length] != '\0') ++length;
    return std::string(field, length);
}

// Serves both the main and the LSU table, as it needs nothing but an ep_slot array; count must not
// exceed that array's length. With slots 0, 2 and 5 filled the answer is "0 2 5".
template <typename Table>
std::string usedSlots(const Table* table, int count) {
    std::string used;
    for (int i = 0; i < count; ++i) {
        if (table->ep_slot[i] == nullptr) continue;
        used += (used.empty() ? "" : " ") + std::to_string(i);
    }
    return used.empty() ? "none" : used;
}

}  // namespace

int runInfo(PluginHost& host, const Arguments&, std::ostream& out) {
    const PluginDefinition& d = host.definition();
    out << "definition record:\n";
    out << "  API version: " << d.pd_api_version << "\n";
    // An empty prefix is left out but still uses up its number, so a lone second prefix is shown
    // as "prefix 2".
    for (int i = 0; i < STS_MAX_PREFIXES; ++i) {
        std::string prefix = fieldText(d.pd_prefixes[i].pf_prefix, sizeof d.pd_prefixes[i].pf_prefix);
        if (prefix.empty()) continue;
        out << "  prefix " << i + 1 << ": \"" << prefix << "\", description \""
            << fieldText(d.pd_prefixes[i].pf_description, sizeof d.pd_prefixes[i].pf_description) << "\"\n";
    }
    out << "  host words: " << d.pd_host_word1 << " " << d.pd_host_word2 << " " << d.pd_host_word3 << " "
        << d.pd_host_word4 << " " << d.pd_host_word5 << "\n";
    out << "  version: \"" << fieldText(d.pd_version, sizeof d.pd_version) << "\"\n";
    if (host.entryPoints() == nullptr) {
        out << "  no entry-point table\n";
        return 1;
    }
    out << "  entry-point table: " << STSPI_ENTRY_POINTS_V11_SLOTS << " slots, in use: "
        << usedSlots(host.entryPoints(), STSPI_ENTRY_POINTS_V11_SLOTS) << "\n";

    // main() has run only stspi_init by now. The LSU table and its version are stored only when
    // init2 succeeds, hence the test below; a failure is printed but does not change the exit
    // code.
    int status = host.init2(STS_API_VERSION);
    out << "stspi_init2(" << STS_API_VERSION << ") answered " << statusText(status) << "\n";
    if (status == STS_EOK) {
        out << "  API version: " << host.lsuApiVersion() << "\n";
        out << "  LSU entry-point table: " << STSPI_LSU_ENTRY_POINTS_V11_SLOTS << " slots, in use: "
            << usedSlots(host.lsuEntryPoints(), STSPI_LSU_ENTRY_POINTS_V11_SLOTS) << "\n";
    }

    auto claim = host.slot<stspi_claim_fn>(STSPI_SLOT_CLAIM);
    if (claim == nullptr) {
        out << "no stspi_claim in slot " << STSPI_SLOT_CLAIM << "\n";
        return 1;
    }
    out << "claims:\n";
    // A refused name is a result to show, not an error, so the answers leave the exit code at 0.
    for (const char* name : {"qel:host", "qel:type:host", "atmos:host"}) {
        int answer = claim(name);
        out << "  stspi_claim(\"" << name << "\") answered " << statusText(answer)
            << (answer == STS_EOK ? ": the plug-in takes this server" : "") << "\n";
    }
    return 0;
}

}  // namespace qelhost
