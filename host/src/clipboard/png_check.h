// The check every image write goes through: a single still PNG within the
// size limits that decodes completely.
#pragma once

#include <cstdint>
#include <span>

namespace clipboard {

inline constexpr size_t kPngMax = 8388608;
inline constexpr uint32_t kPngSideMax = 8192;
inline constexpr uint64_t kPngPixelsMax = 16777216;

bool check_clipboard_png(std::span<const uint8_t> png);

}  // namespace clipboard
