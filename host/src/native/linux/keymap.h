// macOS key codes and X key codes of the same keys (X key code = Linux
// evdev code + 8, as the evdev driver and Xvfb number them).
#pragma once

#include <cstdint>
#include <optional>

namespace vxm_linux {

std::optional<unsigned> x_keycode_for_mac(uint16_t mac_key_code);
std::optional<uint16_t> mac_key_code_for_x(unsigned x_keycode);

}  // namespace vxm_linux
