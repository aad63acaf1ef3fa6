#pragma once

#include <functional>
#include <string>
#include <vector>

#include "discovery/scan_types.h"

// Probes every IPv4 network of the host three times and collects the answers
// for about 2 s. `progress` runs on the calling thread with 0, 1, ... 100.
// Throws std::runtime_error when the broadcast list cannot be built; failures
// of single sockets and datagrams are absorbed.
//
// The sockets are read whenever an answer arrives, not only at the end:
// a fleet of thousands answers each probe within milliseconds, far more than
// a receive queue holds. The result is still filed socket by socket in list
// order, each socket's answers in arrival order, and the first bad datagram
// still ends its socket.
ScanResult udpScan(const std::function<void(int)>& progress);
ScanResult udpScan(const std::function<void(int)>& progress, const discovery::ScanOptions& options,
                   discovery::ScanStats* stats);

// Directed broadcast address for an IPv4 address and netmask in dotted text.
// Throws std::invalid_argument (a std::logic_error) when either is not IPv4
// text.
std::string broadcastGen(const std::string& address, const std::string& netmask);

// "255.255.255.255" followed by one address per IPv4 address of the host's
// interfaces, in enumeration order, duplicates kept. Throws
// std::runtime_error when the interfaces cannot be listed.
std::vector<std::string> broadcastAddresses();
// The same list with the networks each address's answers may come from.
std::vector<discovery::ProbeTarget> probeTargets();
