#pragma once

// A simulated camera's configuration as the discovery and task tests need
// it: an address, a serial (its model derived from it) and a fault.

#include <string>

#include "camsim.h"

namespace quelt::test {

inline camsim::CameraConfig cameraAt(const std::string& ip, const std::string& serial,
                                     camsim::Fault fault = camsim::Fault::None) {
    camsim::CameraConfig config;
    config.ip = ip;
    config.serial = serial;
    config.model = "QC-" + serial;
    config.fault = fault;
    return config;
}

} // namespace quelt::test
