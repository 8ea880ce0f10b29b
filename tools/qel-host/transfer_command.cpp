/*
 * Carries out the steps that transfers in either direction share, leaving the differing ones to
 * virtual methods. run splits the words into words_ first, because the later steps read the server
 * options and chunk size from there. It then acquires the file, server session and image in turn,
 * moves the bytes, and ends the file before the image. Exit code 2 means the words were refused,
 * and 1 a later failure.
 */
#include "transfer_command.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qelhost {

namespace {

// "--chunk-mib N" into bytes; false for a bad value.
bool parseChunkSize(const std::string& text, uint64_t& bytes) {
    char* end = nullptr;
    unsigned long long mib = std::strtoull(text.c_str(), &end, 10);
    // Text without leading digits leaves end at its start and fails here, as does "8x", which
    // stops at the x. A number too large for strtoull comes back as its maximum and fails the 1024
    // limit.
    if (text.empty() || *end != '\0' || mib == 0 || mib > 1024) return false;
    bytes = mib * 1024 * 1024;
    return true;
}

// The server options, SERVER and LSU, then the transfer's options, out of args.
bool parseTransferArguments(const Arguments& args, const std::vector<std::string>& valueOptions,
                            TransferArguments& parsed, std::ostream& out) {
    Arguments words;
    std::string error;
    if (!parseServerOptions(args, parsed.options, words, error)) {
        out << "error: " << error << "\n";
        return false;
    }
    for (size_t i = 0; i < words.size(); ++i) {
        const bool hasValue = i + 1 < words.size();
        if (words[i] == "--chunk-mib") {
            if (!hasValue || !parseChunkSize(words[i + 1], parsed.chunk)) {
                out << "--chunk-mib wants a number of MiB from 1 to 1024\n";
                return false;
            }
            ++i;
        } else if (hasValue && std::find(valueOptions.begin(), valueOptions.end(), words[i]) != valueOptions.end()) {
            parsed.values[words[i]] = words[i + 1];
            ++i;
        } else {
            parsed.positional.push_back(words[i]);
        }
    }
    return true;
}

}  // namespace

std::string TransferArguments::value(const std::string& option) const {
    auto it = values.find(option);
    return it == values.end() ? std::string() : it->second;
}

TransferFile openTransferFile(const std::string& path, const char* mode, std::ostream& out) {
    // unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
    TransferFile file(std::fopen(path.c_str(), mode), [](FILE* f) { return std::fclose(f); });
    if (file == nullptr) out << "cannot open " << path << ": " << std::strerror(errno) << "\n";
    return file;
}

int ImageTransfer::run(PluginHost& host, const Arguments& args, std::ostream& out) {
    if (!parseTransferArguments(args, valueOptions_, words_, out) || !takeOwnWords(out)) return 2;
    if (!findCalls(host, out) || !openFile(out)) return 1;

    ServerSession server(host);
    if (server.open(words_.options, out) != STS_EOK) return 1;
    uint64_t size = 0;
    stsp_image_handle_s* image = openImage(server, size, out);
    if (image == nullptr) return 1;

    out.flush();  // what was said so far comes before the progress lines
    std::vector<unsigned char> buffer(words_.chunk);
    TransferProgress progress(verb_, size);
    uint64_t done = 0;
    bool ok = moveBytes(image, size, buffer, progress, done, out);
    // Runs even after a failed move, with ok telling the file's side how the bytes went; the image
    // is closed on both paths too, before the session's destructor runs.
    ok = closeFile(ok, size, out);
    const int status = closeCall()(image, 0, nullptr);
    // Read after the close so that its time counts.
    const double seconds = progress.seconds();
    out << "stspi_close_image answered " << statusText(status) << "\n";
    if (!ok || status != STS_EOK) return 1;
    out << summary(done, seconds, progress.rate(done)) << "\n";
    return 0;
}

std::string transferRate(const char* done, uint64_t bytes, double seconds, double rate) {
    char line[160];
    std::snprintf(line, sizeof line, "%s %llu bytes in %.2f s: %.1f MiB/s", done,
                  static_cast<unsigned long long>(bytes), seconds, rate);
    return line;
}

}  // namespace qelhost
