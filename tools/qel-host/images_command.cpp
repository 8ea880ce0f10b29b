// "images": the images of an LSU, as the image list hands them out.
#include <cstring>

#include "commands.h"
#include "server_session.h"

namespace qelhost {

// Opens the image list, prints entries until the plug-in reports the end, then closes the list.
// The exit code is 2 for wrong words, 0 for a complete listing with a successful close, and 1
// otherwise.
int runImages(PluginHost& host, const Arguments& args, std::ostream& out) {
    ServerOptions options;
    Arguments rest;
    std::string error;
    if (!parseServerOptions(args, options, rest, error)) {
        out << "error: " << error << "\n";
        return 2;
    }
    if (!rest.empty()) {
        out << "usage: images SERVER LSU"
               " [--uid UID (--secret-file FILE | --secret-env VAR)] [--verbose | --quiet]\n";
        return 2;
    }
    auto openList = host.slot<stspi_open_image_list_fn>(STSPI_SLOT_OPEN_IMAGE_LIST);
    auto listImage = host.slot<stspi_list_image_v10_fn>(STSPI_SLOT_LIST_IMAGE_V10);
    auto closeList = host.slot<stspi_close_image_list_fn>(STSPI_SLOT_CLOSE_IMAGE_LIST);
    // Checked together before the server is opened, so that a list is never opened without a way
    // to read and close it.
    if (openList == nullptr || listImage == nullptr || closeList == nullptr) {
        out << "the plug-in offers no stspi_open_image_list, stspi_list_image_v10 and stspi_close_image_list\n";
        return 1;
    }
    ServerSession server(host);
    if (server.open(options, out) != STS_EOK) return 1;
    stsp_image_list_handle_s* list = nullptr;
    int status = openList(&server.lsu(), 0, &list);
    out << "stspi_open_image_list(\"" << options.lsuName << "\") answered " << statusText(status) << "\n";
    if (status != STS_EOK) return 1;
    static sts_image_def_v10_t definition;  // 6 KiB: kept off the stack
    int count = 0;
    for (;;) {
        // The same static record serves each entry, and clearing it keeps one image's text out of
        // the next.
        std::memset(&definition, 0, sizeof definition);
        status = listImage(list, &definition);
        if (status != STS_EOK) break;
        ++count;
        out << "  \"" << recordText(definition.img_basename, sizeof definition.img_basename) << "\" date \""
            << recordText(definition.img_date, sizeof definition.img_date) << "\" policy \""
            << recordText(definition.img_policy, sizeof definition.img_policy) << "\" save-as "
            << definition.img_saveas << " flags " << definition.img_flags << "\n";
    }
    // STS_ENOENT is the normal end of the list. After three images it gives "3 images" and exit
    // code 0; any other status after two is printed, followed by "2 images", and the exit code is
    // 1.
    bool ended = status == STS_ENOENT;
    if (!ended) out << "stspi_list_image_v10 answered " << statusText(status) << "\n";
    out << count << (count == 1 ? " image\n" : " images\n");
    // Reached on every way out of the loop, so the list is closed even when the listing failed.
    status = closeList(list);
    if (status != STS_EOK) out << "stspi_close_image_list answered " << statusText(status) << "\n";
    return ended && status == STS_EOK ? 0 : 1;
}

}  // namespace qelhost
