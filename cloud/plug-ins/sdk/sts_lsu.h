// The host's LSU definition and information records of API 9 and 11. The
// API-11 definition carries the API-9 fields, under the same names, 8 bytes on.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// LSU definition of API 9. Each field falls on its natural alignment, so the compiler adds no
// padding and the offsets are plain sums of the widths before them.
typedef struct sts_lsu_def_v9 {
    char sld_name[1024];     // 0, NUL-terminated
    uint32_t sld_word1;      // 1024
    uint32_t sld_word2;      // 1028
    char sld_text1[1024];    // 1032
    char sld_text2[2048];    // 2056
    // Together with sld_word4 this fills 8 bytes, which puts sld_size1 at 4112, a multiple of 8.
    // With one of the two gone, sld_size1 would stay there behind a hidden gap.
    uint32_t sld_word3;      // 4104
    uint32_t sld_word4;      // 4108
    uint64_t sld_size1;      // 4112
    uint64_t sld_size2;      // 4120
    uint64_t sld_size3;      // 4128
    // Only sld_name is noted as NUL-terminated, so a reader of this text must not run past its 64
    // bytes.
    char sld_text3[64];      // 4136
} sts_lsu_def_v9_t;

// These checks tie the offsets noted beside the fields to the real layout at compile time; a
// changed field needs its note and its check changed together.
static_assert(offsetof(sts_lsu_def_v9_t, sld_name) == 0, "v9 name");
static_assert(offsetof(sts_lsu_def_v9_t, sld_word1) == 1024, "v9 1024");
static_assert(offsetof(sts_lsu_def_v9_t, sld_word2) == 1028, "v9 1028");
static_assert(offsetof(sts_lsu_def_v9_t, sld_text1) == 1032, "v9 1032");
static_assert(offsetof(sts_lsu_def_v9_t, sld_text2) == 2056, "v9 2056");
static_assert(offsetof(sts_lsu_def_v9_t, sld_word3) == 4104, "v9 4104");
static_assert(offsetof(sts_lsu_def_v9_t, sld_word4) == 4108, "v9 4108");
static_assert(offsetof(sts_lsu_def_v9_t, sld_size1) == 4112, "v9 4112");
static_assert(offsetof(sts_lsu_def_v9_t, sld_size2) == 4120, "v9 4120");
static_assert(offsetof(sts_lsu_def_v9_t, sld_size3) == 4128, "v9 4128");
static_assert(offsetof(sts_lsu_def_v9_t, sld_text3) == 4136, "v9 4136");
static_assert(sizeof(sts_lsu_def_v9_t) == 4200, "sts_lsu_def_v9_t size");

// LSU definition of API 11. The shared names let the same source text serve both definitions, but
// the bytes do not line up: sld_size1 is at 4112 in API 9 and at 4120 here, so a pointer to one
// must not be cast to the other.
typedef struct sts_lsu_def_v11 {
    uint64_t sld_version;    // 0
    char sld_name[1024];     // 8
    uint32_t sld_word1;      // 1032
    uint32_t sld_word2;      // 1036
    char sld_text1[1024];    // 1040
    char sld_text2[2048];    // 2064
    uint32_t sld_word3;      // 4112
    uint32_t sld_word4;      // 4116
    uint64_t sld_size1;      // 4120
    uint64_t sld_size2;      // 4128
    uint64_t sld_size3;      // 4136
    char sld_text3[64];      // 4144
    // The last two words have no API-9 counterpart and begin where the shifted fields end, at 8 +
    // 4200 = 4208. A conversion to API 9 has no place for them.
    uint32_t sld_word5;      // 4208
    uint32_t sld_word6;      // 4212
} sts_lsu_def_v11_t;

