// "backup": a file into a new image, written in host-sized chunks.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "commands.h"
#include "server_session.h"
#include "transfer_progress.h"

namespace qelhost {

namespace {

void describeNewImage(sts_image_def_v10_t& definition, const std::string& name) {
    nameImage(definition, name);
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::snprintf(definition.img_date, sizeof definition.img_date, "%lld", static_cast<long long>(now));
    std::strftime(definition.img_fulldate, sizeof definition.img_fulldate, "%Y-%m-%d %H:%M:%S UTC", &utc);
    std::snprintf(definition.img_policy, sizeof definition.img_policy, "qel-host");
}

}  // namespace

int runBackup(PluginHost& host, const Arguments& args, std::ostream& out) {
    ServerOptions options;
    Arguments words;
    std::string error;
    uint64_t chunk = 1024 * 1024;
    if (!parseServerOptions(args, options, words, error)) {
        out << "error: " << error << "\n";
        return 2;
    }
    Arguments positional;
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "--chunk-mib") {
            if (i + 1 >= words.size() || !parseChunkSize(words[i + 1], chunk)) {
                out << "--chunk-mib wants a number of MiB from 1 to 1024\n";
                return 2;
            }
            ++i;
        } else {
            positional.push_back(words[i]);
        }
    }
    if (positional.size() != 2) {
        out << "usage: backup SERVER LSU FILE IMAGE [--chunk-mib N]"
               " [--uid UID (--secret-file FILE | --secret-env VAR)] [--verbose | --quiet]\n";
        return 2;
    }
    const std::string& path = positional[0];
    const std::string& imageName = positional[1];

    auto createImage = host.slot<stspi_create_image_v10_fn>(STSPI_SLOT_CREATE_IMAGE_V10);
    auto writeImage = host.slot<stspi_write_image_fn>(STSPI_SLOT_WRITE_IMAGE);
    auto closeImage = host.slot<stspi_close_image_fn>(STSPI_SLOT_CLOSE_IMAGE);
    if (createImage == nullptr || writeImage == nullptr || closeImage == nullptr) {
        out << "the plug-in offers no stspi_create_image_v10, stspi_write_image and stspi_close_image\n";
        return 1;
    }
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        out << "cannot open " << path << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    std::fseek(file, 0, SEEK_END);
    long long fileSize = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);

    ServerSession server(host);
    if (server.open(options, out) != STS_EOK) {
        std::fclose(file);
        return 1;
    }
    sts_image_def_v10_t definition;
    describeNewImage(definition, imageName);
    stsp_image_handle_s* image = nullptr;
    int status = createImage(&server.lsu(), &definition, 0, &image);
    out << "stspi_create_image_v10(\"" << imageName << "\" in LSU \"" << options.lsuName << "\") answered "
        << statusText(status) << "\n";
    if (status != STS_EOK) {
        std::fclose(file);
        return 1;
    }

    out.flush();  // what was said so far comes before the progress lines
    std::vector<unsigned char> buffer(chunk);
    TransferProgress progress("backup", fileSize > 0 ? static_cast<uint64_t>(fileSize) : 0);
    uint64_t offset = 0;
    bool ok = true;
    while (ok) {
        size_t length = std::fread(buffer.data(), 1, buffer.size(), file);
        if (length == 0) {
            if (std::ferror(file)) {
                out << "cannot read " << path << "\n";
                ok = false;
            }
            break;
        }
        uint64_t written = 0;
        status = writeImage(image, nullptr, buffer.data(), length, offset, &written);
        if (status != STS_EOK || written != length) {
            out << "stspi_write_image(" << length << " bytes at " << offset << ") answered " << statusText(status)
                << ", " << written << " bytes written\n";
            ok = false;
            break;
        }
        offset += length;
        progress.update(offset);
    }
    std::fclose(file);
    // The close stores what the buffers still hold, so its time is part of the backup.
    status = closeImage(image, 0, nullptr);
    double seconds = progress.seconds();
    out << "stspi_close_image answered " << statusText(status) << "\n";
    if (!ok || status != STS_EOK) return 1;
    char line[160];
    std::snprintf(line, sizeof line, "backed up %llu bytes in %.2f s: %.1f MiB/s\n",
                  static_cast<unsigned long long>(offset), seconds, progress.rate(offset));
    out << line;
    return 0;
}

}  // namespace qelhost
