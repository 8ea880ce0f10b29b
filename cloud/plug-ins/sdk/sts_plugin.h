// The host's storage-server plug-in interface, as this plug-in sees it.
//
// Rules of the C boundary:
//  1. Every call answers a host status code (sts_status.h), 0 for success. No
//     C++ exception crosses the boundary.
//  2. The host owns every record and buffer it passes (definition record,
//     session record, credential block, names, definitions, data buffers). The
//     plug-in copies what it needs during the call, except the session record,
//     whose address every handle keeps: it must outlive the handles.
//  3. A handle is the plug-in's from the call that handed it out with status 0
//     until its close call; the host closes LSU, list and image handles before
//     their server handle and must not use a handle after closing it.
//  4. stspi_init comes before any other call; each successful one is matched by
//     one stspi_terminate. Calls that use one server handle come one at a time.
//  5. Only stspi_init, stspi_init2 and the data word stspi_ismt are exported by
//     name; every other operation is reached through the two entry-point tables.
//  6. Records cross the boundary by byte offset; every offset and size below is
//     checked at compile time. Fields without a meaning of their own for the
//     plug-in are padding or neutrally named words of the stated width.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sts_lsu.h"
#include "sts_server.h"
#include "sts_session.h"
#include "sts_status.h"

extern "C" {

// The plug-in's handles are opaque to the host.
struct stsp_server_handle_s;
struct stsp_lsu_handle_s;
struct stsp_lsu_list_handle_s;
struct stsp_image_handle_s;
struct stsp_image_list_handle_s;

// Image records, defined in sts_image.h.
typedef struct sts_image_def_v7 sts_image_def_v7_t;
typedef struct sts_image_def_v10 sts_image_def_v10_t;
typedef struct stsshv_isinfo_v701 stsshv_isinfo_v701_t;
typedef struct sts_image_info_v10 sts_image_info_v10_t;

// API version the plug-in implements, and the oldest host version it accepts.
#define STS_API_VERSION 11u
#define STS_API_VERSION_MIN 9u

// One slot of an entry-point table. The host casts it to the operation's own
// type; a null slot is an operation the plug-in does not offer.
typedef void (*stspi_entry_fn)(void);

#define STSPI_ENTRY_POINTS_V11_SLOTS 58
#define STSPI_LSU_ENTRY_POINTS_V11_SLOTS 22

typedef struct stspi_entry_points_v11 {
    stspi_entry_fn ep_slot[STSPI_ENTRY_POINTS_V11_SLOTS];
} stspi_entry_points_v11_t;

typedef struct stspi_lsu_entry_points_v11 {
    stspi_entry_fn ep_slot[STSPI_LSU_ENTRY_POINTS_V11_SLOTS];
} stspi_lsu_entry_points_v11_t;

static_assert(sizeof(stspi_entry_fn) == 8, "pointer-sized slots");
static_assert(sizeof(stspi_entry_points_v11_t) == 58 * 8, "main table size");
static_assert(sizeof(stspi_lsu_entry_points_v11_t) == 22 * 8, "LSU table size");

// Slots of the main entry-point table.
#define STSPI_SLOT_CLAIM 4
#define STSPI_SLOT_CLOSE_IMAGE 6
#define STSPI_SLOT_CLOSE_IMAGE_LIST 7
#define STSPI_SLOT_CLOSE_LSU_LIST 8
#define STSPI_SLOT_CLOSE_SERVER 9
#define STSPI_SLOT_CREATE_IMAGE_V10 11
#define STSPI_SLOT_DELETE_IMAGE_V10 14
#define STSPI_SLOT_GET_IMAGE_PROP_V10 18
#define STSPI_SLOT_GET_IMAGE_PROP_BYNAME_V10 19
#define STSPI_SLOT_GET_LSU_PROP_BYNAME_V11 20
#define STSPI_SLOT_GET_SERVER_PROP 21
#define STSPI_SLOT_GET_SERVER_PROP_BYNAME 22
#define STSPI_SLOT_INCLUDE_IN_IMAGE 23
#define STSPI_SLOT_IOCTL 24
#define STSPI_SLOT_LIST_IMAGE_V10 25
#define STSPI_SLOT_LIST_LSU 26
#define STSPI_SLOT_OPEN_LSU_LIST_V11 28
#define STSPI_SLOT_OPEN_SERVER 29
#define STSPI_SLOT_OPEN_IMAGE_V10 31
#define STSPI_SLOT_OPEN_IMAGE_LIST 33
#define STSPI_SLOT_READ_IMAGE 34
#define STSPI_SLOT_TERMINATE 35
#define STSPI_SLOT_WRITE_IMAGE 36
#define STSPI_SLOT_UNSUPPORTED 38
#define STSPI_SLOT_READ_IMAGE_META 39
#define STSPI_SLOT_WRITE_IMAGE_META 40
#define STSPI_SLOT_GET_SERVER_CONFIG_V11 49
#define STSPI_SLOT_SET_SERVER_CONFIG_V11 50

// Slots of the LSU entry-point table.
#define STSPI_LSU_SLOT_CLOSE_LSU 3
#define STSPI_LSU_SLOT_CREATE_LSU_V11 4
#define STSPI_LSU_SLOT_DELETE_LSU 9

// One registered server-name prefix and its description.
typedef struct sts_prefix_def {
    char pf_prefix[32];       // NUL-filled to the full width
    char pf_description[32];  // NUL-terminated
} sts_prefix_def_t;

#define STS_MAX_PREFIXES 8

// The definition record the host hands to stspi_init. The plug-in fills the
// API version, the table, the first two prefixes, the host words and the
// version text; the other six prefix pairs stay as the host gave them.
typedef struct PluginDefinition {
    uint64_t pd_api_version;                           // 0x000
    const stspi_entry_points_v11_t* pd_entry_points;  // 0x008
    sts_prefix_def_t pd_prefixes[STS_MAX_PREFIXES];    // 0x010, pairs 3 to 8 from 0x090
    uint32_t pd_host_word1;                            // 0x210
    uint32_t pd_host_word2;                            // 0x214
    uint64_t pd_host_word3;                            // 0x218
    uint64_t pd_host_word4;                            // 0x220
    uint64_t pd_host_word5;                            // 0x228
    char pd_version[32];                               // 0x230
} PluginDefinition;

static_assert(offsetof(PluginDefinition, pd_api_version) == 0x000, "PluginDefinition api version");
static_assert(offsetof(PluginDefinition, pd_entry_points) == 0x008, "PluginDefinition table");
static_assert(offsetof(PluginDefinition, pd_prefixes) == 0x010, "PluginDefinition prefix 1");
static_assert(offsetof(PluginDefinition, pd_prefixes[0].pf_description) == 0x030, "description 1");
static_assert(offsetof(PluginDefinition, pd_prefixes[1].pf_prefix) == 0x050, "PluginDefinition prefix 2");
static_assert(offsetof(PluginDefinition, pd_prefixes[1].pf_description) == 0x070, "description 2");
static_assert(offsetof(PluginDefinition, pd_prefixes[2]) == 0x090, "host's further prefixes");
static_assert(offsetof(PluginDefinition, pd_host_word1) == 0x210, "PluginDefinition 0x210");
static_assert(offsetof(PluginDefinition, pd_host_word2) == 0x214, "PluginDefinition 0x214");
static_assert(offsetof(PluginDefinition, pd_host_word3) == 0x218, "PluginDefinition 0x218");
static_assert(offsetof(PluginDefinition, pd_host_word4) == 0x220, "PluginDefinition 0x220");
static_assert(offsetof(PluginDefinition, pd_host_word5) == 0x228, "PluginDefinition 0x228");
static_assert(offsetof(PluginDefinition, pd_version) == 0x230, "PluginDefinition version text");
static_assert(sizeof(PluginDefinition) == 0x250, "PluginDefinition size");

// The credential block: 8 bytes the plug-in does not read, then the user id and
// the shared secret as two consecutive NUL-terminated texts. The plug-in reads
// no further than the secret's terminator.
#define STS_CREDENTIALS_TEXT_SIZE 2048
typedef struct sts_credentials {
    char sc_reserved[8];
    char sc_texts[STS_CREDENTIALS_TEXT_SIZE];  // uid '\0' secret '\0'
} sts_credentials_t;

static_assert(offsetof(sts_credentials_t, sc_texts) == 8, "credential texts offset");

// Names an LSU in LSU and image calls.
#define STS_MAX_LSUNAME 1024
struct stsp_lsu {
    stsp_server_handle_s* sl_server_handle;
    char sl_lsu_name[STS_MAX_LSUNAME];
};

static_assert(offsetof(stsp_lsu, sl_server_handle) == 0, "stsp_lsu server handle");
static_assert(offsetof(stsp_lsu, sl_lsu_name) == 8, "stsp_lsu name");
static_assert(sizeof(stsp_lsu) == 1032, "stsp_lsu size");

// Exported entry points and the types the host calls them and the table slots by.
typedef int (*stspi_init_fn)(uint32_t hostApiVersion, const char* installPath, PluginDefinition* definition);
typedef int (*stspi_init2_fn)(uint32_t hostApiVersion, uint64_t* result);
typedef int (*stspi_claim_fn)(const char* serverName);
typedef int (*stspi_terminate_fn)(void);
typedef int (*stspi_unsupported_fn)(void* first, void* second);

}  // extern "C"
