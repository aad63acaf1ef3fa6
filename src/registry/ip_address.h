#pragma once

#include <string>

// True when inet_aton accepts the text and it holds exactly three dots: the
// four-number forms only (decimal, 0-prefixed octal, 0x-prefixed hex).
bool ip_address_is_valid(const std::string& text);
