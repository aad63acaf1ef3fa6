#pragma once

#include <nlohmann/json.hpp>

// The program's JSON value. Camera objects keep their key order: the camera
// reads the LAN object back in the order it sent it, and the bridge's
// requests are read member by member in the order written.
using Json = nlohmann::ordered_json;
