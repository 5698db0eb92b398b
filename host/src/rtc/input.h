// The viewer's input on "input" and "mouse": the gate that decides, message
// by message, whether it may reach this machine now, the Command-key
// tracking, the hand-over to the input worker, and the remote paste: a Cmd+V
// that carries the viewer's clipboard text waits until the clipboard worker
// has written that text, and the input behind it waits with it.
#pragma once

#include "core/channel.h"
#include "core/json.h"
#include "local_input/local_input.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

namespace rtc {

// Input held behind a remote paste; one more closes the session.
inline constexpr size_t kHeldInputMax = 64;
// How long a paste key waits for its clipboard write. A write normally takes
// milliseconds (it does not wait behind a read of another owner); past this
// the key goes on with whatever the clipboard holds, so that a slow clipboard
// never holds the viewer's typing until it overflows: 64 messages in a second
// is faster than anyone types.
inline constexpr std::chrono::seconds kPasteWait{1};

struct InputGateState {
  // The Cmd+V key message (without "clipboard") waiting for its write, and
  // the input that arrived meanwhile, oldest first.
  std::optional<core::Json> pending_paste;
  std::optional<core::Clock::time_point> paste_deadline;
  std::deque<core::Json> held_input;
  uint8_t meta_keys = 0;  // bit 0 left Command, bit 1 right Command, as the viewer holds them
  bool sent = false;      // input went to the worker since the viewer's input was last released
  bool assist_hold = false;
  std::optional<uint32_t> expected_request_id;           // after a completed monitor switch
  std::optional<uint32_t> expected_overview_generation;  // after an overview request
  // Support sessions that let the viewer control: the local user's activity.
  std::shared_ptr<local_input::LocalInput> local;
};

// The Command bits after one "k" message (or all cleared by "reset").
uint8_t track_meta_keys(uint8_t bits, const core::Json& message);

}  // namespace rtc
