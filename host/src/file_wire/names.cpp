/*
 * Turns names offered over the file channel into names that can be created, and finds free names
 * in a download folder. All decoding goes through next_char, which refuses overlong forms,
 * surrogates and values above U+10FFFF. sanitize_file_name runs lossy_utf8 first, so that every
 * later step sees UTF-8; it then keeps the last path component, replaces unsafe characters, trims,
 * defuses device names, cuts to 200 bytes and defuses the part suffix. unique_file_name_at tries
 * numbered_name candidates and checks both each name and its part file with name_exists_at.
 */
#include "file_wire/names.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace file_wire {
namespace {

// Unsafe: path and wildcard characters, the C0 and C1 control ranges, and the Unicode direction
// marks, embeddings, isolates and byte order mark listed here.
bool is_unsafe(char32_t c) {
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
    case 0x061C: case 0x200E: case 0x200F: case 0xFEFF:
      return true;
    default:
      break;
  }
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Byte length of the character that ends at `end` (text is UTF-8).
std::size_t last_char_length(std::string_view text, std::size_t end) {
  // Needs end > 0; steps back over continuation bytes: for "é" (C3 A9) ending at 2, start moves to
  // 0 and the length is 2.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return end - start;
}

// With front false only the end is trimmed; a character that does not decode stops the trim on
// that side.
std::string_view trim_white_space(std::string_view text, bool front) {
  if (front) {
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t next = at;
      auto c = next_char(text, next);
      if (!c || !is_white_space(*c)) break;
      at = next;
    }
    text.remove_prefix(at);
  }
  while (!text.empty()) {
    const std::size_t len = last_char_length(text, text.size());
    std::size_t at = text.size() - len;
    auto c = next_char(text, at);
    if (!c || !is_white_space(*c)) break;
    text.remove_suffix(len);
  }
  return text;
}

bool is_reserved_device_name(std::string_view name) {
  // Only the text before the first dot counts, with trailing white space dropped and ASCII letters
  // upper-cased, so "con.txt" and "Nul .tar.gz" both match.
  std::string_view head = name.substr(0, name.find('.'));
  head = trim_white_space(head, false);
  std::string upper;
  for (char ch : head) upper += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == device) return true;
  }
  // COM or LPT must be followed by exactly one character, a digit or a superscript ¹ ² ³: "COM1"
  // matches, while "COM10" fails because `at` stops before the end.
  if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) return false;
  std::size_t at = 3;
  auto c = next_char(upper, at);
  if (!c || at != upper.size()) return false;
  return (*c >= U'0' && *c <= U'9') || *c == 0xB9 || *c == 0xB2 || *c == 0xB3;
}

bool ends_with_part_suffix(std::string_view name) {
  if (name.size() < kPartSuffix.size()) return false;
  std::string_view tail = name.substr(name.size() - kPartSuffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char ch = tail[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != kPartSuffix[i]) return false;
  }
  return true;
}

// The cut at most `limit` bytes into UTF-8 text, moved back to a character boundary.
std::size_t char_boundary_at_most(std::string_view text, std::size_t limit) {
  // Backs off continuation bytes: cutting "aé" (61 C3 A9) at 2 lands on A9 and moves back to 1.
  if (limit >= text.size()) return text.size();
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  return limit;
}

// The dot that starts the extension: the last one, unless it is the first character.
std::size_t extension_dot(std::string_view name) {
  // A leading dot is not an extension, so ".bashrc" has none.
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view::npos : dot;
}

// The name in at most `limit` bytes: the stem is cut, an extension shorter than 21 bytes
// stays, a longer one is dropped.
std::string cut_name(std::string_view name, std::size_t limit) {
  // Example: a 250-byte name ending in ".pdf" keeps its 4-byte extension and cuts the stem to at
  // most 196 bytes. An extension of 21 bytes or more is dropped and the stem alone is cut to the
  // limit.
  if (name.size() <= limit) return std::string(name);
  const std::size_t dot = extension_dot(name);
  std::string_view ext;
  std::string_view stem = name;
  if (dot != std::string_view::npos) {
    stem = name.substr(0, dot);
    if (name.size() - dot < 21) ext = name.substr(dot);
  }
  const std::size_t keep = char_boundary_at_most(stem, limit - ext.size());
  return std::string(stem.substr(0, keep)) + std::string(ext);
}

}  // namespace

