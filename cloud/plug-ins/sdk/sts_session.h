// The host's session record. The plug-in reads only the log context, the log
// callback and the level mask; the rest belongs to the host.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef int (*sts_log_callback_t)(void* logContext, const char* text, int32_t level);

// Level-mask bits of the session record.
#define STS_LOGMASK_DEBUG 0x1u  // level 3
#define STS_LOGMASK_INFO 0x2u   // level 1
#define STS_LOGMASK_WARN 0x4u   // level 2
#define STS_LOGMASK_ERROR 0x8u  // level 4

typedef struct sts_session_def_v7 {
    char sd_reserved[0x208];
    void* sd_log_context;            // 0x208, handed back unchanged
    sts_log_callback_t sd_log_func;  // 0x210
    uint32_t sd_log_mask;            // 0x218
    uint32_t sd_pad;                 // 0x21C
    char sd_reserved2[0x100];
} sts_session_def_v7_t;

static_assert(offsetof(sts_session_def_v7_t, sd_log_context) == 0x208, "log context offset");
static_assert(offsetof(sts_session_def_v7_t, sd_log_func) == 0x210, "log callback offset");
static_assert(offsetof(sts_session_def_v7_t, sd_log_mask) == 0x218, "level mask offset");

}  // extern "C"
