#pragma once

#include <string_view>

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above
// U+10FFFF. The JSON reader checks only inside strings; texts from a camera
// are checked whole with this.
bool isValidUtf8(std::string_view text);
