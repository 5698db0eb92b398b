// --type-lab: types a fixed Korean or English test text into the window in
// front, as physical key presses, so that a person can compare what shows up
// with what should.
#pragma once

#include "core/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace input {

struct LabKey {
  std::string code;  // DOM code
  bool down = false;
};

// The key events of "korean" or "english"; empty for any other value.
std::vector<LabKey> type_lab_events(std::string_view value);

// Prints the header, waits 3 s, types the text 40 ms per event and prints
// the count. Any value but "korean" and "english" is an error.
core::Result<void> type_lab(std::string_view value);

}  // namespace input
