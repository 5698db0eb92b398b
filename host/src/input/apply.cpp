/*
 * Turns each viewer input message into key, mouse, scroll and text calls on the vxm layer, or only
 * records it when an input recorder is set. InputState tracks what the viewer holds down: key
 * codes in `held`, the five buttons, the Caps Lock state and the fallback display. Moves use the
 * held buttons to become drags, and `release_all_input` uses the same record to send a release for
 * everything still down. Text is split into runs, and characters the layer cannot type are counted
 * per cause.
 */
#include "input/apply.h"

#include "core/log.h"
#include "input/keycodes.h"
#include "native/vxm.h"
#include "record/recorder.h"
#include "text/split.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace input {
namespace {

auto logger() { return core::log::get("vexlor_host::input"); }

// Run length handed to split_text_input, in UTF-16 units.
constexpr size_t kTextRunUnits = 20;

// The button a move drags with: the first held of 0..3, else 4, else none.
std::optional<uint32_t> held_button(const InputState& state) {
  // Index order decides: with buttons 2 and 0 both held, the drag uses 0.
  for (uint32_t b = 0; b < 5; ++b)
    if (state.buttons[b]) return b;
  return std::nullopt;
}

// Rounds, then clamps before the cast, because casting an out-of-range double to int32_t is
// undefined. For example, 3e10 becomes 2147483647 and -2.5 becomes -3.
int32_t saturate_i32(double v) {
  const double r = std::round(v);  // half away from zero
  return static_cast<int32_t>(std::clamp(r, static_cast<double>(std::numeric_limits<int32_t>::min()),
                                         static_cast<double>(std::numeric_limits<int32_t>::max())));
}

// A missing or non-true "d" counts as a release. Lang1 toggles the input source only on a press
// while not already held, so repeated presses during one hold toggle it once.
void apply_key(InputState& state, const core::Json& message) {
  const auto code = core::json_text(message, "c");
  if (!code) return;
  const bool pressed = core::json_bool(message, "d") == true;
  if (*code == "Lang1") {
    // The Korean/English key switches the input source; it is never posted.
    if (pressed && !state.held.contains(*code)) {
      if (vxm_toggle_input_source() != 0) logger()->warn("설치된 한국어/영어 입력 소스 사이를 바꾸지 못했습니다");
      state.held.insert(*code);
    } else if (!pressed) {
      state.held.erase(*code);
    }
    return;
  }
  const auto key = mac_keycode_for_code(*code);
  if (!key) return;
  // Only a fresh press flips the tracked state. While it is Unknown, the current flags decide:
  // flags showing Caps Lock on lead to Off.
  if (*code == "CapsLock" && pressed && !state.held.contains(*code)) {
    const bool on = state.caps == Caps::Unknown ? (vxm_current_flags() & kFlagCapsLock) != 0 : state.caps == Caps::On;
    state.caps = on ? Caps::Off : Caps::On;
  }
  // The set is updated before posting so that a later release_all_input can release this key.
  if (pressed) {
    state.held.insert(*code);
  } else {
    state.held.erase(*code);
  }
  vxm_key(*key, pressed ? 1 : 0, modifier_flags_with_device(state));
}

// Relative moves read dx/dy and clamp them to ±kMaxPointerDelta. With no button held, button 0 is
// passed with pressed false, which makes a plain move.
void apply_move(InputState& state, const core::Json& message, const std::optional<pipeline::MonitorInfo>& display,
                bool relative) {
  auto x = json_finite_f64(message, relative ? "dx" : "x");
  auto y = json_finite_f64(message, relative ? "dy" : "y");
  if (!x || !y) return;
  if (relative) {
    x = std::clamp(*x, -kMaxPointerDelta, kMaxPointerDelta);
    y = std::clamp(*y, -kMaxPointerDelta, kMaxPointerDelta);
  }
  const auto held = held_button(state);
  post_mouse(state, display, relative ? VXM_MOUSE_RELATIVE : VXM_MOUSE_MOVE, held.value_or(0), held.has_value(), *x,
             *y);
}

// With coordinates, the pointer is first moved to x,y, as a drag only if a display was given and a
// button is held. Then the button is posted at that spot, or without position when no display was
// given.
void apply_button(InputState& state, const core::Json& message, const std::optional<pipeline::MonitorInfo>& display) {
  const auto b = core::json_uint(message, "b");
  if (!b || *b >= 5) return;
  const auto button = static_cast<uint32_t>(*b);
  const bool pressed = core::json_bool(message, "d") == true;
  const auto x = json_finite_f64(message, "x");
  const auto y = json_finite_f64(message, "y");
  bool posted = false;
  if (!x || !y) {
    posted = post_mouse(state, display, VXM_MOUSE_BUTTON, button, pressed, 0, 0);
  } else {
    const auto held = held_button(state);
    post_mouse(state, display, VXM_MOUSE_MOVE, held.value_or(button), display.has_value() && held.has_value(), *x,
               *y);
    posted = post_mouse(state, display, display ? VXM_MOUSE_BUTTON_AT : VXM_MOUSE_BUTTON, button, pressed, *x, *y);
  }
  // A button counts as held only when its press really went out: a phantom
  // held button would turn later moves into drags.
  state.buttons[button] = pressed && posted;
}

// The scroll is located only when both coordinates and a display (given or stored) exist.
// Otherwise display id 0 and position 0,0 are sent, and a missing delta scrolls by 0.
void apply_scroll(InputState& state, const core::Json& message, const std::optional<pipeline::MonitorInfo>& display) {
  const auto x = json_finite_f64(message, "x");
  const auto y = json_finite_f64(message, "y");
  const auto& target = display ? display : state.display;
  const bool located = x && y && target;
  const int32_t dx = saturate_i32(json_finite_f64(message, "dx").value_or(0));
  const int32_t dy = saturate_i32(json_finite_f64(message, "dy").value_or(0));
  vxm_scroll(located ? target->display_id : 0, dx, dy, modifier_flags(state), located ? *x : 0, located ? *y : 0);
}

// Down and up carry the same flags, read once.
void press_and_release(const InputState& state, uint16_t key) {
  const uint64_t flags = modifier_flags_with_device(state);
  vxm_key(key, 1, flags);
  vxm_key(key, 0, flags);
}

// Counts characters that could not be typed; the first time of each cause
// is logged (counts only, never the text).
void count_dropped(uint64_t& total, uint64_t count, const char* cause) {
  // A zero count logs nothing. The warning appears only while this cause's counter is still 0, so
  // each counter warns once.
  if (count == 0) return;
  if (total == 0) logger()->warn("글자 {}자를 넣지 못했다: {} (이 까닭은 처음 한 번만 알린다)", count, cause);
  total += count;
  logger()->debug("글자 {}자를 넣지 못했다: {} (모두 {}자)", count, cause, total);
}

// Low surrogates are skipped, so a surrogate pair counts once: "a😀" is 3 units and 2 characters.
size_t characters(const std::u16string& units) {
  return static_cast<size_t>(std::count_if(units.begin(), units.end(), [](char16_t u) { return u < 0xdc00 || u > 0xdfff; }));
}

// `wanted` is checked before each piece, and the remaining pieces are dropped once it says no. A
// negative result from vxm_text counts the whole run as dropped; otherwise it is the number of
// characters left out.
void apply_text(InputState& state, const core::Json& message, const StillWanted& wanted) {
  for (const auto& piece : text::split_text_input(message, kTextRunUnits)) {
    if (wanted && !wanted()) return;
    if (piece.kind == text::TextPiece::Run) {
      const int left_out = vxm_text(reinterpret_cast<const uint16_t*>(piece.units.data()), piece.units.size());
      if (left_out < 0)
        count_dropped(state.text_dropped.no_display, characters(piece.units), "화면(X 디스플레이)이 없다");
      else
        count_dropped(state.text_dropped.no_key, static_cast<uint64_t>(left_out), "자판에 없는 글자인데 빌려 줄 빈 키코드가 남지 않았다");
    } else {
      press_and_release(state, piece.kind == text::TextPiece::Enter ? kKeyReturn : kKeyTab);
    }
  }
}

}  // namespace

