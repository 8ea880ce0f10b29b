// The image catalogue: listing an LSU's images, creating and opening images,
// describing them, and the image handle's life.
#include <cinttypes>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "AtmosRestApi.h"
#include "BlockMap.h"
#include "ImageDefinition.h"
#include "ImageDefinitionV10.h"
#include "ImageSetIdentifier.h"
#include "qel.h"
#include "qel_image_delete.h"
#include "qel_image_handle.h"
#include "qel_log.h"
#include "qel_names.h"
#include "qel_server_handle.h"
#include "sts_status.h"

using Qstr::Plugin::Common::BlockMap;
using Qstr::Plugin::Common::ImageDefinition;
using Qstr::Plugin::Common::ImageDefinitionV10;
using Qstr::Plugin::Common::ImageSetIdentifier;

namespace {

const uint64_t kInfoFixedValue = 1024;
const char* const kShelvantaDpaId = "Shelvanta";
const char* const kShelvantaDpaVersion = "SHV_75";

// Writes text into a host field of width bytes: cut to width - 1 and terminated.
void copyText(char* field, size_t width, const std::string& text) {
    size_t n = text.size() < width - 1 ? text.size() : width - 1;
    memcpy(field, text.data(), n);
    field[n] = '\0';
}

// Copies a text field of the same width between two host records: up to its
// first NUL, the rest zero.
void copyField(char* to, const char* from, size_t width) {
    memset(to, 0, width);
    memcpy(to, from, strnlen(from, width));
}

std::string lsuNameOf(const stsp_lsu* lsu) { return ImageDefinition::fieldText(lsu->sl_lsu_name, STS_MAX_LSUNAME); }

std::string imageNameOf(const sts_image_def_v7_t* definition) {
    return ImageDefinition::fieldText(definition->img_basename, STS_MAX_IMAGENAME);
}

bool isShelvantaImageSet(const std::string& dpaId, const std::string& dpaVersion) {
    return dpaId == kShelvantaDpaId && dpaVersion == kShelvantaDpaVersion;
}

// A create that the store applied twice lists an image twice: the list names
// each image once (and none whose name the plug-in could not have stored),
// through the object that lookups take, and a second object that was only
// created (never written by a close) is removed when the image it doubles has
// been written.
void oneObjectPerImage(stsp_server_handle_s* server, std::vector<ObjectId>& images) {
    std::map<std::string, std::vector<size_t>> byName;
    std::vector<bool> keep(images.size(), true);
    for (size_t i = 0; i < images.size(); ++i) {
        // An object of another writer: no image that this plug-in could make.
        if (!isListableName(images[i].getImageName())) {
            logMessage(server, "stspi_open_image_list", QEL_LOG_WARN,
                       "image object %s holds no name that an image can have; it is not listed.",
                       images[i].getId().c_str());
            keep[i] = false;
            continue;
        }
        byName[images[i].getImageName()].push_back(i);
    }
    for (auto& entry : byName) {
        if (entry.second.size() < 2) continue;
        std::vector<ObjectId> same;
        for (size_t i : entry.second) same.push_back(images[i]);
        const size_t best = preferredObject(same);
        std::vector<ObjectId> bare;
        for (size_t k = 0; k < same.size(); ++k) {
            if (k == best) continue;
            keep[entry.second[k]] = false;
            if (same[k].getSize() == 0 && same[k].getStatus() == kCreatedStatus &&
                same[best].getStatus() != kCreatedStatus) {
                bare.push_back(same[k]);
            }
        }
        if (!bare.empty()) {
            bare.insert(bare.begin(), same[best]);
            server->atmos.removeExtraObjects("stspi_open_image_list", bare, 0);
        }
    }
    std::vector<ObjectId> unique;
    for (size_t i = 0; i < images.size(); ++i) {
        if (keep[i]) unique.push_back(images[i]);
    }
    images.swap(unique);
}

// Objects that an earlier image of the name left (blocks that another image
// still read when it was deleted, or whatever a host process that died while
// it wrote the image left): those no live image uses go before the name is
// used again. The metadata object must go, or the new image would read it,
// and so must a delete marker, or the new image would count as being
// deleted.
int removeLeftovers(stsp_server_handle_s* server, const std::string& image) {
    static const char* const fn = "stspi_create_image_v10";
    std::vector<ObjectId> parts;
    int status = findImageParts(server, image, parts);
    if (status == STS_EOK) status = releaseImageParts(server, fn, image, {}, 0, parts);
    if (status != STS_EOK) {
        // What stays is found again by the deletion of the new image.
        logMessage(server, fn, QEL_LOG_WARN, "objects left by an earlier image %s stay(%d). continue.", image.c_str(),
                   status);
    }
    std::vector<ObjectId> markers;
    status = server->atmos.findObjects(fn, deleteMarkerTag(image), markers);
    if (status == STS_ENOOBJ) status = STS_EOK;
    for (ObjectId& marker : markers) {
        if (status != STS_EOK) break;
        status = server->atmos.deleteObject(marker);
        if (status == STS_ENOOBJ) status = STS_EOK;
    }
    if (status == STS_EOK) status = deleteImageMetaObj(server->session, server->atmos, image.c_str(), server);
    if (status == STS_ENOOBJ) return STS_EOK;
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "what an earlier image %s left cannot be removed(%d). leave.",
                   image.c_str(), status);
    }
    return status;
}

