// The host report, the probe and bench figures and printed lines, the
// diagnostics timeline and the diagnostic report.
#include <gtest/gtest.h>

#include "pipeline/capture.h"
#include "report/report.h"
#include "x11_test_display.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

pipeline::MonitorInfo monitor(uint32_t width, uint32_t height, bool vexlor = false) {
  pipeline::MonitorInfo m;
  m.name = "X11 DISPLAY1";
  m.number = 1;
  m.width = width;
  m.height = height;
  m.vexlor = vexlor;
  return m;
}

TEST(UtcText, Table) {
  struct Case {
    uint64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {86'400'000, "1970-01-02T00:00:00.000Z"},
      {951'868'799'999, "2000-02-29T23:59:59.999Z"},
      {1'709'251'199'999, "2024-02-29T23:59:59.999Z"},
      {1'781'357'819'123, "2026-06-13T13:36:59.123Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(pipeline::utc_text(c.ms), c.text) << c.ms;
}

TEST(TimelineCsv, OneHeaderLineOf39Columns) {
  const std::string text = pipeline::timeline_csv();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 38);
  EXPECT_TRUE(text.starts_with("시각(UTC),길,너비,높이,"));
  EXPECT_TRUE(text.ends_with(",CPU엔진%,CPU전체%,훅거침수,훅거침평균ms,훅건너뜀,다듬기,살아있음\n"));
}

TEST(RunningPrograms, Table) {
  const std::string failed = "목록을 읽지 못했다\n";
  struct Case {
    std::optional<std::string> ps;
    std::string text;
  } cases[] = {
      {std::nullopt, failed},
      {"", failed},
      {"  \n\n \r\n", failed},
      {"bash\nDiscord\nbash\n",
       "입력에 끼어들 수 있는 프로그램(이름으로 짐작): Discord\n모두 3개(이름 2가지): Discord ×1, bash ×2\n"},
      // Each label once, in the table's order, whatever the list's order.
      {"hammerspoon\nTeamViewer\ndiscord.exe\ndiscord\n",
       "입력에 끼어들 수 있는 프로그램(이름으로 짐작): Discord, TeamViewer, Hammerspoon\n"
       "모두 4개(이름 4가지): TeamViewer ×1, discord ×1, discord.exe ×1, hammerspoon ×1\n"},
      // Names are trimmed; a name that only contains a known one is not it.
      {"  sshd \r\nsshd\nmosh-server\n",
       "입력에 끼어들 수 있는 프로그램(이름으로 짐작): 아는 이름 없음\n모두 3개(이름 2가지): mosh-server ×1, sshd ×2\n"},
      {"Scroll Reverser\nSCROLL REVERSER", "입력에 끼어들 수 있는 프로그램(이름으로 짐작): Scroll Reverser\n"
                                           "모두 2개(이름 2가지): SCROLL REVERSER ×1, Scroll Reverser ×1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(pipeline::running_programs_text(c.ps), c.text) << c.ps.value_or("<none>");
}

TEST(SummarizeBench, Table) {
  struct Case {
    std::vector<double> times;
    uint32_t keyframes;
    uint64_t key_bytes, delta_bytes;
    double avg, p99, max, key_avg, delta_avg;
  } cases[] = {
      {{3, 1, 2}, 1, 1000, 300, 2, 2, 3, 1000, 150},
      {{5}, 1, 2048, 0, 5, 5, 5, 2048, 0},
      {{4, 4}, 0, 0, 100, 4, 4, 4, 0, 50},
  };
  for (const auto& c : cases) {
    pipeline::BenchResult r;
    pipeline::summarize_bench(r, c.times, c.keyframes, c.key_bytes, c.delta_bytes);
    EXPECT_EQ(r.frames, c.times.size());
    EXPECT_EQ(r.keyframes, c.keyframes);
    EXPECT_DOUBLE_EQ(r.avg_ms, c.avg);
    EXPECT_DOUBLE_EQ(r.p99_ms, c.p99);
    EXPECT_DOUBLE_EQ(r.max_ms, c.max);
    EXPECT_DOUBLE_EQ(r.key_avg_bytes, c.key_avg);
    EXPECT_DOUBLE_EQ(r.delta_avg_bytes, c.delta_avg);
  }
  // 100 times 1..100 in reverse: p99 is the value at index 98.
  std::vector<double> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  pipeline::BenchResult r;
  pipeline::summarize_bench(r, hundred, 2, 0, 0);
  EXPECT_DOUBLE_EQ(r.p99_ms, 99);
  EXPECT_DOUBLE_EQ(r.max_ms, 100);
  EXPECT_DOUBLE_EQ(r.avg_ms, 50.5);
}

TEST(ProbeLine, Table) {
  pipeline::ProbeResult r{.monitor = monitor(1920, 1080), .frames = 181, .avg_delay_ms = 1.234};
  pipeline::ProbeResult own{.monitor = monitor(2560, 1440, true), .frames = 0, .avg_delay_ms = 0};
  struct Case {
    const pipeline::ProbeResult* r;
    std::optional<std::string_view> env;
    const char* line;
  } cases[] = {
      {&r, std::nullopt, "X11 DISPLAY1 1920x1080: 3초 동안 181프레임, 합성→캡처 평균 1.23ms\n"},
      {&r, "GdI", "X11 DISPLAY1 1920x1080: 3초 동안 181프레임, GDI 읽기 평균 1.23ms\n"},
      {&r, "gdi2", "X11 DISPLAY1 1920x1080: 3초 동안 181프레임, 합성→캡처 평균 1.23ms\n"},
      {&own, std::nullopt, "X11 DISPLAY1 (벡슬 가상 모니터) 2560x1440: 3초 동안 0프레임, 합성→캡처 평균 0.00ms\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(pipeline::probe_line(*c.r, c.env), c.line);
}

TEST(BenchLine, Table) {
  control::StreamSettings settings;
  settings.bitrate = 20'000'999;
  settings.preset = 3;
  pipeline::BenchResult same{.monitor = monitor(1920, 1080), .avg_ms = 2.345, .p99_ms = 7.5, .max_ms = 9.999,
                             .key_avg_bytes = 51200, .delta_avg_bytes = 1536, .width = 1920, .height = 1080,
                             .frames = 300, .keyframes = 5};
  pipeline::BenchResult scaled = same;
  scaled.width = 1280;
  scaled.height = 720;
  scaled.key_avg_bytes = 1000;
  EXPECT_EQ(pipeline::bench_line(same, settings),
            "X11 DISPLAY1 1920x1080 H264 P3 20000kbps: 300프레임(키 5), 인코딩 평균 2.35ms p99 7.50ms 최대 10.00ms, "
            "키프레임 50KB, 일반 1.5KB\n");
  settings.codec = codec::Codec::H265;
  EXPECT_EQ(pipeline::bench_line(scaled, settings),
            "X11 DISPLAY1 1920x1080 → 1280x720 H265 P3 20000kbps: 300프레임(키 5), 인코딩 평균 2.35ms p99 7.50ms "
            "최대 10.00ms, 키프레임 0.9765625KB, 일반 1.5KB\n");
}

const std::set<std::string> kReportKeys = {"version", "platform", "support",  "viewerKeyboard", "udp",
                                           "srflx",   "nat",      "nvenc",    "monitors",       "vdisplay",
                                           "permissions", "encoders"};

std::set<std::string> keys_of(const core::Json& j) {
  std::set<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.insert(k);
  return keys;
}

// Without any display: the report still has every key and no monitors.
TEST(HostReport, WithoutDisplay) {
  const char* display = std::getenv("DISPLAY");
  std::optional<std::string> saved = display ? std::optional<std::string>(display) : std::nullopt;
  unsetenv("DISPLAY");
  const core::Json a = pipeline::probe_json("192.0.2.7:50000", std::nullopt, "none");
  const core::Json b = pipeline::probe_json("[2001:db8::7]:50000", std::string("198.51.100.1:4000"), "cone");
  if (saved) setenv("DISPLAY", saved->c_str(), 1);

  EXPECT_EQ(keys_of(a), kReportKeys);
  EXPECT_EQ(a["version"], "0.1.24");
  EXPECT_EQ(a["platform"], "linux");
  EXPECT_EQ(a["support"], true);
  EXPECT_EQ(a["viewerKeyboard"], true);
  EXPECT_EQ(a["udp"], "192.0.2.7:50000");
  EXPECT_TRUE(a["srflx"].is_null());
  EXPECT_EQ(a["nat"], "none");
  EXPECT_EQ(a["monitors"], core::Json::array());
  EXPECT_EQ(a["vdisplay"], (core::Json{{"installed", false}, {"supported", false}}));
  EXPECT_EQ(keys_of(a["permissions"]), (std::set<std::string>{"screen", "accessibility", "localInput"}));
  EXPECT_EQ(a["nvenc"]["header"], "해당 없음");
  EXPECT_TRUE(a["nvenc"]["driver"].get<std::string>().starts_with("해당 없음 ("));
  EXPECT_EQ(b["srflx"], "198.51.100.1:4000");
  EXPECT_EQ(b["udp"], "[2001:db8::7]:50000");
  EXPECT_EQ(b["nat"], "cone");
  // Both reports share the one encoder check of this process: libx264 needs
  // no display, and H.265 in software only when VEXLOR_SOFT_HEVC asks for it.
  EXPECT_EQ(a["encoders"], (core::Json{{"h264", true}, {"h265", false}}));
  EXPECT_EQ(b["encoders"], a["encoders"]);
  EXPECT_EQ(pipeline::encoder_support_trials(), 1u);
  // Keys come out in ascending byte order.
  EXPECT_TRUE(core::dump_json(a).starts_with("{\"encoders\":"));
}

// A desktop whose reads the test lets through one at a time: a read that is
// not let through is a display server that does not answer.
struct HeldDesktop {
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    int passes = 0;
    uint32_t next_number = 1;
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  pipeline::DesktopReader::Read read() const {
    return [gate = gate](bool with_permissions) {
      std::unique_lock lock(gate->mutex);
      gate->opened.wait(lock, [&] { return gate->passes > 0; });
      --gate->passes;
      pipeline::DesktopReader::Reading reading;
      pipeline::MonitorInfo m;
      m.number = gate->next_number++;
      reading.monitors = std::vector<pipeline::MonitorInfo>{m};
      if (with_permissions) reading.permissions = core::Json{{"screen", true}};
      return reading;
    };
  }
  void let_through(int n) {
    std::lock_guard lock(gate->mutex);
    gate->passes += n;
    gate->opened.notify_all();
  }
};

uint32_t first_number(const std::vector<pipeline::MonitorInfo>& list) { return list.empty() ? 0 : list[0].number; }

TEST(DesktopReader, AStuckReadCostsOneBoundThenAnswersComeFromWhatIsKnown) {
  HeldDesktop desktop;
  pipeline::DesktopReader reader(std::chrono::milliseconds(200), desktop.read());
  desktop.let_through(1);
  EXPECT_EQ(first_number(reader.monitors()), 1u);  // answered at once: fresh

  // The server stops: the first read waits out the bound, and every read after
  // it, while the worker is still stuck, answers at once with the last list.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(first_number(reader.monitors()), 1u);
  const auto first_wait = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(first_wait, std::chrono::milliseconds(200));
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(first_number(reader.monitors()), 1u);
  const auto facts = reader.facts();
  EXPECT_EQ(facts.permissions, (core::Json{{"screen", false}, {"accessibility", false}, {"localInput", false}}));
  // Twenty-one reads that waited the bound each would take over 4 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

  // The server answers again: the late answer (2) is taken, then a fresh one (3).
  desktop.let_through(2);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (first_number(reader.facts().monitors) != 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(first_number(reader.known().monitors), 3u);
  EXPECT_EQ(reader.known().permissions, (core::Json{{"screen", true}}));
}

class ReportOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(x_.start(), "");
    ASSERT_TRUE(x_.run("xrandr --setmonitor '*VX-A' 1920/508x1080/286+0+0 screen"));
    ASSERT_TRUE(x_.run("xrandr --setmonitor VX-B 1920/508x1080/286+1920+0 none"));
  }
  test_x11::Xvfb x_;
};

TEST_F(ReportOnX, HostReportListsMonitorsAndNamesTheBackend) {
  const core::Json report = pipeline::probe_json("127.0.0.1:1", std::nullopt, "none");
  EXPECT_EQ(keys_of(report), kReportKeys);
  ASSERT_EQ(report["monitors"].size(), 2u);
  EXPECT_EQ(report["monitors"][0]["name"], "X11 DISPLAY1");
  EXPECT_EQ(report["monitors"][0]["displayName"], "screen");
  EXPECT_FALSE(report["monitors"][0].contains("display_id"));
  // Xvfb has no GPU: the software encoder serves every monitor.
  EXPECT_EQ(report["monitors"][0]["adapter"], "libx264");
  EXPECT_EQ(report["monitors"][1]["adapter"], "libx264");
  EXPECT_EQ(report["nvenc"]["driver"], "해당 없음 (libx264)");
  EXPECT_EQ(report["encoders"], (core::Json{{"h264", true}, {"h265", false}}));
  EXPECT_EQ(pipeline::encoder_support_trials(), 1u);
}

TEST_F(ReportOnX, ListText) {
  auto lines = lines_of(pipeline::list_text());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "libx264 하드웨어 인코더: H.264 true, H.265 false");
  EXPECT_TRUE(lines[1].starts_with("X11 DISPLAY1 번호=1 주모니터=true 위치=(0,0) 크기=1920x1080 "));
  EXPECT_TRUE(lines[2].starts_with("X11 DISPLAY2 번호=2 주모니터=false 위치=(1920,0) 크기=1920x1080 "));
  EXPECT_EQ(lines[3], "가상 모니터 드라이버: {\"installed\":false,\"supported\":false}");
}

TEST_F(ReportOnX, DiagnosticSnapshotSections) {
  const std::string text = pipeline::diagnostic_snapshot();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 18u) << text;
  EXPECT_EQ(lines[0], "# 벡슬 엔진 진단 스냅숏");
  EXPECT_TRUE(lines[1].starts_with("시각: 20")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("Z"));
  EXPECT_EQ(lines[2], "엔진: 0.1.24 (linux)");
  EXPECT_EQ(lines[3], "지금 캡처: 없음");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "## 화면");
  EXPECT_TRUE(lines[6].starts_with("X11 DISPLAY1 번호=1 "));
  EXPECT_TRUE(lines[7].starts_with("X11 DISPLAY2 번호=2 "));
  EXPECT_EQ(lines[8], "");
  EXPECT_EQ(lines[9], "## 권한");
  EXPECT_EQ(lines[10], R"({"accessibility":true,"localInput":true,"screen":true})");
  EXPECT_EQ(lines[11], "");
  EXPECT_EQ(lines[12], "## 영상 인코더");
  EXPECT_EQ(lines[13], "libx264 하드웨어 인코더: H.264 true, H.265 false");
  EXPECT_EQ(lines[14], "");
  EXPECT_EQ(lines[15], "## 실행 중인 프로그램");
  EXPECT_TRUE(lines[16].starts_with("입력에 끼어들 수 있는 프로그램(이름으로 짐작): ")) << lines[16];
  // The process list names this test program and the X server it started.
  EXPECT_TRUE(lines[17].starts_with("모두 ")) << lines[17];
  EXPECT_NE(lines[17].find("report_test ×"), std::string::npos) << lines[17];
  EXPECT_NE(lines[17].find("Xvfb ×"), std::string::npos) << lines[17];
}

TEST_F(ReportOnX, ProbeCountsFrames) {
  control::StreamSettings settings;
  settings.monitor = "2";
  // The still screen gives one image, the first, which the capture grabs at
  // once; on a loaded machine that took over a second. A capture that gives
  // none fails however long the probe waits.
  auto r = pipeline::run_probe(settings, 5.0);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->monitor.name, "X11 DISPLAY2");
  EXPECT_GT(r->frames, 0u);
  EXPECT_GE(r->avg_delay_ms, 0.0);
}

TEST_F(ReportOnX, ProbeAndBenchReturnTheOpenError) {
  control::StreamSettings settings;
  settings.monitor = "7";
  auto probe = pipeline::run_probe(settings, 1.0);
  auto bench = pipeline::run_bench(settings, 1.0);
  ASSERT_FALSE(probe);
  ASSERT_FALSE(bench);
  auto open = pipeline::open_capture(settings, false, false);
  ASSERT_FALSE(open);
  EXPECT_EQ(probe.error().report(), open.error().report());
  EXPECT_EQ(bench.error().report(), open.error().report());
}

TEST_F(ReportOnX, BenchForcesAKeyframeEverySecond) {
  control::StreamSettings settings;
  settings.fps = 30;
  test_x11::Painter painter;
  ASSERT_TRUE(painter.ok());
  painter.noise(0, 0, 1920, 1080, 7);
  // Five seconds, as --bench runs: the first frame is a keyframe and the next
  // one is forced a second after the previous one came out.
  const auto began = std::chrono::steady_clock::now();
  auto r = pipeline::run_bench(settings, 5.0);
  const auto passed = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->monitor.name, "X11 DISPLAY1");
  EXPECT_GT(r->frames, r->keyframes);
  // A keyframe is forced once a whole second has passed since the last forced
  // one came out: so more than the first, and never two within a second. How
  // many fit in five seconds depends on how long each takes to encode: four
  // or five on an idle machine, three in a run on two loaded cores.
  EXPECT_GE(passed, std::chrono::seconds(5));
  EXPECT_GE(r->keyframes, 2u);
  EXPECT_LE(r->keyframes, 5u);
  EXPECT_GE(r->p99_ms, r->avg_ms);
  EXPECT_GE(r->max_ms, r->p99_ms);
  EXPECT_GT(r->key_avg_bytes, r->delta_avg_bytes);
  EXPECT_GT(r->width, 0u);
}

}  // namespace
