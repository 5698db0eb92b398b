// Pure logic of the capture pipeline: encode-size fitting, the software
// reopen rule, failure classes, cursor updates, codec words, the monitor
// list's JSON and choice.
#include "codec/codec.h"
#include "core/json.h"
#include "pipeline/capture.h"
#include "pipeline/monitors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using pipeline::Size;

namespace {

// Every row keeps sizes even and no larger than the source. A nonzero limit is a pixel budget met
// by scaling both sides with the source's aspect, floored at 640x360 unless the source is smaller;
// fit is a window to shrink into, ignored when a side is 0. When both apply the smaller result
// wins: 3840x2160 with a 921600 budget gives 1280x720 though the fit allows 2560x1440. Fitting
// 1920x1080 into 1000x1000 gives 1000x562.5, rounded down to 562.
TEST(FitEncodeSize, Table) {
  struct Case {
    const char* name;
    uint32_t w, h;
    std::optional<uint32_t> limit;
    std::optional<Size> fit;
    Size want;
  };
  std::vector<Case> cases = {
      {"no limits", 1920, 1080, std::nullopt, std::nullopt, {1920, 1080}},
      {"odd sizes round down to even", 1921, 1081, std::nullopt, std::nullopt, {1920, 1080}},
      {"limit above the pixels", 1920, 1080, 2073600, std::nullopt, {1920, 1080}},
      {"limit zero means none", 1920, 1080, 0u, std::nullopt, {1920, 1080}},
      {"4k to 1080p", 3840, 2160, 2073600, std::nullopt, {1920, 1080}},
      {"1440p to 1080p", 2560, 1440, 2073600, std::nullopt, {1920, 1080}},
      {"tiny limit floors at 640x360", 1920, 1080, 1000u, std::nullopt, {640, 360}},
      {"floor never above the source", 600, 300, 1000u, std::nullopt, {600, 300}},
      {"fit into a smaller window", 1920, 1080, std::nullopt, Size{1280, 720}, {1280, 720}},
      {"fit keeps the aspect", 1920, 1080, std::nullopt, Size{1000, 1000}, {1000, 562}},
      {"fit never enlarges", 1920, 1080, std::nullopt, Size{2560, 1440}, {1920, 1080}},
      {"fit with a zero side is ignored", 1920, 1080, std::nullopt, Size{0, 720}, {1920, 1080}},
      {"fit below 3 becomes 2", 1920, 1080, std::nullopt, Size{1, 1}, {2, 2}},
      {"fit smaller than the limit wins", 3840, 2160, 2073600, Size{1280, 720}, {1280, 720}},
      {"limit smaller than the fit wins", 3840, 2160, 921600, Size{2560, 1440}, {1280, 720}},
      {"zero-sized monitor", 0, 0, 2073600, Size{1280, 720}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pipeline::fit_encode_size(c.w, c.h, c.limit, c.fit), c.want);
  }
}

// software_reopen_limits returns a pixel budget and frame rate for reopening when the first size
// is over 2073600 pixels or the rate over 30; the budget is the smaller of that figure and the
// user's own limit, so 921600 is kept but 8294400 is capped. The loop refits with the budget and
// checks the result stays within both caps.
TEST(SoftwareReopen, Table) {
  struct Case {
    const char* name;
    uint32_t monitor_w, monitor_h, fps;
    std::optional<uint32_t> max_pixels;
    std::optional<std::pair<uint32_t, uint32_t>> limits;
    Size reopened;
  };
  std::vector<Case> cases = {
      {"1440p60 reopens at 1080p30", 2560, 1440, 60, std::nullopt, std::pair{2073600u, 30u}, {1920, 1080}},
      {"1080p60 reopens at 30 fps", 1920, 1080, 60, std::nullopt, std::pair{2073600u, 30u}, {1920, 1080}},
      {"1440p30 reopens smaller", 2560, 1440, 30, std::nullopt, std::pair{2073600u, 30u}, {1920, 1080}},
      {"1080p30 stands", 1920, 1080, 30, std::nullopt, std::nullopt, {1920, 1080}},
      {"720p24 stands", 1280, 720, 24, std::nullopt, std::nullopt, {1280, 720}},
      {"a lower own limit is kept", 2560, 1440, 60, 921600u, std::pair{921600u, 30u}, {1280, 720}},
      {"a higher own limit is capped", 3840, 2160, 60, 8294400u, std::pair{2073600u, 30u}, {1920, 1080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::StreamSettings settings;
    settings.fps = c.fps;
    settings.max_pixels = c.max_pixels;
    Size first = pipeline::fit_encode_size(c.monitor_w, c.monitor_h, settings.max_pixels, std::nullopt);
    auto limits = pipeline::software_reopen_limits(settings, first, settings.fps);
    EXPECT_EQ(limits, c.limits);
    Size second = limits ? pipeline::fit_encode_size(c.monitor_w, c.monitor_h, limits->first, std::nullopt) : first;
    EXPECT_EQ(second, c.reopened);
    EXPECT_LE(uint64_t{second.first} * second.second, 2073600u);
    if (limits) {
      EXPECT_LE(limits->second, 30u);
    }
  }
}

// For opening, a [permission:...] tag or capture not being allowed gives Permission, the
// monitor-not-found message gives Monitor whatever found says, an [encoder:...] tag gives Encoder
// and anything else Capture. For frames only the permission tag is singled out.
TEST(FailureClass, Table) {
  using pipeline::CaptureFailure;
  struct Case {
    std::string message;
    bool allowed, found;
    CaptureFailure open, frame;
  };
  std::vector<Case> cases = {
      {"[permission:declined] 거부", true, true, CaptureFailure::Permission, CaptureFailure::Permission},
      {"아무 오류", false, true, CaptureFailure::Permission, CaptureFailure::Capture},
      {"모니터 3를 찾지 못했습니다", true, false, CaptureFailure::Monitor, CaptureFailure::Capture},
      // The open did not find it; it was back when the failure was looked at.
      {"모니터 2를 찾지 못했습니다", true, true, CaptureFailure::Monitor, CaptureFailure::Capture},
      {"[encoder:no-encoder] H.264 인코더를 열 수 없습니다 (-1)", true, true, CaptureFailure::Encoder,
       CaptureFailure::Capture},
      {"공유 메모리를 만들 수 없습니다", true, true, CaptureFailure::Capture, CaptureFailure::Capture},
      {"", true, true, CaptureFailure::Capture, CaptureFailure::Capture},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(pipeline::classify_open_failure(c.message, c.allowed, c.found), c.open);
    EXPECT_EQ(pipeline::classify_frame_failure(c.message), c.frame);
  }
  EXPECT_EQ(pipeline::failure_word(CaptureFailure::Permission), "permission");
  EXPECT_EQ(pipeline::failure_word(CaptureFailure::Monitor), "monitor");
  EXPECT_EQ(pipeline::failure_word(CaptureFailure::Encoder), "encoder");
  EXPECT_EQ(pipeline::failure_word(CaptureFailure::Capture), "capture");
}

// A 2x2 shape with four bytes per pixel all set to fill and hot spot (hot_x, 0), so pixels and hot
// spot can be changed separately.
pipeline::CursorShape shape(uint8_t fill, uint32_t hot_x = 1) {
  return {std::vector<uint8_t>(2 * 2 * 4, fill), 2, 2, hot_x, 0};
}

// One CursorState runs through all steps, so each row depends on those before it. Visibility 2
// means unknown. An update is returned only when something changed, and a missing shape does not
// erase the last one, so the final row's shape is still seen as unchanged.
TEST(CursorUpdate, Sequence) {
  struct Step {
    const char* name;
    std::optional<pipeline::CursorShape> shape;
    uint8_t visible;
    std::optional<pipeline::CursorUpdate> want;
  };
  std::vector<Step> steps = {
      {"nothing known yet, nothing to say", std::nullopt, 2, std::nullopt},
      {"first shape and visibility", shape(1), 1, pipeline::CursorUpdate{shape(1), 1}},
      {"same again", shape(1), 1, std::nullopt},
      {"visibility alone", shape(1), 0, pipeline::CursorUpdate{std::nullopt, 0}},
      {"unknown visibility is not news", shape(1), 2, std::nullopt},
      {"pixels changed", shape(2), 2, pipeline::CursorUpdate{shape(2), 2}},
      {"hot spot changed", shape(2, 0), 0, pipeline::CursorUpdate{shape(2, 0), 2}},
      {"no shape read", std::nullopt, 1, pipeline::CursorUpdate{std::nullopt, 1}},
      {"shape back unchanged", shape(2, 0), 1, std::nullopt},
  };
  pipeline::CursorState state;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(pipeline::cursor_update(state, s.shape, s.visible), s.want);
  }
}

// Matching ignores case but not surrounding spaces; avc and hevc are aliases and auto is not a
// codec.
TEST(Codec, ParseWords) {
  using codec::Codec;
  struct Case {
    const char* word;
    std::optional<Codec> want;
  };
  for (auto c : std::vector<Case>{{"h264", Codec::H264},
                                  {"AVC", Codec::H264},
                                  {"H264", Codec::H264},
                                  {"h265", Codec::H265},
                                  {"HeVc", Codec::H265},
                                  {"", std::nullopt},
                                  {"auto", std::nullopt},
                                  {"h264 ", std::nullopt},
                                  {"vp8", std::nullopt}}) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(codec::parse_codec(c.word), c.want);
  }
}

// Removes the first complete [encoder:...] tag, joining the text on either side. A ] before it
// does not matter, an unclosed tag leaves the text whole, and a second tag stays in the rest.
TEST(Codec, SplitEncoderTag) {
  struct Case {
    const char* text;
    std::optional<std::string> tag;
    std::string rest;
  };
  for (const auto& c : std::vector<Case>{
           {"[encoder:no-encoder] 인코더 없음", "[encoder:no-encoder]", " 인코더 없음"},
           {"앞 [encoder:x]뒤", "[encoder:x]", "앞 뒤"},
           {"[encoder:a][encoder:b]", "[encoder:a]", "[encoder:b]"},
           {"닫히지 않은 [encoder:x", std::nullopt, "닫히지 않은 [encoder:x"},
           {"태그 없음", std::nullopt, "태그 없음"},
           {"]먼저 [encoder:y] 끝", "[encoder:y]", "]먼저  끝"},
           {"", std::nullopt, ""},
       }) {
    SCOPED_TRACE(c.text);
    auto [tag, rest] = codec::split_encoder_tag(c.text);
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(rest, c.rest);
  }
}

// Monitors are 1920x1080 side by side, number n at left (n-1)*1920, with display_id 100+n so it
// differs from number.
pipeline::MonitorInfo monitor(uint32_t number, bool primary) {
  pipeline::MonitorInfo m;
  m.name = "X11 DISPLAY" + std::to_string(number);
  m.number = number;
  m.primary = primary;
  m.width = 1920;
  m.height = 1080;
  m.layoutWidth = 1920;
  m.layoutHeight = 1080;
  m.left = static_cast<int32_t>(number - 1) * 1920;
  m.adapter = "libx264";
  m.display_id = 100 + number;
  return m;
}

// A wanted value is the lowercase word primary or the plain decimal number of a listed monitor;
// leading zeros, spaces, signs and other cases do not match, and primary fails when no monitor is
// marked primary.
TEST(MatchMonitor, Table) {
  std::vector<pipeline::MonitorInfo> list = {monitor(1, false), monitor(2, true)};
  struct Case {
    const char* wanted;
    std::optional<uint32_t> number;
  };
  for (auto c : std::vector<Case>{{"primary", 2},
                                  {"1", 1},
                                  {"2", 2},
                                  {"3", std::nullopt},
                                  {"01", std::nullopt},
                                  {" 1", std::nullopt},
                                  {"+1", std::nullopt},
                                  {"Primary", std::nullopt},
                                  {"", std::nullopt}}) {
    SCOPED_TRACE(c.wanted);
    auto m = pipeline::match_monitor(list, c.wanted);
    EXPECT_EQ(m ? std::optional<uint32_t>(m->number) : std::nullopt, c.number);
  }
  EXPECT_FALSE(pipeline::match_monitor({monitor(1, false)}, "primary"));
}

// Keys come out sorted; display_id and connection are left out, and displayName appears only once
// set, being empty in the first dump.
TEST(MonitorJson, WrittenSortedWithoutDisplayId) {
  auto m = monitor(2, true);
  m.left = -1920;
  m.connection = "X11";
  EXPECT_EQ(core::dump_json(pipeline::monitor_json(m)),
            R"({"adapter":"libx264","height":1080,"layoutHeight":1080,"layoutWidth":1920,"left":-1920,)"
            R"("name":"X11 DISPLAY2","number":2,"primary":true,"rotated":false,"top":0,"vexlor":false,"width":1920})");
  m.displayName = "DELL U2720Q";
  core::Json j = m;  // to_json
  EXPECT_EQ(j["displayName"], "DELL U2720Q");
  EXPECT_FALSE(j.contains("display_id"));
  EXPECT_FALSE(j.contains("connection"));
}

// good lacks its closing brace, so with() can append keys before closing it. Unknown keys, even
// nested ones, are ignored and connection is not read from the list.
TEST(MonitorList, Parse) {
  const std::string good =
      R"({"display_id":7,"name":"X11 DISPLAY1","number":1,"primary":true,"left":-10,"top":0,"width":1920,)"
      R"("height":1080,"layoutWidth":1920,"layoutHeight":1080,"adapter":"libx264","rotated":false,"vexlor":false)";
  auto with = [&](const std::string& extra) { return "[" + good + extra + "}]"; };

  auto list = pipeline::parse_monitor_list(with(R"(,"displayName":"VX-A","other":[1,{"x":2}])"));
  ASSERT_TRUE(list) << list.error().report();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].display_id, 7u);
  EXPECT_EQ((*list)[0].left, -10);
  EXPECT_EQ((*list)[0].displayName, "VX-A");
  EXPECT_TRUE((*list)[0].connection.empty());

  auto empty = pipeline::parse_monitor_list("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  struct Bad {
    const char* name;
    std::string text;
  };
  // Cuts the 15 characters of "display_id":7, to make an object without that field.
  std::string no_id = good;
  no_id.replace(no_id.find(R"("display_id":7,)"), 15, "");
  // Every malformed input, from bad syntax to a repeated key in any element or a number outside
  // its field's range, fails with the same top context.
  for (const auto& b : std::vector<Bad>{
           {"not json", "[{"},
           {"not an array", "{}"},
           {"element not an object", "[1]"},
           {"missing display_id", "[" + no_id + "}]"},
           {"repeated key", with(R"(,"number":1)")},
           {"repeated key in a second object", "[" + good + "}," + good + R"(,"top":0})" + "]"},
           {"wrong type", with(R"(,"displayName":5)")},
           {"negative width", "[" + std::string(good).replace(good.find("\"width\":1920"), 12, "\"width\":-1") + "}]"},
           {"display_id over 32 bits",
            "[" + std::string(good).replace(good.find("\"display_id\":7"), 14, "\"display_id\":4294967296") + "}]"},
           {"fractional number", "[" + std::string(good).replace(good.find("\"top\":0"), 7, "\"top\":0.5") + "}]"},
       }) {
    SCOPED_TRACE(b.name);
    auto r = pipeline::parse_monitor_list(b.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().context(), "화면 목록 형식");
  }
}