// Enables the buffers that the mode uses (none for a mode other than read
// or write) with the server's sizes.
void enableBuffers(stsp_server_handle_s* server, const char* fn, stsp_image_handle_s& image, int32_t mode) {
    if (mode == kWriteMode) {
        image.writeBuffers.enable(server->session, server->writeBufferNum, server->writeBufferSize,
                                  server->readBufferSize);
    } else if (mode == kReadMode) {
        image.readBuffers.enable(server->session, server->writeBufferNum, server->writeBufferSize,
                                 server->readBufferSize);
    }
    logMessage(server, fn, QEL_LOG_DEBUG, "buffer manager write size=%" PRIu64 " read size=%" PRIu64,
               server->writeBufferSize, server->readBufferSize);
}

}  // namespace

void releaseImageHandle(stsp_image_handle_s* handle) { delete handle; }

void convertImageDefV10ToV7(const sts_image_def_v10_t* from, sts_image_def_v7_t* to) {
    memset(to, 0, sizeof(*to));
    copyField(to->img_basename, from->img_basename, STS_MAX_IMAGENAME);
    copyField(to->img_date, from->img_date, STS_MAX_DATE);
    copyField(to->img_fulldate, from->img_fulldate, STS_MAX_DATE);
    copyField(to->img_policy, from->img_policy, STS_MAX_POLICYNAME);
    to->img_saveas = from->img_saveas;
    to->img_flags = from->img_flags;
    copyField(to->img_format, from->img_format, STS_MAX_IMAGEFORMAT);
}

void convertImageDefV7ToV10(const sts_image_def_v7_t* from, sts_image_def_v10_t* to) {
    memset(to, 0, sizeof(*to));
    to->img_version = 7;
    copyField(to->img_basename, from->img_basename, STS_MAX_IMAGENAME);
    copyField(to->img_date, from->img_date, STS_MAX_DATE);
    copyField(to->img_fulldate, from->img_fulldate, STS_MAX_DATE);
    copyField(to->img_policy, from->img_policy, STS_MAX_POLICYNAME);
    to->img_saveas = from->img_saveas;
    to->img_flags = from->img_flags;
    copyField(to->img_format, from->img_format, STS_MAX_IMAGEFORMAT);
}

// ---- image list -------------------------------------------------------------

extern "C" int stspi_open_image_list(const stsp_lsu* lsu, int32_t, stsp_image_list_handle_s** handle) {
    static const char* const fn = "stspi_open_image_list";
    return callGuarded([&]() {
        if (lsu == nullptr || handle == nullptr || lsu->sl_server_handle == nullptr) return STS_EINVAL;
        *handle = nullptr;
        stsp_server_handle_s* server = lsu->sl_server_handle;
        logMessage(server, fn, QEL_LOG_DEBUG, "entry");
        stsp_image_list_handle_s* list = new (std::nothrow) stsp_image_list_handle_s();
        if (list == nullptr) return STS_ENOMEM;
        list->server = server;
        std::string lsuName = lsuNameOf(lsu);
        int status = server->atmos.getImageList(list->images, lsuName.c_str(), 0);
        if (status == STS_EOK || status == STS_ENOOBJ) oneObjectPerImage(server, list->images);
        if (status == STS_ENOOBJ) {
            logMessage(server, fn, QEL_LOG_DEBUG, "No image in LSU:%s.", lsuName.c_str());
        } else if (status != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "atmos.getObjectList failed.");
            delete list;
            return status;
        } else {
            logMessage(server, fn, QEL_LOG_DEBUG, "leave");
        }
        *handle = list;
        return STS_EOK;
    });
}

