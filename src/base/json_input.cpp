#include "base/json_input.h"

#include <string>

JsonTooDeep::JsonTooDeep()
    : std::runtime_error("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels") {}

JsonTooWide::JsonTooWide()
    : std::runtime_error("more than " + std::to_string(kMaxJsonItems) +
                         " members or elements in one object or array") {}
