// The types by which the host calls the image and configuration operations of
// the entry-point table (slot numbers in sts_plugin.h); those of the server and
// LSU operations are in sts_server_ops.h.
#pragma once

#include <cstdint>

#include "sts_image.h"
#include "sts_plugin.h"
#include "sts_server_ops.h"

extern "C" {

// The int each of these calls returns is a status, with STS_EOK for success; results come back
// through pointers. A type must match the slot it is used with, since the caller pairs the two by
// hand.
typedef int (*stspi_create_image_v10_fn)(const stsp_lsu* lsu, const sts_image_def_v10_t* definition,
                                         int32_t unused, stsp_image_handle_s** handle);
typedef int (*stspi_open_image_v10_fn)(const stsp_lsu* lsu, const sts_image_def_v10_t* definition,
                                       int32_t mode, stsp_image_handle_s** handle);
// Length comes before offset, here and in the read call. Both are uint64_t, so the compiler would
// not notice a swap.
typedef int (*stspi_write_image_fn)(stsp_image_handle_s* handle, void* hostArg, const void* data,
                                    uint64_t length, uint64_t offset, uint64_t* bytesWritten);
typedef int (*stspi_read_image_fn)(stsp_image_handle_s* handle, void* buffer, uint64_t length,
                                   uint64_t offset, uint64_t* bytesRead);
typedef int (*stspi_close_image_fn)(stsp_image_handle_s* handle, int32_t closeFlag, void* hostArg);
typedef int (*stspi_open_image_list_fn)(const stsp_lsu* lsu, int32_t unused,
                                        stsp_image_list_handle_s** handle);
// Called repeatedly on one list handle, one image a call, until it answers STS_ENOENT.
typedef int (*stspi_list_image_v10_fn)(stsp_image_list_handle_s* handle, sts_image_def_v10_t* definition);
typedef int (*stspi_close_image_list_fn)(stsp_image_list_handle_s* handle);
typedef int (*stspi_get_image_prop_byname_v10_fn)(const stsp_lsu* lsu, const sts_image_def_v10_t* definition,
                                                  sts_image_info_v10_t* info);

// When the buffer is too small the call answers STS_ENOSPC and puts the required size in needed,
// so the caller can retry with a larger one.
typedef int (*stspi_get_server_config_v11_fn)(stsp_server_handle_s* handle, char* buffer, uint32_t bufferSize,
                                              uint32_t* needed);
// The message buffer receives the reasons for a refusal, and messageSize is its capacity.
typedef int (*stspi_set_server_config_v11_fn)(stsp_server_handle_s* handle, const char* text, char* message,
                                              uint32_t messageSize);

}  // extern "C"

// Open modes of an image.
constexpr int32_t kImageModeRead = 1;
constexpr int32_t kImageModeWrite = 2;