extern "C" int stspi_list_image_v7(stsp_image_list_handle_s* handle, sts_image_def_v7_t* definition) {
    static const char* const fn = "stspi_list_image_v7";
    return callGuarded([&]() {
        if (handle == nullptr || definition == nullptr) return STS_EINVAL;
        logMessage(handle->server, fn, QEL_LOG_DEBUG, "entry");
        if (handle->cursor < handle->images.size()) {
            const ObjectId& image = handle->images[handle->cursor];
            copyText(definition->img_basename, STS_MAX_IMAGENAME, image.getImageName());
            copyText(definition->img_policy, STS_MAX_POLICYNAME, image.getPolicy());
            copyText(definition->img_date, STS_MAX_DATE, image.getDate());
            definition->img_saveas = image.getSaveAs();
            definition->img_flags = image.getFlags();
            ++handle->cursor;
            logMessage(handle->server, fn, QEL_LOG_DEBUG, "img:%s, date:%s, policy:%s,saveas:%d,flag=%d",
                       definition->img_basename, definition->img_date, definition->img_policy,
                       static_cast<int>(definition->img_saveas), static_cast<int>(definition->img_flags));
            logMessage(handle->server, fn, QEL_LOG_DEBUG, "leave");
            return STS_EOK;
        }
        logMessage(handle->server, fn, QEL_LOG_DEBUG, "leave");
        return STS_ENOENT;
    });
}

extern "C" int stspi_list_image_v10(stsp_image_list_handle_s* handle, sts_image_def_v10_t* definition) {
    return callGuarded([&]() {
        if (handle == nullptr || definition == nullptr || handle->server == nullptr ||
            handle->server->session == nullptr) {
            return STS_EINVAL;
        }
        logMessage(handle->server, "stspi_list_image_v10", QEL_LOG_DEBUG, "will call to v9");
        sts_image_def_v7_t older;
        memset(&older, 0, sizeof(older));
        int status = stspi_list_image_v7(handle, &older);
        if (status == STS_EOK) convertImageDefV7ToV10(&older, definition);
        return status;
    });
}

extern "C" int stspi_close_image_list(stsp_image_list_handle_s* handle) {
    static const char* const fn = "stspi_close_image_list";
    return callGuarded([&]() {
        if (handle == nullptr) return STS_EINVAL;
        logMessage(handle->server, fn, QEL_LOG_DEBUG, "entry");
        handle->images.clear();
        logMessage(handle->server, fn, QEL_LOG_DEBUG, "leave");
        delete handle;
        return STS_EOK;
    });
}

// ---- creating -----------------------------------------------------------------

int OpenObject(const stsp_lsu* lsu, const char* imageName) { return OpenObject(lsu, imageName, nullptr); }

int OpenObject(const stsp_lsu* lsu, const char* imageName, CreateHints* hints) {
    if (lsu == nullptr || lsu->sl_server_handle == nullptr || imageName == nullptr) return STS_EINVAL;
    stsp_server_handle_s* server = lsu->sl_server_handle;
    logMessage(server, "OpenObject", QEL_LOG_DEBUG, "entry");
    // Both formats: a read of an old-form image leaves the client's format at
    // TAG_OLD, and a lookup in that format alone would miss new-form images.
    // Both go out at once, and with them, for a create, the lookups of the
    // image's own reference object, which its first close would make, of
    // objects an earlier image of the name left, and of the names of its
    // first blocks.
    std::vector<TagProbe> probes(2);
    probes[0].tag = AtmosRestApi::objectTagIn(TAG_NEW, KIND_BLOCK_MAP, imageName);
    probes[1].tag = AtmosRestApi::objectTagIn(TAG_OLD, KIND_BLOCK_MAP, imageName);
    if (hints != nullptr) {
        // New images make their objects in the new form only; an old-form
        // object of the pair would only be counted twice (blocks kept longer).
        probes.resize(5 + kFirstBlockNames);
        probes[2].tag = AtmosRestApi::pairTagIn(TAG_NEW, imageName, imageName);
        probes[3].tag = imagePartTag(imageName);
        probes[4].tag = deleteMarkerTag(imageName);
        for (int k = 0; k < kFirstBlockNames; ++k) {
            probes[5 + k].tag = AtmosRestApi::objectTagIn(TAG_NEW, KIND_BLOCK_DATA,
                                                          std::string(imageName) + ":block" + std::to_string(k));
        }
    }
    int status = server->atmos.probeTags(probes, probes.size());
    if (status != STS_EOK) return status;
    if (!probes[0].carried) {
        logMessage(server, "AtmosRestApi::openObjectWithUnknownTagFormat", QEL_LOG_DEBUG,
                   "trying atmos.openObject with old tagging format");
    }
    if (hints != nullptr) {
        hints->noOwnReference = !probes[2].carried;
        hints->leftovers = probes[3].carried || probes[4].carried;
        for (int k = 0; k < kFirstBlockNames; ++k) {
            hints->blockNames["block" + std::to_string(k)] = probes[5 + k].carried;
        }
    }
    return probes[0].carried || probes[1].carried ? STS_EOK : STS_ENOOBJ;
}

