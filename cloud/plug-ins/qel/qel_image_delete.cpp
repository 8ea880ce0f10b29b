// Deleting images: the image object, its metadata object and reference
// objects, and the block objects, its own or other images', that no remaining
// image uses. Each image's reference objects count how often its block map
// uses each block of each image; a block goes only when the deleted image
// accounts for all of its uses.
#include <algorithm>
#include <cinttypes>
#include <map>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

#include "AtmosRestApi.h"
#include "ImageDefinition.h"
#include "qel.h"
#include "qel_image_delete.h"
#include "qel_image_handle.h"
#include "qel_image_refs.h"
#include "qel_log.h"
#include "qel_names.h"
#include "qel_server_handle.h"
#include "qel_util_refcount.h"
#include "sts_status.h"

using Qstr::Plugin::Common::ImageDefinition;

int loadRefCountListFromObject(stsp_server_handle_s* server, ObjectId& reference, ref_count_list_t& list) {
    static const char* const fn = "loadRefCountListFromObject";
    logMessage(server, fn, QEL_LOG_DEBUG, "entry");
    list.clear();
    if (reference.isSizeListed() && reference.getSize() == 0) {
        logMessage(server, fn, QEL_LOG_WARN, "reference object is empty. leave.");
        return STS_EOK;
    }
    std::string text;
    int status = readWholeObject(server->atmos, reference, kMaxRefCountTextBytes, fn, text);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.readObject failed. leave.");
        return status;
    }
    return parseReferenceText(server, text, list);
}

extern "C" int stspi_delete_image_v9(const stsp_lsu* lsu, const sts_image_def_v7_t* definition, int32_t) {
    static const char* const fn = "stspi_delete_image_v9";
    return callGuarded([&]() {
        if (lsu == nullptr || definition == nullptr || lsu->sl_server_handle == nullptr) return STS_EINVAL;
        stsp_server_handle_s* server = lsu->sl_server_handle;
        logMessage(server, fn, QEL_LOG_DEBUG, "entry");
        const std::string image = ImageDefinition::fieldText(definition->img_basename, STS_MAX_IMAGENAME);
        // An empty name names no image: its lookup tag would be a parent of
        // the images' own tags.
        if (image.empty()) {
            logMessage(server, fn, QEL_LOG_ERROR, "image name is empty. leave.");
            return STS_EINVAL;
        }
        if (int refused = checkStoredTexts(server, fn, {{"image name", image, StoredTextKind::Name}})) return refused;
        return deleteStoredImage(server, image);
    });
}

extern "C" int stspi_delete_image_v10(const stsp_lsu* lsu, const sts_image_def_v10_t* definition, int32_t flags) {
    return callGuarded([&]() {
        if (lsu == nullptr || definition == nullptr || lsu->sl_server_handle == nullptr ||
            lsu->sl_server_handle->session == nullptr) {
            return STS_EINVAL;
        }
        logMessage(lsu->sl_server_handle, "stspi_delete_image_v10", QEL_LOG_DEBUG, "will call to v9");
        sts_image_def_v7_t older;
        convertImageDefV10ToV7(definition, &older);
        return stspi_delete_image_v9(lsu, &older, flags);
    });
}
