/*
 * Builds the host report JSON. Permission flags come from native checks, and the virtual display
 * is reported as neither installed nor supported. The encoder-driver texts are fixed, and codec
 * support is probed once. probe_json nests all of these with the network values it is given.
 */
#include "pipeline/report.h"

#include "native/vxm.h"

namespace pipeline {

core::Json permissions_json() {
  return {{"screen", vxm_screen_allowed() != 0},
          {"accessibility", vxm_accessibility_allowed() != 0},
          {"localInput", vxm_local_input_allowed() != 0}};
}

core::Json vdisplay_json() { return {{"installed", false}, {"supported", false}}; }

std::pair<std::string, std::string> encoder_driver_info() { return {"해당 없음 (libavcodec)", "해당 없음"}; }

std::pair<bool, bool> encoder_support() {
  // The function-local static is initialized once and is thread-safe by the language rules. Index
  // 0 asks about H.264 and index 1 about H.265.
  static const std::pair<bool, bool> support{vxm_codec_supported(0) != 0, vxm_codec_supported(1) != 0};
  return support;
}

// srflx becomes JSON null when absent. The driver texts go under the "nvenc" key.
core::Json probe_json(const std::string& udp, const std::optional<std::string>& srflx, const std::string& nat) {
  auto [driver, header] = encoder_driver_info();
  return {
      {"version", kVersion},
      {"platform", "linux"},
      {"support", true},
      {"viewerKeyboard", true},
      {"udp", udp},
      {"srflx", srflx ? core::Json(*srflx) : core::Json(nullptr)},
      {"nat", nat},
      {"nvenc", {{"driver", driver}, {"header", header}}},
      {"vdisplay", vdisplay_json()},
      {"permissions", permissions_json()},
      {"encoders", {{"h264", encoder_support().first}, {"h265", encoder_support().second}}},
  };
}

}  // namespace pipeline