int CreateObject(const stsp_lsu* lsu, stsp_image_handle_s** handle, const MetadataList& metadata,
                 const sts_image_def_v7_t* definition) {
    static const char* const fn = "CreateObject";
    if (lsu == nullptr || lsu->sl_server_handle == nullptr || handle == nullptr || definition == nullptr) {
        return STS_EINVAL;
    }
    *handle = nullptr;
    stsp_server_handle_s* server = lsu->sl_server_handle;
    std::unique_ptr<stsp_image_handle_s, void (*)(stsp_image_handle_s*)> owned(new (std::nothrow)
                                                                                   stsp_image_handle_s(),
                                                                               releaseImageHandle);
    stsp_image_handle_s* image = owned.get();
    if (image == nullptr) {
        logMessage(server, fn, QEL_LOG_ERROR, "new stsp_image_handle_s fails");
        logMessage(server, fn, QEL_LOG_DEBUG, "leave");
        return STS_ENOMEM;
    }
    enableBuffers(server, fn, *image, kWriteMode);
    CreateIdentity identity;
    identity.tag = AtmosRestApi::objectTagIn(TAG_NEW, KIND_BLOCK_MAP, imageNameOf(definition));
    int status = server->atmos.createObject(metadata, image->object, identity);
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.createObject fails");
        logMessage(server, fn, QEL_LOG_DEBUG, "leave");
        return status;
    }
    image->lsu = *lsu;
    image->mode = kWriteMode;
    image->session = server->session;
    image->definition = *definition;
    image->modified = 0;
    image->blockCount = 0;
    image->requestHint = 0;
    image->tagFormat = TAG_NEW;
    // A new image uses no block yet.
    image->refs.openedTallyTaken = true;
    std::string id = image->object.getId();
    logMessage(server, fn, QEL_LOG_DEBUG, "create block map: name=%s, id=%s", imageNameOf(definition).c_str(),
               id.c_str());
    logMessage(server, fn, QEL_LOG_DEBUG, "leave");
    *handle = owned.release();
    return STS_EOK;
}

namespace {

// What a create takes from the host's definition: the description, the LSU
// and image names, and the texts of a Shelvanta image set.
struct NewImage {
    NewImage(const stsp_lsu* lsu, const sts_image_def_v10_t& definition)
        : description(definition),
          lsuName(lsuNameOf(lsu)),
          name(ImageDefinition::fieldText(definition.img_basename, STS_MAX_IMAGENAME)),
          shelvanta(isShelvantaImageSet(isid().getDpaId(), isid().getDpaVersion())),
          masterServer(ImageDefinition::fieldText(info().is_master_server, STSSHV_MAX_HOSTNAME)),
          client(ImageDefinition::fieldText(info().is_client, STSSHV_MAX_HOSTNAME)),
          slpName(ImageDefinition::fieldText(info().is_slp_name, STSSHV_MAX_SLPNAME)) {}

    const ImageSetIdentifier& isid() const { return description.getIsid(); }
    const stsshv_isinfo_v701_t& info() const { return isid().getInfo(); }

