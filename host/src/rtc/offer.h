// The offer's pure helper: the support offer's monitor.
#pragma once

#include "pipeline/monitors.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace rtc {

// The first display in list order with that number.
std::optional<pipeline::MonitorInfo> find_monitor(const std::vector<pipeline::MonitorInfo>& list, uint32_t number);

}  // namespace rtc
