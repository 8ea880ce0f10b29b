// LSU operations: listing a server's LSUs (creating the configured one on the
// way), describing, creating and deleting an LSU, and the record converters.
#include "qel_lsu.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <new>

#include "AtmosRestApi.h"
#include "qel.h"
#include "qel_log.h"
#include "qel_names.h"
#include "qel_server_handle.h"
#include "qel_util.h"

namespace {

// Fixed values of the LSU information record.
constexpr uint32_t kLsuDefWord1 = 1;
constexpr uint32_t kLsuDefWord3 = 1;
constexpr uint32_t kLsuDefWord4 = 7;
constexpr uint64_t kLsuDefSize1 = 0xFFFFFFFFull;
constexpr uint64_t kLsuDefSize2 = 1024;
constexpr uint64_t kLsuDefSize3 = 1024;
constexpr uint64_t kLsuInfoCapacity = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
constexpr uint64_t kLsuInfoUsed = 0;
constexpr uint64_t kLsuRecordVersion = 9;

// Images carry the bucket tags below this parent; an image tagged with the
// parent itself (not through a bucket) also keeps the LSU from being deleted.
std::string lsuImageParentTag(const std::string& lsuName) {
    return objectTagPrefixes[KIND_BLOCK_MAP] + lsuName;
}

// An empty name and the settings' placeholder both mean that no LSU is configured.
bool isConfiguredLsuName(const std::string& name) { return !name.empty() && name != kLsuNamePlaceholder; }

bool contains(const std::vector<std::string>& names, const std::string& name) {
    for (const auto& listed : names) {
        if (listed == name) return true;
    }
    return false;
}

// A create whose answer was lost finds its LSU object by the name it carries.
CreateIdentity lsuIdentity(const std::string& name) {
    CreateIdentity identity;
    identity.tag = "is_lsu";
    identity.lsuName = name;
    return identity;
}

// The names of the LSU objects, each once, in listing order. Hosts that
// created one LSU at once leave several objects of its name: every process
// keeps the same one (the preferred object) and removes the others here.
int listLsuNames(stsp_server_handle_s* server, std::vector<std::string>& names) {
    std::vector<ObjectId> objects;
    int listed = server->atmos.getLSUObjects(objects);
    if (listed != STS_EOK) return listed;
    std::map<std::string, std::vector<ObjectId>> byName;
    for (const ObjectId& object : objects) {
        if (object.isIdEmpty()) continue;
        // An object of another writer: no LSU that this plug-in could make.
        if (!isListableName(object.getLsuName())) {
            logMessage(server, "stspi_open_lsu_list_v9", QEL_LOG_WARN,
                       "LSU object %s holds no name that an LSU can have; it is not listed.", object.getId().c_str());
            continue;
        }
        auto& same = byName[object.getLsuName()];
        if (same.empty()) names.push_back(object.getLsuName());
        same.push_back(object);
    }
    for (auto& entry : byName) {
        if (entry.second.size() > 1) {
            server->atmos.removeExtraObjects("stspi_open_lsu_list_v9", entry.second, preferredObject(entry.second));
        }
    }
    return STS_EOK;
}

void copyText(char* out, size_t outWidth, const char* in, size_t inWidth) {
    std::strncpy(out, in, outWidth < inWidth ? outWidth : inWidth);
}

// The eleven shared fields, in either direction.
template <typename From, typename To>
void copyLsuDefFields(const From& in, To& out) {
    copyText(out.sld_name, sizeof out.sld_name, in.sld_name, sizeof in.sld_name);
    out.sld_word1 = in.sld_word1;
    out.sld_word2 = in.sld_word2;
    copyText(out.sld_text1, sizeof out.sld_text1, in.sld_text1, sizeof in.sld_text1);
    copyText(out.sld_text2, sizeof out.sld_text2, in.sld_text2, sizeof in.sld_text2);
    out.sld_word3 = in.sld_word3;
    out.sld_word4 = in.sld_word4;
    out.sld_size1 = in.sld_size1;
    out.sld_size2 = in.sld_size2;
    out.sld_size3 = in.sld_size3;
    copyText(out.sld_text3, sizeof out.sld_text3, in.sld_text3, sizeof in.sld_text3);
}

int openLsuList(stsp_server_handle_s* server, stsp_lsu_list_handle_s** out) {
    static const char* const kFunction = "stspi_open_lsu_list_v9";
    logMessage(server, kFunction, QEL_LOG_DEBUG, "entry");

    stsp_lsu_list_handle_s* list = new (std::nothrow) stsp_lsu_list_handle_s();
    if (list == nullptr) {
        logMessage(server, kFunction, QEL_LOG_ERROR, "new stsp_lsu_list_handle_s fails. leave.");
        return STS_ENOMEM;
    }
    list->server = server;

    int status = callGuarded([&] {
        const std::string& configured = server->lsuName;
        if (isConfiguredLsuName(configured)) {
            if (int refused = checkStoredTexts(server, kFunction, {{"configured LSU name", configured,
                                                                    StoredTextKind::ConfiguredName}})) {
                return refused;
            }
        }
        int listed = listLsuNames(server, list->names);
        if (listed == STS_ENOOBJ) {
            logMessage(server, kFunction, QEL_LOG_DEBUG, "No LSU in server.");
        } else if (listed != STS_EOK) {
            logMessage(server, kFunction, QEL_LOG_ERROR, "atmos.getLSUList failed.");
            return listed;
        }

        if (isConfiguredLsuName(configured) && !contains(list->names, configured)) {
            logMessage(server, kFunction, QEL_LOG_DEBUG, "LSU:%s doesn't exist in server, creating one....",
                       configured.c_str());
            MetadataList metadata;
            buildLsuMetadata(configured, metadata);
            ObjectId object;
            int created = server->atmos.createObject(metadata, object, lsuIdentity(configured));
            if (created != STS_EOK) {
                logMessage(server, kFunction, QEL_LOG_ERROR, "create LSU fails, leave");
                return created;
            }
            list->names.push_back(configured);
            logMessage(server, kFunction, QEL_LOG_DEBUG, "LSU:%s created in server, ", configured.c_str());
        }
        return STS_EOK;
    });
    if (status != STS_EOK) {
        delete list;
        return status;
    }
    logMessage(server, kFunction, QEL_LOG_DEBUG, "leave");
    *out = list;
    return STS_EOK;
}

int fillLsuInfo(const stsp_lsu* lsu, sts_lsu_info_v9_t* info) {
    static const char* const kFunction = "stspi_get_lsu_prop_byname_v9";
    stsp_server_handle_s* server = lsu->sl_server_handle;
    logMessage(server, kFunction, QEL_LOG_DEBUG, "entry");
    // A name the store cannot hold names no LSU.
    const std::string name = fieldText(lsu->sl_lsu_name, sizeof lsu->sl_lsu_name);
    if (int refused = checkStoredTexts(server, kFunction, {{"LSU name", name, StoredTextKind::Name}})) {
        return refused;
    }

    std::snprintf(info->sli_server_name, sizeof info->sli_server_name, "%s", server->storageServerName.c_str());
    sts_lsu_def_v9_t& def = info->sli_def;
    std::snprintf(def.sld_name, sizeof def.sld_name, "%s", name.c_str());
    def.sld_word1 = kLsuDefWord1;
    std::memset(def.sld_text1, 0, sizeof def.sld_text1);
    std::memset(def.sld_text2, 0, sizeof def.sld_text2);
    def.sld_word3 = kLsuDefWord3;
    def.sld_word4 = kLsuDefWord4;
    def.sld_size1 = kLsuDefSize1;
    def.sld_size2 = kLsuDefSize2;
    def.sld_size3 = kLsuDefSize3;

    info->sli_size1 = kLsuInfoCapacity;
    info->sli_size2 = info->sli_size1;
    info->sli_size3 = kLsuInfoUsed;
    info->sli_size4 = info->sli_size3;
    info->sli_size5 = 0;
    if (info->sli_size3 > info->sli_size1) info->sli_size3 = info->sli_size1;
    if (info->sli_size4 > info->sli_size2) info->sli_size4 = info->sli_size2;

    logMessage(server, kFunction, QEL_LOG_DEBUG, "leave");
    return STS_EOK;
}

int createLsu(stsp_server_handle_s* server, const sts_lsu_def_v9_t* definition, stsp_lsu_handle_s** out) {
    static const char* const kFunction = "stspi_create_lsu_v9";
    logMessage(server, kFunction, QEL_LOG_DEBUG, "enter.");

    const std::string name = fieldText(definition->sld_name, sizeof definition->sld_name);
    if (name.empty()) {
        logMessage(server, kFunction, QEL_LOG_ERROR, "lsu is empty string. leave.");
        return STS_EINVAL;
    }
    if (int refused = checkStoredTexts(server, kFunction, {{"LSU name", name, StoredTextKind::Name}})) {
        return refused;
    }

    ObjectId existing;
    int found = server->atmos.openObject(name.c_str(), existing, KIND_LSU);
    if (found == STS_EOK) {
        logMessage(server, kFunction, QEL_LOG_ERROR, "lsu:%s exists. leave.", name.c_str());
        return STS_EEXIST;
    }
    if (found != STS_ENOOBJ) {
        logMessage(server, kFunction, QEL_LOG_ERROR, "atmos.openObject failed:%d! leave.", found);
        return found;
    }
    logMessage(server, kFunction, QEL_LOG_DEBUG, "No LSU with the same name in server, continue create.");

    stsp_lsu_handle_s* handle = new (std::nothrow) stsp_lsu_handle_s();
    if (handle == nullptr) {
        logMessage(server, kFunction, QEL_LOG_ERROR, "new stsp_lsu_handle_s fails. leave.");
        return STS_ENOMEM;
    }
    int status = callGuarded([&] {
        MetadataList metadata;
        buildLsuMetadata(name, metadata);
        int created = server->atmos.createObject(metadata, handle->objectId, lsuIdentity(name));
        if (created != STS_EOK) {
            logMessage(server, kFunction, QEL_LOG_ERROR, "atmos.createObject fails, leave");
        }
        return created;
    });
    if (status != STS_EOK) {
        delete handle;
        return status;
    }
    handle->server = server;
    handle->definition = *definition;
    handle->session = server->session;
    handle->word = 0;
    logMessage(server, kFunction, QEL_LOG_DEBUG, "create lsu: name=%s, id=%s", name.c_str(),
               handle->objectId.getId().c_str());
    logMessage(server, kFunction, QEL_LOG_DEBUG, "leave.");
    *out = handle;
    return STS_EOK;
}

int deleteLsu(const stsp_lsu* lsu) {
    static const char* const kFunction = "stspi_delete_lsu";
    stsp_server_handle_s* server = lsu->sl_server_handle;
    const std::string name = fieldText(lsu->sl_lsu_name, sizeof lsu->sl_lsu_name);
    logMessage(server, kFunction, QEL_LOG_DEBUG, "enter.");
    if (int refused = checkStoredTexts(server, kFunction, {{"LSU name", name, StoredTextKind::Name}})) {
        return refused;
    }
    logMessage(server, kFunction, QEL_LOG_DEBUG, "Check if LSU:%s contains images.", name.c_str());

    // The LSU's own image tag root is also the bucket tag of another LSU whose
    // name is this one's plus "/" and digits: only objects of this LSU count.
    std::vector<ObjectId> images;
    int listed = server->atmos.findObjects("AtmosRestApi::getObjectList", lsuImageParentTag(name), images);
    bool ownImage = false;
    for (const ObjectId& image : images) ownImage = ownImage || image.getLsuName() == name;
    if (listed == STS_EOK && ownImage) {
        logMessage(server, kFunction, QEL_LOG_ERROR, "Has images, cannot delete.");
        return STS_EINVAL;
    }
    if (listed != STS_EOK && listed != STS_ENOOBJ) {
        logMessage(server, kFunction, QEL_LOG_ERROR, "atmos.getObjectList failed:%d.", listed);
        return listed;
    }
    logMessage(server, kFunction, QEL_LOG_DEBUG, "No image in it.");

    bool empty = true;
    int checked = server->atmos.is_lsu_empty(name.c_str(), &empty);
    if (checked != STS_EOK) {
        logMessage(server, kFunction, QEL_LOG_ERROR, "atmos.is_lsu_empty failed with error %d. leaving.", checked);
        return checked;
    }
    if (!empty) {
        logMessage(server, kFunction, QEL_LOG_ERROR, "Can not delete %s as it contains images. leaving.",
                   name.c_str());
        return STS_EINVAL;
    }
    logMessage(server, kFunction, QEL_LOG_DEBUG, "%s contains no images. Continue deleting.", name.c_str());

    int deleted = server->atmos.delete_lsu(name.c_str());
    if (deleted == STS_EOK) {
        logMessage(server, kFunction, QEL_LOG_DEBUG, "leave.");
        return STS_EOK;
    }
    if (deleted == STS_ENOOBJ) {
        logMessage(server, kFunction, QEL_LOG_WARN, "cannot find lsu %s, may have been deleted!", name.c_str());
        return STS_ENOENT;
    }
    logMessage(server, kFunction, QEL_LOG_ERROR, "atmos.delete_lsu failed. leaving");
    return deleted;
}

}  // namespace

