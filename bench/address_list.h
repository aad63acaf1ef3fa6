#pragma once

#include <string>
#include <vector>

// The non-empty lines of the fleet's address list file, in order.
std::vector<std::string> readList(const std::string& path);
