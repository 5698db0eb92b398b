// The display list against a real X server (Xvfb with RandR monitors).
#include <gtest/gtest.h>

#include "native/linux/video_encoder.h"
#include "native/vxm.h"
#include "pipeline/monitors.h"
#include "x11_test_display.h"

#include <optional>
#include <string>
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

}  // namespace