using core::Json;

// Missing, non-number, NaN and infinite values all give nullopt.
std::optional<double> json_finite_f64(const Json& message, std::string_view key) {
  const Json* v = core::json_field(message, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  return std::isfinite(d) ? std::optional(d) : std::nullopt;
}

// The given display wins over state.display. The result is true only when a target exists and
// vxm_mouse returns 0.
bool post_mouse(InputState& state, const std::optional<pipeline::MonitorInfo>& display, int kind, uint32_t button,
                bool pressed, double x, double y) {
  const auto& target = display ? display : state.display;
  if (!target) return false;
  return vxm_mouse(target->display_id, kind, button, pressed ? 1 : 0, modifier_flags(state), x, y) == 0;
}

// While recording, nothing reaches vxm. Types longer than 5 characters are rejected early, and
// unknown types are ignored.
void apply_viewer_input(InputState& state, const Json& message, const std::optional<pipeline::MonitorInfo>& display,
                        const StillWanted& wanted) {
  if (record::input_recorder() != nullptr) {
    record::record_input(message);
    return;
  }
  const auto t = core::json_text(message, "t");
  if (!t || t->empty() || t->size() > 5) return;
  if (*t == "k") {
    apply_key(state, message);
  } else if (*t == "mm" || *t == "mr") {
    apply_move(state, message, display, *t == "mr");
  } else if (*t == "mb") {
    apply_button(state, message, display);
  } else if (*t == "mw") {
    apply_scroll(state, message, display);
  } else if (*t == "text") {
    apply_text(state, message, wanted);
  } else if (*t == "reset") {
    release_all_input(state, std::nullopt);
  }
}

void set_input_display(InputState& state, const pipeline::MonitorInfo& display) { state.display = display; }

// Keys and buttons the local snapshot shows as held are left down. Modifiers it holds are OR-ed
// into the release flags, so releases do not drop them.
void release_all_input(InputState& state, const std::optional<local_input::LocalSnapshot>& snapshot) {
  if (record::input_recorder() != nullptr) {
    record::record_release();
    return;
  }
  uint64_t local = 0;
  if (snapshot) {
    const auto holds = [&](int32_t a, int32_t b) { return snapshot->keys.contains(a) || snapshot->keys.contains(b); };
    if (holds(56, 60)) local |= kFlagShift;
    if (holds(59, 62)) local |= kFlagControl;
    if (holds(58, 61)) local |= kFlagOption;
    if (holds(54, 55)) local |= kFlagCommand;
  }
  // `held` is emptied up front, so it is empty afterwards even for codes that were skipped.
  const auto held = std::exchange(state.held, {});
  for (const auto& code : held) {
    if (code == "Lang1") continue;
    const auto key = mac_keycode_for_code(code);
    if (!key || (snapshot && snapshot->keys.contains(*key))) continue;
    vxm_key(*key, 0, modifier_flags_with_device(state) | local);
  }
  // Buttons get releases only when a display is stored, but they are cleared either way.
  if (state.display) {
    for (uint32_t b = 0; b < 5; ++b) {
      if (!state.buttons[b] || (snapshot && snapshot->buttons[b])) continue;
      vxm_mouse(state.display->display_id, VXM_MOUSE_BUTTON, b, 0, modifier_flags(state) | local, 0, 0);
    }
  }
  state.buttons = {};
  // Unknown makes the next Caps Lock press read the real flags again.
  state.caps = Caps::Unknown;
}

}  // namespace input
