// Pointer pixels: X hands them premultiplied ARGB; the engine wants straight
// RGBA bytes.
#pragma once

#include <algorithm>
#include <cstdint>

namespace vxm_linux {

// One premultiplied 0xAARRGGBB value to straight red, green, blue, alpha.
inline void straight_rgba(uint32_t argb, uint8_t* out) {
  const uint32_t a = argb >> 24;
  const uint32_t premultiplied[3] = {(argb >> 16) & 0xff, (argb >> 8) & 0xff, argb & 0xff};
  for (int i = 0; i < 3; ++i) {
    uint32_t c = premultiplied[i];
    if (a == 0) c = 0;
    else if (a < 255) c = std::min<uint32_t>(255, (a / 2 + c * 255) / a);
    out[i] = static_cast<uint8_t>(c);
  }
  out[3] = static_cast<uint8_t>(a);
}

}  // namespace vxm_linux