// One line per monitor with a suffix for monitors with vexlor set, a fixed line for an empty list,
// and on failure the context chain joined by ": ".
TEST(MonitorList, Text) {
  auto m1 = monitor(1, true);
  m1.connection = "X11";
  auto m2 = monitor(2, false);
  m2.connection = "X11";
  m2.rotated = true;
  m2.vexlor = true;
  core::Result<std::vector<pipeline::MonitorInfo>> list = std::vector{m1, m2};
  EXPECT_EQ(pipeline::monitor_list_text(list),
            "X11 DISPLAY1 번호=1 주모니터=true 위치=(0,0) 크기=1920x1080 회전=false GPU=libx264 연결=X11\n"
            "X11 DISPLAY2 번호=2 주모니터=false 위치=(1920,0) 크기=1920x1080 회전=true GPU=libx264 연결=X11"
            " (벡슬 가상 모니터)\n");
  EXPECT_EQ(pipeline::monitor_list_text(std::vector<pipeline::MonitorInfo>{}), "켜진 화면 없음\n");
  core::Result<std::vector<pipeline::MonitorInfo>> failed =
      std::unexpected(core::Error("화면 목록 형식").caused_by("배열이 아닙니다").caused_by("둘째"));
  EXPECT_EQ(pipeline::monitor_list_text(failed), "화면 목록 실패: 화면 목록 형식: 배열이 아닙니다: 둘째\n");
}

