// Entry layer: the host's first and last contact with the plug-in.
#include "qel.h"

#include <cstdio>
#include <cstring>

#include "CurlSentry.h"
#include "qel_log.h"

using Qstr::Plugin::Common::CurlSentry;

namespace {

const char* const kPluginPrefixes[] = {"qel:", "atmos:"};
const char* const kPluginDescription = "qel Plugin";
const char* const kPluginVersion = "1.1.2.75000_2013.0419";
// Only names whose text before the first ':' is this are ours.
const char* const kClaimedPrefix = "qel";

template <typename Function>
stspi_entry_fn slot(Function* function) {
    return reinterpret_cast<stspi_entry_fn>(function);
}

}  // namespace

uint32_t stspi_ismt = 0;

int32_t initCount = 0;
char installPath[kInstallPathSize] = "";

// A null slot is an operation the plug-in does not offer; operations take their
// slot here as they are built.
stspi_entry_points_v11_t stspiEntryPointsV11 = {{
    /*  0 */ nullptr,
    /*  1 */ nullptr,
    /*  2 */ nullptr,
    /*  3 */ nullptr,
    /*  4 */ slot(stspi_claim),
    /*  5 */ nullptr,
    /*  6 */ slot(stspi_close_image),
    /*  7 */ slot(stspi_close_image_list),
    /*  8 */ slot(stspi_close_lsu_list),
    /*  9 */ slot(stspi_close_server),
    /* 10 */ nullptr,
    /* 11 */ slot(stspi_create_image_v10),
    /* 12 */ nullptr,
    /* 13 */ nullptr,
    /* 14 */ slot(stspi_delete_image_v10),
    /* 15 */ nullptr,
    /* 16 */ nullptr,
    /* 17 */ nullptr,
    /* 18 */ slot(stspi_get_image_prop_v10),
    /* 19 */ slot(stspi_get_image_prop_byname_v10),
    /* 20 */ slot(stspi_get_lsu_prop_byname_v11),
    /* 21 */ slot(stspi_get_server_prop),
    /* 22 */ slot(stspi_get_server_prop_byname),
    /* 23 */ slot(stspi_include_in_image),
    /* 24 */ slot(stspi_ioctl),
    /* 25 */ slot(stspi_list_image_v10),
    /* 26 */ slot(stspi_list_lsu),
    /* 27 */ nullptr,
    /* 28 */ slot(stspi_open_lsu_list_v11),
    /* 29 */ slot(stspi_open_server),
    /* 30 */ nullptr,
    /* 31 */ slot(stspi_open_image_v10),
    /* 32 */ nullptr,
    /* 33 */ slot(stspi_open_image_list),
    /* 34 */ slot(stspi_read_image),
    /* 35 */ slot(stspi_terminate),
    /* 36 */ slot(stspi_write_image),
    /* 37 */ nullptr,
    /* 38 */ slot(stspi_unsupported),
    /* 39 */ slot(stspi_read_image_meta),
    /* 40 */ slot(stspi_write_image_meta),
    /* 41 */ nullptr,
    /* 42 */ nullptr,
    /* 43 */ nullptr,
    /* 44 */ nullptr,
    /* 45 */ nullptr,
    /* 46 */ nullptr,
    /* 47 */ nullptr,
    /* 48 */ nullptr,
    /* 49 */ slot(stspi_get_server_config_v11),
    /* 50 */ slot(stspi_set_server_config_v11),
    /* 51 */ nullptr,
    /* 52 */ nullptr,
    /* 53 */ nullptr,
    /* 54 */ nullptr,
    /* 55 */ nullptr,
    /* 56 */ nullptr,
    /* 57 */ nullptr,
}};

stspi_lsu_entry_points_v11_t stspiLsuEntryPointsV11 = {{
    /*  0 */ nullptr,
    /*  1 */ nullptr,
    /*  2 */ nullptr,
    /*  3 */ slot(stsp_close_lsu),
    /*  4 */ slot(stspi_create_lsu_v11),
    /*  5 */ nullptr,
    /*  6 */ nullptr,
    /*  7 */ nullptr,
    /*  8 */ nullptr,
    /*  9 */ slot(stspi_delete_lsu),
    /* 10 */ nullptr,
    /* 11 */ nullptr,
    /* 12 */ nullptr,
    /* 13 */ nullptr,
    /* 14 */ nullptr,
    /* 15 */ nullptr,
    /* 16 */ nullptr,
    /* 17 */ nullptr,
    /* 18 */ nullptr,
    /* 19 */ nullptr,
    /* 20 */ nullptr,
    /* 21 */ nullptr,
}};

