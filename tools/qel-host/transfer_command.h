// What the backup and restore commands share: the order of a transfer between
// a file and an image, the words both take, and the pieces both use.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "host_calls.h"
#include "server_session.h"
#include "transfer_progress.h"

namespace qelhost {

// The host's chunk when no --chunk-mib is given.
constexpr uint64_t kDefaultChunk = 1024 * 1024;

struct TransferArguments {
    ServerOptions options;  // with SERVER and LSU
    uint64_t chunk = kDefaultChunk;
    // The options that take a value, by name, each with the last value given.
    std::map<std::string, std::string> values;
    // The other words after SERVER and LSU, in order.
    Arguments positional;

    // The value of an option; "" when it was not given.
    std::string value(const std::string& option) const;
};

// The file of a transfer; closed when it goes unless closed before.
using TransferFile = std::unique_ptr<FILE, int (*)(FILE*)>;

// fopen with its mode; null, with the reason said, when the file cannot be opened.
TransferFile openTransferFile(const std::string& path, const char* mode, std::ostream& out);

// A transfer between a file and an image, in the order both commands keep:
// the words, the plug-in's calls, the file, the server, the image, the bytes a
// chunk at a time with progress lines, the end of the file, the close of the
// image (which stores what the buffers still hold, so its time counts) and
// the rate. Backup and restore fill in the steps that differ.
class ImageTransfer {
public:
    virtual ~ImageTransfer() = default;
    // The exit code: 0 when every step went well, 2 for words that do not
    // fit, else 1. Every failure is said on out.
    int run(PluginHost& host, const Arguments& args, std::ostream& out);

protected:
    // verb names the progress lines; valueOptions are the command's options
    // that take a value.
    ImageTransfer(const char* verb, std::vector<std::string> valueOptions)
        : verb_(verb), valueOptions_(std::move(valueOptions)) {}

    // The words of the command once run has taken them apart: the server
    // options, SERVER and LSU, "--chunk-mib N" (1 to 1024) and each value
    // option with the word after it (one at the end is a positional word).
    TransferArguments words_;

private:
    // The command's own words in words_; false, with the usage said, when
    // they do not fit.
    virtual bool takeOwnWords(std::ostream& out) = 0;
    // The plug-in's operations the command calls; false, naming them, when
    // the plug-in lacks one.
    virtual bool findCalls(const PluginHost& host, std::ostream& out) = 0;
    // False, with the reason said, when the file cannot be opened.
    virtual bool openFile(std::ostream& out) = 0;
    // The image the bytes go to or come from, in the session's LSU, and how
    // many bytes the transfer moves; null, with the failure said, when the
    // image cannot be had.
    virtual stsp_image_handle_s* openImage(ServerSession& server, uint64_t& size, std::ostream& out) = 0;
    // Moves the bytes from offset 0 on through buffer; done counts those
    // moved. False at the first step that fails.
    virtual bool moveBytes(stsp_image_handle_s* image, uint64_t size, std::vector<unsigned char>& buffer,
                           TransferProgress& progress, uint64_t& done, std::ostream& out) = 0;
    // Ends the file's side after the bytes, of which ok says whether they
    // went well; answers whether everything did.
    virtual bool closeFile(bool ok, uint64_t size, std::ostream& out) = 0;
    virtual stspi_close_image_fn closeCall() const = 0;
    // The last line, for example "backed up 1048576 bytes in 0.52 s: 1.9 MiB/s".
    virtual std::string summary(uint64_t done, double seconds, double rate) const = 0;

    const char* verb_;
    std::vector<std::string> valueOptions_;
};

// "<done> N bytes in S s: R MiB/s", the start of each summary.
std::string transferRate(const char* done, uint64_t bytes, double seconds, double rate);

}  // namespace qelhost
