#pragma once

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

// True when no array or object in `text` lies more than `maxDepth` levels
// deep (the outermost value is level 1). Only brackets outside strings
// count; the text need not be valid JSON.
bool nestingWithin(std::string_view text, int maxDepth = kMaxJsonDepth);

// Thrown for input that is nested too deep, as the reader's own errors are
// thrown for input that is not JSON.
class JsonTooDeep : public std::runtime_error {
public:
    JsonTooDeep();
};

// Parses outside input into a JSON value of type J (nlohmann::json or
// ordered_json). Throws JsonTooDeep, or the reader's parse_error.
template <class J>
J parseJsonInput(std::string_view text) {
    if (!nestingWithin(text))
        throw JsonTooDeep();
    return J::parse(text.begin(), text.end());
}
