// The three maps that turn libcurl results, HTTP statuses and Atmos error
// codes into host statuses.
#include <gtest/gtest.h>

#include "qel_status_map.h"

namespace {

// One row of a table: the code handed to a map and the host status it must return.
struct Case {
    // Wide enough for the HTTP test, which passes it on uncast; the other two tests narrow it to
    // int, so their rows must fit an int.
    long input;
    int expected;
};

TEST(StatusMap, CurlResults) {
    // Only 0 means success. A time-out (28) has a status of its own, apart from the other transfer
    // failures, and an unlisted result, even -1, falls to 2060017 and never to 0.
    const Case cases[] = {
        {0, 0},          {5, 2060019},  {6, 2060019},  {7, 2060019},  {23, 2060019},
        {26, 2060019},   {28, 2060014}, {34, 2060019}, {35, 2060019}, {52, 2060019},
        {55, 2060019},   {56, 2060019},
        // Outside the table: certificate and CA-file failures among them.
        {1, 2060017},    {3, 2060017},  {27, 2060017}, {51, 2060017}, {53, 2060017},
        {58, 2060017},   {60, 2060017}, {77, 2060017}, {92, 2060017}, {-1, 2060017},
    };
    // EXPECT_EQ carries on after a mismatch, so one run reports every wrong row; the streamed
    // input tells which row it was.
    for (const Case& c : cases) EXPECT_EQ(mapCurlCode(static_cast<int>(c.input)), c.expected) << "result " << c.input;
}

TEST(StatusMap, HttpStatuses) {
    // The rows pin the edges: 399 still gives 0 and 400 is the first error, so a redirect such as
    // 301 passes as no error here. 503 is the last to give 2060022; 504 and above fall back to
    // 2060001, as unlisted 4xx statuses do.
    const Case cases[] = {
        {100, 0},       {200, 0},       {201, 0},       {206, 0},       {301, 0},       {399, 0},
        {400, 2060001}, {401, 2060029}, {402, 2060037}, {403, 2060037}, {404, 2060001}, {405, 2060037},
        {406, 2060037}, {407, 2060029}, {408, 2060001}, {409, 2060001}, {416, 2060001}, {417, 2060001},
        {499, 2060001}, {500, 2060022}, {501, 2060022}, {502, 2060022}, {503, 2060022}, {504, 2060001},
        {505, 2060001}, {599, 2060001}, {600, 2060001},
    };
    for (const Case& c : cases) EXPECT_EQ(mapHttpStatus(c.input), c.expected) << "HTTP " << c.input;
}

TEST(StatusMap, AtmosErrorCodes) {
    // Neighbouring codes can differ, so a range test would not do: 1029 gives 2060022, 1030 gives
    // 2060001 and 1032 gives 2060029. Unknown codes such as -5 and 9999 give 2060001, not the curl
    // map's 2060017.
    const Case cases[] = {
        {0, 0},          {1001, 2060022}, {1007, 2060022}, {1013, 2060022}, {1019, 2060022},
        {1024, 2060022}, {1025, 2060022}, {1026, 2060022}, {1027, 2060022}, {1028, 2060022},
        {1029, 2060022}, {1003, 2060018}, {1005, 2060018}, {1008, 2060018}, {1006, 2060005},
        {1009, 2060037}, {1015, 2060029}, {1032, 2060029}, {1033, 2060029}, {1016, 2060006},
        {1002, 2060001}, {1004, 2060001}, {1010, 2060001}, {1031, 2060001}, {1030, 2060001},
        {-5, 2060001},   {9999, 2060001},
    };
    for (const Case& c : cases) EXPECT_EQ(mapAtmosErrorCode(static_cast<int>(c.input)), c.expected) << "code " << c.input;
}

}  // namespace
