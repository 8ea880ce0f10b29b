// "describe": what the plug-in tells about one image.
#include <cstring>

#include "commands.h"
#include "server_session.h"

namespace qelhost {

// Answers 2 for wrong words, 1 when the call is not offered or fails, and 0 once the record is
// printed. The slot is looked up before the server is opened, so a plug-in without the call costs
// no session.
int runDescribe(PluginHost& host, const Arguments& args, std::ostream& out) {
    ServerOptions options;
    Arguments rest;
    std::string error;
    if (!parseServerOptions(args, options, rest, error)) {
        out << "error: " << error << "\n";
        return 2;
    }
    if (rest.size() != 1) {
        out << "usage: describe SERVER LSU IMAGE"
               " [--uid UID (--secret-file FILE | --secret-env VAR)] [--verbose | --quiet]\n";
        return 2;
    }
    auto getProperties = host.slot<stspi_get_image_prop_byname_v10_fn>(STSPI_SLOT_GET_IMAGE_PROP_BYNAME_V10);
    if (getProperties == nullptr) {
        out << "the plug-in offers no stspi_get_image_prop_byname_v10\n";
        return 1;
    }
    ServerSession server(host);
    if (server.open(options, out) != STS_EOK) return 1;
    sts_image_def_v10_t definition;
    nameImage(definition, rest[0]);
    static sts_image_info_v10_t info;  // 12 KiB: kept off the stack
    // The record is static and keeps the previous call's contents, so it is cleared before the
    // plug-in fills it. It also means that two threads must not run this function at once.
    std::memset(&info, 0, sizeof info);
    int status = getProperties(&server.lsu(), &definition, &info);
    out << "stspi_get_image_prop_byname_v10(\"" << rest[0] << "\") answered " << statusText(status) << "\n";
    if (status != STS_EOK) return 1;
    const sts_image_def_v10_t& d = info.ii_def;
// The field must be an array, since sizeof on a pointer would give the wrong bound. The macro
// expands to three operands joined by <<, so it works only inside a stream expression.
#define QEL_TEXT(field) "\"" << recordText(field, sizeof field) << "\""
    out << "  image: " << QEL_TEXT(d.img_basename) << "\n"
        << "  server: " << QEL_TEXT(info.ii_server) << ", LSU: " << QEL_TEXT(info.ii_lsu) << "\n"
        << "  size: " << info.ii_size << " bytes, status: " << info.ii_status << "\n"
        << "  date: " << QEL_TEXT(d.img_date) << ", full date: " << QEL_TEXT(d.img_fulldate) << "\n"
        << "  policy: " << QEL_TEXT(d.img_policy) << ", format: " << QEL_TEXT(d.img_format) << "\n"
        << "  save-as: " << d.img_saveas << ", flags: " << d.img_flags << "\n"
        << "  DPA id: " << QEL_TEXT(d.img_dpa_id) << ", DPA version: " << QEL_TEXT(d.img_dpa_version) << "\n";
#undef QEL_TEXT
    return 0;
}

}  // namespace qelhost
