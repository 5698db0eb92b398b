// Support sessions: the local user stays in charge. Whether the viewer may
// act right now is condensed into one control state ("remote", "local",
// "paused", "view"); every change is numbered with a support generation that
// the viewer echoes as "g" in its input and clipboard messages, so anything
// stamped with an older generation is refused. The handlers
// (`Engine::send_support_state`, the application's "support-policy" and
// "assist-input-hold") are in support.cpp.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rtc {

enum class ControlState { Remote, Local, Paused, View };

std::string_view control_state_name(ControlState state);

// What decides the control state, read from the session at one moment.
struct ControlInputs {
  bool input_allowed = false;   // the policy lets the viewer control
  bool video_started = false;
  bool assist_hold = false;
  bool app_paused = false;
  bool watch = false;           // a local-input watch exists
  bool watch_enabled = false;   // and can still see the local user
  bool local_active = false;    // the local user acts now, or did within the hold
};

ControlState evaluate_control(const ControlInputs& in);

// The next support generation: raised by one, never 0.
inline uint32_t next_support_generation(uint32_t g) { return g == UINT32_MAX ? 1 : g + 1; }

struct SupportState {
  uint32_t generation = 0;        // the support generation ("g")
  uint32_t owner_generation = 0;  // part of the clipboard owner token
  bool app_paused = false;
  std::optional<ControlState> announced;
  // The newest "support-control" text not yet taken by "ctl"; only the
  // latest state is ever delivered.
  std::optional<std::string> pending_control;
};

// Does a message stamped with "g" fit the announced state? Input needs the
// state "remote" (the gate checks the rest); so does clipboard text.
bool support_generation_matches(const SupportState& s, const core::Json& message);

// The host's clipboard text on "clipboard" in a support session.
std::string support_clipboard_json(const std::string& text, uint32_t generation);

}  // namespace rtc
