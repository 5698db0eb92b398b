// The cursor sent apart from the video, and the process-wide keep-awake count.
#include "native/vxm.h"
#include "pipeline/capture.h"

#include <cstring>
#include <mutex>

namespace pipeline {

// Succeeds only when the native read returns 1, both sides are nonzero, and width*height*4 RGBA
// bytes fit the buffer. Example: a 32x32 cursor copies 4096 bytes out of the reused state buffer.
std::optional<CursorShape> read_cursor(CursorState& state) {
  uint32_t width = 0, height = 0, hot_x = 0, hot_y = 0;
  int r = vxm_cursor_read(state.display_id, state.target_width, state.buffer.data(), state.buffer.size(), &width,
                          &height, &hot_x, &hot_y);
  if (r != 1 || width == 0 || height == 0) return std::nullopt;
  uint64_t bytes = uint64_t{width} * height * 4;
  if (bytes > state.buffer.size()) return std::nullopt;
  CursorShape shape;
  shape.rgba.assign(state.buffer.begin(), state.buffer.begin() + static_cast<std::ptrdiff_t>(bytes));
  shape.width = width;
  shape.height = height;
  shape.hot_x = hot_x;
  shape.hot_y = hot_y;
  return shape;
}

// Builds an update holding only what changed since the last one sent, or nothing when neither
// shape nor visibility changed.
std::optional<CursorUpdate> cursor_update(CursorState& state, std::optional<CursorShape> shape, uint8_t visible) {
  CursorUpdate update;
  bool changed = false;
  // A missing shape leaves the stored shape alone. An equal shape is not resent.
  if (shape && (!state.last_shape || *state.last_shape != *shape)) {
    state.last_shape = shape;
    update.shape = std::move(shape);
    changed = true;
  }
  // A visibility value of 2 is never sent or stored. A stored 2 lets the next 0 or 1 through.
  if (visible != 2 && (visible != state.last_visible || state.last_visible == 2)) {
    state.last_visible = visible;
    update.visible = visible;
    changed = true;
  }
  if (!changed) return std::nullopt;
  return update;
}

namespace {
// This is the process-wide count of keep-awake holders. The native switch is called only when the
// count goes from 0 to 1 and from 1 to 0.
std::mutex g_awake_mutex;
uint32_t g_awake_count = 0;
}  // namespace

void keep_awake_acquire() {
  std::lock_guard lock(g_awake_mutex);
  if (g_awake_count++ == 0) vxm_keep_awake(1);
}

void keep_awake_release() {
  std::lock_guard lock(g_awake_mutex);
  // A release with no holders is ignored, so the count never wraps below zero.
  if (g_awake_count == 0) return;
  if (--g_awake_count == 0) vxm_keep_awake(0);
}

}  // namespace pipeline
