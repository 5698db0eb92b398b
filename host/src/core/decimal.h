// Unsigned decimal numbers as texts carry them in queries and commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace core {

// Digits with one optional leading "+", at most 4294967295; nullopt for
// anything else (empty, another character, too large).
inline std::optional<uint32_t> parse_u32_decimal(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(n);
}

}  // namespace core
