// Monitor switch and overview in process: the request parsing, the switch's
// pending state and rollback on the driven clock, and the overview's
// refusals, against the display list of a private two-monitor Xvfb.
#include "engine_fixture.h"
#include "pipeline/monitors.h"
#include "rtc/engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "x11_test_display.h"

using namespace engine_test;

TEST(MonitorOverview, RequestParsingAndViewSizes) {
  auto parse = [](const char* text) { return rtc::parse_overview_request(*core::parse_json(text)); };
  auto r = parse(R"({"mode":"spread","views":{"2":{"w":100,"h":100},"+1":{"w":1921,"h":1081},
                     "3":{"w":7681,"h":500},"x":{"w":800,"h":600},"4":{"w":800}}})");
  EXPECT_TRUE(r.spread);
  EXPECT_EQ(r.views, (std::vector<rtc::ViewSize>{{1, 1920, 1080}, {2, 640, 360}}));
  EXPECT_FALSE(parse(R"({"mode":"grid","views":{"2":{"w":800,"h":600}}})").spread);
  EXPECT_TRUE(parse(R"({"monitors":[1,2]})").monitors.has_value());

  control::StreamSettings main;
  main.fps = 60;
  main.bitrate = 8'000'000;
  auto plain = rtc::view_settings(main, 3, parse("{}"));
  EXPECT_EQ(plain.monitor, "3");
  EXPECT_EQ(plain.fps, 20u);
  EXPECT_EQ(plain.bitrate, 4'000'000u);
  auto spread = rtc::view_settings(main, 2, r);
  EXPECT_EQ(spread.fps, 60u);
  EXPECT_EQ(spread.bitrate, 8'000'000u);
  EXPECT_EQ(spread.view, (control::Size{640, 360}));
}

