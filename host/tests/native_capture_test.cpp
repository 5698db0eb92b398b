// The X11 capture unit, encoders, cursor and keep-awake against a private
// Xvfb. Frames are checked by decoding them with ffprobe.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "native/linux/cursor_pixels.h"
#include "native/linux/x11_conn.h"
#include "native/linux/pixel_layout.h"
#include "native/linux/video_encoder.h"
#include "native/vxm.h"
// Xlib's macros (None, Bool, ...) must come after the test framework.
#include "x11_test_display.h"
#include <X11/cursorfont.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>

// libx265 3.5 frees not all of its encoder state on close; the software HEVC
// encoder serves only these tests.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

using test_x11::Painter;
using test_x11::Xvfb;

std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> chunk{};
  size_t n = 0;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
  pclose(pipe);
  return out;
}

// NAL unit types of one Annex B access unit, in order.
std::vector<int> nal_types(const uint8_t* data, size_t len, bool hevc) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < len; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      const uint8_t header = data[i + 3];
      types.push_back(hevc ? (header >> 1) & 0x3f : header & 0x1f);
      i += 3;
    }
  }
  return types;
}

struct Frame {
  int result = 0;
  std::vector<uint8_t> data;
  bool keyframe = false;
  vxm_frame raw{};
  std::string error;
};

Frame next(void* handle, uint32_t wait_ms, uint32_t flags = 0) {
  Frame f;
  char err[VXM_ERR_LEN] = {};
  f.result = vxm_capture_next(handle, wait_ms, flags, &f.raw, err, sizeof err);
  if (f.result == 1 && f.raw.data != nullptr) f.data.assign(f.raw.data, f.raw.data + f.raw.length);
  f.keyframe = f.raw.keyframe != 0;
  f.error = err;
  return f;
}

struct OpenArgs {
  uint32_t width = 640;
  uint32_t height = 360;
  uint32_t codec = VXM_CODEC_H264;
  uint32_t fps = 60;
  uint32_t bitrate = 2'000'000;
  uint32_t encode = 1;
  uint32_t shows_cursor = 0;
  uint32_t preset = 1;
};

class NativeCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failure = xvfb_.start();
    ASSERT_EQ(failure, "");
    // Two side-by-side monitors and a small one for the encode runs.
    ASSERT_TRUE(xvfb_.run("xrandr --setmonitor '*VX-A' 1920/508x1080/286+0+0 screen"));
    ASSERT_TRUE(xvfb_.run("xrandr --setmonitor VX-B 1920/508x1080/286+1920+0 none"));
    ASSERT_TRUE(xvfb_.run("xrandr --setmonitor VX-S 640/169x360/95+1920+0 none"));
    ASSERT_TRUE(xvfb_.run("xrandr --setmonitor VX-M 1280/338x720/190+2560+0 none"));
    painter_ = std::make_unique<Painter>();
    ASSERT_TRUE(painter_->ok());
  }

  void TearDown() override {
    for (void* h : handles_) vxm_capture_close(h);
    painter_.reset();
  }

  void* open(const char* monitor, const OpenArgs& a, std::string* error = nullptr, uint32_t* software = nullptr) {
    char err[VXM_ERR_LEN] = {};
    uint32_t excluded = 7, soft = 7;
    void* h = vxm_capture_open(painter_->atom(monitor), a.width, a.height, a.codec, a.fps, a.bitrate, 1, a.preset,
                               a.encode, 0, a.shows_cursor, 0, &excluded, &soft, err, sizeof err);
    if (error != nullptr) *error = err;
    if (software != nullptr) *software = soft;
    EXPECT_EQ(excluded, 0u);
    if (h != nullptr) handles_.push_back(h);
    return h;
  }

  void close(void* h) {
    std::erase(handles_, h);
    vxm_capture_close(h);
  }

  Xvfb xvfb_;
  std::unique_ptr<Painter> painter_;
  std::vector<void*> handles_;
};

