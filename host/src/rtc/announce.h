// What the session announces on "ctl": the "started" message and the cursor
// messages ("cursor", "cursorvis").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace rtc {

// Cursor state that outlives a session.
struct CursorState {
  std::optional<std::pair<std::string, uint32_t>> cursor;  // last "cursor" text with a shape, its id
  uint8_t main_visible = 2, visible_sent = 2;              // 0 off, 1 on, 2 unknown

  void reset() { *this = {}; }
};

}  // namespace rtc
