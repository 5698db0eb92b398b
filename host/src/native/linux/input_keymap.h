// The engine names keys by macOS key code; X names them by keycode, which
// differs from keymap to keymap. The bridge is the XKB key name (the four
// letters of the keymap's "keycodes" section, <AC01> for the A key): a fixed
// table gives each key code's name, and the live keymap gives the keycode.
#pragma once

#include <X11/Xlib.h>

#include <array>
#include <cstdint>

namespace vxm_linux {

struct KeyMap {
  std::array<uint8_t, 128> x_for_mac{};   // 0: no X key
  std::array<int16_t, 256> mac_for_x{};   // -1: none of our keys
  bool resolved = false;
};

// Resolves the table against the keyboard's names and aliases (XkbGetNames).
// Command (55, 54) lands on the Control keys, like Control (59, 62); the
// reverse map then gives Control's codes. Fn (63) has no X key.
KeyMap resolve_keymap(Display* display);

// Keysym for a Unicode code point (Latin-1 as itself, else 0x01000000 + cp).
unsigned long keysym_for_code_point(uint32_t cp);

// Whether `sym` is what keysym_for_code_point gives for a character text can
// type (no C0 control, no DEL, no surrogate): the only keysyms text lends.
bool character_keysym(unsigned long sym);

}  // namespace vxm_linux