TEST_F(NativeCapture, StillScreenGivesNoImagesAndChangesInsideTheMonitorDo) {
  OpenArgs args;
  args.width = 1920;
  args.height = 1080;
  args.encode = 0;
  void* h = open("VX-A", args);
  ASSERT_NE(h, nullptr);
  // The screen as it is at the start.
  Frame first = next(h, 3000);
  ASSERT_EQ(first.result, 1) << first.error;
  EXPECT_TRUE(first.data.empty());
  EXPECT_LT(first.raw.present_ns, first.raw.acquire_ns);
  EXPECT_EQ(next(h, 300).result, 0);

  // A change on the other monitor is not ours.
  painter_->fill(2000, 100, 200, 200, 0xff0000);
  EXPECT_EQ(next(h, 300).result, 0);

  painter_->fill(100, 100, 200, 200, 0x00ff00);
  EXPECT_EQ(next(h, 3000).result, 1);
  EXPECT_EQ(next(h, 300).result, 0);

  // Drawing inside an application's window counts as well.
  painter_->window_fill(400, 400, 300, 200, 0x0000ff);
  EXPECT_EQ(next(h, 3000).result, 1);
  while (next(h, 300).result == 1) {
  }

  // A repeat re-encodes the last image with present = acquire.
  Frame repeat = next(h, 300, VXM_NEXT_REPEAT);
  ASSERT_EQ(repeat.result, 1);
  EXPECT_EQ(repeat.raw.present_ns, repeat.raw.acquire_ns);
}

// The grab rate is a budget, not a grid: at 1 fps, a change right after the
// first image is grabbed at once (the budget holds two grabs), a third change
// in the same second waits for the budget to refill.
TEST_F(NativeCapture, ChangeAfterAStillMomentIsGrabbedAtOnce) {
  OpenArgs args;
  args.fps = 1;
  args.encode = 0;
  void* h = open("VX-S", args);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(next(h, 3000).result, 1);
  painter_->fill(1950, 50, 100, 100, 0x00ff00);
  EXPECT_EQ(next(h, 600).result, 1) << "the change waited for the next grid slot";
  painter_->fill(1950, 50, 100, 100, 0xff0000);
  EXPECT_EQ(next(h, 100).result, 0) << "the budget allowed a third grab in one second";
  EXPECT_EQ(next(h, 3000).result, 1);
}

struct EncodeCase {
  const char* name;
  const char* monitor;
  uint32_t width, height;
  uint32_t codec;
  int monitor_x;  // left edge of the monitor on the screen
  int monitor_w, monitor_h;
  uint32_t preset;
};

class NativeEncode : public NativeCapture, public ::testing::WithParamInterface<EncodeCase> {};

