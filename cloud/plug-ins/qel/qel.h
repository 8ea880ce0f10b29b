// The plug-in's entry layer: the exported initialisation functions, the two
// entry-point tables and every operation the tables can hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "qel_globals.h"
#include "sts_plugin.h"

// The one way a symbol leaves the library (the version script stspiqel.map
// lists the same names).
#define STSPI_EXPORT extern "C" __attribute__((visibility("default")))

// Process-wide values of the entry layer. No lock guards them: the host calls
// stspi_init and stspi_terminate one at a time.
extern int32_t initCount;

extern stspi_entry_points_v11_t stspiEntryPointsV11;
extern stspi_lsu_entry_points_v11_t stspiLsuEntryPointsV11;

// Writes the plug-in's fields of the host's definition record and no others.
int fillPluginDefinition(PluginDefinition* definition);

// Runs the body of an entry point so that no C++ exception reaches the host.
template <typename Body>
int callGuarded(Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return STS_ENOMEM;
    } catch (...) {
        return STS_ESOFTWARE;
    }
}

STSPI_EXPORT uint32_t stspi_ismt;
STSPI_EXPORT int stspi_init(uint32_t hostApiVersion, const char* installPathArg, PluginDefinition* definition);
STSPI_EXPORT int stspi_init2(uint32_t hostApiVersion, uint64_t* result);

extern "C" {

// Main table, by slot.
int stspi_claim(const char* serverName);                                                       // 4
int stspi_close_image(stsp_image_handle_s* handle, int32_t closeFlag, void* hostArg);          // 6
int stspi_close_image_list(stsp_image_list_handle_s* handle);                                 // 7
int stspi_close_lsu_list(stsp_lsu_list_handle_s* handle);                                     // 8
int stspi_close_server(stsp_server_handle_s* handle);                                         // 9
int stspi_create_image_v10(const stsp_lsu* lsu, const sts_image_def_v10_t* definition, int32_t unused,
                           stsp_image_handle_s** handle);                                     // 11
int stspi_delete_image_v10(const stsp_lsu* lsu, const sts_image_def_v10_t* definition,
                           int32_t flags);                                                    // 14
int stspi_get_image_prop_v10(stsp_image_handle_s* handle, sts_image_info_v10_t* info);        // 18
int stspi_get_image_prop_byname_v10(const stsp_lsu* lsu, const sts_image_def_v10_t* definition,
                                    sts_image_info_v10_t* info);                              // 19
int stspi_get_lsu_prop_byname_v11(const stsp_lsu* lsu, sts_lsu_info_v11_t* info);             // 20
int stspi_get_server_prop(stsp_server_handle_s* handle, sts_server_info_t* info);             // 21
int stspi_get_server_prop_byname(sts_session_def_v7_t* session, const char* serverName,
                                 sts_server_info_t* info);                                    // 22
int stspi_include_in_image(stsp_image_handle_s* target, uint64_t targetOffset, stsp_image_handle_s* source,
                           uint64_t sourceOffset, uint64_t length, uint64_t* included);       // 23
int stspi_ioctl(stsp_server_handle_s* handle, int32_t operation, void* buffer);               // 24
int stspi_list_image_v10(stsp_image_list_handle_s* handle, sts_image_def_v10_t* definition);  // 25
int stspi_list_lsu(stsp_lsu_list_handle_s* handle, char* lsuName);                            // 26, 1024 bytes
int stspi_open_lsu_list_v11(stsp_server_handle_s* server, const sts_lsu_def_v11_t* definition,
                            stsp_lsu_list_handle_s** handle);                                 // 28
int stspi_open_server(sts_session_def_v7_t* session, const char* serverName,
                      const sts_credentials_t* credentials, const void* unused,
                      stsp_server_handle_s** handle);                                         // 29
int stspi_open_image_v10(const stsp_lsu* lsu, const sts_image_def_v10_t* definition, int32_t mode,
                         stsp_image_handle_s** handle);                                       // 31
int stspi_open_image_list(const stsp_lsu* lsu, int32_t unused, stsp_image_list_handle_s** handle);  // 33
int stspi_read_image(stsp_image_handle_s* handle, void* buffer, uint64_t length, uint64_t offset,
                     uint64_t* bytesRead);                                                    // 34
int stspi_terminate(void);                                                                    // 35
int stspi_write_image(stsp_image_handle_s* handle, void* hostArg, const void* data, uint64_t length,
                      uint64_t offset, uint64_t* bytesWritten);                               // 36
int stspi_unsupported(void* first, void* second);                                             // 38
int stspi_read_image_meta(stsp_image_handle_s* handle, void* buffer, uint64_t length, uint64_t offset,
                          uint64_t* bytesRead);                                               // 39
int stspi_write_image_meta(stsp_image_handle_s* handle, const void* buffer, uint64_t length,
                           uint64_t offset, uint64_t* bytesWritten);                          // 40
int stspi_get_server_config_v11(stsp_server_handle_s* handle, char* buffer, uint32_t bufferSize,
                                uint32_t* needed);                                            // 49
int stspi_set_server_config_v11(stsp_server_handle_s* handle, const char* text, char* message,
                                uint32_t messageSize);                                        // 50

// LSU table, by slot.
int stsp_close_lsu(stsp_lsu_handle_s* handle);                                                // 3
int stspi_create_lsu_v11(stsp_server_handle_s* server, const sts_lsu_def_v11_t* definition,
                         stsp_lsu_handle_s** handle);                                         // 4
int stspi_delete_lsu(const stsp_lsu* lsu);                                                    // 9

// Older forms that the API-10 and API-11 operations convert to and run.
int stspi_open_lsu_list_v9(stsp_server_handle_s* server, const sts_lsu_def_v9_t* definition,
                           stsp_lsu_list_handle_s** handle);
int stspi_get_lsu_prop_byname_v9(const stsp_lsu* lsu, sts_lsu_info_v9_t* info);
int stspi_create_lsu_v9(stsp_server_handle_s* server, const sts_lsu_def_v9_t* definition,
                        stsp_lsu_handle_s** handle);
int stspi_list_image_v7(stsp_image_list_handle_s* handle, sts_image_def_v7_t* definition);
int stspi_open_image_v7(const stsp_lsu* lsu, const sts_image_def_v7_t* definition, int32_t mode,
                        stsp_image_handle_s** handle);
int stspi_delete_image_v9(const stsp_lsu* lsu, const sts_image_def_v7_t* definition, int32_t flags);

}  // extern "C"