// Each invalid byte or broken sequence becomes U+FFFD, written EF BF BD; the overlong pair gives
// one per byte. The literals are split so that b is not read as part of the \xFF escape.
TEST(LossyUtf8, ReplacesInvalidBytes) {
  EXPECT_EQ(pipeline::lossy_utf8("모니터 ok"), "모니터 ok");
  EXPECT_EQ(pipeline::lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(pipeline::lossy_utf8("\xEB\xAA"), "\xEF\xBF\xBD");          // cut short
  EXPECT_EQ(pipeline::lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  EXPECT_EQ(pipeline::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD");      // surrogate
}

// The software flag is written as backend "software" and the codec as its lowercase word, with
// keys sorted.
TEST(EncoderSettingsJson, SortedKeys) {
  pipeline::CaptureStarted started;
  started.width = 1280;
  started.height = 720;
  started.fps = 30;
  started.bitrate = 4'000'000;
  started.vbv_frames = 2;
  started.preset = 3;
  started.codec = codec::Codec::H265;
  started.software = true;
  EXPECT_EQ(core::dump_json(pipeline::encoder_settings_json(pipeline::encoder_settings(started))),
            R"({"backend":"software","bitrate":4000000,"codec":"h265","fps":30,"height":720,"preset":3,)"
            R"("vbv_frames":2,"width":1280})");
}

}  // namespace

// The capture command queue as a table: each letter a command sent, the
// queue left behind. K keyframe, B bitrate, E window list, S Start, T Stop.
TEST(CaptureChannel, LaterCommandsTakeOutMootOnes) {
  using C = pipeline::CaptureCommand;
  // Rows show the merging rules: repeated K, B or E collapse to the newest, a Start removes
  // earlier Start, K and B but keeps an earlier Stop, and a Stop removes earlier Start, K, B and
  // Stop. The 80,000-command row still leaves just TS.
  const struct {
    std::string sent;
    std::string queued;
  } cases[] = {
      {"KKKK", "K"},         {"BBB", "B"},     {"KBKB", "KB"},   {"EE", "E"},     {"SKB", "SKB"},
      {"KBS", "S"},          {"SKBS", "S"},    {"SKT", "T"},     {"TS", "TS"},    {"TST", "T"},
      {"TSKBS", "TS"},       {"ESKE", "SKE"},  {"BTE", "TE"},    {"SE", "SE"},    {"TT", "T"},
      {std::string(40'000, 'K') + std::string(40'000, 'B') + "TS", "TS"},
  };
  // A fresh channel per row; n numbers the sends from 1 so each Bitrate, Exclude or Start carries
  // its own position.
  for (const auto& c : cases) {
    auto [tx, rx] = pipeline::capture_channel();
    uint32_t n = 0;
    for (char k : c.sent) {
      ++n;
      if (k == 'K') tx.send(C::Keyframe{});
      if (k == 'B') tx.send(C::Bitrate{n});
      if (k == 'E') tx.send(C::Exclude{{n}});
      if (k == 'S') tx.send(C::Start{{}, n, false});
      if (k == 'T') tx.send(C::Stop{});
    }
    std::string queued;
    while (auto cmd = rx.try_recv()) {
      const auto& kind = cmd->kind;
      queued += "STKBE"[kind.index()];  // the variant's order
      // What is left of a kind is its newest.
      const size_t last = c.sent.rfind(queued.back()) + 1;
      // Commands without a payload default to last and pass trivially; the others must carry the
      // 1-based position of their kind's newest send, which rfind gives 0-based.
      uint64_t value = last;
      if (auto* b = std::get_if<C::Bitrate>(&kind)) value = b->bitrate;
      if (auto* e = std::get_if<C::Exclude>(&kind)) value = e->windows.at(0);
      if (auto* s = std::get_if<C::Start>(&kind)) value = s->id;
      EXPECT_EQ(value, last) << c.sent.substr(0, 12);
    }
    EXPECT_EQ(queued, c.queued) << c.sent.substr(0, 12);
  }
}