// 120 painted changes give 120 frames that ffprobe decodes one for one; the
// first and the forced one are IDR frames led by their parameter sets, no
// other frame is a keyframe.
TEST_P(NativeEncode, PaintedChangesDecodeFrameForFrame) {
  const EncodeCase& c = GetParam();
  const bool hevc = c.codec == VXM_CODEC_HEVC;
  if (hevc) setenv("VEXLOR_SOFT_HEVC", "1", 1);
  OpenArgs args;
  args.width = c.width;
  args.height = c.height;
  args.codec = c.codec;
  args.preset = c.preset;
  std::string error;
  uint32_t software = 0;
  void* h = open(c.monitor, args, &error, &software);
  if (hevc) unsetenv("VEXLOR_SOFT_HEVC");
  ASSERT_NE(h, nullptr) << error;
  EXPECT_EQ(software, 1u);

  const auto path = std::filesystem::temp_directory_path() /
                    ("vexlor_capture_" + std::to_string(getpid()) + "_" + c.name + (hevc ? ".h265" : ".h264"));
  std::ofstream file(path, std::ios::binary);
  std::vector<int> keyframes;
  const int frames = 120;
  for (int i = 0; i < frames; ++i) {
    if (i > 0) {
      painter_->fill(c.monitor_x + (i * 37) % (c.monitor_w - 100), (i * 23) % (c.monitor_h - 100), 100, 100,
                     0x010203u * static_cast<uint32_t>(i * 2 + 1));
    }
    Frame f = next(h, 3000, i == 60 ? VXM_NEXT_KEYFRAME : 0);
    ASSERT_EQ(f.result, 1) << "frame " << i << ": " << f.error;
    ASSERT_FALSE(f.data.empty()) << "frame " << i;
    if (f.keyframe) {
      keyframes.push_back(i);
      const auto types = nal_types(f.data.data(), f.data.size(), hevc);
      const std::vector<int> want = hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
      std::vector<int> sets;
      size_t slice = types.size();
      for (size_t k = 0; k < types.size(); ++k) {
        const bool idr = hevc ? (types[k] == 19 || types[k] == 20) : types[k] == 5;
        if (idr) {
          slice = k;
          break;
        }
        if (std::find(want.begin(), want.end(), types[k]) != want.end()) sets.push_back(types[k]);
      }
      EXPECT_LT(slice, types.size()) << "keyframe " << i << " has no IDR slice";
      EXPECT_EQ(sets, want) << "parameter sets before keyframe " << i;
    }
    file.write(reinterpret_cast<const char*>(f.data.data()), static_cast<std::streamsize>(f.data.size()));
  }
  file.close();
  EXPECT_EQ(keyframes, (std::vector<int>{0, 60}));

  // Constrained Baseline: allowed by every H.264 payload type a viewer offers.
  const std::string profile = run_output("ffprobe -v error -select_streams v:0 -show_entries stream=profile "
                                         "-of csv=p=0 '" + path.string() + "'");
  if (!hevc) {
    EXPECT_TRUE(profile.starts_with("Constrained Baseline")) << profile;
  }
  const std::string probe = run_output("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame,width,height "
                                       "-of csv=p=0 '" + path.string() + "'");
  std::filesystem::remove(path);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < probe.size()) {
    size_t end = probe.find('\n', start);
    if (end == std::string::npos) end = probe.size();
    if (end > start) lines.push_back(probe.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), static_cast<size_t>(frames)) << probe.substr(0, 400);
  const std::string size = "," + std::to_string(c.width) + "," + std::to_string(c.height);
  for (int i = 0; i < frames; ++i) {
    const bool key = i == 0 || i == 60;
    const std::string want = (key ? "1" : "0") + size;
    EXPECT_EQ(lines[i].substr(0, want.size()), want) << "decoded frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, NativeEncode,
                         ::testing::Values(EncodeCase{"h264_scaled", "VX-M", 640, 360, VXM_CODEC_H264, 2560, 1280, 720, 1},
                                           EncodeCase{"h264_slowest", "VX-S", 640, 360, VXM_CODEC_H264, 1920, 640, 360, 7},
                                           EncodeCase{"h265", "VX-S", 640, 360, VXM_CODEC_HEVC, 1920, 640, 360, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// The colours survive the grab, the scaling and the conversion: a monitor
// painted in one colour decodes to that colour, at its own size and scaled.
TEST_F(NativeCapture, PaintedColourComesOutOfTheDecoder) {
  struct Case {
    const char* monitor;
    int x, w, h;  // the monitor on the screen
    uint32_t rgb;
  };
  const Case cases[] = {{"VX-S", 1920, 640, 360, 0xd02010}, {"VX-M", 2560, 1280, 720, 0x2040e0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.monitor);
    painter_->fill(c.x, 0, c.w, c.h, c.rgb);
    OpenArgs args;  // 640x360: VX-M is scaled to half its size
    void* h = open(c.monitor, args);
    ASSERT_NE(h, nullptr);
    Frame f = next(h, 3000);
    ASSERT_EQ(f.result, 1) << f.error;
    close(h);
    const auto path = std::filesystem::temp_directory_path() /
                      ("vexlor_colour_" + std::to_string(getpid()) + "_" + c.monitor + ".h264");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(f.data.data()), static_cast<std::streamsize>(f.data.size()));
    const std::string rgb = run_output("ffmpeg -v error -i '" + path.string() +
                                       "' -frames:v 1 -vf crop=2:2:320:180 -f rawvideo -pix_fmt rgb24 -");
    std::filesystem::remove(path);
    ASSERT_EQ(rgb.size(), 12u);  // 2x2 pixels
    for (int k = 0; k < 3; ++k) {
      const int want = static_cast<int>((c.rgb >> (16 - 8 * k)) & 0xff);
      EXPECT_NEAR(static_cast<uint8_t>(rgb[static_cast<size_t>(k)]), want, 12) << "channel " << k;
    }
  }
}

TEST_F(NativeCapture, BitrateChangeFollowsInTheFrameSizes) {
  for (uint32_t codec : {VXM_CODEC_H264, VXM_CODEC_HEVC}) {
    SCOPED_TRACE(codec);
    setenv("VEXLOR_SOFT_HEVC", "1", 1);
    OpenArgs args;
    args.codec = codec;
    args.bitrate = 500'000;
    void* h = open("VX-S", args);
    unsetenv("VEXLOR_SOFT_HEVC");
    ASSERT_NE(h, nullptr);
    auto average_of = [&](int count, uint32_t seed) {
      size_t bytes = 0;
      for (int i = 0; i < count; ++i) {
        painter_->noise(1920, 0, 640, 360, seed + static_cast<uint32_t>(i));
        Frame f = next(h, 3000);
        EXPECT_EQ(f.result, 1) << f.error;
        if (i >= count / 2) bytes += f.data.size();
      }
      return bytes / static_cast<size_t>(count - count / 2);
    };
    const size_t low = average_of(20, 1);
    ASSERT_EQ(vxm_capture_bitrate(h, 4'000'000), 0);
    const size_t high = average_of(20, 100);
    // At 60 fps one frame's share is 1 kB at 0.5 Mbit/s and 8 kB at 4 Mbit/s.
    EXPECT_GT(high, low * 3) << "low " << low << " high " << high;
    close(h);
  }
}

TEST(BitrateChange, OnlyANewValueTouchesTheEncoder) {
  using vxm_linux::BitrateChange;
  const struct {
    uint32_t current, wanted;
    bool live;
    BitrateChange change;
  } cases[] = {
      {2'000'000, 2'000'000, true, BitrateChange::Same},   {2'000'000, 2'000'000, false, BitrateChange::Same},
      {2'000'000, 3'000'000, true, BitrateChange::Live},   {2'000'000, 3'000'000, false, BitrateChange::Reopen},
      {3'000'000, 2'000'000, false, BitrateChange::Reopen},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vxm_linux::bitrate_change(c.current, c.wanted, c.live), c.change)
        << c.current << " -> " << c.wanted << (c.live ? " live" : "");
  }
}

// The bitrate in use, asked for again, brings no keyframe: libx264 changes
// its rate between frames, libx265 would have to reopen.
TEST_F(NativeCapture, UnchangedBitrateBringsNoKeyframe) {
  for (uint32_t codec : {VXM_CODEC_H264, VXM_CODEC_HEVC}) {
    SCOPED_TRACE(codec);
    setenv("VEXLOR_SOFT_HEVC", "1", 1);
    OpenArgs args;
    args.codec = codec;
    args.bitrate = 500'000;
    void* h = open("VX-S", args);
    unsetenv("VEXLOR_SOFT_HEVC");
    ASSERT_NE(h, nullptr);
    for (uint32_t i = 0; i < 3; ++i) {
      if (i == 2) {
        ASSERT_EQ(vxm_capture_bitrate(h, 500'000), 0);
      }
      painter_->noise(1920, 0, 640, 360, 7 + i);
      Frame f = next(h, 3000);
      ASSERT_EQ(f.result, 1) << f.error;
      EXPECT_EQ(f.keyframe, i == 0) << "frame " << i;
    }
    close(h);
  }
}

TEST_F(NativeCapture, CodecSupportFollowsTheSoftwareRule) {
  EXPECT_EQ(vxm_codec_supported(VXM_CODEC_H264), 1);
  unsetenv("VEXLOR_SOFT_HEVC");
  EXPECT_EQ(vxm_codec_supported(VXM_CODEC_HEVC), 0);  // no hardware encoder on this machine
  setenv("VEXLOR_SOFT_HEVC", "1", 1);
  EXPECT_EQ(vxm_codec_supported(VXM_CODEC_HEVC), 1);
  unsetenv("VEXLOR_SOFT_HEVC");
}

TEST_F(NativeCapture, OpenFailuresAreReported) {
  std::string error;
  OpenArgs args;
  EXPECT_EQ(open("NO-SUCH-MONITOR", args, &error), nullptr);
  EXPECT_EQ(error, "고른 모니터를 찾을 수 없습니다");
  args.codec = VXM_CODEC_HEVC;
  unsetenv("VEXLOR_SOFT_HEVC");
  EXPECT_EQ(open("VX-S", args, &error), nullptr);
  EXPECT_NE(error.find("[encoder:no-encoder]"), std::string::npos) << error;
}

// Connections opened, used and closed on several threads at once, as a
// status report beside a capture start, a keyboard grab or a diagnostic
// report does, leave the extension records that Xlib's libraries share across
// connections intact: every check that opens a connection of its own, on
// eight threads, beside a thread that opens connections and sets up every
// extension of this layer on them.
TEST(NativeX11, ConnectionsOpenAndCloseOnManyThreadsAtOnce) {
  test_x11::Xvfb server;
  ASSERT_EQ(server.start(), "");
  constexpr int kThreads = 8, kRounds = 60;
  std::atomic<int> allowed{0}, listed{0};
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      vxm_linux::XConn conn;
      std::string why;
      if (!conn.open(why)) continue;
      for (const auto& extension : vxm_linux::held_extensions()) extension.set_up(conn.get());
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        allowed += vxm_screen_allowed() + vxm_accessibility_allowed() + vxm_local_input_allowed();
        char* monitors = vxm_monitors_json(1);
        listed += monitors != nullptr && std::string(monitors) != "[]";
        vxm_free(monitors);
      }
    });
  for (auto& t : threads) t.join();
  stop = true;
  churn.join();
  EXPECT_EQ(allowed, 3 * kThreads * kRounds);
  EXPECT_EQ(listed, kThreads * kRounds);
}

