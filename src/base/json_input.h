#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

// JSON from outside the program (cameras, anything answering at a listed
// address): read with limits a real camera never comes near. The reader
// counts them itself as it builds the value, so what is measured is exactly
// what is read.
//
// The library's reader takes any depth, but copying a parsed value recurses
// once per level: a few thousand nested objects overflow a thread's stack
// and end the whole program. A deeper text is therefore refused like text
// that is not JSON, at the first level too deep.
inline constexpr int kMaxJsonDepth = 64;

// Members of one object, elements of one array. A camera's objects hold a
// few dozen members. Its longest list is a poll answer's messages, and the
// client polls again as soon as an answer is handled, so they pile up only
// for the time one answer takes: 4096 chunk responses would be 256 MiB taken
// in by one camera meanwhile, several whole images. Without a limit a 1 MiB
// answer holds some 130 000 tiny members, and everything that reads an
// object afterwards (a look-up walks an ordered object's members) pays for
// each of them. Members count as written: a repeated key is one more.
inline constexpr std::size_t kMaxJsonItems = 4096;

// Thrown for input that is nested too deep, as the reader's own errors are
// thrown for input that is not JSON.
class JsonTooDeep : public std::runtime_error {
public:
    JsonTooDeep();
};

// Thrown for input with an object or array of more than kMaxJsonItems.
class JsonTooWide : public std::runtime_error {
public:
    JsonTooWide();
};

// Parses outside input into a value of type J, nlohmann::json or
// nlohmann::ordered_json, in one pass that keeps to both limits. Throws
// JsonTooDeep, JsonTooWide, or the reader's parse_error (or its out_of_range
// for a number too large for a double).
//
// A NUL byte anywhere or a leading byte-order mark makes the text not JSON.
// The library's reader would take a NUL outside a string for the end of the
// text, leaving whatever follows unread, and would pass over the mark;
// neither belongs in JSON sent over a network.
//
// Objects are built as the library builds them, except that an ordered
// object's keys are found through an index: the library's ordered reader
// walks the members read before each new key, n²/2 string comparisons for n
// members (seconds for a megabyte of them). Duplicate keys end as the
// library's do: the last one's value, in the first one's place.
template <class J>
J parseJsonInput(std::string_view text);

template <>
nlohmann::json parseJsonInput<nlohmann::json>(std::string_view text);

template <>
nlohmann::ordered_json parseJsonInput<nlohmann::ordered_json>(std::string_view text);
