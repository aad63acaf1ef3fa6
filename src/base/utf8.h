#pragma once

#include <cstddef>
#include <string_view>

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above
// U+10FFFF. The JSON reader checks only inside strings; texts from a camera
// are checked whole with this.
bool isValidUtf8(std::string_view text);

// The length in bytes of the valid UTF-8 sequence that begins at `at`, its
// code point in `codePoint`; 0 when none begins there (`at` inside the text).
std::size_t utf8SequenceAt(std::string_view text, std::size_t at, char32_t& codePoint);
