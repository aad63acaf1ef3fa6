// parseJsonInput for nlohmann::json, whose objects are sorted maps, in a
// file of its own for the reason json_input_reader.h gives.
#include "base/json_input_reader.h"

template <>
nlohmann::json parseJsonInput<nlohmann::json>(std::string_view text) {
    return readOutsideJson<nlohmann::json>(text);
}