TEST(MonitorOverview, RequestedDisplays) {
  std::vector<pipeline::MonitorInfo> list(5);
  for (uint32_t i = 0; i < 5; ++i) list[i].number = i + 1;
  const std::vector<pipeline::MonitorInfo> three(list.begin(), list.begin() + 3);
  using Numbers = std::optional<std::vector<uint32_t>>;
  const struct {
    const std::vector<pipeline::MonitorInfo>* list;
    const char* monitors;  // null: absent
    size_t limit;
    Numbers want;
  } cases[] = {
      {&three, nullptr, 4, std::vector<uint32_t>{1, 2, 3}},
      {&list, nullptr, 4, std::nullopt},  // five displays, three extra lines
      {&three, "[2,1]", 4, std::vector<uint32_t>{2, 1}},
      {&three, "[1]", 4, std::nullopt},    // one display
      {&three, "[1,1]", 4, std::nullopt},  // repeated
      {&three, "[1,7]", 4, std::nullopt},  // not listed
      {&three, "[1,-2]", 4, std::nullopt},
      {&three, R"("all")", 4, std::nullopt},
      {&list, "[1,2,3,4,5]", 4, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<core::Json> monitors;
    if (c.monitors) monitors = *core::parse_json(c.monitors);
    EXPECT_EQ(rtc::requested_displays(*c.list, monitors, c.limit), c.want) << (c.monitors ? c.monitors : "absent");
  }
}

namespace {

// A live session on a private X server with two monitors side by side; the
// display list the switch reads is that server's.
struct TwoMonitorSession : LiveSession {
  test_x11::Xvfb x;
  std::string why;  // "" once the server shows its two monitors, else why not

  explicit TwoMonitorSession(control::Features features = {}) : LiveSession(std::nullopt, features) {
    why = x.start();
    if (why.empty() && !(x.run("xrandr --setmonitor '*VX-A' 1920/508x1080/286+0+0 screen") &&
                         x.run("xrandr --setmonitor VX-B 1920/508x1080/286+1920+0 none")))
      why = "xrandr --setmonitor failed";
    if (!why.empty()) return;
    auto list = pipeline::list_monitors(true);
    if (!list || list->size() != 2) why = "two monitors expected";
  }

  // The display of `number` as the list has it.
  pipeline::MonitorInfo display(uint32_t number) {
    auto list = pipeline::list_monitors(true);
    return (*list)[number - 1];
  }

  void started_on(uint64_t id, uint32_t number) {
    pipeline::CaptureStarted st;
    st.monitor = display(number);
    st.codec = session().media.settings.codec;
    engine->handle_capture_event(pipeline::CaptureEvent{id, st}, now());
  }

  // The main stream came up on the first display; "started" is read.
  void showing_first() {
    started_on(last_start(), 1);
    ctl_sent();
  }

  uint64_t last_start(std::string* monitor = nullptr) {
    uint64_t id = 0;
    for (auto& c : capture_commands())
      if (auto* s = std::get_if<pipeline::CaptureCommand::Start>(&c)) {
        id = s->id;
        if (monitor) *monitor = s->settings.monitor;
      }
    return id;
  }

  std::vector<core::Json> ctl_json() {
    std::vector<core::Json> out;
    for (auto& t : ctl_sent()) out.push_back(*core::parse_json(t));
    return out;
  }
};

}  // namespace

TEST(MonitorSwitch, PendingUntilTheFirstKeyframeOfTheNewDisplay) {
  TwoMonitorSession f;
  ASSERT_EQ(f.why, "");
  f.showing_first();

  f.ctl(R"({"t":"monitor-switch","monitor":3,"requestId":7})");
  EXPECT_EQ(core::dump_json(f.ctl_json().at(0)),
            R"({"activeRequestId":null,"monitor":1,"requestId":7,"t":"monitor-switch-error"})");
  EXPECT_TRUE(f.capture_commands().empty());

  f.ctl(R"({"t":"monitor-switch","monitor":2,"requestId":8})");
  std::string monitor;
  const uint64_t id = f.last_start(&monitor);
  EXPECT_EQ(monitor, "2");
  const auto key = core::parse_json(R"({"t":"k","c":"KeyA","d":true,"requestId":8})").value();
  EXPECT_FALSE(f.session().input_allowed(key, f.now()));  // nothing while pending

  f.started_on(id, 2);
  EXPECT_TRUE(f.ctl_json().empty()) << "\"started\" waits for the first keyframe";
  EXPECT_FALSE(f.engine->switch_admits_frame(false));
  EXPECT_TRUE(f.engine->switch_admits_frame(true));
  f.engine->switch_on_frame_written(true);
  auto sent = f.ctl_json();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["t"], "started");
  EXPECT_EQ(sent[0]["requestId"], 8);
  EXPECT_EQ(sent[0]["monitor"]["number"], 2);
  EXPECT_EQ(f.session().monitor.active_monitor, 2u);
  EXPECT_TRUE(f.session().input_allowed(key, f.now()));
  EXPECT_FALSE(f.session().input_allowed(*core::parse_json(R"({"t":"k","c":"KeyA","d":true})"), f.now()));

  // No keyframe within four seconds of a further switch: back to display 2,
  // and the error goes out four seconds later when no keyframe comes.
  f.ctl(R"({"t":"monitor-switch","monitor":1,"requestId":9})");
  f.last_start();
  f.advance(std::chrono::milliseconds(3999));
  f.engine->run_checks(f.now());
  EXPECT_TRUE(f.capture_commands().empty());
  f.advance(std::chrono::milliseconds(1));
  f.engine->run_checks(f.now());
  f.last_start(&monitor);
  EXPECT_EQ(monitor, "2");
  EXPECT_FALSE(f.session().monitor.pending_switch);
  EXPECT_EQ(f.engine->next_deadline(f.now() + std::chrono::hours(1)), f.now() + std::chrono::seconds(4));
  f.advance(std::chrono::seconds(4));
  f.engine->run_checks(f.now());
  EXPECT_EQ(core::dump_json(f.ctl_json().at(0)),
            R"({"activeRequestId":8,"monitor":2,"requestId":9,"t":"monitor-switch-error"})");
}

