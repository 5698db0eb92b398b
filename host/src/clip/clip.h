// Cursor confinement: the thread "clip" keeps this machine's pointer inside
// the rectangle the application last sent, or frees it.
#pragma once

#include "core/channel.h"
#include "core/error.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace clip {

// left, top, right, bottom (right and bottom exclusive); absent releases.
using ClipRect = std::array<int32_t, 4>;
using ClipSender = core::Sender<std::optional<ClipRect>>;

// Whether the input recorder is on: then no confinement is ever applied.
using RecordingCheck = std::function<bool()>;

// Starts the detached thread "clip"; its channel's sending end.
core::Result<ClipSender> spawn_cursor_clip(RecordingCheck recording);

// The thread body: applies each message until the channel closes, then frees
// the pointer.
void cursor_clip_loop(core::Receiver<std::optional<ClipRect>> rx, const RecordingCheck& recording);

}  // namespace clip
