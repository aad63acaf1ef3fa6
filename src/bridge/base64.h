#pragma once

#include <optional>
#include <string>

// Standard alphabet, padded with "=". Decoding is strict: the length must be a
// multiple of four, only alphabet characters may appear before the padding,
// at most two "=" end the text, and the unused bits of the last group must be
// zero, so every byte string has exactly one accepted text.
std::string base64Encode(const std::string& bytes);
std::optional<std::string> base64Decode(const std::string& text);