static_assert(offsetof(sts_lsu_def_v11_t, sld_version) == 0, "v11 version");
static_assert(offsetof(sts_lsu_def_v11_t, sld_name) == 8, "v11 name");
static_assert(offsetof(sts_lsu_def_v11_t, sld_word1) == 1032, "v11 1032");
static_assert(offsetof(sts_lsu_def_v11_t, sld_word2) == 1036, "v11 1036");
static_assert(offsetof(sts_lsu_def_v11_t, sld_text1) == 1040, "v11 1040");
static_assert(offsetof(sts_lsu_def_v11_t, sld_text2) == 2064, "v11 2064");
static_assert(offsetof(sts_lsu_def_v11_t, sld_word3) == 4112, "v11 4112");
static_assert(offsetof(sts_lsu_def_v11_t, sld_word4) == 4116, "v11 4116");
static_assert(offsetof(sts_lsu_def_v11_t, sld_size1) == 4120, "v11 4120");
static_assert(offsetof(sts_lsu_def_v11_t, sld_size2) == 4128, "v11 4128");
static_assert(offsetof(sts_lsu_def_v11_t, sld_size3) == 4136, "v11 4136");
static_assert(offsetof(sts_lsu_def_v11_t, sld_text3) == 4144, "v11 4144");
static_assert(offsetof(sts_lsu_def_v11_t, sld_word5) == 4208, "v11 4208");
static_assert(offsetof(sts_lsu_def_v11_t, sld_word6) == 4212, "v11 4212");
static_assert(sizeof(sts_lsu_def_v11_t) == 4216, "sts_lsu_def_v11_t size");

// LSU information of API 9, with the definition embedded by value. 512 is a multiple of 8, so the
// definition needs no padding before it, and its sld_size1 is at 512 + 4112 = 4624 of this record.
typedef struct sts_lsu_info_v9 {
    char sli_server_name[512];  // 0, NUL-terminated
    sts_lsu_def_v9_t sli_def;   // 512
    // Follows the definition directly: 512 + 4200 = 4712.
    uint64_t sli_size1;         // 4712
    uint64_t sli_size2;         // 4720
    uint64_t sli_size3;         // 4728, never above sli_size1
    uint64_t sli_size4;         // 4736, never above sli_size2
    uint64_t sli_size5;         // 4744
} sts_lsu_info_v9_t;

static_assert(offsetof(sts_lsu_info_v9_t, sli_server_name) == 0, "info v9 server name");
static_assert(offsetof(sts_lsu_info_v9_t, sli_def) == 512, "info v9 definition");
static_assert(offsetof(sts_lsu_info_v9_t, sli_size1) == 4712, "info v9 4712");
static_assert(offsetof(sts_lsu_info_v9_t, sli_size2) == 4720, "info v9 4720");
static_assert(offsetof(sts_lsu_info_v9_t, sli_size3) == 4728, "info v9 4728");
static_assert(offsetof(sts_lsu_info_v9_t, sli_size4) == 4736, "info v9 4736");
static_assert(offsetof(sts_lsu_info_v9_t, sli_size5) == 4744, "info v9 4744");
static_assert(sizeof(sts_lsu_info_v9_t) == 4752, "sts_lsu_info_v9_t size");

// LSU information of API 11. Its fields do not all move by the same distance: the server name and
// the definition move by 8 for the version word, the sizes by 24, because the definition has also
// grown by 16 bytes. sli_size1 thus goes from 4712 to 4736.
typedef struct sts_lsu_info_v11 {
    uint64_t sli_version;       // 0
    char sli_server_name[512];  // 8, NUL-terminated
    sts_lsu_def_v11_t sli_def;  // 520
    uint64_t sli_size1;         // 4736
    uint64_t sli_size2;         // 4744
    uint64_t sli_size3;         // 4752
    uint64_t sli_size4;         // 4760
    uint64_t sli_size5;         // 4768
} sts_lsu_info_v11_t;

static_assert(offsetof(sts_lsu_info_v11_t, sli_version) == 0, "info v11 version");
static_assert(offsetof(sts_lsu_info_v11_t, sli_server_name) == 8, "info v11 server name");
static_assert(offsetof(sts_lsu_info_v11_t, sli_def) == 520, "info v11 definition");
// Offset 4736 holds sli_size4 in the API-9 record but sli_size1 here, so a mix-up of the two
// records would give a wrong number, not an error.
static_assert(offsetof(sts_lsu_info_v11_t, sli_size1) == 4736, "info v11 4736");
static_assert(offsetof(sts_lsu_info_v11_t, sli_size2) == 4744, "info v11 4744");
static_assert(offsetof(sts_lsu_info_v11_t, sli_size3) == 4752, "info v11 4752");
static_assert(offsetof(sts_lsu_info_v11_t, sli_size4) == 4760, "info v11 4760");
static_assert(offsetof(sts_lsu_info_v11_t, sli_size5) == 4768, "info v11 4768");
static_assert(sizeof(sts_lsu_info_v11_t) == 4776, "sts_lsu_info_v11_t size");

}  // extern "C"