    ImageDefinitionV10 description;
    std::string lsuName;
    std::string name;
    bool shelvanta;
    std::string masterServer;
    std::string client;
    std::string slpName;
};

// The texts of a new image that go into the store, which must be able to
// keep them.
std::vector<StoredText> newImageTexts(const NewImage& image) {
    const ImageDefinitionV10& d = image.description;
    std::vector<StoredText> texts = {{"LSU name", image.lsuName, StoredTextKind::Name},
                                     {"image name", image.name, StoredTextKind::Name},
                                     {"date", d.getDate(), StoredTextKind::Value},
                                     {"full date", d.getFullDate(), StoredTextKind::Value},
                                     {"policy", d.getPolicy(), StoredTextKind::Value},
                                     {"format", d.getFormat(), StoredTextKind::Value}};
    if (image.shelvanta) {
        texts.insert(texts.end(), {{"DPA id", image.isid().getDpaId(), StoredTextKind::Value},
                                   {"DPA version", image.isid().getDpaVersion(), StoredTextKind::Value},
                                   {"master server", image.masterServer, StoredTextKind::Value},
                                   {"client", image.client, StoredTextKind::Value},
                                   {"SLP name", image.slpName, StoredTextKind::Value}});
    }
    return texts;
}

// Whether the name is free for a new image: no image object of it exists, in
// this LSU or another (the per-name tag holds no LSU), and what an earlier
// image of the name left is gone. hints: what the last lookup learnt.
int checkNameIsFree(const stsp_lsu* lsu, const std::string& name, CreateHints& hints) {
    static const char* const fn = "stspi_create_image_v10";
    stsp_server_handle_s* server = lsu->sl_server_handle;
    int status = OpenObject(lsu, name.c_str(), &hints);
    if (status == STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "image:%s exists. leave.", name.c_str());
        return STS_EEXIST;
    }
    if (status == STS_ENOOBJ) {
        logMessage(server, fn, QEL_LOG_DEBUG, "No image with the same name in server, continue create.");
        if (!hints.leftovers) return STS_EOK;
        status = removeLeftovers(server, name);
        if (status != STS_EOK) return status;
        hints = CreateHints();
        status = OpenObject(lsu, name.c_str(), &hints);
        if (status == STS_ENOOBJ) return STS_EOK;
    }
    logMessage(server, fn, QEL_LOG_ERROR, "atmos.openObject failed:%d! leave.", status);
    return status == STS_EOK ? STS_EEXIST : status;
}

// The image object's user metadata: version, tags, the description with
// the status of a new object and size 0, and a Shelvanta image set's identity.
MetadataList newImageMetadata(const NewImage& image) {
    const ImageDefinitionV10& d = image.description;
    MetadataList metadata;
    metadata.setImageVersion(kImageVersion);
    metadata.addLsuTags(image.lsuName, KIND_BLOCK_MAP, image.name);
    metadata.addImageTags(d.getBaseName(), KIND_BLOCK_MAP);
    metadata.setDate(d.getDate());
    metadata.setFullDate(d.getFullDate());
    metadata.setPolicy(d.getPolicy());
    metadata.setFormat(d.getFormat());
    metadata.setSaveAs(d.getSaveAs());
    metadata.setFlags(d.getFlags());
    metadata.setStatus(kCreatedStatus);
    metadata.setImageSize(0);
    if (image.shelvanta) {
        const stsshv_isinfo_v701_t& info = image.info();
        metadata.setDpaId(image.isid().getDpaId());
        metadata.setDpaVersion(image.isid().getDpaVersion());
        metadata.setMasterServer(image.masterServer);
        metadata.setBackupTime(info.is_backup_time);
        metadata.setCopyNumber(info.is_copy_number);
        metadata.setStreamNumber(info.is_stream_number);
        metadata.setImageType(info.is_image_type);
        metadata.setFragmentNumber(info.is_fragment_number);
        metadata.setInstanceNumber(info.is_instance_number);
        metadata.setClient(image.client);
        metadata.setSlpName(image.slpName);
    }
    return metadata;
}

// What the lookups before the create learnt spares the writes and the close
// lookups of their own.
void takeCreateHints(stsp_image_handle_s* handle, const CreateHints& hints, const std::string& name) {
    if (hints.noOwnReference) handle->refs.noReference.insert(name);
    handle->refs.checkedNames = hints.blockNames;
    handle->refs.namesAhead = 2 * kFirstBlockNames;
}

}  // namespace