void buildLsuMetadata(const std::string& lsuName, MetadataList& metadata) {
    metadata.setImageVersion(kImageVersion);
    metadata.addLsuTags(lsuName, KIND_LSU, std::string());
}

std::string fieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

void convertLsuDefV11ToV9(const sts_lsu_def_v11_t* in, sts_lsu_def_v9_t* out) {
    std::memset(out, 0, sizeof *out);
    if (in == nullptr) return;
    copyLsuDefFields(*in, *out);
}

void convertLsuDefV9ToV11(const sts_lsu_def_v9_t* in, sts_lsu_def_v11_t* out) {
    std::memset(out, 0, sizeof *out);
    out->sld_version = kLsuRecordVersion;
    copyLsuDefFields(*in, *out);
    out->sld_word5 = 0;
    out->sld_word6 = 0;
}

void convertLsuInfoV9ToV11(const sts_lsu_info_v9_t* in, sts_lsu_info_v11_t* out) {
    std::memset(out, 0, sizeof *out);
    convertLsuDefV9ToV11(&in->sli_def, &out->sli_def);
    copyText(out->sli_server_name, sizeof out->sli_server_name, in->sli_server_name, sizeof in->sli_server_name);
    out->sli_size1 = in->sli_size1;
    out->sli_size2 = in->sli_size2;
    out->sli_size3 = in->sli_size3;
    out->sli_size4 = in->sli_size4;
    out->sli_size5 = in->sli_size5;
    out->sli_version = kLsuRecordVersion;
}

