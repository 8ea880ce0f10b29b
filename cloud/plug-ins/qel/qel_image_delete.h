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

// Deletes the block objects of the referred image that only the deleted image
// uses; refCounts is the deleted image's reference-count list for it. 0, or
// the status of a failed listing or summing, or 2060022 when the counts name a
// block that the referred image never had (then no block is deleted).
int deleteReferredImageUsedBlocks(sts_session_def_v7_t* session, stsp_server_handle_s* server,
                                  const std::string& deletedImage, const std::string& referredImage,
                                  const ref_count_list_t& refCounts);
// The same, for a referred image that is the deleted (or closing) image
// itself, whose block count the caller has at hand: its map is not read again.
int deleteReferredImageUsedBlocks(sts_session_def_v7_t* session, stsp_server_handle_s* server,
                                  const std::string& deletedImage, const std::string& referredImage,
                                  const ref_count_list_t& refCounts, const uint64_t* ownBlockCount);

// The uses of the referred image's blocks that every image but the referring
// one counts in its reference objects (listed in both tagging formats, each
// text of the form a close writes): 0, or the failure of a listing or read.
int otherImagesUses(sts_session_def_v7_t* session, stsp_server_handle_s* server, const std::string& referring,
                    const std::string& referred, ref_count_list_t& others);

// Sums the reference-count lists of the reference objects into totals: 0 or
// the first failure.
int calculateImageRefCountList(sts_session_def_v7_t* session, stsp_server_handle_s* server,
                               std::vector<ObjectId>& references, ref_count_list_t& totals);

// Reads one reference object whole and parses its list.
int loadRefCountListFromObject(stsp_server_handle_s* server, ObjectId& reference, ref_count_list_t& list);