extern "C" int stspi_create_image_v10(const stsp_lsu* lsu, const sts_image_def_v10_t* definition, int32_t,
                                      stsp_image_handle_s** handle) {
    static const char* const fn = "stspi_create_image_v10";
    return callGuarded([&]() {
        if (lsu == nullptr || definition == nullptr || handle == nullptr || lsu->sl_server_handle == nullptr ||
            lsu->sl_server_handle->session == nullptr) {
            return STS_EINVAL;
        }
        *handle = nullptr;
        stsp_server_handle_s* server = lsu->sl_server_handle;
        logMessage(server, fn, QEL_LOG_DEBUG, "entry");
        const NewImage image(lsu, *definition);
        if (int refused = checkStoredTexts(server, fn, newImageTexts(image))) return refused;
        CreateHints hints;
        int status = checkNameIsFree(lsu, image.name, hints);
        if (status != STS_EOK) return status;
        sts_image_def_v7_t older;
        convertImageDefV10ToV7(definition, &older);
        status = CreateObject(lsu, handle, newImageMetadata(image), &older);
        if (status == STS_EOK) takeCreateHints(*handle, hints, image.name);
        logMessage(server, fn, QEL_LOG_DEBUG, "leave");
        return status;
    });
}

// ---- opening ------------------------------------------------------------------

int loadBlockMapFromObject(AtmosRestApi& atmos, ObjectId& object, block_map_t& blockMap, int32_t& blockCount,
                           int32_t& modified) {
    blockMap.clear();
    blockCount = 0;
    modified = 0;
    // Without a listed size the body cannot be read whole; taking it as empty
    // would open the image with an empty map.
    if (!object.isSizeListed()) return STS_ESOFTWARE;
    uint64_t size = object.getSize();
    if (size == 0) return STS_EOK;
    std::string text;
    // A text longer than the entries its header counts can fill is refused
    // after its first piece.
    int status = readWholeObject(atmos, object, kMaxBlockMapBytes, "loadBlockMapFromObject", text,
                                 [&](const std::string& head) {
                                     int fits = BlockMap::checkTextSize(head.data(), head.size(), size);
                                     if (fits != STS_EOK) {
                                         logMessage(atmos.logOwner(), "loadBlockMapFromObject", QEL_LOG_ERROR,
                                                    "the block map of %s is no text of the entries it counts. leave.",
                                                    object.getId().c_str());
                                     }
                                     return fits;
                                 });
    if (status != STS_EOK) return status;
    return blockMapFromText(atmos, object, text, blockMap, blockCount, &modified);
}

int blockMapFromText(AtmosRestApi& atmos, const ObjectId& object, const std::string& text, block_map_t& blockMap,
                     int32_t& blockCount, int32_t* modified) {
    blockMap.clear();
    blockCount = 0;
    uint32_t count = 0;
    int changed = 0;
    int status = BlockMap::buildBlockMap(text.data(), text.size(), blockMap, count, changed);
    if (status != STS_EOK) return status;
    // Reads go to the ids of the map; one of another form (a query, a path
    // of its own) is none that the store handed out.
    for (const image_block_desc_s& entry : blockMap) {
        if (entry.id.empty() || isStoreObjectId(entry.id)) continue;
        logMessage(atmos.logOwner(), "loadBlockMapFromObject", QEL_LOG_ERROR,
                   "the block map of %s names an object id that the store never hands out. leave.",
                   object.getId().c_str());
        blockMap.clear();
        return STS_ESOFTWARE;
    }
    blockCount = static_cast<int32_t>(count);
    if (modified != nullptr) *modified = changed;
    return STS_EOK;
}

