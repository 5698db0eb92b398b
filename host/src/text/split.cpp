/*
 * Turns UTF-8 into UTF-16, then cuts a message's "s" text into typed pieces: runs of ordinary
 * characters up to a length, Enter for line breaks and Tab for tabs. split_text_input relies on
 * utf16_of to turn malformed bytes into U+FFFD.
 */
#include "text/split.h"

#include "core/log.h"

#include <algorithm>

namespace text {

std::u16string utf16_of(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xfffd;
    size_t len = 1;
    uint32_t min = 0;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xe0) == 0xc0) {
      len = 2, cp = b & 0x1f, min = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
      len = 3, cp = b & 0x0f, min = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    } else {
      len = 0;  // a stray continuation or invalid lead byte
    }
    // A sequence cut off by the end of the input fails.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xc0) == 0x80;
      cp = (cp << 6) | (c & 0x3f);
    }
    // Rejects overlong forms (C0 80 gives 0, below 0x80), values past U+10FFFF and surrogate code
    // points.
    if (len > 1) ok = ok && cp >= min && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
    if (!ok) {
      out.push_back(0xfffd);
      // Only one byte is skipped, so E2 82 41 gives U+FFFD, U+FFFD, 'A'.
      i += 1;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600: 0xF600 >> 10 is 0x3D, giving D83D, and 0xF600 & 0x3FF is 0x200, giving DE00.
      out.push_back(static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::vector<TextPiece> split_text_input(const core::Json& message, size_t max_run) {
  std::vector<TextPiece> pieces;
  const auto s = core::json_text(message, "s");
  if (!s) return pieces;
  const std::u16string units = utf16_of(*s);
  // The limit is counted in UTF-16 units after conversion, not in bytes.
  if (units.size() > kMaxTextUnits) {
    core::log::get("vexlor_host::text")
        ->debug("글자 넣기가 {}단위를 넘어 버린다({}단위)", kMaxTextUnits, units.size());
    return pieces;
  }
  // At least 2, so a surrogate pair always fits one run.
  max_run = std::max<size_t>(max_run, 2);
  std::u16string run;
  const auto end_run = [&] {
    if (!run.empty()) pieces.push_back({TextPiece::Run, std::move(run)});
    run.clear();
  };
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u == u'\t') {
      end_run();
      pieces.push_back({TextPiece::Tab, {}});
    } else if (u == u'\n' || u == u'\r') {
      end_run();
      pieces.push_back({TextPiece::Enter, {}});
      // CR LF gives one Enter; a lone CR or LF gives one each.
      if (u == u'\r' && i + 1 < units.size() && units[i + 1] == u'\n') ++i;
    } else if (u < 0x20 || u == 0x7f) {
      // other control characters are dropped
    } else {
      const bool pair = u >= 0xd800 && u <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 &&
                        units[i + 1] <= 0xdfff;
      const size_t width = pair ? 2 : 1;
      // With max_run 3 and run "ab", a pair makes 2 + 2 > 3, so "ab" ends and the pair starts the
      // next run.
      if (run.size() + width > max_run) end_run();
      run.append(units, i, width);
      i += width - 1;
    }
  }
  end_run();
  return pieces;
}

}  // namespace text
