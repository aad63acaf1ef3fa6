/*
 * Copies file lines into a vector; a failed open yields none.
 */
#include "address_list.h"

#include <fstream>

std::vector<std::string> readList(const std::string& path) {
    std::vector<std::string> ips;
    std::ifstream in(path);
    std::string line;
    // Lines of only spaces are kept.
    while (std::getline(in, line))
        if (!line.empty())
            ips.push_back(line);
    return ips;
}