namespace {

// Finds the image object of the name for an open, in either tagging format,
// and keeps the format it was found in.
// The image object in the client's tagging format, else in the other, and
// the delete markers of its name, looked up together.
int findImageToOpen(stsp_server_handle_s* server, const std::string& name, stsp_image_handle_s& image) {
    static const char* const fn = "stspi_open_image_v7";
    AtmosRestApi& atmos = server->atmos;
    const int current = atmos.getTagFormat();
    const int other = current == TAG_NEW ? TAG_OLD : TAG_NEW;
    std::vector<StoreRequest> lookups = {StoreRequest::lookup(AtmosRestApi::objectTagIn(current, KIND_BLOCK_MAP, name)),
                                         StoreRequest::lookup(AtmosRestApi::objectTagIn(other, KIND_BLOCK_MAP, name)),
                                         StoreRequest::lookup(deleteMarkerTag(name))};
    atmos.performAll(lookups, lookups.size());
    int status = lookups[0].status;
    int format = current;
    std::vector<ObjectId>* found = &lookups[0].objects;
    if (status == STS_EOK && found->empty()) {
        logMessage(server, "get_object_id", QEL_LOG_DEBUG,
                   "Error: Object ID is empty, because of a server unknown error.");
        logMessage(server, "AtmosRestApi::openObjectWithUnknownTagFormat", QEL_LOG_DEBUG,
                   current == TAG_NEW ? "trying atmos.openObject with old tagging format"
                                      : "trying atmos.openObject with new tagging format");
        status = lookups[1].status;
        format = other;
        found = &lookups[1].objects;
    }
    if (status == STS_EOK) status = lookups[2].status;
    const size_t best = preferredObject(*found);
    if (status == STS_EOK && best == found->size()) status = STS_ENOOBJ;
    if (status != STS_EOK) {
        logMessage(server, fn, QEL_LOG_ERROR, "atmos.openObject failed, leave.");
        return status;
    }
    image.object = (*found)[best];
    // Its deletion has begun: its blocks may be going, and its counts no
    // longer keep them.
    if (!lookups[2].objects.empty() || image.object.getMapToken() == kDeletingToken) {
        logMessage(server, fn, QEL_LOG_ERROR, "image %s is being deleted; delete it again. leave.", name.c_str());
        return STS_ENOOBJ;
    }
    image.tagFormat = format;
    return STS_EOK;
}

// Every close stores the map first and then its end as "image_size", and no
// pass makes an image shorter: a map that ends before it (a body listed
// empty, entries lost) lacks bytes of the image. One that ends after it is
// what a close left that failed after storing the map; the next writer's
// close stores the size again.
int checkMapCoversImage(stsp_server_handle_s* server, const stsp_image_handle_s& image, const std::string& name) {
    const uint64_t mapEnd = BlockMap::sortedImageSize(image.blockMap);
    if (mapEnd >= image.object.getImageSize()) return STS_EOK;
    logMessage(server, "stspi_open_image_v7", QEL_LOG_ERROR,
               "the block map ends at %" PRIu64 ", before the image_size %" PRIu64 " of %s. leave.", mapEnd,
               image.object.getImageSize(), name.c_str());
    return STS_ESOFTWARE;
}

}  // namespace

extern "C" int stspi_open_image_v7(const stsp_lsu* lsu, const sts_image_def_v7_t* definition, int32_t mode,
                                   stsp_image_handle_s** handle) {
    static const char* const fn = "stspi_open_image_v7";
    return callGuarded([&]() {
        if (lsu == nullptr || definition == nullptr || handle == nullptr || lsu->sl_server_handle == nullptr) {
            return STS_EINVAL;
        }
        *handle = nullptr;
        stsp_server_handle_s* server = lsu->sl_server_handle;
        logMessage(server, fn, QEL_LOG_DEBUG, "entry");
        std::string name = imageNameOf(definition);
        if (int refused = checkStoredTexts(server, fn, {{"image name", name, StoredTextKind::Name}})) return refused;
        // Owned here until it is handed out, so that every way out frees it.
        std::unique_ptr<stsp_image_handle_s, void (*)(stsp_image_handle_s*)> owned(
            new (std::nothrow) stsp_image_handle_s(), releaseImageHandle);
        stsp_image_handle_s* image = owned.get();
        if (image == nullptr) return STS_ENOMEM;
        int status = findImageToOpen(server, name, *image);
        if (status != STS_EOK) return status;
        image->lsu = *lsu;
        image->definition = *definition;
        image->session = server->session;
        image->mode = mode;
        enableBuffers(server, fn, *image, mode);
        image->modified = 0;
        image->blockCount = 0;
        image->requestHint = 0;
        status = loadBlockMapFromObject(server->atmos, image->object, image->blockMap, image->blockCount,
                                        image->modified);
        if (status != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "parse block list from object failed( error code =%d). leave.",
                       status);
            return status;
        }
        status = checkMapCoversImage(server, *image, name);
        if (status != STS_EOK) return status;
        // A writer's close compares what it stores with what the map used now.
        if (mode == kWriteMode) noteMapChange(image);
        logMessage(server, fn, QEL_LOG_DEBUG, "leave");
        *handle = owned.release();
        return STS_EOK;
    });
}

extern "C" int stspi_open_image_v10(const stsp_lsu* lsu, const sts_image_def_v10_t* definition, int32_t mode,
                                    stsp_image_handle_s** handle) {
    return callGuarded([&]() {
        if (lsu == nullptr || definition == nullptr || handle == nullptr || lsu->sl_server_handle == nullptr ||
            lsu->sl_server_handle->session == nullptr) {
            return STS_EINVAL;
        }
        logMessage(lsu->sl_server_handle, "stspi_open_image_v10", QEL_LOG_DEBUG, "will call to v9");
        sts_image_def_v7_t older;
        convertImageDefV10ToV7(definition, &older);
        return stspi_open_image_v7(lsu, &older, mode, handle);
    });
}

