// The host's storage-server information record.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

#define STS_MAX_SERVERNAME 512

// The pads are spelled out so that the widths alone fix the layout: 1096 bytes up to si_pad4, plus
// its 17128, make 18224. A field that changes width must take the difference from the pad after
// it, or the later offsets move and the asserts below stop the build.
typedef struct sts_server_info {
    // Holds at most 511 characters, as the terminator takes the last byte.
    char si_server_name[STS_MAX_SERVERNAME];  // 0, NUL-terminated
    char si_pad1[512];                        // 512
    uint32_t si_word1;                        // 1024
    char si_pad2[28];                         // 1028
    uint32_t si_flags1;                       // 1056
    char si_pad3[32];                         // 1060
    uint32_t si_flags2;                       // 1092
    char si_pad4[17128];                      // 1096
} sts_server_info_t;

static_assert(offsetof(sts_server_info_t, si_server_name) == 0, "server name");
static_assert(offsetof(sts_server_info_t, si_word1) == 1024, "word at 1024");
static_assert(offsetof(sts_server_info_t, si_flags1) == 1056, "flags at 1056");
static_assert(offsetof(sts_server_info_t, si_flags2) == 1092, "flags at 1092");
static_assert(sizeof(sts_server_info_t) == 18224, "sts_server_info_t size");

}  // extern "C"
