// The offer's pure helpers: the support offer's monitor.
#pragma once

#include "pipeline/monitors.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace rtc {

// The first display in list order with that number.
std::optional<pipeline::MonitorInfo> find_monitor(const std::vector<pipeline::MonitorInfo>& list, uint32_t number);
// A support offer's monitor text: unsigned 32-bit decimal, one leading "+" allowed.
std::optional<uint32_t> parse_monitor_number(std::string_view text);

}  // namespace rtc
