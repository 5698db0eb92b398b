// The keys and buttons the local user holds at one moment: what a release on
// the viewer's behalf must leave down.
#pragma once

#include <array>
#include <cstdint>
#include <set>

namespace local_input {

struct LocalSnapshot {
  std::set<int32_t> keys;        // macOS key codes (negative: keys outside the key table)
  std::array<bool, 5> buttons{};  // viewer buttons 0..4
};

}  // namespace local_input
