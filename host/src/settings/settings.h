// The records a viewer session starts with: stream settings (engine defaults
// overlaid with an offer's options), the features the viewer may use and, in
// support mode, the support policy.
#pragma once

#include "codec/codec.h"
#include "core/error.h"
#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace control {

enum class VdisplayMode { Off, Auto, Always };

// Display-matching request.
struct Request {
  bool allowed = false;
  bool on = false;
  bool pressed = false;
  bool suspended = false;
  std::optional<uint32_t> scale;
  bool operator==(const Request&) const = default;
};

using Size = std::pair<uint32_t, uint32_t>;  // width, height in pixels

struct StreamSettings {
  std::string monitor = "primary";
  codec::Codec codec = codec::Codec::H264;
  uint32_t fps = 60;
  uint32_t bitrate = 20'000'000;  // bits per second
  uint32_t vbv_frames = 1;
  uint32_t preset = 1;
  uint32_t tuning = 0;
  std::optional<Size> display;
  std::optional<Size> view;
  VdisplayMode vdisplay = VdisplayMode::Auto;
  uint32_t feedback_window = 0;
  std::optional<uint32_t> max_pixels;
  Request matching;
  bool operator==(const StreamSettings&) const = default;
};

enum class FeatureReason { Plan, Os, Role, Login, Assist, Host, Server };
std::string_view reason_word(FeatureReason r);

struct Hints {
  std::optional<FeatureReason> privacy, file, restart, multi_monitor;
  bool operator==(const Hints&) const = default;
};

struct Features {
  bool file = false;
  bool privacy = false;
  bool multi_monitor = false;
  bool reboot = false;
  bool view_only = false;
  bool restart_auto = false;
  Hints why;
  bool operator==(const Features&) const = default;
};

enum class SupportMonitor { All };

struct SupportPolicy {
  bool input = false;
  bool clipboard = false;
  bool audio = false;
  std::optional<SupportMonitor> monitor;
  bool operator==(const SupportPolicy&) const = default;
};

std::optional<VdisplayMode> parse_vdisplay_mode(std::string_view word);
std::optional<FeatureReason> parse_reason(const core::Json* value);
Features parse_features(const core::Json& offer);
core::Result<SupportPolicy> support_policy_from_json(const core::Json& value);

// Overlays an offer's "opts" value on a copy of the defaults.
StreamSettings overlay_opts(StreamSettings settings, const core::Json* opts);

}  // namespace control