// ---- describing ---------------------------------------------------------------

extern "C" int stspi_get_image_prop_byname_v10(const stsp_lsu* lsu, const sts_image_def_v10_t* definition,
                                               sts_image_info_v10_t* info) {
    static const char* const fn = "stspi_get_image_prop_byname_v10";
    return callGuarded([&]() {
        if (lsu == nullptr || definition == nullptr || info == nullptr || lsu->sl_server_handle == nullptr ||
            lsu->sl_server_handle->session == nullptr) {
            return STS_EINVAL;
        }
        stsp_server_handle_s* server = lsu->sl_server_handle;
        logMessage(server, fn, QEL_LOG_DEBUG, "entry");
        std::string name = ImageDefinition::fieldText(definition->img_basename, STS_MAX_IMAGENAME);
        if (int refused = checkStoredTexts(server, fn, {{"image name", name, StoredTextKind::Name}})) return refused;
        ObjectId object;
        int format = 0;
        int status = server->atmos.openObjectWithUnknownTagFormat(name.c_str(), object, KIND_BLOCK_MAP, &format);
        if (status != STS_EOK) {
            logMessage(server, fn, QEL_LOG_ERROR, "atmos.openObjectWithUnknownTagFormat failed, leave.");
            return status;
        }
        memset(info, 0, sizeof(*info));
        copyText(info->ii_server, STS_MAX_SERVERNAME, server->storageServerName);
        copyText(info->ii_lsu, STS_MAX_LSUNAME, lsuNameOf(lsu));
        info->ii_size = object.getImageSize();
        info->ii_fixed = kInfoFixedValue;
        info->ii_status = object.getStatus();
        sts_image_def_v10_t& def = info->ii_def;
        copyText(def.img_basename, STS_MAX_IMAGENAME, name);
        copyText(def.img_date, STS_MAX_DATE, object.getDate());
        copyText(def.img_policy, STS_MAX_POLICYNAME, object.getPolicy());
        def.img_saveas = object.getSaveAs();
        def.img_flags = object.getFlags();
        copyText(def.img_fulldate, STS_MAX_DATE, object.getFullDate());
        copyText(def.img_format, STS_MAX_IMAGEFORMAT, object.getFormat());
        copyText(def.img_dpa_id, STS_MAX_DPAID, object.getDpaId());
        copyText(def.img_dpa_version, STS_MAX_DPAVERSION, object.getDpaVersion());
        // What the record says, not what the store said: a cut text decides.
        if (isShelvantaImageSet(def.img_dpa_id, def.img_dpa_version)) {
            stsshv_isinfo_v701_t& set = def.img_isinfo;
            copyText(set.is_master_server, STSSHV_MAX_HOSTNAME, object.getMasterServer());
            copyText(set.is_client, STSSHV_MAX_HOSTNAME, object.getClient());
            copyText(set.is_slp_name, STSSHV_MAX_SLPNAME, object.getSlpName());
            set.is_backup_time = object.getBackupTime();
            set.is_copy_number = object.getCopyNumber();
            set.is_stream_number = object.getStreamNumber();
            set.is_image_type = object.getImageType();
            set.is_fragment_number = object.getFragmentNumber();
            set.is_instance_number = object.getInstanceNumber();
        }
        logMessage(server, fn, QEL_LOG_DEBUG, "leave");
        return STS_EOK;
    });
}

extern "C" int stspi_get_image_prop_v10(stsp_image_handle_s* handle, sts_image_info_v10_t* info) {
    static const char* const fn = "stspi_get_image_prop_v10";
    return callGuarded([&]() {
        if (handle == nullptr || info == nullptr || handle->lsu.sl_server_handle == nullptr) return STS_EINVAL;
        stsp_server_handle_s* server = handle->lsu.sl_server_handle;
        logMessage(server, fn, QEL_LOG_DEBUG, "entry");
        sts_image_def_v10_t definition;
        convertImageDefV7ToV10(&handle->definition, &definition);
        int status = stspi_get_image_prop_byname_v10(&handle->lsu, &definition, info);
        logMessage(server, fn, QEL_LOG_DEBUG, "leave");
        return status;
    });
}
