// parseJsonInput for nlohmann::ordered_json, in a file of its own for the
// reason json_input_reader.h gives.
#include "base/json_input_reader.h"

template <>
nlohmann::ordered_json parseJsonInput<nlohmann::ordered_json>(std::string_view text) {
    return readOutsideJson<nlohmann::ordered_json>(text);
}
