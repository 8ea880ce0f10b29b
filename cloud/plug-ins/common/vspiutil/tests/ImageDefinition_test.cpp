/*
 * Checks that the image definition classes turn the fixed-size character fields and numbers of a
 * host record into strings and values of their own. Each test fills a C record, builds the
 * definition from it and compares the getters. The version 10 test also wipes the record before
 * reading, so a definition that merely pointed at it would fail. The other tests cover an all-zero
 * record and the older version 7 record, which the base class reads.
 */
#include "ImageDefinitionV10.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using Qstr::Plugin::Common::ImageDefinition;
using Qstr::Plugin::Common::ImageDefinitionV10;

namespace {

// Copies without adding a terminator and never past the field, whose size N is taken from the
// array itself. A value shorter than the field ends properly only if the field was zeroed first,
// hence the memset before such calls.
template <size_t N>
void put(char (&field)[N], const std::string& s) {
    std::memcpy(field, s.data(), std::min(N, s.size()));
}

TEST(ImageDefinitionV10, GettersReadTheHostRecord) {
    sts_image_def_v10_t def;
    // A getter that runs past its field would pick up "Z" characters (0x5A), where a zeroed record
    // would hide the mistake.
    std::memset(&def, 0x5A, sizeof def);  // garbage everywhere the host leaves it
    def.img_version = 10;
    std::memset(def.img_basename, 0, sizeof def.img_basename);
    put(def.img_basename, "client1_1366357200 with blanks");
    std::memset(def.img_date, 0, sizeof def.img_date);
    put(def.img_date, "1366357200");
    put(def.img_fulldate, std::string(sizeof def.img_fulldate, 'F'));  // no NUL: stops at the field's end
    std::memset(def.img_policy, 0, sizeof def.img_policy);
    put(def.img_policy, "daily");
    def.img_saveas = 2;
    // The highest and lowest bits are both set, so a getter that narrows the flags or loses the
    // top bit shows up.
    def.img_flags = 0x80000001u;
    put(def.img_format, std::string(sizeof def.img_format, 'X'));
    std::memset(def.img_dpa_id, 0, sizeof def.img_dpa_id);
    put(def.img_dpa_id, "Shelvanta");
    std::memset(def.img_dpa_version, 0, sizeof def.img_dpa_version);
    put(def.img_dpa_version, "SHV_75");
    // Zeroing the whole nested record once gives each of its strings a terminator before the put
    // calls below.
    std::memset(&def.img_isinfo, 0, sizeof def.img_isinfo);
    put(def.img_isinfo.is_master_server, "master");
    def.img_isinfo.is_backup_time = 1366357200u;
    def.img_isinfo.is_copy_number = 1;
    def.img_isinfo.is_stream_number = 2;
    def.img_isinfo.is_image_type = 3;
    def.img_isinfo.is_fragment_number = 4;
    def.img_isinfo.is_instance_number = 5;
    put(def.img_isinfo.is_client, "client1");
    put(def.img_isinfo.is_slp_name, "slp-a");

    ImageDefinitionV10 d(def);
    std::memset(&def, 0, sizeof def);  // the definition keeps its own copy

    EXPECT_EQ(d.getVersion(), 10u);
    EXPECT_EQ(d.getBaseName(), "client1_1366357200 with blanks");
    EXPECT_EQ(d.getDate(), "1366357200");
    // 32 is the full size of the date field, and 16 below that of the format field: not a
    // character is lost when no terminator is there.
    EXPECT_EQ(d.getFullDate(), std::string(32, 'F'));
    EXPECT_EQ(d.getPolicy(), "daily");
    EXPECT_EQ(d.getFormat(), std::string(16, 'X'));
    EXPECT_EQ(d.getSaveAs(), 2u);
    EXPECT_EQ(d.getFlags(), 0x80000001u);
    EXPECT_EQ(d.getIsid().getDpaId(), "Shelvanta");
    EXPECT_EQ(d.getIsid().getDpaVersion(), "SHV_75");
    const stsshv_isinfo_v701_t& info = d.getIsid().getInfo();
    // The nested information comes back as the C record, not as strings, so its text fields are
    // compared as C strings.
    EXPECT_STREQ(info.is_master_server, "master");
    EXPECT_EQ(info.is_backup_time, 1366357200u);
    EXPECT_EQ(info.is_copy_number, 1u);
    EXPECT_EQ(info.is_stream_number, 2u);
    EXPECT_EQ(info.is_image_type, 3u);
    EXPECT_EQ(info.is_fragment_number, 4u);
    EXPECT_EQ(info.is_instance_number, 5u);
    EXPECT_STREQ(info.is_client, "client1");
    EXPECT_STREQ(info.is_slp_name, "slp-a");
}

TEST(ImageDefinitionV10, ZeroRecordGivesEmptyValues) {
    sts_image_def_v10_t def;
    std::memset(&def, 0, sizeof def);
    ImageDefinitionV10 d(def);
    EXPECT_EQ(d.getBaseName(), "");
    EXPECT_EQ(d.getIsid().getDpaId(), "");
    EXPECT_EQ(d.getIsid().getInfo().is_backup_time, 0u);
    // A version 10 definition can be handed to code that knows only the base class, and the base
    // getters see the same record.
    const ImageDefinition& base = d;
    EXPECT_EQ(base.getFlags(), 0u);
}

TEST(ImageDefinition, ReadsTheApi7Record) {
    sts_image_def_v7_t def;
    std::memset(&def, 0, sizeof def);
    put(def.img_basename, "img");
    put(def.img_date, "d");
    put(def.img_fulldate, "fd");
    put(def.img_policy, "p");
    put(def.img_format, "fmt");
    def.img_saveas = 7;
    def.img_flags = 9;
    ImageDefinition d(def);
    EXPECT_EQ(d.getBaseName(), "img");
    EXPECT_EQ(d.getDate(), "d");
    EXPECT_EQ(d.getFullDate(), "fd");
    EXPECT_EQ(d.getPolicy(), "p");
    EXPECT_EQ(d.getFormat(), "fmt");
    EXPECT_EQ(d.getSaveAs(), 7u);
    EXPECT_EQ(d.getFlags(), 9u);
}

}  // namespace
