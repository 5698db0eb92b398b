// What the engine reports about the machine: the host report (the body of
// "ready" and "status"), the permission and virtual-display values, the
// encoder-driver texts, the capture probe and encoder bench, and the
// plain-text diagnostic report.
#pragma once

#include "settings/settings.h"
#include "core/error.h"
#include "core/json.h"
#include "pipeline/monitors.h"
#include "report/desktop.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pipeline {

inline constexpr const char* kVersion = "0.1.24";
inline constexpr const char* kPlatform = "linux";

// The host report, reading the display server (one-shot modes and start-up).
core::Json probe_json(const std::string& udp, const std::optional<std::string>& srflx, const std::string& nat);
// The host report with what is known of the desktop (no display server call).
core::Json probe_json(const std::string& udp, const std::optional<std::string>& srflx, const std::string& nat,
                      const DesktopFacts& desktop);
core::Json permissions_json();
core::Json vdisplay_json();
// The encoder-driver texts, the backend named as `displays` name it.
std::pair<std::string, std::string> encoder_driver_info(const std::vector<MonitorInfo>& displays);

// Whether H.264 and H.265 can be encoded: asked once per process, every
// reader waits for that one answer.
std::pair<bool, bool> encoder_support();
// How many times the answer above was computed in this process (0 or 1).
uint32_t encoder_support_trials();

// The encoder backend captures use here ("VAAPI", "NVENC", "libx264"), as the
// display list names it; "libavcodec" while no display can be read. The
// first form reads the display list, the second takes one already read.
std::string encoder_backend_name();
std::string encoder_backend_name(const std::vector<MonitorInfo>& displays);

// "<backend> 하드웨어 인코더: H.264 true, H.265 false" (no line end).
std::string encoder_line();

// --list: the encoder line, the display list and the virtual-display value.
std::string list_text();

// ---- probe and bench ----

struct ProbeResult {
  MonitorInfo monitor;
  uint32_t frames = 0;
  double avg_delay_ms = 0;  // mean of acquire - present
};

struct BenchResult {
  MonitorInfo monitor;
  double avg_ms = 0;  // encode times
  double p99_ms = 0;
  double max_ms = 0;
  double key_avg_bytes = 0;
  double delta_avg_bytes = 0;
  uint32_t width = 0;  // encode size
  uint32_t height = 0;
  uint32_t frames = 0;
  uint32_t keyframes = 0;
};

// Captures without an encoder for `seconds` and measures how late frames reach
// the program.
core::Result<ProbeResult> run_probe(const control::StreamSettings& settings, double seconds);
// Re-encodes the screen at the capture's frame rate for `seconds`, forcing a
// keyframe every second, and measures the encoder.
core::Result<BenchResult> run_bench(const control::StreamSettings& settings, double seconds);

// The figures of a bench from its encode times (ms, any order) and byte sums.
void summarize_bench(BenchResult& result, std::vector<double> encode_ms, uint32_t keyframes, uint64_t key_bytes,
                     uint64_t delta_bytes);

// The printed lines of --probe and --bench, each with its line end. The probe
// label is "GDI 읽기" when capture_env is "gdi" in any letter case.
std::string probe_line(const ProbeResult& r, std::optional<std::string_view> capture_env);
std::string bench_line(const BenchResult& r, const control::StreamSettings& settings);

// ---- diagnostics ----

// Header line of the per-second diagnostics table; no rows are kept here.
std::string timeline_csv();
// 1970-01-01T00:00:00.000Z form.
std::string utc_text(uint64_t unix_ms);

// The Korean plain-text report of --diag and the viewer's diagnostic request.
std::string diagnostic_snapshot();

// The running-programs section from the output of `ps -axco comm=`
// (nullopt when it could not be run or failed), each line with its line end.
std::string running_programs_text(const std::optional<std::string>& ps_output);

}  // namespace pipeline
