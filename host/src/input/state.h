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

// Characters of "text" messages that could not be typed, by cause; a cause
// is logged when it first happens, with its count.
struct TextDropped {
  uint64_t no_display = 0;  // no X display, or it went away
  uint64_t no_key = 0;      // no key of their own and no spare keycode left
};

struct InputState {
  std::optional<pipeline::MonitorInfo> display;  // for input without a display of its own
  std::set<std::string> held;                    // DOM codes of keys held down
  std::array<bool, 5> buttons{};                 // viewer buttons 0..4
  Caps caps = Caps::Unknown;                     // as remote input last left it
  TextDropped text_dropped;
};

}  // namespace input