TEST(MonitorSwitch, ASecondSwitchKeepsTheFirstRollbackTargetAndAWrongStartRollsBack) {
  TwoMonitorSession f;
  ASSERT_EQ(f.why, "");
  f.showing_first();
  f.ctl(R"({"t":"monitor-switch","monitor":2,"requestId":1})");
  f.ctl(R"({"t":"monitor-switch","monitor":2,"requestId":2})");
  std::string monitor;
  const uint64_t id = f.last_start();
  f.started_on(id, 1);  // came up on the old display
  f.last_start(&monitor);
  EXPECT_EQ(monitor, "primary");
  ASSERT_TRUE(f.session().monitor.switch_error_due);
  EXPECT_EQ(f.session().monitor.switch_error_due->request_id, 2u);
  // The restored display's first keyframe brings the error at once.
  f.engine->switch_on_frame_written(true);
  EXPECT_EQ(f.ctl_json().at(0)["t"], "monitor-switch-error");
  EXPECT_FALSE(f.session().monitor.switch_error_due);
}

TEST(MonitorOverview, RefusalsAnswerWithTheirCode) {
  TwoMonitorSession f;
  ASSERT_EQ(f.why, "");
  // The aiortc offer has one video line: no room for a view.
  f.ctl(R"({"t":"monitor-overview","active":true,"requestId":4})");
  EXPECT_EQ(core::dump_json(f.ctl_json().at(0)), R"({"code":"capture","requestId":4,"t":"monitor-overview-error"})");
  f.showing_first();
  f.ctl(R"({"t":"monitor-overview","active":true,"requestId":5})");
  EXPECT_EQ(core::dump_json(f.ctl_json().at(0)), R"({"code":"layout","requestId":5,"t":"monitor-overview-error"})");
  f.ctl(R"({"t":"monitor-overview","active":true,"requestId":6,"mode":"spread"})");
  EXPECT_EQ(core::dump_json(f.ctl_json().at(0)), R"({"code":"plan","requestId":6,"t":"monitor-overview-error"})");
  f.ctl(R"({"t":"monitor-overview","active":false,"requestId":7})");
  EXPECT_EQ(core::dump_json(f.ctl_json().at(0)), R"({"requestId":7,"t":"monitor-overview","tracks":[]})");
}

// A spread overview asked while the main capture is down after a failure
// waits for the main stream to start again, also when the main display's view
// keeps its size (so that no restart is needed to bring it up).
TEST(MonitorOverview, SpreadAfterAMainFailureWaitsForTheMainStream) {
  control::Features features;
  features.multi_monitor = true;
  LiveSession f(std::nullopt, features);
  const uint64_t id = start_id(f.capture_commands().at(0));
  f.started(id, 7);
  rtc::Overview running;
  running.request_id = 4;
  running.views.resize(1);
  f.session().monitor.overview = std::move(running);
  f.engine->handle_capture_event(pipeline::CaptureEvent{id, pipeline::CaptureEvent::Failed{"gone"}}, f.now());
  f.ctl_sent();  // the running overview's end and "paused"

  f.ctl(R"({"t":"monitor-overview","active":true,"requestId":5,"mode":"spread",
            "views":{"1":{"w":1920,"h":1080},"2":{"w":1280,"h":720}}})");
  EXPECT_TRUE(f.ctl_sent().empty()) << "no \"paused\" refusal";
  ASSERT_TRUE(f.session().monitor.overview_restore);
  EXPECT_EQ(f.session().monitor.overview_restore->first, 5u);
  EXPECT_TRUE(f.capture_commands().empty()) << "the failed capture retries on its own";

  // The capture comes back: the overview is taken up again.
  f.started(id, 7);
  EXPECT_FALSE(f.session().monitor.overview_restore);
}

