#pragma once

#include <string>

#include "base/json.h"

// The camera parses our JSON byte-exactly in two places, so the text form is
// fixed here rather than left to the library's dump():
//
// Both forms keep members in insertion order, write \" \\ \b \f \n \r \t
// and every other character outside space..tilde (DEL included) as \uXXXX
// with lowercase hex, a surrogate pair beyond U+FFFF; numbers in their
// shortest round-trip form.
//
// bridgeJson: ", " and ": " as separators; the bridge request wrapper and
// its data objects.
// compactJson: bare "," and ":"; the LAN settings object.
//
// Both throw std::invalid_argument for a string that is not valid UTF-8.
std::string bridgeJson(const Json& value);
std::string compactJson(const Json& value);
