// The image metadata object and the deletion of images with the blocks that
// no remaining image uses.
#pragma once

#include <string>
#include <vector>

#include "AtmosObject.h"
#include "image_block_desc.h"
#include "sts_session.h"

class AtmosRestApi;
struct stsp_server_handle_s;

// Deletes the image's metadata object: 0, 2060018 when the image has none, or
// the failing status. server is for logging.
int deleteImageMetaObj(sts_session_def_v7_t* session, AtmosRestApi& atmos, const char* imageName,
                       stsp_server_handle_s* server);

// Reads one reference object whole and parses its list.
int loadRefCountListFromObject(stsp_server_handle_s* server, ObjectId& reference, ref_count_list_t& list);
