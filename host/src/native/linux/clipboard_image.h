// Image formats of the clipboard: decoders for what other applications offer
// (PNG, JPEG, BMP) and the PNG encoder for what the engine receives. Every
// decoder refuses input over 65 MiB and pictures outside 1..8192 pixels a
// side or over 16,777,216 pixels before it allocates the picture.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vxm_linux {

inline constexpr size_t kClipImageInputMax = 68157440;
inline constexpr uint32_t kClipImageSideMax = 8192;
inline constexpr uint64_t kClipImagePixelsMax = 16777216;
inline constexpr size_t kClipPngMax = 8388608;
// How long one JPEG may take to decode. The scan limit bounds what a
// progressive JPEG costs, but 500 scans over the largest picture still take
// several seconds; an ordinary JPEG of that size decodes well within this.
// The other decoders cost at most a pass over the largest picture.
inline constexpr std::chrono::seconds kClipJpegTime{2};

// Straight-alpha RGBA rows, top to bottom, no padding.
struct ClipBitmap {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

bool clip_size_allowed(uint64_t width, uint64_t height);

std::optional<ClipBitmap> clip_decode_png(std::span<const uint8_t> data);
// Refuses progressive JPEGs of more than 500 scans, and stops at the deadline
// (by default kClipJpegTime from now).
std::optional<ClipBitmap> clip_decode_jpeg(std::span<const uint8_t> data);
std::optional<ClipBitmap> clip_decode_jpeg(std::span<const uint8_t> data,
                                           std::chrono::steady_clock::time_point deadline);
// Uncompressed 24- and 32-bit bitmaps, with or without the file header.
std::optional<ClipBitmap> clip_decode_bmp(std::span<const uint8_t> data);
std::optional<std::vector<uint8_t>> clip_encode_png(const ClipBitmap& bitmap);

}  // namespace vxm_linux