int stspi_open_lsu_list_v9(stsp_server_handle_s* server, const sts_lsu_def_v9_t*, stsp_lsu_list_handle_s** handle) {
    // The host finds no handle after any failure, a refused argument included.
    if (handle != nullptr) *handle = nullptr;
    if (server == nullptr || handle == nullptr || server->session == nullptr) return STS_EINVAL;
    return callGuarded([&] { return openLsuList(server, handle); });
}

int stspi_open_lsu_list_v11(stsp_server_handle_s* server, const sts_lsu_def_v11_t* definition,
                            stsp_lsu_list_handle_s** handle) {
    if (handle != nullptr) *handle = nullptr;
    if (server == nullptr || handle == nullptr || server->session == nullptr) return STS_EINVAL;
    return callGuarded([&] {
        logMessage(server, "stspi_open_lsu_list_v11", QEL_LOG_DEBUG, "will call to v9");
        sts_lsu_def_v9_t converted;
        const sts_lsu_def_v9_t* older = nullptr;
        if (definition != nullptr) {
            convertLsuDefV11ToV9(definition, &converted);
            older = &converted;
        }
        return stspi_open_lsu_list_v9(server, older, handle);
    });
}

int stspi_list_lsu(stsp_lsu_list_handle_s* handle, char* lsuName) {
    if (handle == nullptr || lsuName == nullptr) return STS_EINVAL;
    return callGuarded([&] {
        static const char* const kFunction = "stspi_list_lsu";
        logMessage(handle->server, kFunction, QEL_LOG_DEBUG, "entry");
        if (handle->cursor < handle->names.size()) {
            const std::string& name = handle->names[handle->cursor];
            std::snprintf(lsuName, STS_MAX_LSUNAME, "%s", name.c_str());
            ++handle->cursor;
            logMessage(handle->server, kFunction, QEL_LOG_DEBUG, "lsu:%s", lsuName);
            logMessage(handle->server, kFunction, QEL_LOG_DEBUG, "leave");
            return STS_EOK;
        }
        logMessage(handle->server, kFunction, QEL_LOG_DEBUG, "leave");
        return STS_ENOENT;
    });
}

