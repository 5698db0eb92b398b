// The capture probe (--probe) and the encoder bench (--bench). Both run on
// the calling thread before the engine's threads exist.
#include "native/vxm.h"
#include "pipeline/capture.h"
#include "report/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <thread>

namespace pipeline {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kForceKeyframe = VXM_NEXT_KEYFRAME;
constexpr uint32_t kReencode = VXM_NEXT_REPEAT;
constexpr uint32_t kWaitMs = 20;

// A negative or zero length gives a zero duration, so the capture loops end at once and the run
// fails with its no-frame error.
Clock::duration seconds_of(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(seconds, 0.0)));
}

// Strings of different lengths differ at once; otherwise each byte pair is compared after tolower
// in the current C locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

core::Result<ProbeResult> run_probe(const control::StreamSettings& settings, double seconds) {
  auto session = open_capture(settings, false, false);
  if (!session) return std::unexpected(session.error());
  const auto end = Clock::now() + seconds_of(seconds);
  uint32_t frames = 0;
  int64_t delay_sum_ns = 0;
  while (Clock::now() < end) {
    // A null frame means nothing arrived within the wait and is skipped; an error ends the probe
    // and returns that error.
    auto frame = next_frame(session->handle, kWaitMs, 0);
    if (!frame) return std::unexpected(frame.error());
    if (!*frame) continue;
    ++frames;
    // The delay of each frame is acquire minus present in nanoseconds. Example: delays of 2, 4 and
    // 6 ms sum to 12e6 ns, and 12e6 / 3 / 1e6 gives an average of 4.00 ms.
    delay_sum_ns += (*frame)->acquire_ns - (*frame)->present_ns;
  }
  if (frames == 0) return core::fail("시험 중 화면을 한 장도 받지 못했습니다");
  return ProbeResult{.monitor = session->monitor,
                     .frames = frames,
                     .avg_delay_ms = static_cast<double>(delay_sum_ns) / frames / 1e6};
}

core::Result<BenchResult> run_bench(const control::StreamSettings& settings, double seconds) {
  auto session = open_capture(settings, true, false);
  if (!session) return std::unexpected(session.error());
  const auto start = Clock::now();
  const auto end = start + seconds_of(seconds);
  // A frame rate of 0 counts as 1 so the division cannot fail. Example: 60 fps gives about 16.67
  // ms per request.
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / std::max<uint32_t>(session->encoder.fps, 1)));
  // Starting two seconds back makes the first request force a keyframe.
  auto last_forced = start - std::chrono::seconds(2);
  std::vector<double> encode_ms;
  uint32_t keyframes = 0;
  uint64_t key_bytes = 0;
  uint64_t delta_bytes = 0;
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    // last_forced moves only when a frame with data arrives, so a forced request that yields
    // nothing is forced again on the next pass.
    const bool force = t0 - last_forced >= std::chrono::seconds(1);
    auto frame = next_frame(session->handle, kWaitMs, force ? kForceKeyframe | kReencode : kReencode);
    if (!frame) return std::unexpected(frame.error());
    // Empty results are not counted and skip the pacing sleep, so the next request goes out at
    // once.
    if (!*frame || (*frame)->data == nullptr || (*frame)->len == 0) continue;
    const CapturedFrame& f = **frame;
    if (force) last_forced = Clock::now();
    encode_ms.push_back(static_cast<double>(std::max<int64_t>(0, f.encode_end_ns - f.encode_start_ns)) / 1e6);
    if (f.keyframe) {
      ++keyframes;
      key_bytes += f.len;
    } else {
      delta_bytes += f.len;
    }
    // sleep_until paces requests at the frame rate; when encoding overran the interval, it returns
    // at once and no time is made up.
    std::this_thread::sleep_until(t0 + interval);
  }
  if (encode_ms.empty()) return core::fail("시험 중 압축된 화면을 한 장도 받지 못했습니다");
  BenchResult result;
  result.monitor = session->monitor;
  result.width = session->encoder.width;
  result.height = session->encoder.height;
  summarize_bench(result, std::move(encode_ms), keyframes, key_bytes, delta_bytes);
  return result;
}

void summarize_bench(BenchResult& result, std::vector<double> encode_ms, uint32_t keyframes, uint64_t key_bytes,
                     uint64_t delta_bytes) {
  const auto count = static_cast<uint32_t>(encode_ms.size());
  result.frames = count;
  result.keyframes = keyframes;
  // Dividing by at least 1 makes the average 0 when there were no keyframes, instead of a division
  // by zero.
  result.key_avg_bytes = static_cast<double>(key_bytes) / std::max<uint32_t>(keyframes, 1);
  const uint32_t deltas = count > keyframes ? count - keyframes : 0;
  result.delta_avg_bytes = static_cast<double>(delta_bytes) / std::max<uint32_t>(deltas, 1);
  if (count == 0) {
    result.avg_ms = result.p99_ms = result.max_ms = 0;
    return;
  }
  std::sort(encode_ms.begin(), encode_ms.end());
  double sum = 0;
  for (double t : encode_ms) sum += t;
  result.avg_ms = sum / count;
  // The p99 index is floor((count - 1) * 0.99) into the sorted times. With 100 times that is index
  // 98; with a single time it is index 0.
  result.p99_ms = encode_ms[static_cast<size_t>(std::floor((count - 1) * 0.99))];
  result.max_ms = encode_ms.back();
}

std::string probe_line(const ProbeResult& r, std::optional<std::string_view> capture_env) {
  // The label is "GDI 읽기" only when capture_env is present and equals "gdi" in any letter case.
  const char* label = capture_env && equals_ignoring_case(*capture_env, "gdi") ? "GDI 읽기" : "합성→캡처";
  return fmt::format("{}{} {}x{}: 3초 동안 {}프레임, {} 평균 {:.2f}ms\n", r.monitor.name,
                     r.monitor.vexlor ? " (벡슬 가상 모니터)" : "", r.monitor.width, r.monitor.height, r.frames, label,
                     r.avg_delay_ms);
}

std::string bench_line(const BenchResult& r, const control::StreamSettings& settings) {
  std::string scaled;
  // The " → WxH" suffix appears only when the encode size differs from the monitor size.
  if (r.width != r.monitor.width || r.height != r.monitor.height) scaled = fmt::format(" → {}x{}", r.width, r.height);
  // The bitrate is divided as an integer, so kbps is truncated; byte averages are shown in
  // 1024-byte KB.
  return fmt::format(
      "{} {}x{}{} {} P{} {}kbps: {}프레임(키 {}), 인코딩 평균 {:.2f}ms p99 {:.2f}ms 최대 {:.2f}ms, 키프레임 {}KB, 일반 "
      "{:.1f}KB\n",
      r.monitor.name, r.monitor.width, r.monitor.height, scaled, codec::codec_name(settings.codec), settings.preset,
      settings.bitrate / 1000, r.frames, r.keyframes, r.avg_ms, r.p99_ms, r.max_ms, r.key_avg_bytes / 1024.0,
      r.delta_avg_bytes / 1024.0);
}

}  // namespace pipeline
