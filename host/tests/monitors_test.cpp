// The display list against a real X server (Xvfb with RandR monitors, and
// without any).
#include <gtest/gtest.h>

#include "native/linux/video_encoder.h"
#include "native/vxm.h"
#include "pipeline/monitors.h"
#include "x11_test_display.h"

#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Two 1920x1080 monitors side by side on the 3840x1080 screen.
bool two_monitors(const test_x11::Xvfb& x, bool first_primary = true, bool second_primary = false) {
  return x.run(std::string("xrandr --setmonitor '") + (first_primary ? "*" : "") +
               "VX-A' 1920/508x1080/286+0+0 screen") &&
         x.run(std::string("xrandr --setmonitor '") + (second_primary ? "*" : "") +
               "VX-B' 1920/508x1080/286+1920+0 none");
}

uint32_t atom_of(const char* name) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 0;
  auto atom = static_cast<uint32_t>(XInternAtom(d, name, True));
  XCloseDisplay(d);
  return atom;
}

// Every monitor names the encoder backend a capture opens, as the encoder
// reports it.
TEST(MonitorAdapter, EachEncoderBackendNamesItsAdapter) {
  const struct {
    const char* backend;
    const char* adapter;
  } cases[] = {
      {"VAAPI", "VAAPI"},
      {"NVENC", "NVENC"},
      {"libx264", "libx264"},
      {"libx265", "libx264"},
  };
  for (const auto& c : cases) EXPECT_STREQ(vxm_linux::adapter_name(c.backend), c.adapter) << c.backend;
}

class MonitorsOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    auto failure = x_.start();
    ASSERT_EQ(failure, "");
  }
  test_x11::Xvfb x_;
};

TEST_F(MonitorsOnX, TwoMonitors) {
  ASSERT_TRUE(two_monitors(x_));
  auto list = pipeline::list_monitors(true);
  ASSERT_TRUE(list) << list.error().report();
  ASSERT_EQ(list->size(), 2u);
  const auto& a = (*list)[0];
  const auto& b = (*list)[1];

  EXPECT_EQ(a.name, "X11 DISPLAY1");
  EXPECT_EQ(a.number, 1u);
  EXPECT_TRUE(a.primary);
  EXPECT_EQ(a.left, 0);
  EXPECT_EQ(a.top, 0);
  EXPECT_EQ(a.width, 1920u);
  EXPECT_EQ(a.height, 1080u);
  EXPECT_EQ(a.layoutWidth, 1920u);
  EXPECT_EQ(a.layoutHeight, 1080u);
  EXPECT_EQ(a.display_id, atom_of("VX-A"));
  EXPECT_EQ(a.displayName, "screen");  // Xvfb's output, which has no EDID
  EXPECT_FALSE(a.rotated);
  EXPECT_FALSE(a.vexlor);
  EXPECT_EQ(a.connection, "X11");
  EXPECT_TRUE(a.adapter == "VAAPI" || a.adapter == "NVENC" || a.adapter == "libx264") << a.adapter;

  EXPECT_EQ(b.name, "X11 DISPLAY2");
  EXPECT_EQ(b.number, 2u);
  EXPECT_FALSE(b.primary);
  EXPECT_EQ(b.left, 1920);
  EXPECT_EQ(b.display_id, atom_of("VX-B"));
  EXPECT_EQ(b.displayName, "VX-B");  // no output: the monitor's own name
  EXPECT_NE(a.display_id, b.display_id);

  auto unnamed = pipeline::list_monitors(false);
  ASSERT_TRUE(unnamed);
  ASSERT_EQ(unnamed->size(), 2u);
  EXPECT_FALSE((*unnamed)[0].displayName);
  EXPECT_FALSE((*unnamed)[1].displayName);
  EXPECT_EQ((*unnamed)[1].display_id, b.display_id);
}

TEST_F(MonitorsOnX, FindMonitor) {
  ASSERT_TRUE(two_monitors(x_));
  struct Case {
    const char* wanted;
    std::optional<uint32_t> number;
  };
  for (auto c : std::vector<Case>{{"primary", 1}, {"1", 1}, {"2", 2}, {"3", std::nullopt}, {"02", std::nullopt}}) {
    SCOPED_TRACE(c.wanted);
    auto m = pipeline::find_monitor(c.wanted);
    if (c.number) {
      ASSERT_TRUE(m) << m.error().report();
      EXPECT_EQ(m->number, *c.number);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().context(), std::string("모니터 ") + c.wanted + "를 찾지 못했습니다");
    }
  }
}

TEST_F(MonitorsOnX, PrimaryFlagDecides) {
  // The server lists a flagged monitor first; without a flag the first
  // monitor in the list counts as primary.
  struct Case {
    const char* name;
    bool first, second;
    int32_t primary_left;
  };
  for (auto c : std::vector<Case>{{"first flagged", true, false, 0},
                                  {"second flagged", false, true, 1920},
                                  {"none flagged", false, false, 0}}) {
    SCOPED_TRACE(c.name);
    test_x11::Xvfb x;
    ASSERT_EQ(x.start(), "");
    ASSERT_TRUE(two_monitors(x, c.first, c.second));
    auto list = pipeline::list_monitors(true);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    int primaries = 0;
    for (const auto& m : *list) primaries += m.primary ? 1 : 0;
    EXPECT_EQ(primaries, 1);
    EXPECT_TRUE((*list)[0].primary);
    auto p = pipeline::match_monitor(*list, "primary");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->number, 1u);
    EXPECT_EQ(p->left, c.primary_left);
  }
}

