// The host's image records: image definitions of API 7 and 10, the image-set
// information of the host's own image sets, and the image information record of
// API 10. Texts are NUL-terminated within their fields when the host writes them;
// readers must still stop at the field's end. Fields the plug-in does not touch
// are kept as reserved bytes of their full width.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// These lengths are the array sizes of the records below and include the terminating NUL, so an
// image name has at most 1023 characters. Changing one moves the fields behind it, and the
// assertions at the end then stop the build.
#define STS_MAX_IMAGENAME 1024
#define STS_MAX_DATE 32
#define STS_MAX_POLICYNAME 1024
#define STS_MAX_IMAGEFORMAT 16
#define STS_MAX_DPAID 64
#define STS_MAX_DPAVERSION 32
#define STS_MAX_SERVERNAME 512
#define STS_MAX_LSUNAME 1024
// The STSSHV lengths size only the texts of the image-set record, which in turn sits inside the
// API-10 definition.
#define STSSHV_MAX_HOSTNAME 512
#define STSSHV_MAX_SLPNAME 1024

// API-7 image definition.
typedef struct sts_image_def_v7 {
    char img_basename[STS_MAX_IMAGENAME];   // 0
    char img_date[STS_MAX_DATE];            // 1024
    char img_fulldate[STS_MAX_DATE];        // 1056
    char img_policy[STS_MAX_POLICYNAME];    // 1088
    // The four texts before it take 1024 + 32 + 32 + 1024 = 2112 bytes, a multiple of 4, so the
    // compiler inserts no padding here.
    uint32_t img_saveas;                    // 2112
    uint32_t img_flags;                     // 2116
    // Ends the record at 2120 + 16 = 2136, with no padding at the tail.
    char img_format[STS_MAX_IMAGEFORMAT];   // 2120
} sts_image_def_v7_t;

// Image-set information of the host's own image sets.
typedef struct stsshv_isinfo_v701 {
    char is_master_server[STSSHV_MAX_HOSTNAME];  // 0
    // Six 32-bit words fill bytes 512 to 535 between the two host names.
    uint32_t is_backup_time;                     // 512
    uint32_t is_copy_number;                     // 516
    uint32_t is_stream_number;                   // 520
    uint32_t is_image_type;                      // 524
    uint32_t is_fragment_number;                 // 528
    uint32_t is_instance_number;                 // 532
    char is_client[STSSHV_MAX_HOSTNAME];         // 536
    char is_slp_name[STSSHV_MAX_SLPNAME];        // 1048
} stsshv_isinfo_v701_t;

// API-10 image definition: the API-7 fields after a version word, then the
// image-set identity.
typedef struct sts_image_def_v10 {
    // This word moves each API-7 field 8 bytes on, img_policy from 1088 to 1096 for example, so a
    // pointer to one definition cannot be read as the other. It also raises the alignment of the
    // record to 8.
    uint64_t img_version;                   // 0; 7 when built from an API-7 definition
    char img_basename[STS_MAX_IMAGENAME];   // 8
    char img_date[STS_MAX_DATE];            // 1032
    char img_fulldate[STS_MAX_DATE];        // 1064
    char img_policy[STS_MAX_POLICYNAME];    // 1096
    uint32_t img_saveas;                    // 2120
    uint32_t img_flags;                     // 2124
    char img_format[STS_MAX_IMAGEFORMAT];   // 2128
    // Begins at 8 + 2136 = 2144, exactly where the shifted API-7 fields end.
    char img_reserved1[16];                 // 2144
    char img_dpa_id[STS_MAX_DPAID];         // 2160
    char img_dpa_version[STS_MAX_DPAVERSION];  // 2224
    // Embedded by value: a field at offset n of the image-set record lies at 2256 + n here, so
    // is_copy_number is at 2256 + 516 = 2772.
    stsshv_isinfo_v701_t img_isinfo;        // 2256
    // Fills the record up to 4328 + 2024 = 6352. A new named field must be taken out of these
    // bytes, or ii_server and what follows it in the information record would move.
    char img_reserved2[2024];               // 4328
} sts_image_def_v10_t;

// API-10 image information, answered by the property calls.
typedef struct sts_image_info_v10 {
    // The version of the information record itself, separate from img_version in the definition
    // that follows it.
    uint64_t ii_version;                    // 0
    // Starts at 8, so the image name inside it is at 8 + 8 = 16 of this record.
    sts_image_def_v10_t ii_def;             // 8
    char ii_server[STS_MAX_SERVERNAME];     // 6360
    char ii_lsu[STS_MAX_LSUNAME];           // 6872
    // 6872 + 1024 = 7896 is a multiple of 8, so the 64-bit size needs no padding before it.
    uint64_t ii_size;                       // 7896
    uint64_t ii_fixed;                      // 7904; always 1024
    // Its width puts ii_status in place: 7912 + 4128 = 12040.
    char ii_reserved[4128];                 // 7912
    uint32_t ii_status;                     // 12040
    // Brings the size to 12048, a multiple of 8. The compiler would add these four bytes anyway
    // for the 64-bit fields; named, they can be set like any other field.
    uint32_t ii_pad;                        // 12044
} sts_image_info_v10_t;

