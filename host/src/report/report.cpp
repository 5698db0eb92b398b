/*
 * Assembles the machine report from the native layer: permission values, encoder support, the
 * encoder backend name and the host report JSON. Encoder support is computed once per process
 * through a function-local static, and the backend name is kept under a mutex after the first
 * display list that names one, so both can be called from any thread. The short probe_json form
 * reads the monitors and permissions itself and hands them to the long form, which only assembles
 * values it is given.
 */
#include "report/report.h"

#include "core/log.h"
#include "native/vxm.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace pipeline {
namespace {

auto logger() { return core::log::get("vexlor_host::pipeline::report"); }

// Incremented only by check_encoders, which runs only from encoder_support's static initializer.
std::atomic<uint32_t> g_support_trials{0};

std::pair<bool, bool> check_encoders() {
  g_support_trials.fetch_add(1);
  auto t0 = std::chrono::steady_clock::now();
  // Codec indices 0 and 1 are the two codecs that the debug log names H.264 and H.265.
  std::pair<bool, bool> support{vxm_codec_supported(0) != 0, vxm_codec_supported(1) != 0};
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  logger()->debug("인코더 확인 {:.0f}ms: H.264 {}, H.265 {}", ms, support.first, support.second);
  return support;
}

}  // namespace

core::Json permissions_json() {
  return {{"screen", vxm_screen_allowed() != 0},
          {"accessibility", vxm_accessibility_allowed() != 0},
          {"localInput", vxm_local_input_allowed() != 0}};
}

core::Json vdisplay_json() { return {{"installed", false}, {"supported", false}}; }

std::string encoder_backend_name(const std::vector<MonitorInfo>& displays) {
  // Every monitor names the same backend, found once by the native layer;
  // keep the first answer and take it again from a later list while there is none.
  static std::mutex mutex;
  static std::string known;
  std::lock_guard lock(mutex);
  // Once set, the name is never cleared. An empty list or empty adapter returns "libavcodec"
  // without storing it, so a later list that names an adapter can still set it.
  if (!known.empty()) return known;
  if (!displays.empty() && !displays.front().adapter.empty()) {
    known = displays.front().adapter;
    return known;
  }
  return "libavcodec";
}

std::string encoder_backend_name() {
  return encoder_backend_name(list_monitors(false).value_or(std::vector<MonitorInfo>{}));
}

std::pair<std::string, std::string> encoder_driver_info(const std::vector<MonitorInfo>& displays) {
  return {"해당 없음 (" + encoder_backend_name(displays) + ")", "해당 없음"};
}

std::pair<bool, bool> encoder_support() {
  // C++ initializes a function-local static once; concurrent first callers wait for that one
  // check.
  static const std::pair<bool, bool> support = check_encoders();
  return support;
}

uint32_t encoder_support_trials() { return g_support_trials.load(); }

std::string encoder_line() {
  auto [h264, h265] = encoder_support();
  return fmt::format("{} 하드웨어 인코더: H.264 {}, H.265 {}", encoder_backend_name(), h264, h265);
}

std::string list_text() {
  return encoder_line() + "\n" + monitor_list_text() + "가상 모니터 드라이버: " + core::dump_json(vdisplay_json()) +
         "\n";
}

core::Json probe_json(const std::string& udp, const std::optional<std::string>& srflx, const std::string& nat) {
  DesktopFacts facts{.monitors = list_monitors(true).value_or(std::vector<MonitorInfo>{}),
                     .permissions = permissions_json()};
  return probe_json(udp, srflx, nat, facts);
}

// The monitors array keeps the order of desktop.monitors, and permissions are copied as given.
core::Json probe_json(const std::string& udp, const std::optional<std::string>& srflx, const std::string& nat,
                      const DesktopFacts& desktop) {
  auto [driver, header] = encoder_driver_info(desktop.monitors);
  auto [h264, h265] = encoder_support();
  core::Json monitors = core::Json::array();
  for (const auto& m : desktop.monitors) monitors.push_back(monitor_json(m));
  return {
      {"version", kVersion},
      {"platform", kPlatform},
      {"support", true},
      {"viewerKeyboard", true},
      {"udp", udp},
      {"srflx", srflx ? core::Json(*srflx) : core::Json(nullptr)},
      {"nat", nat},
      {"nvenc", {{"driver", driver}, {"header", header}}},
      {"monitors", std::move(monitors)},
      {"vdisplay", vdisplay_json()},
      {"permissions", desktop.permissions},
      {"encoders", {{"h264", h264}, {"h265", h265}}},
  };
}

}  // namespace pipeline
