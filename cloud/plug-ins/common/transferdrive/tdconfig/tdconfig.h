// Transfer-drive configuration: which local directories (transfer drives)
// belong to which storage server and LSU, kept in "td_" files of a
// configuration directory, and the local cache drives.
//
// Rules of this interface:
//  1. Every function that can fail answers a status: 0, a host status code,
//     the C library's error number where a lock or identity file cannot be
//     created or opened, or 2000000 when a configuration text holds no
//     configuration for the record to be filled.
//  2. Messages go into a caller-owned tderrmsg, cut to 255 characters and
//     always NUL-terminated; a function with nothing to say leaves it alone.
//     A null message pointer is accepted and nothing is written.
//  3. Drive records are allocated by this module; a list handed out belongs
//     to the caller, who releases it with free_tdlist / free_localcache_list.
//     A record handed to a reading function must hold no drives.
//  4. No function logs, and none keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>

#define TDCONFIG_EXPORT __attribute__((visibility("default")))

// A message text of 255 characters and its terminator.
typedef char tderrmsg[256];

struct transferdrive {
    char path[1024];
    char id[1024];  // "NULL" for a drive that has no identity yet
    char description[1024];
    int32_t tdstate;
    int32_t sequence;
    uint8_t id_created;  // 1 when the current validation made its "td_id" file
    transferdrive* next;
};

struct transferdrive_config {
    int32_t mode;
    int32_t networkop;
    int32_t localcachemode;
    int32_t operation;
    int32_t state;
    int32_t tdlist;
    char LSU[1024];
    char stype[1024];
    char sserver[1024];
    transferdrive* drives;
};

struct localcachedrive {
    char path[1024];
    localcachedrive* next;
};

// Checks a configuration before it is stored; answers 0 or a status and may
// fill message (size characters, terminator included).
typedef int (*td_validate_callback)(transferdrive_config* config, char* message, size_t size);

// --- Configuration files ---------------------------------------------------

TDCONFIG_EXPORT int write_td_config_file_from_var(const char* path, const transferdrive_config* config,
                                                  tderrmsg message);
// Writes directory + separator + "td_" + sserver + "_" + LSU; stype is not used.
TDCONFIG_EXPORT int write_td_config_file_from_var(const char* stype, const char* sserver, const char* LSU,
                                                  const char* directory, const transferdrive_config* config,
                                                  tderrmsg message);
TDCONFIG_EXPORT int read_td_config_file_to_var(const char* path, transferdrive_config* config,
                                               tderrmsg message);
TDCONFIG_EXPORT int read_td_config_file_to_var(const char* stype, const char* sserver, const char* LSU,
                                               const char* directory, transferdrive_config* config,
                                               tderrmsg message);

// Copies path, id, description, tdstate and sequence; id_created and next of
// the destination stay.
TDCONFIG_EXPORT void copy_td(transferdrive* source, transferdrive* destination);
TDCONFIG_EXPORT void free_tdlist(transferdrive* first);
// Unlinks and releases the first drive whose id equals id; answers the new first drive.
TDCONFIG_EXPORT transferdrive* remove_td(transferdrive* first, const char* id);

// --- Drive identity files --------------------------------------------------

TDCONFIG_EXPORT int validate_transfer_drives(transferdrive_config* config, char* message, size_t size);

// --- Configuration text ----------------------------------------------------

// Appends the "TDC:" entries of config to the end of text; room is the space
// left after its current end and shrinks by what was appended.
TDCONFIG_EXPORT int write_td_var_to_buf(char* text, uint64_t& room, transferdrive_config* config);
TDCONFIG_EXPORT int read_td_config_files_to_buf(char* text, uint64_t room, const char* filter,
                                                const char* directory, tderrmsg message);
// Without fill: stores every configuration of text (validated by validate, or
// by validate_transfer_drives when it is null) and applies the removal
// entries. With fill: fills it with the configuration its stype, sserver and
// LSU name; no file is touched.
TDCONFIG_EXPORT int write_td_config_from_buf(const char* text, const char* directory, transferdrive_config* fill,
                                             td_validate_callback validate, tderrmsg message);
TDCONFIG_EXPORT int fill_td_var_from_buf(const char* text, transferdrive_config* config);
TDCONFIG_EXPORT int remove_transfer_drive_config(const char* text, const char* directory, tderrmsg message);
// Outputs hold at least 1024 characters; a longer value is cut to 1023.
TDCONFIG_EXPORT void get_storage_server(char* stype, char* sserver, const char* text);

// --- Local cache drives ----------------------------------------------------

TDCONFIG_EXPORT int write_local_cache_drives_from_var(localcachedrive* first, const char* directory,
                                                      tderrmsg message);
TDCONFIG_EXPORT int read_local_cache_drives_into_var(localcachedrive** first, const char* directory,
                                                     tderrmsg message);
TDCONFIG_EXPORT int fill_local_cache_drives_var_to_buf(char* text, uint64_t room, localcachedrive* first);
TDCONFIG_EXPORT int read_local_cache_drives_into_buf(char* text, uint64_t room, const char* directory,
                                                     tderrmsg message);
TDCONFIG_EXPORT int write_local_cache_drives_from_buf(const char* text, const char* directory,
                                                      localcachedrive** first, tderrmsg message);
TDCONFIG_EXPORT int remove_local_cache_drive_config(const char* text, const char* directory, tderrmsg message);
TDCONFIG_EXPORT void free_localcache_list(localcachedrive* first);
TDCONFIG_EXPORT localcachedrive* remove_localcache(localcachedrive* first, const char* path);

// --- Used inside the module (not exported) ---------------------------------

// Bits that set_td_field reports.
enum : int {
    TD_MATCH_STYPE = 1,
    TD_MATCH_SSERVER = 2,
    TD_MATCH_LSU = 4,
    TD_MATCH_ALL = 7,
    TD_DRIVE_PATH = 1,
    TD_DRIVE_ID = 2,
    TD_DRIVE_SEQUENCE = 4,
    TD_DRIVE_TDSTATE = 8,
    TD_DRIVE_DESCRIPTION = 16,
    TD_DRIVE_ALL = 31,
};

// Applies one "TDC:" key. With compare, the three texts are compared with
// compare's fields and set match bits instead of being copied; drive keys need
// drive. Any pointer but key and value may be null.
void set_td_field(const char* key, const char* value, transferdrive_config* config, transferdrive* drive,
                  int* driveBits, const transferdrive_config* compare, int* matchBits);
// Releases the drive list and sets every field to zero or empty.
void reset_td_config(transferdrive_config* config);
// Plain substring search: the first occurrence of needle in haystack, or null.
const char* td_strstr(const char* haystack, const char* needle);
// Deletes the "td_id" file of every drive (all != 0) or of those this
// validation created; only when tdlist is above 0. Answers 0.
int cleanup_td_id_file(transferdrive_config* config, int all);
// Writes a new identity "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" into out (39
// characters at least) and answers out.
char* generate_td_id(char* out);
