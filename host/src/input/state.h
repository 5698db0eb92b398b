// What remote input holds on this machine: owned by the thread that injects
// (the input worker, or the keyboard test on its own copy).
#pragma once

#include "pipeline/monitors.h"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace input {

enum class Caps : uint8_t { Off = 0, On = 1, Unknown = 2 };

struct InputState {
  std::optional<pipeline::MonitorInfo> display;  // for input without a display of its own
  std::set<std::string> held;                    // DOM codes of keys held down
  std::array<bool, 5> buttons{};                 // viewer buttons 0..4
  Caps caps = Caps::Unknown;                     // as remote input last left it
};

}  // namespace input
