// Key-code tables and modifier flags.
#include "input/keycodes.h"
#include "input/state.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace {

// Both the name set and the code set must reach 119, so no name and no code appears twice; each
// listed code must be absent from the table.
TEST(KeyCodes, DomTableHoldsEveryKeyOnce) {
  const auto table = input::dom_to_mac_keycode();
  ASSERT_EQ(table.size(), 119u);
  std::set<std::string_view> names;
  std::set<uint16_t> codes;
  for (const auto& [name, code] : table) {
    names.insert(name);
    codes.insert(code);
  }
  EXPECT_EQ(names.size(), 119u);
  EXPECT_EQ(codes.size(), 119u);
  for (uint16_t unused : {52, 66, 68, 70, 77, 108, 110, 112}) EXPECT_FALSE(codes.contains(unused)) << unused;
}

// Matching is exact: a different case, a trailing space or the empty string finds nothing.
TEST(KeyCodes, Lookups) {
  const struct {
    const char* code;
    std::optional<uint16_t> key;
  } cases[] = {
      {"Numpad5", 87}, {"numpad5", std::nullopt}, {"Insert", 114}, {"Fn", 63},    {"NumLock", 71},
      {"KeyA", 0},     {"Lang1", 104},            {"ArrowUp", 126}, {"", std::nullopt}, {"KeyA ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(input::mac_keycode_for_code(c.code), c.key) << c.code;
}

// The reverse names are not the whole inverse of the forward table: 63 comes from "Fn" yet has no
// name, and only 114 of the codes below 127 are named.
TEST(KeyCodes, ReverseNames) {
  const struct {
    uint32_t key;
    std::optional<std::string_view> name;
  } cases[] = {
      {0, "KeyA"}, {10, std::nullopt}, {54, "MetaRight"}, {63, std::nullopt}, {126, "ArrowUp"},
      {127, std::nullopt}, {72, std::nullopt}, {104, "Lang1"}, {0xffffffffu, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(viewer_keyboard::mac_key_code_name(c.key), c.name) << c.key;
  int named = 0;
  for (uint32_t k = 0; k < 127; ++k) named += viewer_keyboard::mac_key_code_name(k).has_value();
  EXPECT_EQ(named, 114);
}

// For example, ShiftRight with MetaLeft gives 0x120000, and the device variant adds 0x10C on top;
// both Alts with KeyA give only 0x80000. Every case's device value has 0x100 set.
TEST(KeyCodes, ModifierFlags) {
  const struct {
    std::set<std::string> held;
    input::Caps caps;
    uint64_t flags;
    uint64_t with_device;
  } cases[] = {
      {{"ShiftRight", "MetaLeft"}, input::Caps::Off, 0x120000, 0x12010C},
      {{"ControlRight"}, input::Caps::Off, 0x40000, 0x42100},
      {{}, input::Caps::On, 0x10000, 0x10100},
      {{"AltLeft", "AltRight", "KeyA"}, input::Caps::Off, 0x80000, 0x80160},
      {{"ControlLeft", "ShiftLeft", "MetaRight"}, input::Caps::On, 0x170000, 0x170113},
  };
  // Every case expects device mode, which the assert message ties to VEXLOR_MAC_KEYS being unset.
  ASSERT_TRUE(input::mac_keys_device_mode()) << "run without VEXLOR_MAC_KEYS";
  for (const auto& c : cases) {
    input::InputState state;
    state.held = c.held;
    state.caps = c.caps;
    EXPECT_EQ(input::modifier_flags(state), c.flags);
    EXPECT_EQ(input::modifier_flags_with_device(state), c.with_device);
  }
}

// Tokens are comma-separated and trimmed but matched case-sensitively and whole: "no-device" or
// "old" turns device mode off, while "No-Device", "no-devices" and empty tokens leave it on.
TEST(KeyCodes, DeviceModeSwitch) {
  const struct {
    const char* value;
    bool device;
  } cases[] = {
      {"", true},           {" hid , no-device ", false}, {"old", false}, {"text,combined", true},
      {"No-Device", true},  {"text,old", false},          {",,", true},   {"no-devices", true},
  };
  for (const auto& c : cases) EXPECT_EQ(input::device_mode_from(c.value), c.device) << c.value;
}

}  // namespace