TEST_F(MonitorsOnX, WholeScreenWithoutMonitorsSet) {
  auto list = pipeline::list_monitors(true);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].width, 3840u);
  EXPECT_EQ((*list)[0].height, 1080u);
  EXPECT_TRUE((*list)[0].primary);
}

TEST_F(MonitorsOnX, DeadServerGivesEmptyListAndTheProcessLives) {
  ASSERT_TRUE(two_monitors(x_));
  ASSERT_EQ(pipeline::list_monitors(true)->size(), 2u);
  x_.kill_hard();
  char* raw = vxm_monitors_json(1);
  ASSERT_NE(raw, nullptr);
  EXPECT_STREQ(raw, "[]");
  vxm_free(raw);
  auto list = pipeline::list_monitors(true);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(pipeline::find_monitor("primary"));
  EXPECT_EQ(pipeline::monitor_list_text(), "켜진 화면 없음\n");
}

// Where the pointer is once it is at the wanted point, or two seconds passed.
std::pair<int, int> pointer_at(std::pair<int, int> wanted) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return {-1, -1};
  std::pair<int, int> at{-1, -1};
  for (int i = 0; i < 200 && at != wanted; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
    at = {x, y};
  }
  XCloseDisplay(d);
  return at;
}

// A 3840x1080 screen whose RandR reports no monitor, or monitors that reach
// beyond it after it shrank ("xrandr --fb"; Xvfb keeps the monitors as they
// were): the root window stands in for the missing monitor, and monitors are
// cut to the root (one wholly beyond it is left out). What is listed is
// found as the primary monitor, captured, and is where a move to a monitor's
// middle lands.
struct ScreenCase {
  const char* name;
  std::vector<std::string> server_args;
  std::vector<std::string> commands;  // Xvfb answers some with an error yet does them
  std::pair<int, int> shrink;         // the screen's size after "xrandr --fb"; 0x0 it stays
  std::vector<std::array<int, 4>> listed;  // left, top, width, height
};

void PrintTo(const ScreenCase& c, std::ostream* out) { *out << c.name; }

class MonitorsOfTheScreen : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(MonitorsOfTheScreen, ListedFoundCapturedAndMovedTo) {
  const ScreenCase& c = GetParam();
  test_x11::Xvfb x;
  ASSERT_EQ(x.start(-1, 24, c.server_args), "");
  for (const auto& command : c.commands) x.run(command);
  if (c.shrink.first > 0) {
    ASSERT_TRUE(x.resize_screen(c.shrink.first, c.shrink.second));
  }

  auto list = pipeline::list_monitors(true);
  ASSERT_TRUE(list) << list.error().report();
  std::vector<std::array<int, 4>> listed;
  for (const auto& m : *list)
    listed.push_back({m.left, m.top, static_cast<int>(m.width), static_cast<int>(m.height)});
  EXPECT_EQ(listed, c.listed);
  ASSERT_FALSE(list->empty()) << pipeline::monitor_list_text();
  EXPECT_TRUE((*list)[0].primary);
  EXPECT_NE((*list)[0].display_id, 0u);
  const auto& first = c.listed.front();
  const std::string line = "X11 DISPLAY1 번호=1 주모니터=true 위치=(" + std::to_string(first[0]) + "," +
                           std::to_string(first[1]) + ") 크기=" + std::to_string(first[2]) + "x" +
                           std::to_string(first[3]) + " ";
  EXPECT_EQ(pipeline::monitor_list_text().rfind(line, 0), 0u) << pipeline::monitor_list_text();
  auto primary = pipeline::find_monitor("primary");
  ASSERT_TRUE(primary) << primary.error().report();

  char err[VXM_ERR_LEN] = {};
  uint32_t excluded = 0, software = 0;
  void* capture = vxm_capture_open(primary->display_id, 640, 360, VXM_CODEC_H264, 30, 2'000'000, 1, 1, 0, 0, 0, 0,
                                   &excluded, &software, err, sizeof err);
  ASSERT_NE(capture, nullptr) << err;
  vxm_frame frame{};
  EXPECT_EQ(vxm_capture_next(capture, 3000, 0, &frame, err, sizeof err), 1) << err;
  vxm_capture_close(capture);

  for (const auto& m : *list) {
    SCOPED_TRACE(m.name);
    const std::pair<int, int> middle{m.left + static_cast<int>(std::lround((m.width - 1) / 2.0)),
                                     m.top + static_cast<int>(std::lround((m.height - 1) / 2.0))};
    EXPECT_EQ(vxm_mouse(m.display_id, VXM_MOUSE_MOVE, 0, 0, 0, 0.5, 0.5), 0);
    EXPECT_EQ(pointer_at(middle), middle);
  }
}

const std::string kMonitorA = "xrandr --setmonitor '*VX-A' 1920/508x1080/286+0+0 screen";
const std::string kMonitorB = "xrandr --setmonitor VX-B 1920/508x1080/286+1920+0 none";

INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorsOfTheScreen,
    ::testing::Values(ScreenCase{"NoRandR", {"-extension", "RANDR"}, {}, {}, {{0, 0, 3840, 1080}}},
                      ScreenCase{"OnlyOutputOff", {}, {"xrandr --output screen --off"}, {}, {{0, 0, 3840, 1080}}},
                      ScreenCase{"MonitorsCutByTheShrunkScreen", {}, {kMonitorA, kMonitorB}, {2560, 720},
                                 {{0, 0, 1920, 720}, {1920, 0, 640, 720}}},
                      ScreenCase{"MonitorWhollyBeyondTheShrunkScreen", {}, {kMonitorA, kMonitorB}, {1280, 720},
                                 {{0, 0, 1280, 720}}},
                      ScreenCase{"MonitorGoneWithTheShrink", {}, {}, {1280, 720}, {{0, 0, 1280, 720}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
