/*
 * Maps the viewer's DOM key codes to macOS virtual key codes through one fixed table, and builds
 * the modifier flags that injected events carry from an InputState. modifier_flags reads the caps
 * state and the held side-specific modifiers. modifier_flags_with_device adds device bits on top,
 * but only when device mode is on, which is decided once per process from VEXLOR_MAC_KEYS. The
 * reverse lookup in viewer_keyboard is built lazily from the same forward table.
 */
#include "input/keycodes.h"

#include "core/log.h"
#include "input/state.h"
#include "native/vxm.h"
#include "pipeline/monitors.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <string>

namespace input {
namespace {

using Entry = std::pair<std::string_view, uint16_t>;

constexpr std::array<Entry, 119> kDomToMac{{
    // letters
    {"KeyA", 0}, {"KeyS", 1}, {"KeyD", 2}, {"KeyF", 3}, {"KeyH", 4}, {"KeyG", 5}, {"KeyZ", 6},
    {"KeyX", 7}, {"KeyC", 8}, {"KeyV", 9}, {"KeyB", 11}, {"KeyQ", 12}, {"KeyW", 13}, {"KeyE", 14},
    {"KeyR", 15}, {"KeyY", 16}, {"KeyT", 17}, {"KeyO", 31}, {"KeyU", 32}, {"KeyI", 34}, {"KeyP", 35},
    {"KeyL", 37}, {"KeyJ", 38}, {"KeyK", 40}, {"KeyN", 45}, {"KeyM", 46},
    // digits
    {"Digit1", 18}, {"Digit2", 19}, {"Digit3", 20}, {"Digit4", 21}, {"Digit6", 22}, {"Digit5", 23},
    {"Digit9", 25}, {"Digit7", 26}, {"Digit8", 28}, {"Digit0", 29},
    // punctuation and editing
    {"IntlBackslash", 10}, {"Equal", 24}, {"Minus", 27}, {"BracketRight", 30}, {"BracketLeft", 33},
    {"Enter", 36}, {"Quote", 39}, {"Semicolon", 41}, {"Backslash", 42}, {"Comma", 43}, {"Slash", 44},
    {"Period", 47}, {"Tab", 48}, {"Space", 49}, {"Backquote", 50}, {"Backspace", 51}, {"Escape", 53},
    // modifiers
    {"MetaRight", 54}, {"MetaLeft", 55}, {"ShiftLeft", 56}, {"CapsLock", 57}, {"AltLeft", 58},
    {"ControlLeft", 59}, {"ShiftRight", 60}, {"AltRight", 61}, {"ControlRight", 62}, {"Fn", 63},
    // volume
    {"AudioVolumeUp", 72}, {"AudioVolumeDown", 73}, {"AudioVolumeMute", 74},
    // keypad
    {"NumpadDecimal", 65}, {"NumpadMultiply", 67}, {"NumpadAdd", 69}, {"NumLock", 71},
    {"NumpadDivide", 75}, {"NumpadEnter", 76}, {"NumpadSubtract", 78}, {"NumpadEqual", 81},
    {"Numpad0", 82}, {"Numpad1", 83}, {"Numpad2", 84}, {"Numpad3", 85}, {"Numpad4", 86},
    {"Numpad5", 87}, {"Numpad6", 88}, {"Numpad7", 89}, {"Numpad8", 91}, {"Numpad9", 92},
    {"NumpadComma", 95},
    // function keys
    {"F1", 122}, {"F2", 120}, {"F3", 99}, {"F4", 118}, {"F5", 96}, {"F6", 97}, {"F7", 98},
    {"F8", 100}, {"F9", 101}, {"F10", 109}, {"F11", 103}, {"F12", 111}, {"F13", 105},
    {"F14", 107}, {"F15", 113}, {"F16", 106}, {"F17", 64}, {"F18", 79}, {"F19", 80}, {"F20", 90},
    // international
    {"IntlYen", 93}, {"IntlRo", 94}, {"Lang2", 102}, {"Lang1", 104},
    // navigation
    {"Insert", 114}, {"Home", 115}, {"PageUp", 116}, {"Delete", 117}, {"End", 119},
    {"PageDown", 121}, {"ArrowLeft", 123}, {"ArrowRight", 124}, {"ArrowDown", 125},
    {"ArrowUp", 126},
}};

// Side-specific modifiers: their flag and their device bit.
struct Modifier {
  std::string_view code;
  uint64_t flag;
  uint64_t device;
};
// Both sides of a modifier share one flag but have their own device bit, so releasing ShiftLeft
// while ShiftRight is still held keeps kFlagShift set.
constexpr std::array<Modifier, 8> kModifiers{{
    {"ShiftLeft", kFlagShift, kDeviceShiftLeft},
    {"ShiftRight", kFlagShift, kDeviceShiftRight},
    {"ControlLeft", kFlagControl, kDeviceControlLeft},
    {"ControlRight", kFlagControl, kDeviceControlRight},
    {"AltLeft", kFlagOption, kDeviceAltLeft},
    {"AltRight", kFlagOption, kDeviceAltRight},
    {"MetaLeft", kFlagCommand, kDeviceMetaLeft},
    {"MetaRight", kFlagCommand, kDeviceMetaRight},
}};

// Strips ASCII blanks only, so that " old " in the variable still matches "old".
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::span<const std::pair<std::string_view, uint16_t>> dom_to_mac_keycode() { return kDomToMac; }

std::optional<uint16_t> mac_keycode_for_code(std::string_view code) {
  // Linear scan over the 119 entries with an exact compare, so "keya" or "Key A" gives nullopt.
  for (const auto& [name, key] : kDomToMac)
    if (name == code) return key;
  return std::nullopt;
}

uint64_t modifier_flags(const InputState& state) {
  uint64_t flags = 0;
  // Caps::Off adds nothing; On always sets the bit.
  if (state.caps == Caps::On) flags |= kFlagCapsLock;
  // Unknown defers to the live system flags and takes only their caps bit.
  if (state.caps == Caps::Unknown) flags |= vxm_current_flags() & kFlagCapsLock;
  for (const auto& m : kModifiers)
    if (state.held.contains(std::string(m.code))) flags |= m.flag;
  return flags;
}

uint64_t modifier_flags_with_device(const InputState& state) {
  uint64_t flags = modifier_flags(state);
  // Outside device mode the result equals modifier_flags.
  if (!mac_keys_device_mode()) return flags;
  flags |= kDeviceNonCoalesced;
  for (const auto& m : kModifiers)
    if (state.held.contains(std::string(m.code))) flags |= m.device;
  return flags;
}

// Example: "fast, old" gives the item "fast", which does not match; the comma is found and
// removed, then the trimmed " old" matches, so the result is false. An empty value matches nothing
// and reaches npos at once, so an unset variable means device mode.
bool device_mode_from(std::string_view value) {
  while (true) {
    const size_t comma = value.find(',');
    const std::string_view item = trim(value.substr(0, comma));
    if (item == "no-device" || item == "old") return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

bool mac_keys_device_mode() {
  // The static initializer runs once, so a later change to the environment has no effect.
  static const bool device = [] {
    const char* raw = std::getenv("VEXLOR_MAC_KEYS");
    std::string value = raw != nullptr ? raw : "";
    // A value that lossy_utf8 would alter is discarded, so it is neither logged nor parsed, and
    // device mode stays on.
    if (pipeline::lossy_utf8(value) != value) value.clear();
    if (!value.empty()) core::log::get("vexlor_host::input")->info("맥 키 넣기 방식: VEXLOR_MAC_KEYS={}", value);
    return device_mode_from(value);
  }();
  return device;
}

}  // namespace input

namespace viewer_keyboard {

std::optional<std::string_view> mac_key_code_name(uint32_t key_code) {
  static const auto names = [] {
    // 127 slots cover codes 0..126; an empty view marks a code with no name.
    std::array<std::string_view, 127> slots{};
    for (const auto& [name, key] : input::dom_to_mac_keycode()) {
      if (key > 126) continue;
      // These names are left out even though the table has codes for them.
      if (name == "IntlBackslash" || name == "Fn" || name.starts_with("AudioVolume")) continue;
      // Should two names share a code, the later table entry overwrites the earlier one.
      slots[key] = name;
    }
    return slots;
  }();
  // The range check comes before indexing, so large codes never read past the array.
  if (key_code > 126 || names[key_code].empty()) return std::nullopt;
  return names[key_code];
}

}  // namespace viewer_keyboard