int fillPluginDefinition(PluginDefinition* definition) {
    definition->pd_api_version = STS_API_VERSION;
    definition->pd_entry_points = &stspiEntryPointsV11;
    for (size_t i = 0; i < sizeof kPluginPrefixes / sizeof kPluginPrefixes[0]; ++i) {
        sts_prefix_def_t& pair = definition->pd_prefixes[i];
        // The prefix is NUL-filled to its full width; the description is only
        // terminated, the host's bytes after it stay.
        std::strncpy(pair.pf_prefix, kPluginPrefixes[i], sizeof pair.pf_prefix);
        std::snprintf(pair.pf_description, sizeof pair.pf_description, "%s", kPluginDescription);
    }
    definition->pd_host_word1 = 1;
    definition->pd_host_word2 = 1;
    definition->pd_host_word3 = STS_API_VERSION;
    definition->pd_host_word4 = 0;
    definition->pd_host_word5 = STS_API_VERSION;
    std::snprintf(definition->pd_version, sizeof definition->pd_version, "v%s", kPluginVersion);
    return 0;
}

int stspi_init(uint32_t hostApiVersion, const char* installPathArg, PluginDefinition* definition) {
    if (hostApiVersion < STS_API_VERSION_MIN) return STS_EVERSION;
    // The host always passes both; a null would only crash later.
    if (installPathArg == nullptr || definition == nullptr) return STS_EINVAL;
    return callGuarded([&] {
        int32_t oldCount = initCount++;
        if (oldCount <= 0) {
            std::snprintf(installPath, sizeof installPath, "%s", installPathArg);
            openLogFile();
            logMessage(nullptr, "stspi_init", QEL_LOG_DEBUG, "entry");
            if (CurlSentry::instance()->initialize() != 0) return STS_ESYS;
        }
        return fillPluginDefinition(definition);
    });
}

int stspi_init2(uint32_t hostApiVersion, uint64_t* result) {
    if (result == nullptr) return STS_EINVAL;
    if (hostApiVersion < STS_API_VERSION_MIN) return STS_EVERSION;
    result[0] = STS_API_VERSION;
    result[1] = reinterpret_cast<uint64_t>(&stspiLsuEntryPointsV11);
    return STS_EOK;
}

int stspi_claim(const char* serverName) {
    return callGuarded([&] {
        logMessage(nullptr, "stspi_claim", QEL_LOG_DEBUG, "entry");
        if (serverName == nullptr) return STS_EINVAL;
        const char* colon = std::strchr(serverName, ':');
        size_t length = colon ? static_cast<size_t>(colon - serverName) : std::strlen(serverName);
        bool ours = length == std::strlen(kClaimedPrefix) && std::memcmp(serverName, kClaimedPrefix, length) == 0;
        return ours ? STS_EOK : STS_ECLAIM;
    });
}

int stspi_terminate(void) {
    return callGuarded([] {
        logMessage(nullptr, "stspi_terminate", QEL_LOG_DEBUG, "entry");
        --initCount;
        if (initCount > 0) {
            logMessage(nullptr, "stspi_terminate", QEL_LOG_DEBUG, "leave");
            return STS_EOK;
        }
        if (initCount < 0) {
            initCount = 0;
            logMessage(nullptr, "stspi_terminate", QEL_LOG_ERROR, "call terminate more times than init!");
            logMessage(nullptr, "stspi_terminate", QEL_LOG_DEBUG, "leave");
            return STS_ENOTINIT;
        }
        if (CurlSentry::instance()->cleanup() != 0) {
            logMessage(nullptr, "stspi_terminate", QEL_LOG_ERROR, "curl cleanup failed");
        }
        logMessage(nullptr, "stspi_terminate", QEL_LOG_DEBUG, "leave");
        closeLogFile();
        return STS_EOK;
    });
}

int stspi_unsupported(void*, void*) { return STS_ENOTSUP; }
