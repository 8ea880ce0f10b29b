// Types by which the host calls the server and LSU operations in their table
// slots.
#pragma once

#include <cstdint>

#include "sts_plugin.h"

extern "C" {

// Main table.
typedef int (*stspi_open_server_fn)(sts_session_def_v7_t* session, const char* serverName,
                                    const sts_credentials_t* credentials, const void* unused,
                                    stsp_server_handle_s** handle);                                   // 29
// The trailing number is the slot in the main table. Slots are stored as void (*)(void), so the
// host must cast each to exactly this type before calling.
typedef int (*stspi_close_server_fn)(stsp_server_handle_s* handle);                                   // 9
typedef int (*stspi_get_server_prop_fn)(stsp_server_handle_s* handle, sts_server_info_t* info);       // 21
// Needs no open server: the session and name stand in for the handle, and no credentials are
// passed.
typedef int (*stspi_get_server_prop_byname_fn)(sts_session_def_v7_t* session, const char* serverName,
                                               sts_server_info_t* info);                              // 22
typedef int (*stspi_open_lsu_list_v11_fn)(stsp_server_handle_s* server, const sts_lsu_def_v11_t* definition,
                                          stsp_lsu_list_handle_s** handle);                           // 28
// No buffer length is passed, so lsuName must already have room for the longest name.
typedef int (*stspi_list_lsu_fn)(stsp_lsu_list_handle_s* handle, char* lsuName);                      // 26
typedef int (*stspi_close_lsu_list_fn)(stsp_lsu_list_handle_s* handle);                               // 8
// The LSU is named through stsp_lsu, whose server handle must still be open.
typedef int (*stspi_get_lsu_prop_byname_v11_fn)(const stsp_lsu* lsu, sts_lsu_info_v11_t* info);       // 20

// LSU table.
typedef int (*stsp_close_lsu_fn)(stsp_lsu_handle_s* handle);                                          // 3
// These numbers index the LSU table. In the main table slot 4 is the claim call and slot 9 closes
// a server, so mixing the tables calls the wrong operation.
typedef int (*stspi_create_lsu_v11_fn)(stsp_server_handle_s* server, const sts_lsu_def_v11_t* definition,
                                       stsp_lsu_handle_s** handle);                                   // 4
typedef int (*stspi_delete_lsu_fn)(const stsp_lsu* lsu);                                              // 9

}  // extern "C"
