/*
 * Checks how JSON options are laid over stream settings, how feature flags and their reasons are
 * read from an offer, and which support-policy JSON shapes are accepted. Each test is a table of
 * inputs with the result expected.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

using control::StreamSettings;

namespace {
// The base defaults to default settings. parse_json is dereferenced unchecked, so every case
// string must be valid JSON.
StreamSettings overlay(const char* opts, StreamSettings base = {}) {
  auto j = *core::parse_json(opts);
  return control::overlay_opts(base, &j);
}
}  // namespace

// The cases show out-of-range values clamped, dropped or reset. For example, 100 kbps is raised to
// 500000 bit/s, a 2^64-1 kbps value caps at 200000000, fps 0 becomes 1, and an odd 1921x1081
// display becomes 1920x1080. A non-object option leaves the settings equal to the defaults.
// displayMatch is matched case-sensitively.
TEST(OptsOverlay, Table) {
  StreamSettings with_view;
  with_view.view = control::Size{800, 600};
  struct Case {
    const char* opts;
    std::function<bool(const StreamSettings&)> check;
    // Cases that use with_view start from an 800x600 view. They show that an invalid view option
    // clears a view already set rather than keeping it.
    StreamSettings base = {};
  } cases[] = {
      {R"({"codec":"H265"})", [](auto& s) { return s.codec == codec::Codec::H264; }},
      {R"({"codec":"auto"})", [](auto& s) { return s.codec == codec::Codec::H265; }},
      {R"({"codec":"hevc"})", [](auto& s) { return s.codec == codec::Codec::H264; }},
      {R"({"kbps":100})", [](auto& s) { return s.bitrate == 500000; }},
      {R"({"kbps":1e6})", [](auto& s) { return s.bitrate == 20000000; }},
      {R"({"kbps":18446744073709551615})", [](auto& s) { return s.bitrate == 200000000; }},
      {R"({"fps":0})", [](auto& s) { return s.fps == 1; }},
      {R"({"display":{"w":1921,"h":1081}})", [](auto& s) { return s.display == control::Size{1920, 1080}; }},
      {R"({"display":{"w":600,"h":1080}})", [](auto& s) { return !s.display; }},
      {R"({"view":{"w":100,"h":100}})", [](auto& s) { return s.view == control::Size{640, 360}; }},
      {R"({"view":{"w":1}})", [](auto& s) { return !s.view; }, with_view},
      {R"({"view":{"w":9000,"h":500}})", [](auto& s) { return !s.view; }, with_view},
      {R"({"scale":50})", [](auto& s) { return !s.matching.scale; }},
      {R"({"scale":500})", [](auto& s) { return s.matching.scale == 500u; }},
      {R"({"displayMatch":"ON"})", [](auto& s) { return !s.matching.allowed; }},
      {R"({"displayMatch":"on","match":true})", [](auto& s) { return s.matching.allowed && s.matching.on; }},
      {R"({"maxPixels":230399})", [](auto& s) { return !s.max_pixels; }},
      {R"({"maxPixels":33177600})", [](auto& s) { return s.max_pixels == 33177600u; }},
      {R"({"vdisplay":"Always"})", [](auto& s) { return s.vdisplay == control::VdisplayMode::Always; }},
      {R"({"feedbackWindow":4294967296})", [](auto& s) { return s.feedback_window == 0; }},
      {R"({"monitor":"2","vbv":9,"preset":3})", [](auto& s) { return s.monitor == "2" && s.vbv_frames == 1 && s.preset == 1; }},
      {R"([1,2])", [](auto& s) { return s == StreamSettings{}; }},
  };
  // The options text is printed with any failure to name the case.
  for (const auto& c : cases) EXPECT_TRUE(c.check(overlay(c.opts, c.base))) << c.opts;
}

// Only exact values count. restartAuto "yes" is not true, the reasons "assist" and "OS" are not
// recognised, and "Privacy" does not match privacy. The number 3 in features is ignored while the
// other names still set their flags.
TEST(Features, ReasonsAndFlags) {
  auto offer = *core::parse_json(
      R"({"viewOnly":true,"restartAuto":"yes","why":{"privacy":"plan","file":"assist","restart":"OS","multiMonitor":"login"},
          "features":["file","multiMonitor","rebootReconnect","Privacy",3]})");
  auto f = control::parse_features(offer);
  EXPECT_TRUE(f.view_only);
  EXPECT_FALSE(f.restart_auto);
  EXPECT_EQ(f.why.privacy, control::FeatureReason::Plan);
  EXPECT_EQ(f.why.file, std::nullopt);
  EXPECT_EQ(f.why.restart, std::nullopt);
  EXPECT_EQ(f.why.multi_monitor, control::FeatureReason::Login);
  EXPECT_TRUE(f.file && f.multi_monitor && f.reboot);
  EXPECT_FALSE(f.privacy);
}

// The array form must hold exactly three booleans, with an optional fourth "all". The object form
// needs boolean input, clipboard and audio, and allows only an optional monitor that is null or
// {"all":...}. Other keys, other monitor values and other JSON types are rejected.
TEST(SupportPolicy, Table) {
  using control::SupportMonitor;
  struct Case {
    const char* json;
    bool valid;
    std::optional<SupportMonitor> monitor = std::nullopt;
  } cases[] = {
      {"[true,false,true]", true},
      {"[true,false]", false},
      {R"([true,false,true,"all",1])", false},
      {R"([true,false,true,"all"])", true, SupportMonitor::All},
      {R"({"input":true,"clipboard":true,"audio":true,"extra":1})", false},
      {R"({"input":true,"clipboard":true,"audio":true,"monitor":{"all":null}})", true, SupportMonitor::All},
      {R"({"input":true,"clipboard":true,"audio":true,"monitor":null})", true},
      {R"({"input":true,"clipboard":true,"audio":true,"monitor":"some"})", false},
      {R"({"input":true,"clipboard":true})", false},
      {R"({"input":1,"clipboard":true,"audio":true})", false},
      {"null", false},
      {"5", false},
  };
  for (const auto& c : cases) {
    auto p = control::support_policy_from_json(*core::parse_json(c.json));
    EXPECT_EQ(p.has_value(), c.valid) << c.json;
    // The monitor is compared only when the policy was accepted.
    if (p && c.valid) {
      EXPECT_EQ(p->monitor, c.monitor) << c.json;
    }
  }
}
