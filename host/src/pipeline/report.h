// What the engine reports about the machine: the host report (the body of
// "ready" and "status"), the permission and virtual-display values and the
// encoder-driver texts.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <utility>

namespace pipeline {

inline constexpr const char* kVersion = "0.1.24";

core::Json probe_json(const std::string& udp, const std::optional<std::string>& srflx, const std::string& nat);
core::Json permissions_json();
core::Json vdisplay_json();
std::pair<std::string, std::string> encoder_driver_info();

// Whether H.264 and H.265 can be encoded: asked once per process, every
// reader waits for that one answer.
std::pair<bool, bool> encoder_support();

}  // namespace pipeline
