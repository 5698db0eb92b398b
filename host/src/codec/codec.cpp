/*
 * Maps codec words to the Codec enum and back to text, and cuts an "[encoder:...]" tag out of a
 * text.
 */
#include "codec/codec.h"

#include <algorithm>
#include <cctype>

namespace codec {

std::optional<Codec> parse_codec(std::string_view word) {
  // Lowercases through unsigned char, as std::tolower needs non-negative values.
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "h264" || lower == "avc") return Codec::H264;
  if (lower == "h265" || lower == "hevc") return Codec::H265;
  return std::nullopt;
}

// Every value other than H264 yields the H265 spelling.
std::string_view codec_json(Codec c) { return c == Codec::H264 ? "h264" : "h265"; }
std::string_view codec_name(Codec c) { return c == Codec::H264 ? "H264" : "H265"; }

std::pair<std::optional<std::string>, std::string> split_encoder_tag(std::string_view text) {
  auto start = text.find("[encoder:");
  if (start == std::string_view::npos) return {std::nullopt, std::string(text)};
  // The tag ends at the first ']' after its start; without one the text comes back whole and no
  // tag is returned.
  auto end = text.find(']', start);
  if (end == std::string_view::npos) return {std::nullopt, std::string(text)};
  std::string rest(text.substr(0, start));
  rest += text.substr(end + 1);
  // For "x [encoder:vt] y" this returns "[encoder:vt]" and "x  y", the spaces on both sides of the
  // tag both kept.
  return {std::string(text.substr(start, end - start + 1)), rest};
}

}  // namespace codec
