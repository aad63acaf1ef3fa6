#pragma once

#include <optional>
#include <string>

#include <netinet/in.h>

// The one reading of a camera's address text, shared by every connection
// the program makes: the socket layer's classic parser (inet_aton), which
// also takes octal ("010") and hexadecimal ("0x0a") parts, as the registry's
// validity rule does. A connection must reach the host that the entry's text
// names under that rule, whatever another parser would make of it.
std::optional<in_addr> parseIpv4(const std::string& text);

// The address as plain dotted decimal ("010.1.2.3" -> "8.1.2.3"); the text
// unchanged when it is no IPv4 address.
std::string dottedDecimal(const std::string& text);
