// Block sharing: a range of one image becomes part of another without copying
// data. Only the target's block map in memory changes; its close stores the
// map and the reference lists that keep the shared blocks alive.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "BlockMap.h"
#include "ImageDefinition.h"
#include "qel.h"
#include "qel_image_handle.h"
#include "qel_log.h"
#include "qel_server_handle.h"
#include "qel_util_refcount.h"
#include "sts_status.h"

using Qstr::Plugin::Common::BlockMap;
using Qstr::Plugin::Common::ImageDefinition;

namespace {

unsigned long long u64(uint64_t value) { return static_cast<unsigned long long>(value); }

// The entries that make the target's range starting at targetOffset refer to
// the bytes of the pieces. Every entry names the image that owns the block
// object, so a shared piece of the source is passed on as it stands and chains
// of references never form. Gaps of the source hold no block to share: they
// move the target on and leave its bytes there as they are.
block_map_t referenceEntries(const std::string& sourceName, const block_map_t& pieces, uint64_t targetOffset,
                             uint64_t& included) {
    block_map_t entries;
    entries.reserve(pieces.size());
    uint64_t target = targetOffset;
    for (const image_block_desc_s& piece : pieces) {
        if (!BlockMap::isGap(piece)) {
            image_block_desc_s e;
            e.name = piece.name[0] == '#' ? piece.name : "#" + sourceName + "/" + piece.name;
            e.imageOffset = target;
            e.blockOffset = piece.blockOffset;
            e.length = piece.length;
            e.id = piece.id;
            entries.push_back(std::move(e));
            included += piece.length;
        }
        target += piece.length;
    }
    return entries;
}

}  // namespace

extern "C" int stspi_include_in_image(stsp_image_handle_s* target, uint64_t targetOffset, stsp_image_handle_s* source,
                                      uint64_t sourceOffset, uint64_t length, uint64_t* included) {
    static const char* const fn = "stspi_include_in_image";
    if (target == nullptr || source == nullptr || included == nullptr) return STS_EINVAL;
    return callGuarded([&]() {
        stsp_server_handle_s* server = target->lsu.sl_server_handle;
        const std::string targetName = ImageDefinition::fieldText(target->definition.img_basename, STS_MAX_IMAGENAME);
        const std::string sourceName = ImageDefinition::fieldText(source->definition.img_basename, STS_MAX_IMAGENAME);
        logMessage(server, fn, QEL_LOG_DEBUG, "entry stspi_include_in_image");
        logMessage(server, fn, QEL_LOG_DEBUG, "img_to=%s, offset_to=%llu", targetName.c_str(), u64(targetOffset));
        logMessage(server, fn, QEL_LOG_DEBUG, "img_from=%s, offset_from=%llu", sourceName.c_str(), u64(sourceOffset));
        if (target->tagFormat != source->tagFormat) {
            // Reads of the target find each referred image's blocks in that
            // image's own format.
            logMessage(server, fn, QEL_LOG_DEBUG, "tagging format of referred and refering image is different.");
        }

        int hint = source->requestHint;
        const block_map_t pieces = BlockMap::buildRequestList(sourceOffset, length, source->blockMap, hint);
        source->requestHint = hint;
        // The pieces run on from the source offset without a break; the target
        // range they fill must end inside the largest image offset, or entries
        // would wrap round to the image's start.
        uint64_t span = 0;
        for (const image_block_desc_s& piece : pieces) span += piece.length;
        if (span > std::numeric_limits<uint64_t>::max() - targetOffset) {
            logMessage(server, fn, QEL_LOG_ERROR, "the included range passes the largest image offset. leave.");
            return STS_EINVAL;
        }

        *included = 0;
        const block_map_t entries = referenceEntries(sourceName, pieces, targetOffset, *included);
        if (!entries.empty()) {
            noteMapChange(target);
            // Before the target's map names another image's blocks, a claim counts
            // them: the source may be deleted while the target is still open,
            // and its deletion must see that the target reads them.
            int status = claimIncludedBlocks(target, source, entries);
            if (status != STS_EOK) {
                logMessage(server, fn, QEL_LOG_ERROR, "the included blocks cannot be counted(%d). leave.", status);
                *included = 0;
                return status;
            }
            // Bytes the host wrote over this range and that still wait in the
            // buffers are taken over by the inclusion, as a stored write is.
            for (const image_block_desc_s& entry : entries) {
                target->writeBuffers.cutRange(entry.imageOffset, entry.length);
            }
            target->readBuffers.dropWindow();
            BlockMap::addBlocks(target->blockMap, entries);
            target->modified = 1;
            // With the number of entries the count names the target's next own
            // block, so blocks written later get numbers beyond it.
            const int64_t count = static_cast<int64_t>(target->blockCount) + static_cast<int64_t>(entries.size());
            target->blockCount =
                static_cast<int32_t>(std::min<int64_t>(count, std::numeric_limits<int32_t>::max()));
        }
        logMessage(server, fn, QEL_LOG_DEBUG, "len=%llu; bytes_included=%llu", u64(length), u64(*included));
        logMessage(server, fn, QEL_LOG_DEBUG, "leave.");
        return STS_EOK;
    });
}