// The size is checked besides the offsets because padding after the last field would change no
// offset.
static_assert(sizeof(sts_image_def_v7_t) == 2136, "sts_image_def_v7_t size");
static_assert(offsetof(sts_image_def_v7_t, img_basename) == 0, "v7 image name");
static_assert(offsetof(sts_image_def_v7_t, img_date) == 1024, "v7 date");
static_assert(offsetof(sts_image_def_v7_t, img_fulldate) == 1056, "v7 full date");
static_assert(offsetof(sts_image_def_v7_t, img_policy) == 1088, "v7 policy");
static_assert(offsetof(sts_image_def_v7_t, img_saveas) == 2112, "v7 save-as");
static_assert(offsetof(sts_image_def_v7_t, img_flags) == 2116, "v7 flags");
static_assert(offsetof(sts_image_def_v7_t, img_format) == 2120, "v7 format");

// A change of this size would also move img_reserved2 in the API-10 definition, which embeds the
// record.
static_assert(sizeof(stsshv_isinfo_v701_t) == 2072, "stsshv_isinfo_v701_t size");
static_assert(offsetof(stsshv_isinfo_v701_t, is_master_server) == 0, "master_server");
static_assert(offsetof(stsshv_isinfo_v701_t, is_backup_time) == 512, "backup_time");
static_assert(offsetof(stsshv_isinfo_v701_t, is_copy_number) == 516, "copy_number");
static_assert(offsetof(stsshv_isinfo_v701_t, is_stream_number) == 520, "stream_number");
static_assert(offsetof(stsshv_isinfo_v701_t, is_image_type) == 524, "image_type");
static_assert(offsetof(stsshv_isinfo_v701_t, is_fragment_number) == 528, "fragment_number");
static_assert(offsetof(stsshv_isinfo_v701_t, is_instance_number) == 532, "instance_number");
static_assert(offsetof(stsshv_isinfo_v701_t, is_client) == 536, "client");
static_assert(offsetof(stsshv_isinfo_v701_t, is_slp_name) == 1048, "SLP_name");

static_assert(sizeof(sts_image_def_v10_t) == 6352, "sts_image_def_v10_t size");
static_assert(offsetof(sts_image_def_v10_t, img_version) == 0, "v10 version");
static_assert(offsetof(sts_image_def_v10_t, img_basename) == 8, "v10 image name");
static_assert(offsetof(sts_image_def_v10_t, img_date) == 1032, "v10 date");
static_assert(offsetof(sts_image_def_v10_t, img_fulldate) == 1064, "v10 full date");
static_assert(offsetof(sts_image_def_v10_t, img_policy) == 1096, "v10 policy");
static_assert(offsetof(sts_image_def_v10_t, img_saveas) == 2120, "v10 save-as");
static_assert(offsetof(sts_image_def_v10_t, img_flags) == 2124, "v10 flags");
static_assert(offsetof(sts_image_def_v10_t, img_format) == 2128, "v10 format");
static_assert(offsetof(sts_image_def_v10_t, img_reserved1) == 2144, "v10 reserved 1");
static_assert(offsetof(sts_image_def_v10_t, img_dpa_id) == 2160, "v10 DPA id");
static_assert(offsetof(sts_image_def_v10_t, img_dpa_version) == 2224, "v10 DPA version");
static_assert(offsetof(sts_image_def_v10_t, img_isinfo) == 2256, "v10 image-set information");
static_assert(offsetof(sts_image_def_v10_t, img_reserved2) == 4328, "v10 reserved 2");

// ii_reserved and ii_pad have no offset check of their own: the offset of ii_status fixes the end
// of the first, the total size that of the second.
static_assert(sizeof(sts_image_info_v10_t) == 12048, "sts_image_info_v10_t size");
static_assert(offsetof(sts_image_info_v10_t, ii_version) == 0, "info version");
static_assert(offsetof(sts_image_info_v10_t, ii_def) == 8, "info image definition");
static_assert(offsetof(sts_image_info_v10_t, ii_server) == 6360, "info storage-server name");
static_assert(offsetof(sts_image_info_v10_t, ii_lsu) == 6872, "info LSU name");
static_assert(offsetof(sts_image_info_v10_t, ii_size) == 7896, "info image size");
static_assert(offsetof(sts_image_info_v10_t, ii_fixed) == 7904, "info fixed value");
static_assert(offsetof(sts_image_info_v10_t, ii_status) == 12040, "info status");

}  // extern "C"
