// The LSU list handle, the LSU handle, the LSU object's metadata and the
// converters between the host's LSU records of API 9 and 11.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "AtmosObject.h"
#include "sts_lsu.h"
#include "sts_session.h"

struct stsp_server_handle_s;

// A snapshot of the server's LSU names taken at the open; the cursor only
// moves forward.
struct stsp_lsu_list_handle_s {
    stsp_server_handle_s* server = nullptr;  // not owned
    std::vector<std::string> names;
    uint64_t cursor = 0;
};

// What a create hands out. Nothing reads it after the create; the image
// operations name their LSU through stsp_lsu.
struct stsp_lsu_handle_s {
    ObjectId objectId;                       // the LSU object
    stsp_server_handle_s* server = nullptr;  // not owned
    sts_lsu_def_v9_t definition{};           // copy of the create's definition
    sts_session_def_v7_t* session = nullptr; // not owned
    uint64_t word = 0;
};

// The user metadata of an LSU object: "image_version" 1.0, the listable
// marker "is_lsu" and the LSU's name in "lsu_name".
void buildLsuMetadata(const std::string& lsuName, MetadataList& metadata);

// The text of a fixed-size name field of a host record: up to its first NUL,
// never past the field.
std::string fieldText(const char* field, size_t width);

// Each zeroes its whole output first; texts are copied up to their field width.
void convertLsuDefV11ToV9(const sts_lsu_def_v11_t* in, sts_lsu_def_v9_t* out);
void convertLsuDefV9ToV11(const sts_lsu_def_v9_t* in, sts_lsu_def_v11_t* out);
void convertLsuInfoV9ToV11(const sts_lsu_info_v9_t* in, sts_lsu_info_v11_t* out);
