/*
 * Picks the encode size of a monitor. Both sides are rounded down to even, then shrunk by a pixel
 * budget that keeps the aspect ratio, and then by a fit box. Of the two candidates, the one with
 * the smaller area wins, and neither ever grows past the source.
 */
#include "pipeline/capture.h"

#include <algorithm>
#include <cmath>

namespace pipeline {

namespace {

// Clears the low bit, for example 1081 becomes 1080.
uint32_t even(uint32_t v) { return v & ~1u; }

// Clamps before casting, so a negative or huge double never overflows the conversion.
uint32_t clamp_u32(double v) { return static_cast<uint32_t>(std::clamp(v, 0.0, 4294967295.0)); }

}  // namespace

Size fit_encode_size(uint32_t w, uint32_t h, std::optional<uint32_t> pixel_limit, std::optional<Size> fit) {
  const Size source{even(w), even(h)};
  Size result = source;
  const uint64_t pixels = uint64_t{w} * h;

  // A zero limit means none. Both sides scale by sqrt(limit/pixels), with floors of 640 and 360
  // unless the source is smaller. Example: 3840x2160 with limit 2073600 gives s=0.5, so 1920x1080.
  if (pixel_limit && *pixel_limit != 0 && *pixel_limit < pixels) {
    double s = std::sqrt(static_cast<double>(*pixel_limit) / static_cast<double>(pixels));
    uint32_t w1 = std::max(even(clamp_u32(w * s)), std::min(even(w), 640u));
    uint32_t h1 = std::max(even(clamp_u32(h * s)), std::min(even(h), 360u));
    if (Size{w1, h1} != source) result = {w1, h1};
  }

  // Zero sides on either input skip fitting. The ratio is the tighter of the two axes, and only
  // ratios below 1 shrink.
  if (fit && fit->first != 0 && fit->second != 0 && w != 0 && h != 0) {
    double r = std::min(static_cast<double>(fit->first) / w, static_cast<double>(fit->second) / h);
    if (r < 1.0) {
      // The tiny epsilon keeps a product like 1079.9999 from flooring below its intended integer.
      // Results under 3 become 2.
      auto scaled = [r](uint32_t v) {
        uint32_t s = even(clamp_u32(v * r + 0.000001));
        return s < 3 ? 2u : s;
      };
      Size fitted{scaled(w), scaled(h)};
      // Example: 2560x1440 into 1920x1200 gives r=min(0.75, 0.833)=0.75, so 1920x1080. That size
      // replaces the budget result only if its area is smaller.
      if (fitted != source && uint64_t{fitted.first} * fitted.second < uint64_t{result.first} * result.second)
        result = fitted;
    }
  }
  return result;
}

}  // namespace pipeline
