// The one pixel layout the grab converts from: 32-bit pixels stored as the
// bytes B, G, R, X (libyuv's "ARGB"), eight bits per channel.
#pragma once

namespace vxm_linux {

struct PixelLayout {
  int bits_per_pixel = 0;
  int depth = 0;
  bool lsb_first = true;  // the image's byte order
  unsigned long red_mask = 0;
  unsigned long green_mask = 0;
  unsigned long blue_mask = 0;
};

inline bool is_bgrx8(const PixelLayout& p) {
  return p.bits_per_pixel == 32 && (p.depth == 24 || p.depth == 32) && p.lsb_first && p.red_mask == 0xff0000 &&
         p.green_mask == 0xff00 && p.blue_mask == 0xff;
}

}  // namespace vxm_linux
