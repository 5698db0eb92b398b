// One viewer input message ("k", "mm", "mr", "mb", "mw", "text", "reset")
// turned into injected events, with the state of what remote input holds.
// Runs only on the thread that owns the InputState. With the input recorder
// on, messages and releases are recorded instead.
#pragma once

#include "core/json.h"
#include "input/state.h"
#include "local_input/snapshot.h"
#include "pipeline/monitors.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace input {

// Viewer deltas ("mr", and the worker's merged sums) are cut to this many
// pixels per axis before use: a finite 1e300 must not reach an integer.
inline constexpr double kMaxPointerDelta = 32767.0;

// Any finite JSON number; nullopt for a missing, non-numeric or non-finite value.
std::optional<double> json_finite_f64(const core::Json& message, std::string_view key);

// Asked between the pieces of a "text" message: false drops the rest of it.
using StillWanted = std::function<bool()>;

void apply_viewer_input(InputState& state, const core::Json& message,
                        const std::optional<pipeline::MonitorInfo>& display, const StillWanted& wanted = {});

// The display of input that brings none of its own.
void set_input_display(InputState& state, const pipeline::MonitorInfo& display);

// Releases what remote input holds; with a snapshot, what the local user
// holds stays down (and its modifiers stay in the flags).
void release_all_input(InputState& state, const std::optional<local_input::LocalSnapshot>& snapshot);

// Posts one pointer event on the message's display, else the stored one;
// without either nothing happens. True when the event was posted.
bool post_mouse(InputState& state, const std::optional<pipeline::MonitorInfo>& display, int kind, uint32_t button,
                bool pressed, double x, double y);

}  // namespace input
