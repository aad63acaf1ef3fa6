#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Same alias as the registry's: answers keep their key order like every
// other camera object in the program.
using Json = nlohmann::ordered_json;

// Sender address -> value of its last accepted answer, in the order in which
// the addresses first answered.
using ScanResult = std::vector<std::pair<std::string, Json>>;

namespace discovery {

// UDP port on which cameras wait for the probe.
inline constexpr unsigned short kPort = 43719;
// The probe, sent without terminator.
inline constexpr std::string_view kProbe = "QUELT-DETECT";
// Longest answer a camera may send; anything longer is a bad datagram.
inline constexpr std::size_t kMaxAnswerBytes = 200;

// Acceptance of one received datagram: at most kMaxAnswerBytes of valid
// UTF-8 holding exactly one JSON value. Never throws.
std::optional<Json> parseAnswer(std::string_view datagram);

// Files an accepted answer: a sender already in `result` gets the new value
// in its old place, a new sender goes to the end.
void storeAnswer(ScanResult& result, std::string sender, Json value);

} // namespace discovery

// Probes every IPv4 network of the host three times and collects the answers
// for about 2 s. `progress` runs on the calling thread with 0, 1, ... 100.
// Throws std::runtime_error when the broadcast list cannot be built; failures
// of single sockets and datagrams are absorbed.
ScanResult udpScan(const std::function<void(int)>& progress);

// Directed broadcast address for an IPv4 address and netmask in dotted text.
// Throws std::invalid_argument (a std::logic_error) when either is not IPv4
// text.
std::string broadcastGen(const std::string& address, const std::string& netmask);

// "255.255.255.255" followed by one address per IPv4 address of the host's
// interfaces, in enumeration order, duplicates kept. Throws
// std::runtime_error when the interfaces cannot be listed.
std::vector<std::string> broadcastAddresses();
