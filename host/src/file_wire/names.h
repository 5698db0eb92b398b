// File names on both sides of the "file" channel: UTF-8 handling, the safe-name rules every
// offered name passes, and free names in the download folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace file_wire {

inline constexpr std::string_view kPartSuffix = ".vexlor-part";
inline constexpr std::size_t kMaxSafeNameBytes = 200;
inline constexpr int kMaxNameCandidates = 9'999;

// Decodes the character at `at` and moves `at` past it. An invalid sequence gives nullopt and
// moves `at` past its longest valid-looking start (at least one byte).
std::optional<char32_t> next_char(std::string_view text, std::size_t& at);
// Invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Every unsafe character (see sanitize_file_name) replaced by "_"; the text must be UTF-8.
std::string replace_unsafe_chars(std::string_view text);
// The first n characters of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);
// The safe form of an offered name: its last path component, unsafe and control characters
// replaced, white space and trailing dots trimmed, device names and the part suffix defused,
// at most 200 bytes. nullopt when nothing is left.
std::optional<std::string> sanitize_file_name(std::string_view name);

// report.pdf -> report.pdf.vexlor-part
std::filesystem::path part_file_name(const std::filesystem::path& path);
// Whether something (of any type) is at the path, links not followed. Only "no such file"
// counts as absent: a name we cannot check is not free.
bool path_exists(const std::filesystem::path& path);
// The same for a name in the folder open as `folder`.
bool name_exists_at(int folder, const std::string& name);
// The first of name, "stem (2).ext", ... "stem (9999).ext" in the folder open as `folder` for
// which neither the name nor its part file exists.
std::optional<std::string> unique_file_name_at(int folder, std::string_view name);
// The candidate name n (1: the name itself).
std::string numbered_name(std::string_view name, int n);
// A final path's file name as UTF-8 text.
std::string lossy_file_name(const std::filesystem::path& path);

}  // namespace file_wire
