// The configuration property-list text: the live settings of an open server
// as entries "name=...,description=...,type=...,value=...,fixed=...;" and the
// check of such a text before it replaces the configuration files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct stsp_server_handle_s;

// Only this much of a text is looked at; items and fields are cut to 1023
// characters and at most 512 of each are taken.
constexpr size_t kConfigTextLimit = 4095;
constexpr size_t kConfigPieceLimit = 1023;
constexpr size_t kConfigPieceCount = 512;
constexpr size_t kConfigDelimiterLimit = 15;
// Longest LSU name the text may set.
constexpr size_t kMaxConfigLsuName = 50;

// Writes the entries of the handle's live settings into text and their length
// (no terminator) into length. Answers 0.
int read_config_buffer(stsp_server_handle_s* handle, std::string& text, uint32_t& length);

// Checks a host text; when every entry is acceptable rewrites the
// configuration files from the live settings changed by the entries and
// answers 0. Otherwise answers 2060022 with the reasons in errorBuffer (cut to
// errorBufferSize - 1 characters, terminated; nothing written for size 0) and
// leaves the files as they were; a file that cannot be written answers
// 2060017 with its reason there. The handle is only read.
int write_config_buffer(stsp_server_handle_s* handle, const char* text, char* errorBuffer,
                        uint32_t errorBufferSize);

// The non-empty pieces of text (cut to its first 4095 characters) between any
// of the delimiters (the first 15 count): at most 512 pieces of at most 1023
// characters. With cut every piece goes through truncateAtBadKeyChar.
std::vector<std::string> splitString(const std::string& text, const char* delimiters, bool cut);

// Ends piece at the first character before its first "=" that is neither an
// ASCII letter or digit nor one of "~_.-"; what follows the "=" is kept.
void truncateAtBadKeyChar(std::string& piece);

// 2060022 when one of the first count characters of name is in characters,
// else 0.
int checkInvalidChars(const char* name, const char* characters, size_t count);
