// Capture-and-encode figures for a 1920x1080 monitor at 60 fps on a private
// Xvfb while a painter animates the screen: grab, conversion and encode time
// per frame, the latency from a painted change to its encoded frame, and the
// CPU time per frame, compared with FFmpeg's own x11grab + libx264 on the
// same animation, preset and bitrate.
//
// Usage: capture_bench [preset 1-7] [kbit/s] [seconds]
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "native/linux/capture_stages.h"
#include "native/vxm.h"
// Xlib's macros come last.
#include "x11_test_display.h"

namespace {

struct Series {
  std::vector<double> ms;
  void add(int64_t ns) { ms.push_back(static_cast<double>(ns) / 1e6); }
  std::string text() {
    if (ms.empty()) return "-";
    std::sort(ms.begin(), ms.end());
    const double avg = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
    const double p50 = ms[ms.size() / 2];
    const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    char out[128];
    std::snprintf(out, sizeof out, "avg %.2f ms  p50 %.2f ms  p99 %.2f ms  (p99/p50 %.2f)", avg, p50, p99,
                  p50 > 0 ? p99 / p50 : 0.0);
    return out;
  }
};

double cpu_seconds(const timeval& user, const timeval& sys) {
  return static_cast<double>(user.tv_sec + sys.tv_sec) + static_cast<double>(user.tv_usec + sys.tv_usec) / 1e6;
}

double process_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpu_seconds(usage.ru_utime, usage.ru_stime);
}

