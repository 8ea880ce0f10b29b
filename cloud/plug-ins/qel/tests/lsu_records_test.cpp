// The converters between the host's LSU records of API 9 and 11, byte for
// byte, and the LSU object's metadata.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "qel_lsu.h"

namespace {

// Every byte of a record set to a pattern that tells the offsets apart.
template <typename Record>
std::unique_ptr<Record> patterned(unsigned char seed) {
    std::unique_ptr<Record> record(new Record());
    unsigned char* bytes = reinterpret_cast<unsigned char*>(record.get());
    for (size_t i = 0; i < sizeof(Record); ++i) bytes[i] = static_cast<unsigned char>(seed + i * 7);
    return record;
}

// A text field holding a short text, its terminator and then bytes that are
// not text: only the text crosses.
template <size_t N>
void shortText(char (&field)[N], const char* text) {
    std::memset(field, 'Z', N);
    std::strcpy(field, text);
}

const unsigned char* bytesOf(const void* record) { return static_cast<const unsigned char*>(record); }

void expectBytes(const void* got, const std::vector<unsigned char>& expected) {
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(bytesOf(got)[i], expected[i]) << "byte " << i;
    }
}

// Where the eleven shared fields of the API-9 definition lie, and how wide.
struct Field {
    size_t offset;
    size_t width;
    bool text;
};
const Field kDefFields[] = {{0, 1024, true},    {1024, 4, false}, {1028, 4, false}, {1032, 1024, true},
                            {2056, 2048, true}, {4104, 4, false}, {4108, 4, false}, {4112, 8, false},
                            {4120, 8, false},   {4128, 8, false}, {4136, 64, true}};

// The API-9 definition's fields placed into a zeroed buffer at base + shift:
// numbers whole, texts up to their terminator.
void placeDefinition(std::vector<unsigned char>& out, size_t shift, const sts_lsu_def_v9_t& in) {
    for (const Field& f : kDefFields) {
        const unsigned char* from = bytesOf(&in) + f.offset;
        size_t length = f.text ? strnlen(reinterpret_cast<const char*>(from), f.width) : f.width;
        std::memcpy(out.data() + shift + f.offset, from, length);
    }
}

std::unique_ptr<sts_lsu_def_v9_t> sampleV9() {
    auto v9 = patterned<sts_lsu_def_v9_t>(3);
    shortText(v9->sld_name, "lsu1");
    shortText(v9->sld_text1, "first text");
    shortText(v9->sld_text2, "second text");
    std::memset(v9->sld_text3, 'T', sizeof v9->sld_text3);  // fills its field
    return v9;
}

}  // namespace

TEST(LsuRecords, DefinitionV11ToV9) {
    auto v11 = patterned<sts_lsu_def_v11_t>(1);
    shortText(v11->sld_name, "lsu1");
    shortText(v11->sld_text1, "first text");
    std::memset(v11->sld_text2, 'S', sizeof v11->sld_text2);
    shortText(v11->sld_text3, "third");
    auto v9 = patterned<sts_lsu_def_v9_t>(9);
    convertLsuDefV11ToV9(v11.get(), v9.get());

    // The v11 fields are the v9 fields 8 bytes on.
    sts_lsu_def_v9_t shifted;
    std::memcpy(&shifted, bytesOf(v11.get()) + 8, sizeof shifted);
    std::vector<unsigned char> expected(sizeof(sts_lsu_def_v9_t), 0);
    placeDefinition(expected, 0, shifted);
    expectBytes(v9.get(), expected);

    // No input: all zeros.
    convertLsuDefV11ToV9(nullptr, v9.get());
    expectBytes(v9.get(), std::vector<unsigned char>(sizeof(sts_lsu_def_v9_t), 0));
}

TEST(LsuRecords, DefinitionV9ToV11) {
    auto v9 = sampleV9();
    auto v11 = patterned<sts_lsu_def_v11_t>(5);
    convertLsuDefV9ToV11(v9.get(), v11.get());
    std::vector<unsigned char> expected(sizeof(sts_lsu_def_v11_t), 0);
    expected[0] = 9;  // version, the two trailing words 0
    placeDefinition(expected, 8, *v9);
    expectBytes(v11.get(), expected);
}

TEST(LsuRecords, InformationV9ToV11) {
    auto info9 = patterned<sts_lsu_info_v9_t>(11);
    std::memset(info9->sli_server_name, 'n', sizeof info9->sli_server_name);  // no terminator
    auto def = sampleV9();
    info9->sli_def = *def;
    auto info11 = patterned<sts_lsu_info_v11_t>(13);
    convertLsuInfoV9ToV11(info9.get(), info11.get());

    std::vector<unsigned char> expected(sizeof(sts_lsu_info_v11_t), 0);
    expected[0] = 9;
    std::memset(expected.data() + 8, 'n', 512);
    expected[520] = 9;
    placeDefinition(expected, 528, *def);
    std::memcpy(expected.data() + 4736, bytesOf(info9.get()) + 4712, 40);
    expectBytes(info11.get(), expected);
}

TEST(LsuRecords, LsuObjectMetadata) {
    MetadataList metadata;
    buildLsuMetadata("lsu1", metadata);
    EXPECT_EQ(metadata.joinMetadata(true), "is_lsu=1");
    EXPECT_EQ(metadata.joinMetadata(false), "image_version=1.0,lsu_name=lsu1");
}
