// "restore": an image read back in host-sized chunks, compared with a file or
// written out to one.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "server_session.h"
#include "transfer_command.h"

namespace qelhost {

namespace {

class Restore final : public ImageTransfer {
public:
    Restore() : ImageTransfer("restore", {"--compare", "--output"}) {}

private:
    // SERVER LSU IMAGE and one of --compare FILE and --output FILE.
    bool takeOwnWords(std::ostream& out) override {
        const std::string comparePath = words_.value("--compare");
        const std::string outputPath = words_.value("--output");
        if (words_.positional.size() != 1 || comparePath.empty() == outputPath.empty()) {
            out << "usage: restore SERVER LSU IMAGE (--compare FILE | --output FILE) [--chunk-mib N]"
                   " [--uid UID (--secret-file FILE | --secret-env VAR)] [--verbose | --quiet]\n";
            return false;
        }
        imageName_ = words_.positional[0];
        comparing_ = !comparePath.empty();
        path_ = comparing_ ? comparePath : outputPath;
        return true;
    }

    bool findCalls(const PluginHost& host, std::ostream& out) override {
        getProperties_ = host.slot<stspi_get_image_prop_byname_v10_fn>(STSPI_SLOT_GET_IMAGE_PROP_BYNAME_V10);
        open_ = host.slot<stspi_open_image_v10_fn>(STSPI_SLOT_OPEN_IMAGE_V10);
        read_ = host.slot<stspi_read_image_fn>(STSPI_SLOT_READ_IMAGE);
        close_ = host.slot<stspi_close_image_fn>(STSPI_SLOT_CLOSE_IMAGE);
        if (getProperties_ != nullptr && open_ != nullptr && read_ != nullptr && close_ != nullptr) return true;
        out << "the plug-in offers no stspi_get_image_prop_byname_v10, stspi_open_image_v10, stspi_read_image and "
               "stspi_close_image\n";
        return false;
    }

    // The file compared with is read, the one written out made anew.
    bool openFile(std::ostream& out) override {
        file_ = openTransferFile(path_, comparing_ ? "rb" : "wb", out);
        if (comparing_) expected_.resize(words_.chunk);
        return file_ != nullptr;
    }

    // Takes the image's size from its information record, then opens it for
    // reading and says what the open answered.
    stsp_image_handle_s* openImage(ServerSession& server, uint64_t& size, std::ostream& out) override {
        sts_image_def_v10_t definition;
        nameImage(definition, imageName_);
        static sts_image_info_v10_t info;  // 12 KiB: kept off the stack
        std::memset(&info, 0, sizeof info);
        int status = getProperties_(&server.lsu(), &definition, &info);
        if (status != STS_EOK) {
            out << "stspi_get_image_prop_byname_v10(\"" << imageName_ << "\") answered " << statusText(status)
                << "\n";
            return nullptr;
        }
        size = info.ii_size;
        stsp_image_handle_s* image = nullptr;
        status = open_(&server.lsu(), &definition, kImageModeRead, &image);
        out << "stspi_open_image_v10(\"" << imageName_ << "\", read) answered " << statusText(status) << "; "
            << size << " bytes\n";
        return status == STS_EOK ? image : nullptr;
    }

    // Reads the image a buffer at a time and hands each chunk to the file.
    bool moveBytes(stsp_image_handle_s* image, uint64_t size, std::vector<unsigned char>& buffer,
                   TransferProgress& progress, uint64_t& done, std::ostream& out) override {
        while (done < size) {
            uint64_t length = std::min<uint64_t>(buffer.size(), size - done);
            uint64_t got = 0;
            const int status = read_(image, buffer.data(), length, done, &got);
            if (status != STS_EOK || got != length) {
                out << "stspi_read_image(" << length << " bytes at " << done << ") answered " << statusText(status)
                    << ", " << got << " bytes read\n";
                return false;
            }
            if (!(comparing_ ? compareWithFile(buffer, length, done, out) : writeToFile(buffer, length, out))) {
                return false;
            }
            done += length;
            progress.update(done);
        }
        return true;
    }

    // A file that ends before the chunk does differs too.
    bool compareWithFile(const std::vector<unsigned char>& chunk, uint64_t length, uint64_t offset,
                         std::ostream& out) {
        size_t have = std::fread(expected_.data(), 1, length, file_.get());
        if (have == length && std::memcmp(expected_.data(), chunk.data(), length) == 0) return true;
        size_t at = 0;
        while (at < have && expected_[at] == chunk[at]) ++at;
        out << "the image differs from " << path_ << " at byte " << offset + at << "\n";
        return false;
    }

    bool writeToFile(const std::vector<unsigned char>& chunk, uint64_t length, std::ostream& out) {
        if (std::fwrite(chunk.data(), 1, length, file_.get()) == length) return true;
        out << "cannot write " << path_ << "\n";
        return false;
    }

    // A file compared with the image must end where the image does, and a
    // file written out must close cleanly.
    bool closeFile(bool ok, uint64_t size, std::ostream& out) override {
        if (ok && comparing_ && std::fgetc(file_.get()) != EOF) {
            out << path_ << " is longer than the image (" << size << " bytes)\n";
            ok = false;
        }
        if (std::fclose(file_.release()) != 0 && !comparing_) {
            out << "cannot write " << path_ << "\n";
            ok = false;
        }
        return ok;
    }

    stspi_close_image_fn closeCall() const override { return close_; }

    std::string summary(uint64_t done, double seconds, double rate) const override {
        return transferRate("restored", done, seconds, rate) + "; " +
               (comparing_ ? "equal to the file" : "written out");
    }

    std::string imageName_;
    std::string path_;  // the file compared with, or written
    bool comparing_ = false;
    stspi_get_image_prop_byname_v10_fn getProperties_ = nullptr;
    stspi_open_image_v10_fn open_ = nullptr;
    stspi_read_image_fn read_ = nullptr;
    stspi_close_image_fn close_ = nullptr;
    TransferFile file_{nullptr, nullptr};
    std::vector<unsigned char> expected_;
};

}  // namespace

int runRestore(PluginHost& host, const Arguments& args, std::ostream& out) {
    Restore restore;
    return restore.run(host, args, out);
}

}  // namespace qelhost