int stspi_close_lsu_list(stsp_lsu_list_handle_s* handle) {
    if (handle == nullptr) return STS_EINVAL;
    return callGuarded([&] {
        logMessage(handle->server, "stspi_close_lsu_list", QEL_LOG_DEBUG, "entry");
        handle->names.clear();
        logMessage(handle->server, "stspi_close_lsu_list", QEL_LOG_DEBUG, "leave");
        delete handle;
        return STS_EOK;
    });
}

int stspi_get_lsu_prop_byname_v9(const stsp_lsu* lsu, sts_lsu_info_v9_t* info) {
    if (lsu == nullptr || info == nullptr || lsu->sl_server_handle == nullptr ||
        lsu->sl_server_handle->session == nullptr) {
        return STS_EINVAL;
    }
    return callGuarded([&] { return fillLsuInfo(lsu, info); });
}

int stspi_get_lsu_prop_byname_v11(const stsp_lsu* lsu, sts_lsu_info_v11_t* info) {
    if (lsu == nullptr || info == nullptr || lsu->sl_server_handle == nullptr) return STS_EINVAL;
    return callGuarded([&] {
        logMessage(lsu->sl_server_handle, "stspi_get_lsu_prop_byname_v11", QEL_LOG_DEBUG, "will call to v9");
        sts_lsu_info_v9_t older;
        std::memset(&older, 0, sizeof older);
        int status = stspi_get_lsu_prop_byname_v9(lsu, &older);
        if (status == STS_EOK) convertLsuInfoV9ToV11(&older, info);
        return status;
    });
}

