// The configuration property-list text a host sends: split into entries and
// fields, checked, and, when accepted, written into the settings files of a
// scratch install directory.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "qel_config_text.h"
#include "qel_server_handle.h"

namespace {

void checkPieces(const std::vector<std::string>& pieces) {
    if (pieces.size() > kConfigPieceCount) fuzz::fail("at most 512 pieces");
    for (const std::string& piece : pieces) {
        if (piece.size() > kConfigPieceLimit) fuzz::fail("a piece is cut to 1023 characters");
    }
}

stsp_server_handle_s* server() {
    // A server opened with the default settings.
    static stsp_server_handle_s* handle = [] {
        auto* h = new stsp_server_handle_s();
        h->storageServerName = "qel:host";
        h->connectTimeout = 300;
        h->timeout = 900;
        h->writeBufferNum = 1;
        h->writeBufferSize = 10485760;
        h->session = fuzz::quietSession();
        h->logTag = "qel:[host]";
        return h;
    }();
    return handle;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::installInScratchDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The host's text is terminated.
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const std::string& item : splitString(text, ";", false)) checkPieces(splitString(item, ",", true));
    // The first bytes as delimiters, as any caller may pass them.
    checkPieces(splitString(text, text.substr(0, 20).c_str(), size % 2 == 0));

    char errors[256];
    std::memset(errors, '#', sizeof errors);
    if (write_config_buffer(server(), text.c_str(), errors, sizeof errors) != 0 &&
        std::memchr(errors, '\0', sizeof errors) == nullptr) {
        fuzz::fail("the reasons of a refusal are terminated");
    }
    return 0;
}