// Needs at < text.size(). A failed byte after the lead leaves `at` on that byte, so the next call
// restarts there: "E2 82 41" gives nullopt over "E2 82", and then 'A'.
std::optional<char32_t> next_char(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  std::size_t need;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, c = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, c = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    ++at;
    return std::nullopt;
  }
  std::size_t i = at + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    const bool ok = i < text.size() && (k == 0 ? byte(i) >= lo && byte(i) <= hi : (byte(i) & 0xC0) == 0x80);
    if (!ok) {
      at = i;
      return std::nullopt;
    }
    // Each continuation byte adds 6 bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    c = (c << 6) | (byte(i) & 0x3F);
  }
  at = i;
  return c;
}

// Each stretch that next_char rejects becomes one U+FFFD, the bytes EF BF BD; valid characters are
// copied byte for byte.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t start = at;
    if (next_char(bytes, at)) {
      out.append(bytes.substr(start, at - start));
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

std::string replace_unsafe_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    auto c = next_char(text, at);
    if (!c) {
      out += "\xEF\xBF\xBD";
    } else if (is_unsafe(*c)) {
      out += '_';
    } else {
      out.append(text.substr(start, at - start));
    }
  }
  return out;
}

// An invalid sequence counts as one character; the result is the raw bytes up to where the count
// stopped.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < n && at < text.size(); ++count) next_char(text, at);
  return std::string(text.substr(0, at));
}

std::optional<std::string> sanitize_file_name(std::string_view raw) {
  const std::string valid = lossy_utf8(raw);
  std::string_view name = valid;
  // Either slash kind ends a component: "a\\b/c.txt" keeps "c.txt".
  if (const std::size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  std::string safe = replace_unsafe_chars(name);
  std::string_view trimmed = trim_white_space(safe, true);
  while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.remove_suffix(1);
  if (trimmed.empty()) return std::nullopt;
  std::string out(trimmed);

  // "CON.txt" becomes "_CON.txt", whose head no longer matches any device.
  if (is_reserved_device_name(out)) out = std::string("_").append(out);
  out = cut_name(out, kMaxSafeNameBytes);
  // After the cut, which can bring the suffix to the end (a stem that ends in it, a long
  // extension dropped): a saved file must never look like a stale part file.
  if (ends_with_part_suffix(out)) out = cut_name(out, kMaxSafeNameBytes - 1) + '_';
  return out;
}

std::filesystem::path part_file_name(const std::filesystem::path& path) {
  std::filesystem::path part = path;
  part += kPartSuffix;
  return part;
}

bool path_exists(const std::filesystem::path& path) { return name_exists_at(AT_FDCWD, path); }

bool name_exists_at(int folder, const std::string& name) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  // Any other error, such as a denied permission, counts as taken, so the name is never chosen.
  return errno != ENOENT && errno != ENOTDIR;
}

std::string numbered_name(std::string_view name, int n) {
  // "report.pdf" with n = 3 gives "report (3).pdf"; ".bashrc" with n = 2 gives ".bashrc (2)",
  // since a leading dot starts no extension.
  if (n <= 1) return std::string(name);
  const std::size_t dot = extension_dot(name);
  const std::string_view stem = name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
}

std::optional<std::string> unique_file_name_at(int folder, std::string_view name) {
  for (int n = 1; n <= kMaxNameCandidates; ++n) {
    auto candidate = numbered_name(name, n);
    // A candidate whose part file exists is skipped as well, so a new upload never reuses a name
    // whose part file another upload is still writing.
    if (!name_exists_at(folder, candidate) && !name_exists_at(folder, part_file_name(candidate)))
      return candidate;
  }
  return std::nullopt;
}

// The file name's native bytes may be any bytes; lossy_utf8 makes them UTF-8 text.
std::string lossy_file_name(const std::filesystem::path& path) { return lossy_utf8(path.filename().native()); }

}  // namespace file_wire
