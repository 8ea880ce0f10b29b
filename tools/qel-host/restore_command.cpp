// "restore": an image read back in host-sized chunks, compared with a file or
// written out to one.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commands.h"
#include "server_session.h"
#include "transfer_progress.h"

namespace qelhost {

int runRestore(PluginHost& host, const Arguments& args, std::ostream& out) {
    ServerOptions options;
    Arguments words;
    std::string error, comparePath, outputPath;
    uint64_t chunk = 1024 * 1024;
    if (!parseServerOptions(args, options, words, error)) {
        out << "error: " << error << "\n";
        return 2;
    }
    Arguments positional;
    for (size_t i = 0; i < words.size(); ++i) {
        bool hasValue = i + 1 < words.size();
        if (words[i] == "--chunk-mib") {
            if (!hasValue || !parseChunkSize(words[i + 1], chunk)) {
                out << "--chunk-mib wants a number of MiB from 1 to 1024\n";
                return 2;
            }
            ++i;
        } else if (words[i] == "--compare" && hasValue) {
            comparePath = words[++i];
        } else if (words[i] == "--output" && hasValue) {
            outputPath = words[++i];
        } else {
            positional.push_back(words[i]);
        }
    }
    if (positional.size() != 1 || comparePath.empty() == outputPath.empty()) {
        out << "usage: restore SERVER LSU IMAGE (--compare FILE | --output FILE) [--chunk-mib N]"
               " [--uid UID (--secret-file FILE | --secret-env VAR)] [--verbose | --quiet]\n";
        return 2;
    }
    const std::string& imageName = positional[0];

    auto getProperties = host.slot<stspi_get_image_prop_byname_v10_fn>(STSPI_SLOT_GET_IMAGE_PROP_BYNAME_V10);
    auto openImage = host.slot<stspi_open_image_v10_fn>(STSPI_SLOT_OPEN_IMAGE_V10);
    auto readImage = host.slot<stspi_read_image_fn>(STSPI_SLOT_READ_IMAGE);
    auto closeImage = host.slot<stspi_close_image_fn>(STSPI_SLOT_CLOSE_IMAGE);
    if (getProperties == nullptr || openImage == nullptr || readImage == nullptr || closeImage == nullptr) {
        out << "the plug-in offers no stspi_get_image_prop_byname_v10, stspi_open_image_v10, stspi_read_image and "
               "stspi_close_image\n";
        return 1;
    }
    const bool comparing = !comparePath.empty();
    const std::string& path = comparing ? comparePath : outputPath;
    FILE* file = std::fopen(path.c_str(), comparing ? "rb" : "wb");
    if (file == nullptr) {
        out << "cannot open " << path << ": " << std::strerror(errno) << "\n";
        return 1;
    }

    ServerSession server(host);
    if (server.open(options, out) != STS_EOK) {
        std::fclose(file);
        return 1;
    }
    sts_image_def_v10_t definition;
    nameImage(definition, imageName);
    static sts_image_info_v10_t info;  // 12 KiB: kept off the stack
    std::memset(&info, 0, sizeof info);
    int status = getProperties(&server.lsu(), &definition, &info);
    if (status != STS_EOK) {
        out << "stspi_get_image_prop_byname_v10(\"" << imageName << "\") answered " << statusText(status) << "\n";
        std::fclose(file);
        return 1;
    }
    const uint64_t size = info.ii_size;
    stsp_image_handle_s* image = nullptr;
    status = openImage(&server.lsu(), &definition, kImageModeRead, &image);
    out << "stspi_open_image_v10(\"" << imageName << "\", read) answered " << statusText(status) << "; " << size
        << " bytes\n";
    if (status != STS_EOK) {
        std::fclose(file);
        return 1;
    }

    out.flush();  // what was said so far comes before the progress lines
    std::vector<unsigned char> buffer(chunk), expected(comparing ? chunk : 0);
    TransferProgress progress("restore", size);
    uint64_t offset = 0;
    bool ok = true;
    while (ok && offset < size) {
        uint64_t length = std::min<uint64_t>(chunk, size - offset);
        uint64_t got = 0;
        status = readImage(image, buffer.data(), length, offset, &got);
        if (status != STS_EOK || got != length) {
            out << "stspi_read_image(" << length << " bytes at " << offset << ") answered " << statusText(status)
                << ", " << got << " bytes read\n";
            ok = false;
            break;
        }
        if (comparing) {
            size_t have = std::fread(expected.data(), 1, length, file);
            if (have != length || std::memcmp(expected.data(), buffer.data(), length) != 0) {
                size_t at = 0;
                while (at < have && expected[at] == buffer[at]) ++at;
                out << "the image differs from " << path << " at byte " << offset + at << "\n";
                ok = false;
                break;
            }
        } else if (std::fwrite(buffer.data(), 1, length, file) != length) {
            out << "cannot write " << path << "\n";
            ok = false;
            break;
        }
        offset += length;
        progress.update(offset);
    }
    if (ok && comparing && std::fgetc(file) != EOF) {
        out << path << " is longer than the image (" << size << " bytes)\n";
        ok = false;
    }
    if (std::fclose(file) != 0 && !comparing) {
        out << "cannot write " << path << "\n";
        ok = false;
    }
    status = closeImage(image, 0, nullptr);
    double seconds = progress.seconds();
    out << "stspi_close_image answered " << statusText(status) << "\n";
    if (!ok || status != STS_EOK) return 1;
    char line[200];
    std::snprintf(line, sizeof line, "restored %llu bytes in %.2f s: %.1f MiB/s; %s\n",
                  static_cast<unsigned long long>(offset), seconds, progress.rate(offset),
                  comparing ? "equal to the file" : "written out");
    out << line;
    return 0;
}

}  // namespace qelhost