int stspi_create_lsu_v9(stsp_server_handle_s* server, const sts_lsu_def_v9_t* definition, stsp_lsu_handle_s** handle) {
    if (handle != nullptr) *handle = nullptr;
    if (server == nullptr || definition == nullptr || handle == nullptr) return STS_EINVAL;
    return callGuarded([&] { return createLsu(server, definition, handle); });
}

int stspi_create_lsu_v11(stsp_server_handle_s* server, const sts_lsu_def_v11_t* definition,
                         stsp_lsu_handle_s** handle) {
    if (handle != nullptr) *handle = nullptr;
    if (server == nullptr || definition == nullptr || handle == nullptr) return STS_EINVAL;
    return callGuarded([&] {
        logMessage(server, "stspi_create_lsu_v11", QEL_LOG_DEBUG, "will call to v9.");
        sts_lsu_def_v9_t older;
        convertLsuDefV11ToV9(definition, &older);
        return stspi_create_lsu_v9(server, &older, handle);
    });
}

int stspi_delete_lsu(const stsp_lsu* lsu) {
    if (lsu == nullptr || lsu->sl_server_handle == nullptr) return STS_EINVAL;
    return callGuarded([&] { return deleteLsu(lsu); });
}

int stsp_close_lsu(stsp_lsu_handle_s* handle) {
    if (handle == nullptr) return STS_EINVAL;
    return callGuarded([&] {
        stsp_server_handle_s* server = handle->server;
        logMessage(server, "stsp_close_lsu", QEL_LOG_DEBUG, "enter.");
        delete handle;
        logMessage(server, "stsp_close_lsu", QEL_LOG_DEBUG, "leave.");
        return STS_EOK;
    });
}
