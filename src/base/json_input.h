#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// JSON from outside the program (cameras, anything answering at a listed
// address): read with limits a real camera never comes near.
//
// The reader itself takes any depth, but copying a parsed value recurses
// once per level: a few thousand nested objects overflow a thread's stack
// and end the whole program. Every such text is therefore measured before
// it is parsed, and a deeper one is refused like text that is not JSON.
inline constexpr int kMaxJsonDepth = 64;

// Members of one object, elements of one array. A camera's objects hold a
// few dozen members. Its longest list is a poll answer's messages, and the
// client polls again as soon as an answer is handled, so they pile up only
// for the time one answer takes: 4096 chunk responses would be 256 MiB taken
// in by one camera meanwhile, several whole images. Without a limit a 1 MiB
// answer holds some 130 000 tiny members, and everything that reads an
// object afterwards (a look-up walks an ordered object's members) pays for
// each of them.
inline constexpr std::size_t kMaxJsonItems = 4096;

// What the pre-scan found.
enum class JsonShape { Within, TooDeep, TooWide };

// Looks at `text` once, without building anything: TooDeep when an array or
// object lies more than `maxDepth` levels deep (the outermost value is level
// 1), TooWide when one holds more than `maxItems` members or elements.
// Only structure outside strings counts; the text need not be valid JSON.
JsonShape jsonShape(std::string_view text, int maxDepth = kMaxJsonDepth,
                    std::size_t maxItems = kMaxJsonItems);

// The depth alone: true when no array or object lies deeper than `maxDepth`.
bool nestingWithin(std::string_view text, int maxDepth = kMaxJsonDepth);

// Both limits at their defaults.
inline bool jsonWithinLimits(std::string_view text) {
    return jsonShape(text) == JsonShape::Within;
}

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

// Throws JsonTooDeep or JsonTooWide when `text` is outside the limits.
void checkJsonShape(std::string_view text);

// Parses outside input into a JSON value of type J (nlohmann::json or
// ordered_json). Throws JsonTooDeep, JsonTooWide, or the reader's
// parse_error.
template <class J>
J parseJsonInput(std::string_view text) {
    checkJsonShape(text);
    return J::parse(text.begin(), text.end());
}

// The insertion-ordered value is built by a reader of its own: the
// library's finds each new key by walking the members read before it, n²/2
// string comparisons for n members (seconds for a megabyte of them), while
// this one keeps an index per object. Duplicate keys end as the library's
// do: the first one's place, the last one's value.
template <>
nlohmann::ordered_json parseJsonInput<nlohmann::ordered_json>(std::string_view text);