double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const char* preset_name(int preset) {
  static const char* const names[] = {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow"};
  return names[std::clamp(preset, 1, 7) - 1];
}

// Animates a square across the monitor at about 60 Hz on its own connection;
// reports its own CPU time so that it can be left out of the figures.
class Animation {
 public:
  void start() {
    stop_ = false;
    thread_ = std::thread([this] {
      test_x11::Painter painter;
      const double begin = thread_cpu();
      for (int i = 0; !stop_.load(); ++i) {
        const int x = (i * 13) % (1920 - 300);
        const int y = (i * 7) % (1080 - 300);
        painter.fill(0, 0, 1920, 1080, 0x202020);
        painter.fill(x, y, 300, 300, 0x010101u * static_cast<uint32_t>(i % 200 + 40));
        std::this_thread::sleep_for(std::chrono::microseconds(16'667));
      }
      cpu_ = thread_cpu() - begin;
    });
  }
  double stop() {
    stop_ = true;
    thread_.join();
    return cpu_;
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  double cpu_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int preset = argc > 1 ? std::atoi(argv[1]) : 1;
  const uint32_t kbps = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 20000;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (!test_x11::have_program("Xvfb")) {
    std::puts("Xvfb is not installed");
    return 1;
  }
  test_x11::Xvfb xvfb;
  if (auto failure = xvfb.start(); !failure.empty()) {
    std::printf("%s\n", failure.c_str());
    return 1;
  }
  xvfb.run("xrandr --setmonitor '*VX-A' 1920/508x1080/286+0+0 screen");
  test_x11::Painter painter;
  const uint32_t monitor = painter.atom("VX-A");

  // The capture thread's priority; the grab and encoder threads made by the
  // open inherit it, as they do in the engine.
  vxm_thread_boost(0);
  char err[VXM_ERR_LEN] = {};
  uint32_t excluded = 0, software = 0;
  void* handle = vxm_capture_open(monitor, 1920, 1080, 0, 60, kbps * 1000, 1, static_cast<uint32_t>(preset), 1, 0, 0,
                                  0, &excluded, &software, err, sizeof err);
  if (handle == nullptr) {
    std::printf("open failed: %s\n", err);
    return 1;
  }
  vxm_frame frame{};
  while (vxm_capture_next(handle, 1000, 0, &frame, err, sizeof err) == 0) {
  }

  // Steady animation: per-stage times and CPU per frame.
  // Keyframes (one every two seconds) cost more than the frames between
  // them: the encode tail is told apart from them.
  Series grab, convert, encode, encode_delta, encode_key;
  Animation animation;
  animation.start();
  const double cpu_begin = process_cpu();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int frames = 0;
  while (std::chrono::steady_clock::now() < end) {
    const int r = vxm_capture_next(handle, 20, 0, &frame, err, sizeof err);
    if (r < 0) {
      std::printf("capture failed: %s\n", err);
      return 1;
    }
    if (r == 0 || frame.length == 0) continue;
    vxm_linux::CaptureStages stages;
    vxm_linux::capture_stages(handle, stages);
    grab.add(stages.grab_ns);
    convert.add(stages.convert_ns);
    encode.add(frame.encode_end_ns - frame.encode_start_ns);
    (frame.keyframe ? encode_key : encode_delta).add(frame.encode_end_ns - frame.encode_start_ns);
    ++frames;
  }
  const double painter_cpu = animation.stop();
  const double own_cpu = process_cpu() - cpu_begin - painter_cpu;

  // Latency: one painted change at a time, from the painter's XSync to the
  // end of the encode of the frame that carries it.
  while (vxm_capture_next(handle, 100, 0, &frame, err, sizeof err) == 1) {
  }
  Series latency;
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    painter.fill((i * 31) % 1600, 100, 300, 300, 0x010101u * static_cast<uint32_t>(i * 3 + 20));
    const int64_t painted = static_cast<int64_t>(vxm_now_ns());
    while (true) {
      const int r = vxm_capture_next(handle, 1000, 0, &frame, err, sizeof err);
      if (r < 0) return 1;
      if (r == 1 && frame.length > 0) break;
    }
    latency.add(frame.encode_end_ns - painted);
  }
  vxm_capture_close(handle);

  // Cursor sent apart from the video: one poll as the capture thread makes
  // it every 33 ms (the shape and whether the pointer is on the monitor).
  xvfb.run("xsetroot -cursor_name hand2");
  Series cursor_poll;
  std::vector<uint8_t> cursor_buffer(262144);
  for (int i = 0; i < 300; ++i) {
    uint32_t w = 0, h = 0, hx = 0, hy = 0;
    const auto begin = static_cast<int64_t>(vxm_now_ns());
    vxm_cursor_read(monitor, 1920, cursor_buffer.data(), cursor_buffer.size(), &w, &h, &hx, &hy);
    vxm_cursor_on_display(monitor);
    cursor_poll.add(static_cast<int64_t>(vxm_now_ns()) - begin);
  }

  // FFmpeg's x11grab + libx264 on the same animation.
  const std::string display = ":" + std::to_string(xvfb.number()) + ".0+0,0";
  const std::string bitrate = std::to_string(kbps) + "k";
  const std::string bufsize = std::to_string(kbps / 60) + "k";
  const std::string duration = std::to_string(seconds);
  const std::string log_path = "/tmp/vexlor_capture_bench_ffmpeg_" + std::to_string(getpid()) + ".log";
  Animation ffmpeg_animation;
  ffmpeg_animation.start();
  const pid_t child = fork();
  if (child == 0) {
    FILE* log = std::freopen(log_path.c_str(), "w", stderr);
    (void)log;
    execlp("ffmpeg", "ffmpeg", "-hide_banner", "-nostdin", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "60",
           "-video_size", "1920x1080", "-i", display.c_str(), "-t", duration.c_str(), "-c:v", "libx264", "-preset",
           preset_name(preset), "-tune", "zerolatency", "-profile:v", "main", "-bf", "0", "-g", "120", "-b:v",
           bitrate.c_str(), "-maxrate", bitrate.c_str(), "-bufsize", bufsize.c_str(), "-pix_fmt", "yuv420p", "-f",
           "null", "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage child_usage{};
  wait4(child, &status, 0, &child_usage);
  ffmpeg_animation.stop();
  const double ffmpeg_cpu = cpu_seconds(child_usage.ru_utime, child_usage.ru_stime);
  int ffmpeg_frames = 0;
  if (FILE* log = std::fopen(log_path.c_str(), "r")) {
    std::string text;
    char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, log)) > 0) text.append(chunk, n);
    std::fclose(log);
    const size_t at = text.rfind("frame=");
    if (at != std::string::npos) ffmpeg_frames = std::atoi(text.c_str() + at + 6);
  }
  std::remove(log_path.c_str());

  const double own_per_frame = frames > 0 ? own_cpu / frames * 1e3 : 0;
  const double ffmpeg_per_frame = ffmpeg_frames > 0 ? ffmpeg_cpu / ffmpeg_frames * 1e3 : 0;
  std::printf("capture 1920x1080 60fps H264 preset %d (%s) %ukbps, %s encoder, %d s animation\n", preset,
              preset_name(preset), kbps, software ? "software" : "hardware", seconds);
  std::printf("  frames          %d (%.1f/s)\n", frames, frames / static_cast<double>(seconds));
  std::printf("  grab            %s\n", grab.text().c_str());
  std::printf("  convert         %s\n", convert.text().c_str());
  std::printf("  encode          %s\n", encode.text().c_str());
  std::printf("    deltas only   %s\n", encode_delta.text().c_str());
  std::printf("    keyframes     %s, %zu of them\n", encode_key.text().c_str(), encode_key.ms.size());
  std::printf("  paint->encoded  %s\n", latency.text().c_str());
  std::printf("  cursor poll     %s\n", cursor_poll.text().c_str());
  std::printf("  cpu per frame   %.2f ms (painter excluded)\n", own_per_frame);
  std::printf("ffmpeg x11grab + libx264, same animation: %d frames, cpu per frame %.2f ms\n", ffmpeg_frames,
              ffmpeg_per_frame);
  if (ffmpeg_per_frame > 0) std::printf("cpu ratio (ours / ffmpeg) %.2f\n", own_per_frame / ffmpeg_per_frame);
  double load[3] = {};
  if (getloadavg(load, 3) == 3)
    std::printf("machine load (1, 5, 15 min) %.1f %.1f %.1f on %u cores\n", load[0], load[1], load[2],
                std::thread::hardware_concurrency());
  return 0;
}
