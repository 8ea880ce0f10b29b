// "backup": a file into a new image, written in host-sized chunks.
#include <cstdio>
#include <ctime>
#include <vector>

#include "commands.h"
#include "server_session.h"
#include "transfer_command.h"

namespace qelhost {

namespace {

// Names the image, dates it now (seconds since 1970, and as UTC text) and
// gives it the policy "qel-host".
void describeNewImage(sts_image_def_v10_t& definition, const std::string& name) {
    nameImage(definition, name);
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::snprintf(definition.img_date, sizeof definition.img_date, "%lld", static_cast<long long>(now));
    std::strftime(definition.img_fulldate, sizeof definition.img_fulldate, "%Y-%m-%d %H:%M:%S UTC", &utc);
    std::snprintf(definition.img_policy, sizeof definition.img_policy, "qel-host");
}

// The file's length, found by seeking to its end; the file is left at its start.
uint64_t fileLength(FILE* file) {
    std::fseek(file, 0, SEEK_END);
    long long length = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    // ftell answers -1 on failure, which becomes 0 here instead of a huge unsigned length.
    return length > 0 ? static_cast<uint64_t>(length) : 0;
}

// Supplies the backup-specific steps behind ImageTransfer::run. The steps share state through the
// members, so their order matters: takeOwnWords sets the path and image name, findCalls the
// plug-in calls, and openFile the file and its length, all of which openImage and moveBytes then
// rely on.
class Backup final : public ImageTransfer {
public:
    Backup() : ImageTransfer("backup", {}) {}

private:
    // SERVER LSU FILE IMAGE.
    bool takeOwnWords(std::ostream& out) override {
        // SERVER and LSU are not among these words: for "backup SERVER LSU a.bin img" they are
        // just "a.bin" and "img".
        if (words_.positional.size() != 2) {
            out << "usage: backup SERVER LSU FILE IMAGE [--chunk-mib N]"
                   " [--uid UID (--secret-file FILE | --secret-env VAR)] [--verbose | --quiet]\n";
            return false;
        }
        path_ = words_.positional[0];
        imageName_ = words_.positional[1];
        return true;
    }

    bool findCalls(const PluginHost& host, std::ostream& out) override {
        create_ = host.slot<stspi_create_image_v10_fn>(STSPI_SLOT_CREATE_IMAGE_V10);
        write_ = host.slot<stspi_write_image_fn>(STSPI_SLOT_WRITE_IMAGE);
        close_ = host.slot<stspi_close_image_fn>(STSPI_SLOT_CLOSE_IMAGE);
        // All three calls are required up front, so that no image is created that could not be
        // written or closed.
        if (create_ != nullptr && write_ != nullptr && close_ != nullptr) return true;
        out << "the plug-in offers no stspi_create_image_v10, stspi_write_image and stspi_close_image\n";
        return false;
    }

    bool openFile(std::ostream& out) override {
        file_ = openTransferFile(path_, "rb", out);
        if (file_ == nullptr) return false;
        length_ = fileLength(file_.get());
        return true;
    }

    // Creates the image and says what the create answered.
    stsp_image_handle_s* openImage(ServerSession& server, uint64_t& size, std::ostream& out) override {
        sts_image_def_v10_t definition;
        describeNewImage(definition, imageName_);
        stsp_image_handle_s* image = nullptr;
        const int status = create_(&server.lsu(), &definition, 0, &image);
        out << "stspi_create_image_v10(\"" << imageName_ << "\" in LSU \"" << words_.options.lsuName
            << "\") answered " << statusText(status) << "\n";
        // The size is the length measured in openFile. It is set even when the create fails, so
        // the returned null is what marks the failure.
        size = length_;
        return status == STS_EOK ? image : nullptr;
    }

    // Reads the file a buffer at a time until it ends and writes each piece
    // at the image's next offset.
    bool moveBytes(stsp_image_handle_s* image, uint64_t size, std::vector<unsigned char>& buffer,
                   TransferProgress& progress, uint64_t& done, std::ostream& out) override {
        for (;;) {
            // The end of the file decides when to stop, not the size argument. With a 1 MiB
            // buffer, a 2.5 MiB file is written at offsets 0, 1048576 and 2097152, and the fourth
            // read returns 0. The buffer must not be empty, because a zero-length read would look
            // like the end of the file.
            size_t length = std::fread(buffer.data(), 1, buffer.size(), file_.get());
            if (length == 0) {
                // fread returns 0 both at the end and on an error, and ferror tells the two apart.
                // An empty file therefore succeeds without a write.
                if (!std::ferror(file_.get())) return true;
                out << "cannot read " << path_ << "\n";
                return false;
            }
            uint64_t written = 0;
            const int status = write_(image, nullptr, buffer.data(), length, done, &written);
            // A short write counts as a failure even with STS_EOK. As done moves on only after
            // this check, it holds the bytes written in full.
            if (status != STS_EOK || written != length) {
                out << "stspi_write_image(" << length << " bytes at " << done << ") answered "
                    << statusText(status) << ", " << written << " bytes written\n";
                return false;
            }
            done += length;
            progress.update(done);
        }
    }

    bool closeFile(bool ok, uint64_t size, std::ostream& out) override {
        // The file was opened for reading, so closing it has no data to flush and the result
        // passes through unchanged.
        file_.reset();
        return ok;
    }

    // Backup never calls close_ itself but hands it to the base class.
    stspi_close_image_fn closeCall() const override { return close_; }

    std::string summary(uint64_t done, double seconds, double rate) const override {
        return transferRate("backed up", done, seconds, rate);
    }

    std::string path_;
    std::string imageName_;
    stspi_create_image_v10_fn create_ = nullptr;
    stspi_write_image_fn write_ = nullptr;
    stspi_close_image_fn close_ = nullptr;
    TransferFile file_{nullptr, nullptr};
    uint64_t length_ = 0;
};

}  // namespace

int runBackup(PluginHost& host, const Arguments& args, std::ostream& out) {
    // A new object for each run keeps paths, calls and the open file from carrying over.
    Backup backup;
    return backup.run(host, args, out);
}

}  // namespace qelhost