// Each X extension header the layer includes brings calls whose library keeps
// a process-wide record: each must be set up on the display held for the
// process's life.
TEST(NativeX11, EveryExtensionOfTheLayerIsHeldOpen) {
  // Declarations only, no calls of their own.
  const std::set<std::string> data_only = {"X11/extensions/XKBstr.h", "X11/extensions/XI2.h"};
  std::set<std::string> held;
  for (const auto& extension : vxm_linux::held_extensions()) held.insert(extension.header);
  const std::regex include(R"(#include\s*<(X11/(extensions/[^>]+|XKBlib\.h))>)");
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VEXLOR_NATIVE_SOURCES)) {
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++files;
    for (std::sregex_iterator it(text.begin(), text.end(), include), end; it != end; ++it) {
      const std::string header = (*it)[1];
      if (data_only.contains(header)) continue;
      EXPECT_TRUE(held.contains(header)) << entry.path().filename() << " includes " << header;
    }
  }
  EXPECT_GT(files, 10);
}

TEST(PixelLayout, OnlyEightBitBgrxIsGrabbed) {
  const struct {
    const char* name;
    vxm_linux::PixelLayout layout;
    bool grabbed;
  } cases[] = {
      {"depth 24", {32, 24, true, 0xff0000, 0xff00, 0xff}, true},
      {"depth 32", {32, 32, true, 0xff0000, 0xff00, 0xff}, true},
      {"depth 30", {32, 30, true, 0x3ff00000, 0xffc00, 0x3ff}, false},
      {"depth 16", {16, 16, true, 0xf800, 0x7e0, 0x1f}, false},
      {"red and blue swapped", {32, 24, true, 0xff, 0xff00, 0xff0000}, false},
      {"most significant byte first", {32, 24, false, 0xff0000, 0xff00, 0xff}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(vxm_linux::is_bgrx8(c.layout), c.grabbed) << c.name;
}

// A 10-bit screen would be read as 8-bit BGRA with wrong colours; the open
// says why it cannot capture instead.
TEST(NativeCaptureDepth, TenBitScreenFailsTheOpen) {
  Xvfb xvfb;
  ASSERT_EQ(xvfb.start(-1, 30), "");
  ASSERT_TRUE(xvfb.run("xrandr --setmonitor VX-S 640/169x360/95+0+0 none"));
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const auto id = static_cast<uint32_t>(XInternAtom(d, "VX-S", False));
  XCloseDisplay(d);
  char err[VXM_ERR_LEN] = {};
  uint32_t excluded = 0, software = 0;
  void* h = vxm_capture_open(id, 640, 360, 0, 60, 1'000'000, 1, 1, 1, 0, 0, 0, &excluded, &software, err, sizeof err);
  if (h != nullptr) vxm_capture_close(h);
  EXPECT_EQ(h, nullptr);
  EXPECT_NE(std::string(err).find("8비트 BGRA가 아닙니다 (깊이 30"), std::string::npos) << err;
}

TEST_F(NativeCapture, WindowExclusionIsUnsupported) {
  OpenArgs args;
  args.encode = 0;
  void* h = open("VX-S", args);
  ASSERT_NE(h, nullptr);
  const uint32_t ids[] = {42};
  EXPECT_EQ(vxm_capture_exclude(h, ids, 1), VXM_EXCLUDE_UNSUPPORTED);
  EXPECT_EQ(vxm_capture_exclude(h, nullptr, 0), 0);
  EXPECT_EQ(vxm_capture_exclude(nullptr, ids, 1), VXM_EXCLUDE_NO_HANDLE);
}

// Replaces or removes monitor VX-B in one server grab, so that the capture
// sees either the old or the new layout.
void change_vx_b(Display* d, int new_width) {
  XGrabServer(d);
  const Atom name = XInternAtom(d, "VX-B", False);
  XRRDeleteMonitor(d, DefaultRootWindow(d), name);
  if (new_width > 0) {
    XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
    m->name = name;
    m->x = 1920;
    m->y = 0;
    m->width = new_width;
    m->height = 720;
    m->mwidth = 338;
    m->mheight = 190;
    XRRSetMonitor(d, DefaultRootWindow(d), m);
    XRRFreeMonitors(m);
  }
  XUngrabServer(d);
  XSync(d, False);
}

// The picture is kept between polls, so it must follow what changes it: a new
// cursor shape, and a new size of the monitor (the picture's scale).
TEST_F(NativeCapture, CursorPictureFollowsShapeAndMonitorChanges) {
  Display* d = painter_->display();
  const uint32_t b = painter_->atom("VX-B");
  painter_->warp(2000, 500);
  std::vector<uint8_t> buffer(262144);
  struct Read {
    int result = 0;
    uint32_t w = 0, h = 0, hx = 0, hy = 0;
    std::vector<uint8_t> rgba;
  };
  auto read = [&] {
    Read r;
    r.result = vxm_cursor_read(b, 1920, buffer.data(), buffer.size(), &r.w, &r.h, &r.hx, &r.hy);
    r.rgba.assign(buffer.begin(), buffer.begin() + r.w * r.h * 4);
    return r;
  };
  // Polls as the capture thread does until a picture fits (or 3 s have passed).
  auto wait_for = [&](auto fits) {
    Read r;
    for (int i = 0; i < 90; ++i) {
      r = read();
      if (r.result == 1 && fits(r)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    return r;
  };
  const Read before = read();
  ASSERT_EQ(before.result, 1);
  EXPECT_EQ(read().rgba, before.rgba);

  // A window with its own pointer image under the pointer (changing the root
  // cursor while it is shown leaves Xvfb without a cursor image).
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 1950, 450, 200, 100, 0, 0, 0xffffff);
  Cursor watch = XCreateFontCursor(d, XC_watch);
  XDefineCursor(d, w, watch);
  XMapRaised(d, w);
  XSync(d, False);
  // Xvfb shows an empty 1x1 picture for a moment while it switches.
  const Read shaped = wait_for([&](const Read& r) { return r.w > 1 && r.rgba != before.rgba; });
  ASSERT_NE(shaped.rgba, before.rgba) << "the new shape never came";

  // VX-B at half its width: the same target width draws the cursor twice as large.
  change_vx_b(d, 960);
  const Read doubled = wait_for([&](const Read& r) { return r.w == 2 * shaped.w; });
  EXPECT_EQ(doubled.w, 2 * shaped.w);
  EXPECT_EQ(doubled.h, 2 * shaped.h);
  XDestroyWindow(d, w);
  XFreeCursor(d, watch);
  XSync(d, False);
}

struct MonitorChange {
  const char* name;
  int new_width;  // 0 removes the monitor
  const char* error;
};

class NativeMonitorChange : public NativeCapture, public ::testing::WithParamInterface<MonitorChange> {};

TEST_P(NativeMonitorChange, StopsTheCaptureWithItsReason) {
  OpenArgs args;
  args.encode = 0;
  void* h = open("VX-B", args);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(next(h, 3000).result, 1);
  change_vx_b(painter_->display(), GetParam().new_width);
  Frame f;
  for (int i = 0; i < 100 && f.result != -1; ++i) f = next(h, 100);
  EXPECT_EQ(f.result, -1);
  EXPECT_EQ(f.error, GetParam().error);
  // Once stopped it stays stopped.
  EXPECT_EQ(next(h, 10).result, -1);
}

INSTANTIATE_TEST_SUITE_P(Changes, NativeMonitorChange,
                         ::testing::Values(MonitorChange{"resized", 1280, "화면 픽셀 크기가 인코더 설정과 다릅니다"},
                                           MonitorChange{"removed", 0, "고른 모니터를 찾을 수 없습니다"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NativeCapture, LostServerIsAnErrorResultAndTheProcessLivesOn) {
  OpenArgs args;
  void* h = open("VX-S", args);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(next(h, 3000).result, 1);
  uint32_t id = painter_->atom("VX-A");
  uint8_t cursor[256 * 1024];
  uint32_t w = 0, hh = 0, hx = 0, hy = 0;
  ASSERT_EQ(vxm_cursor_read(id, 0, cursor, sizeof cursor, &w, &hh, &hx, &hy), 1);  // this thread's connection
  vxm_keep_awake(1);
  painter_.reset();  // Xlib's own handlers would end the test on the lost server
  xvfb_.kill_hard();

  Frame f;
  for (int i = 0; i < 100 && f.result != -1; ++i) f = next(h, 100);
  EXPECT_EQ(f.result, -1);
  EXPECT_NE(f.error.find("X 서버"), std::string::npos) << f.error;
  EXPECT_EQ(vxm_cursor_read(id, 0, cursor, sizeof cursor, &w, &hh, &hx, &hy), 0);
  EXPECT_EQ(vxm_cursor_on_display(id), -1);
  vxm_keep_awake(0);
  close(h);

  char err[VXM_ERR_LEN] = {};
  uint32_t excluded = 0, software = 0;
  EXPECT_EQ(vxm_capture_open(id, 640, 360, 0, 60, 1'000'000, 1, 1, 1, 0, 0, 0, &excluded, &software, err, sizeof err),
            nullptr);
  EXPECT_STRNE(err, "");

  // A server comes back: a new open works again.
  ASSERT_EQ(xvfb_.start(), "");
  ASSERT_TRUE(xvfb_.run("xrandr --setmonitor VX-S 640/169x360/95+0+0 none"));
  painter_ = std::make_unique<Painter>();
  void* again = open("VX-S", args);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(next(again, 3000).result, 1);
  EXPECT_EQ(vxm_cursor_on_display(painter_->atom("VX-S")) >= 0, true);
}

TEST_F(NativeCapture, CursorShapeAndPosition) {
  ASSERT_TRUE(test_x11::have_program("xsetroot"));
  ASSERT_TRUE(xvfb_.run("xsetroot -cursor_name hand2"));
  const uint32_t a = painter_->atom("VX-A");
  const uint32_t b = painter_->atom("VX-B");
  std::vector<uint8_t> buffer(262144);
  uint32_t w = 0, h = 0, hx = 0, hy = 0;
  ASSERT_EQ(vxm_cursor_read(a, 1920, buffer.data(), buffer.size(), &w, &h, &hx, &hy), 1);
  EXPECT_GT(w, 4u);
  EXPECT_GT(h, 4u);
  EXPECT_LT(hx, w);
  EXPECT_LT(hy, h);
  size_t opaque = 0, clear = 0;
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    const uint8_t* p = &buffer[i * 4];
    if (p[3] == 255) ++opaque;
    if (p[3] == 0) {
      ++clear;
      EXPECT_EQ(p[0] | p[1] | p[2], 0) << "transparent pixel " << i;
    }
  }
  EXPECT_GT(opaque, 10u);
  EXPECT_GT(clear, 10u);

  // Twice the monitor's width doubles the picture and the hot spot.
  uint32_t w2 = 0, h2 = 0, hx2 = 0, hy2 = 0;
  ASSERT_EQ(vxm_cursor_read(a, 3840, buffer.data(), buffer.size(), &w2, &h2, &hx2, &hy2), 1);
  EXPECT_EQ(w2, 2 * w);
  EXPECT_EQ(h2, 2 * h);
  EXPECT_NEAR(static_cast<double>(hx2), 2.0 * hx, 1.0);

  // Too small a buffer: no picture, out values untouched.
  uint32_t untouched = 99;
  EXPECT_EQ(vxm_cursor_read(a, 0, buffer.data(), 16, &untouched, &untouched, &untouched, &untouched), 0);
  EXPECT_EQ(untouched, 99u);

  painter_->warp(100, 100);
  EXPECT_EQ(vxm_cursor_on_display(a), 1);
  EXPECT_EQ(vxm_cursor_on_display(b), 0);
  painter_->warp(2500, 500);
  EXPECT_EQ(vxm_cursor_on_display(a), 0);
  EXPECT_EQ(vxm_cursor_on_display(b), 1);
  EXPECT_EQ(vxm_cursor_on_display(painter_->atom("NO-SUCH-MONITOR")), -1);
}

TEST_F(NativeCapture, CursorInTheVideoMovesMakeFrames) {
  OpenArgs args;
  args.encode = 0;
  args.shows_cursor = 1;
  void* h = open("VX-S", args);
  ASSERT_NE(h, nullptr);
  painter_->warp(2000, 100);
  ASSERT_EQ(next(h, 3000).result, 1);
  while (next(h, 300).result == 1) {
  }
  painter_->warp(2100, 200);  // moves on the monitor
  EXPECT_EQ(next(h, 3000).result, 1);
}

TEST(CursorPixels, PremultipliedToStraight) {
  struct Case {
    uint32_t argb;
    std::array<uint8_t, 4> rgba;
  };
  const Case cases[] = {
      {0x00000000, {0, 0, 0, 0}},         {0x00ffffff, {0, 0, 0, 0}},
      {0x80808080, {255, 255, 255, 128}}, {0xff102030, {0x10, 0x20, 0x30, 255}},
      {0x40200000, {128, 0, 0, 64}},      {0x01ffffff, {255, 255, 255, 1}},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 4> out{};
    vxm_linux::straight_rgba(c.argb, out.data());
    EXPECT_EQ(out, c.rgba) << std::hex << c.argb;
  }
}

// The saver is set to start after one idle second; it stays off while the
// display is held awake and starts once it is let go.
TEST_F(NativeCapture, KeepAwakeSuspendsTheScreenSaver) {
  Display* d = painter_->display();
  auto saver_state = [d] {
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    XScreenSaverQueryInfo(d, DefaultRootWindow(d), info);
    const int state = info->state;
    XFree(info);
    return state;
  };
  vxm_keep_awake(1);
  vxm_keep_awake(1);  // a second call changes nothing
  XSetScreenSaver(d, 1, 0, DontPreferBlanking, AllowExposures);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(saver_state(), ScreenSaverOff);
  vxm_keep_awake(0);
  vxm_keep_awake(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(saver_state(), ScreenSaverOn);
}

}  // namespace