TEST(MonitorOverview, InputDuringAnOverviewFollowsTheGate) {
  pipeline::MonitorInfo one, two;
  one.number = 1;
  two.number = 2;
  rtc::Overview o;
  o.request_id = 9;
  o.views.resize(1);
  o.views[0].monitor = two;
  o.announced = true;
  o.layout_poll = core::Clock::now();
  const struct {
    const char* message;
    bool allowed;
  } cases[] = {
      {R"({"t":"k","c":"KeyA","d":true,"overviewId":9})", true},  // keys need no display
      {R"({"t":"mm","x":0.5,"y":1,"monitor":2,"overviewId":9})", true},
      {R"({"t":"mb","x":0,"y":0.25,"monitor":1,"overviewId":9})", true},  // the main stream's display
      {R"({"t":"mm","x":0.5,"y":0.5,"monitor":3,"overviewId":9})", false},
      {R"({"t":"mm","x":1.5,"y":0.5,"monitor":2,"overviewId":9})", false},
      {R"({"t":"mm","monitor":2,"overviewId":9})", false},
      {R"({"t":"mr","x":0.5,"y":0.5,"monitor":2,"overviewId":9})", false},
      {R"({"t":"k","c":"KeyA","d":true,"overviewId":8})", false},
      {R"({"t":"k","c":"KeyA","d":true})", false},
      {R"({"t":"k","c":"KeyA","d":true,"overviewId":9,"overviewGeneration":9})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rtc::overview_input_allowed(o, *core::parse_json(c.message), one), c.allowed) << c.message;
  auto target = rtc::overview_input_target(o, *core::parse_json(R"({"t":"mm","x":0.5,"y":0.5,"monitor":2})"), one);
  EXPECT_EQ(target ? target->number : 0u, 2u);
  // Not yet announced, or started without naming its displays: no input at all.
  o.announced = false;
  EXPECT_FALSE(rtc::overview_input_allowed(o, *core::parse_json(cases[0].message), one));
  o.announced = true;
  o.layout_poll.reset();
  EXPECT_FALSE(rtc::overview_input_allowed(o, *core::parse_json(cases[0].message), one));
}

// A viewer that sends overview requests as fast as it can: the views keep
// one capture thread per extra video line, the requests start views at most
// once per spacing, and the capture opens last with the last request's
// settings, whatever the rate (each row sends 400 requests, a turn of the
// loop taking `per_turn` of them and the clock moving `step` between turns).
TEST(MonitorOverview, ABurstKeepsOneCaptureThreadPerViewAndTheLastRequestWins) {
  using std::chrono::milliseconds;
  const struct {
    int per_turn;
    milliseconds step;
  } cases[] = {{400, milliseconds(0)}, {8, milliseconds(1)}, {1, milliseconds(16)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.per_turn) + " per turn, " + std::to_string(c.step.count()) + " ms apart");
    control::Features features;
    features.multi_monitor = true;
    TwoMonitorSession f(features);
    ASSERT_EQ(f.why, "");
    f.session().monitor.tracks = {rtc::OverviewTrack{.mid = "2"}};  // one extra video line
    f.showing_first();
    const rtc::Instant begin = f.now();
    constexpr int kRequests = 400;
    for (int i = 1; i <= kRequests; ++i) {
      f.ctl(fmt::format(R"({{"t":"monitor-overview","active":true,"requestId":{},"mode":"spread","monitors":[1,2],)"
                        R"("views":{{"2":{{"w":{},"h":{}}}}}}})",
                        i, 640 + 2 * i, 360 + 2 * i));
      if (i % c.per_turn == 0) {
        f.advance(c.step);
        f.engine->run_checks(f.now());
      }
    }
    f.advance(rtc::kOverviewSpacing);
    f.engine->run_checks(f.now());
    f.ctl(R"({"t":"ping","id":1})");
    auto sent = f.ctl_json();
    EXPECT_TRUE(std::ranges::any_of(sent, [](const core::Json& m) { return m["t"] == "pong"; }));
    EXPECT_TRUE(std::ranges::none_of(sent, [](const core::Json& m) { return m["t"] == "monitor-overview-error"; }));

    const auto& overview = f.session().monitor.overview;
    ASSERT_TRUE(overview);
    EXPECT_EQ(overview->request_id, uint32_t{kRequests});
    ASSERT_EQ(overview->views.size(), 1u);
    const uint64_t last_id = overview->views[0].capture_id;
    const auto last_size = control::Size{640 + 2 * kRequests, 360 + 2 * kRequests};
    // The capture thread gets to the last Start (the bound is far above the
    // few milliseconds it takes; a lost Start would never come).
    for (int i = 0; i < 1000; ++i) {
      auto last = f.views->last_opened();
      if (last && last->id == last_id) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    auto last = f.views->last_opened();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->id, last_id);
    EXPECT_EQ(last->settings.monitor, "2");
    EXPECT_EQ(last->settings.view, last_size);
    std::lock_guard lock(f.views->mutex);
    EXPECT_EQ(f.views->spawned, 1);
    // Views were started at most once per spacing of the driven clock, and
    // the thread opened no more often than that.
    const auto spacings = (f.now() - begin) / rtc::kOverviewSpacing + 1;
    EXPECT_LE(static_cast<long>(f.views->opened.size()), static_cast<long>(spacings));
  }
}

// A viewer's picture loss or full intra request (RTCP PLI or FIR on a video
// line's SSRC, which the peer connection reports with that line's mid) asks
// for a keyframe of the capture that feeds the line: the main capture for
// the main line, an overview's view for the overview line paired with it,
// nobody for any other line.
TEST(KeyframeRequests, ReachTheCaptureOfTheirLine) {
  LiveSession f;
  auto& mon = f.session().monitor;
  ASSERT_EQ(f.session().media.video_mid, "0");
  mon.tracks = {rtc::OverviewTrack{.mid = "2"}, rtc::OverviewTrack{.mid = "3"}};
  rtc::Overview overview;
  std::vector<core::Receiver<pipeline::CaptureCommand>> views;
  for (int i = 0; i < 2; ++i) {
    auto [tx, rx] = core::unbounded<pipeline::CaptureCommand>();
    overview.views.emplace_back().commands = std::move(tx);
    views.push_back(std::move(rx));
  }
  mon.overview = std::move(overview);
  f.capture_commands();

  // Keyframes asked of the main capture and of each view since the last call.
  auto asked = [&] {
    auto keyframes = [](auto&& commands) {
      return std::ranges::count_if(commands, [](const pipeline::CaptureCommand::Kind& k) {
        return std::holds_alternative<pipeline::CaptureCommand::Keyframe>(k);
      });
    };
    std::vector<long> out{keyframes(f.capture_commands())};
    for (auto& rx : views) {
      std::vector<pipeline::CaptureCommand::Kind> commands;
      while (auto c = rx.try_recv()) commands.push_back(c->kind);
      out.push_back(keyframes(commands));
    }
    return out;
  };
  using webrtc::KeyframeKind;
  struct Case {
    const char* mid;
    KeyframeKind kind;
    std::vector<long> asked;  // main, first view, second view
  } cases[] = {
      {"0", KeyframeKind::Pli, {1, 0, 0}}, {"0", KeyframeKind::Fir, {1, 0, 0}}, {"2", KeyframeKind::Pli, {0, 1, 0}},
      {"3", KeyframeKind::Fir, {0, 0, 1}}, {"1", KeyframeKind::Pli, {0, 0, 0}},  // the audio line
      {"7", KeyframeKind::Fir, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    f.engine->handle_rtc_event(webrtc::KeyframeRequest{c.mid, c.kind}, f.now());
    EXPECT_EQ(asked(), c.asked) << "mid " << c.mid;
  }
  // Without an overview its lines ask nothing.
  mon.overview.reset();
  f.engine->handle_rtc_event(webrtc::KeyframeRequest{"2", KeyframeKind::Pli}, f.now());
  EXPECT_EQ(asked(), (std::vector<long>{0, 0, 0}));
}
