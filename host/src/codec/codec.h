// Video codec choice and the small text helpers around it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace codec {

enum class Codec { H264, H265 };

// "h264"/"avc" and "h265"/"hevc", any letter case.
std::optional<Codec> parse_codec(std::string_view word);

// "h264" / "h265", the JSON form.
std::string_view codec_json(Codec c);
// "H264" / "H265", the debug form.
std::string_view codec_name(Codec c);

// Cuts the first "[encoder:...]" tag out of a text: (tag, text without it).
std::pair<std::optional<std::string>, std::string> split_encoder_tag(std::string_view text);

}  // namespace codec
