// A viewer "text" message cut into what gets typed: runs of text (at most a
// given number of UTF-16 units, a surrogate pair never split) and the Return
// and Tab keys that line breaks and tabs become.
#pragma once

#include "core/json.h"

#include <cstddef>
#include <string>
#include <vector>

namespace text {

struct TextPiece {
  enum Kind { Run, Enter, Tab };
  Kind kind = Run;
  std::u16string units;  // a Run's 1..max units; empty for Enter and Tab

  bool operator==(const TextPiece&) const = default;
};

// Longest text typed (UTF-16 units); a longer one types nothing.
inline constexpr size_t kMaxTextUnits = 4000;

// Pieces of the message's "s"; empty when "s" is not a string or too long.
std::vector<TextPiece> split_text_input(const core::Json& message, size_t max_run);

// UTF-8 as UTF-16 (a malformed sequence becomes U+FFFD).
std::u16string utf16_of(std::string_view utf8);

}  // namespace text
