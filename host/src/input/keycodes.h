// Key codes and modifier flags. The viewer names keys by their DOM
// KeyboardEvent code ("KeyA", "ShiftLeft"); the engine speaks in macOS virtual
// key codes, and every injected event carries CGEventFlags-style modifier bits.
// The native layer turns key codes into the platform's own keys.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace input {

struct InputState;

// Modifier flag bits.
inline constexpr uint64_t kFlagCapsLock = 0x10000;
inline constexpr uint64_t kFlagShift = 0x20000;
inline constexpr uint64_t kFlagControl = 0x40000;
inline constexpr uint64_t kFlagOption = 0x80000;
inline constexpr uint64_t kFlagCommand = 0x100000;
// Device-dependent bits, added only in device mode.
inline constexpr uint64_t kDeviceControlLeft = 0x1;
inline constexpr uint64_t kDeviceShiftLeft = 0x2;
inline constexpr uint64_t kDeviceShiftRight = 0x4;
inline constexpr uint64_t kDeviceMetaLeft = 0x8;
inline constexpr uint64_t kDeviceMetaRight = 0x10;
inline constexpr uint64_t kDeviceAltLeft = 0x20;
inline constexpr uint64_t kDeviceAltRight = 0x40;
inline constexpr uint64_t kDeviceControlRight = 0x2000;
inline constexpr uint64_t kDeviceNonCoalesced = 0x100;

// Key codes the engine posts by number.
inline constexpr uint16_t kKeyReturn = 36;
inline constexpr uint16_t kKeyTab = 48;

// DOM_TO_MAC_KEYCODE: 119 DOM codes with the macOS key code of the same key.
std::span<const std::pair<std::string_view, uint16_t>> dom_to_mac_keycode();

// Exact, case-sensitive lookup; nullopt for every other name.
std::optional<uint16_t> mac_keycode_for_code(std::string_view code);

// Modifier bits from the caps state and the held keys (mouse, scroll, button
// releases).
uint64_t modifier_flags(const InputState& state);
// modifier_flags plus, in device mode, 0x100 and the bit of every held
// side-specific modifier (every key event and key release).
uint64_t modifier_flags_with_device(const InputState& state);

// VEXLOR_MAC_KEYS: device mode is on unless an item is "no-device" or "old".
// Read once per process; a non-empty value is logged.
bool mac_keys_device_mode();
// The same rule on a given value (items split at ",", trimmed, exact).
bool device_mode_from(std::string_view value);

}  // namespace input

namespace viewer_keyboard {

// MAC_KEYCODE_NAMES: the DOM name of key codes 0..126 (IntlBackslash, Fn and
// the volume keys left out); nullopt above 126 or for an empty slot.
std::optional<std::string_view> mac_key_code_name(uint32_t key_code);

}  // namespace viewer_keyboard
