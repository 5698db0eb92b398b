// The engine's command handling in process: a real peer connection, no
// sockets in use, events read from the application channel.
#include "clipboard/wire.h"
#include "core/log.h"
#include "engine_fixture.h"
#include "file_wire/receive.h"
#include "rtc/engine.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace engine_test;

TEST(EngineCommands, CloseOfAnUnknownSessionStillAnswers) {
  EngineFixture f;
  f.engine->handle_command(rtc::cmd::Close{"nobody"}, f.now());
  auto events = f.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(core::dump_json(events[0]), R"({"ev":"session","reason":"closed","sid":"nobody","state":"closed"})");
}

TEST(EngineCommands, StatusWithoutSession) {
  EngineFixture f;
  auto [tx, rx] = core::unbounded<rtc::ControlEvent>();
  f.engine->handle_command(rtc::cmd::Status{tx, "10.9.0.1:40000"}, f.now());
  auto status = rx.try_recv();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["ev"], "status");
  EXPECT_TRUE((*status)["session"].is_null());
  EXPECT_EQ((*status)["nat"], "none");
  EXPECT_EQ((*status)["udp"], "10.9.0.1:40000");
}

TEST(EngineCommands, NetcheckReflectsObservationsSinceItsStart) {
  EngineFixture f;
  auto s1 = *rtc::SocketAddress::parse("192.0.2.10:3478"), s2 = *rtc::SocketAddress::parse("192.0.2.11:19302");
  auto a = *rtc::SocketAddress::parse("198.51.100.1:4000"), b = *rtc::SocketAddress::parse("198.51.100.1:4001");
  auto report = [&] {
    auto [tx, rx] = core::unbounded<rtc::ControlEvent>();
    f.engine->handle_command(rtc::cmd::NetcheckReport{tx, 7}, f.now());
    return (*rx.try_recv())["nat"].get<std::string>();
  };
  f.engine->handle_command(rtc::cmd::StunObserved{s1, a}, f.now());
  f.engine->handle_command(rtc::cmd::StunObserved{s2, a}, f.now());
  EXPECT_EQ(report(), "easy");
  f.engine->handle_command(rtc::cmd::NetcheckStart{}, f.now());
  EXPECT_EQ(report(), "none");
  f.engine->handle_command(rtc::cmd::StunObserved{s1, a}, f.now());
  EXPECT_EQ(report(), "unknown");
  f.engine->handle_command(rtc::cmd::StunObserved{s2, b}, f.now());
  EXPECT_EQ(report(), "hard");
  // The public address stays tied to the first server while it is still seen.
  EXPECT_TRUE(*f.engine->reach().public_addr == a);
}

TEST(EngineOffers, AnswerReplaceAndClose) {
  EngineFixture f;
  const std::string sdp = fixture("aiortc-1.4.0-offer.sdp");
  f.offer("one", sdp);
  auto events = f.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["ev"], "answer");
  EXPECT_NE(events[0]["sdp"].get<std::string>().find("a=candidate:"), std::string::npos);
  EXPECT_EQ(rtc::live_session_count(), 1u);

  f.offer("two", sdp);
  events = f.drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(core::dump_json(events[0]), R"({"ev":"session","reason":"replaced","sid":"one","state":"closed"})");
  EXPECT_EQ(events[1]["ev"], "answer");
  EXPECT_EQ(rtc::live_session_count(), 1u);

  f.engine->handle_command(rtc::cmd::Close{"two"}, f.now());
  f.engine->handle_command(rtc::cmd::Close{"two"}, f.now());  // a second close only answers
  events = f.drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["reason"], "closed");
  EXPECT_EQ(rtc::live_session_count(), 0u);
}

TEST(EngineOffers, Refusals) {
  EngineFixture f;
  const std::string sdp = fixture("aiortc-1.4.0-offer.sdp");
  control::SupportPolicy view_only{.input = false, .clipboard = false, .audio = false, .monitor = std::nullopt};
  struct Case {
    std::string sdp;
    std::optional<control::SupportPolicy> support;
    std::string monitor;
    std::string message_start;
  } cases[] = {
      {"v=0\r\nbroken", std::nullopt, "primary", "SDP offer 해석 실패: "},
      {sdp, view_only, "primary", "일회성 연결에서 공유할 모니터 번호가 필요합니다"},
      {sdp, view_only, "-2", "일회성 연결에서 공유할 모니터 번호가 필요합니다"},
      {sdp, view_only, "4294967296", "일회성 연결에서 공유할 모니터 번호가 필요합니다"},
  };
  for (const auto& c : cases) {
    f.offer("r", c.sdp, c.support, c.monitor);
    auto events = f.drain();
    ASSERT_EQ(events.size(), 1u) << c.monitor;
    EXPECT_EQ(events[0]["ev"], "error");
    EXPECT_TRUE(events[0]["msg"].get<std::string>().starts_with(c.message_start)) << events[0]["msg"];
    EXPECT_EQ(rtc::live_session_count(), 0u);
  }
}

TEST(EngineOffers, SupportRefusalLeavesTheCurrentSessionOpen) {
  EngineFixture f;
  const std::string sdp = fixture("aiortc-1.4.0-offer.sdp");
  f.offer("open", sdp);
  f.drain();
  f.offer("support", sdp, control::SupportPolicy{.input = false, .clipboard = false, .audio = false}, "primary");
  auto events = f.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["ev"], "error");
  ASSERT_TRUE(f.engine->session());
  EXPECT_EQ(f.engine->session()->sid, "open");
}

TEST(EngineSession, ConnectedStartsCaptureAndSound) {
  LiveSession f;
  auto commands = f.capture_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(start_id(commands[0]), 1u);
  EXPECT_TRUE(std::get<pipeline::CaptureCommand::Start>(commands[0]).audio);
  auto audio = f.audio_commands();
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(std::get<audio::Start>(audio[0]).id, 1u);
}

TEST(EngineSession, CtlRepliesAndRefusals) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {R"({"t":"sas"})", {R"({"error":"unsupported","ok":false,"t":"sas"})"}},
      {R"({"t":"vdisplay","count":2})", {R"({"count":0,"error":"not_allowed","t":"vdisplay"})"}},
      {R"({"t":"vdisplay"})", {}},
      {R"({"t":"privacy","on":true})", {R"({"error":"not_allowed","on":false,"t":"privacy"})"}},
      {R"({"t":"privacy"})", {}},
      {R"({"t":"restart"})", {R"({"error":"not_allowed","ok":false,"t":"restart"})"}},
      {R"({"t":"display-match","on":true})", {R"({"error":"not_allowed","on":false,"t":"display-match"})"}},
      {R"({"t":"sa"})", {}},
      {R"({"t":"sassassassassassas"})", {}},
      {R"({"t":1})", {}},
      {R"(not json)", {}},
  };
  LiveSession f;
  for (const auto& c : cases) {
    f.ctl(c.in);
    EXPECT_EQ(f.ctl_sent(), c.out) << c.in;
  }
}

TEST(EngineSession, PingEchoesItsId) {
  struct Case {
    std::string in, id;
    std::chrono::hours asleep;  // how long the machine slept before this ping
  } cases[] = {{R"({"t":"ping"})", "null", {}},
               {R"({"t":"ping","id":{"a":1}})", R"({"a":1})", {}},
               {R"({"t":"ping","id":7})", "7", std::chrono::hours(1)}};
  const auto unix_us = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  // The driven clock stands still, so the host time lies between the wall
  // clock before the fixture was made and now, both moved on by the time the
  // machine slept (which the loop's clock does not count, and Unix time does).
  const int64_t before_us = unix_us();
  LiveSession f;
  int64_t slept_us = 0;
  for (const auto& c : cases) {
    f.sleep(c.asleep);
    slept_us += std::chrono::duration_cast<std::chrono::microseconds>(c.asleep).count();
    f.ctl(c.in);
    auto sent = f.ctl_sent();
    ASSERT_EQ(sent.size(), 1u) << c.in;
    auto pong = *core::parse_json(sent[0]);
    EXPECT_EQ(pong["t"], "pong");
    EXPECT_EQ(core::dump_json(pong["id"]), c.id);
    const int64_t host_us = pong["host"].get<int64_t>();
    EXPECT_GE(host_us, before_us + slept_us - 50'000) << c.in;
    EXPECT_LE(host_us, unix_us() + slept_us + 50'000) << c.in;
  }
}

TEST(EngineSession, BitrateClamps) {
  struct Case {
    std::string in;
    std::optional<uint32_t> bitrate;
  } cases[] = {
      {R"({"t":"bitrate","kbps":100})", 500'000},
      {R"({"t":"bitrate","kbps":999999})", 200'000'000},
      {R"({"t":"bitrate","kbps":800.5})", std::nullopt},
      {R"({"t":"bitrate","kbps":-5})", std::nullopt},
      {R"({"t":"bitrate","kbps":3000,"monitor":4})", std::nullopt},  // no such stream: dropped
  };
  LiveSession f;
  f.capture_commands();
  for (const auto& c : cases) {
    uint32_t before = f.session().media.settings.bitrate;
    f.ctl(c.in);
    auto commands = f.capture_commands();
    if (!c.bitrate) {
      EXPECT_TRUE(commands.empty()) << c.in;
      EXPECT_EQ(f.session().media.settings.bitrate, before) << c.in;
      continue;
    }
    ASSERT_EQ(commands.size(), 1u) << c.in;
    EXPECT_EQ(std::get<pipeline::CaptureCommand::Bitrate>(commands[0]).bitrate, *c.bitrate) << c.in;
    EXPECT_EQ(f.session().media.settings.bitrate, *c.bitrate) << c.in;
  }
}

TEST(EngineSession, ViewSizeRestartsOnlyOnChange) {
  struct Case {
    std::string in;
    std::optional<control::Size> view;  // the stored view after the message
    bool restart;
  } cases[] = {
      {R"({"t":"view","w":1,"h":500})", std::nullopt, false},
      {R"({"t":"view","w":100,"h":100})", control::Size{640, 360}, true},
      {R"({"t":"view","w":101,"h":101})", control::Size{640, 360}, false},
      {R"({"t":"view","w":1281,"h":721})", control::Size{1280, 720}, true},
  };
  LiveSession f;
  f.capture_commands();
  for (const auto& c : cases) {
    f.ctl(c.in);
    EXPECT_EQ(f.session().media.settings.view, c.view) << c.in;
    EXPECT_EQ(f.capture_commands().size(), c.restart ? 1u : 0u) << c.in;
  }
}

TEST(EngineSession, AwayKeepsItsFirstDeadline) {
  LiveSession f;
  f.ctl(R"({"t":"away","on":true})");
  auto first = f.session().ctl.away_deadline;
  ASSERT_TRUE(first);
  f.ctl(R"({"t":"away","on":true})");
  EXPECT_EQ(f.session().ctl.away_deadline, first);
  f.ctl(R"({"t":"away","on":false})");
  EXPECT_FALSE(f.session().ctl.away_deadline);
}

TEST(EngineSession, CtlQueueHoldsAtMost128InOrder) {
  LiveSession f;
  f.ctl_sent();
  for (int i = 0; i < 130; ++i) f.ctl(R"({"t":"ping","id":)" + std::to_string(i) + "}");
  auto sent = f.ctl_sent();
  ASSERT_EQ(sent.size(), 128u);
  EXPECT_EQ((*core::parse_json(sent.front()))["id"], 0);
  EXPECT_EQ((*core::parse_json(sent.back()))["id"], 127);
}

// A flood of keyframe and bitrate requests (on "ctl" and by RTCP) takes a
// few places in the capture queue, and the next session's Start waits only
// behind the Stop of the last one.
TEST(EngineSession, RequestFloodKeepsTheCaptureQueueShort) {
  LiveSession f;
  for (int i = 0; i < 20'000; ++i) {
    f.ctl(R"({"t":"keyframe"})");
    f.ctl(R"({"t":"bitrate","kbps":)" + std::to_string(1000 + i % 7) + "}");
    f.engine->handle_rtc_event(webrtc::KeyframeRequest{"0", webrtc::KeyframeKind::Pli}, f.now());
  }
  EXPECT_EQ(f.capture.size(), 3u);  // Start, Keyframe, Bitrate
  f.engine->handle_command(rtc::cmd::Close{"live"}, f.now());
  f.offer("next", fixture("aiortc-1.4.0-offer.sdp"));
  f.engine->handle_rtc_event(webrtc::MediaAdded{"0", webrtc::MediaKind::Video}, f.now());
  f.engine->handle_rtc_event(webrtc::Connected{}, f.now());
  auto commands = f.capture_commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<pipeline::CaptureCommand::Stop>(commands[0]));
  EXPECT_EQ(start_id(commands[1]), 2u);
}

TEST(EngineSession, AudioRtpTimesContinueAcrossPause) {
  LiveSession f;
  auto packet = [&](uint64_t stream, uint64_t ts) {
    f.engine->handle_audio_packet(audio::AudioPacket{{1, 2, 3}, stream, ts}, f.now());
  };
  ASSERT_EQ(f.session().media.audio_run, 1u);
  EXPECT_EQ(start_id(f.capture_commands().at(0)), 1u);
  packet(1, 0);
  packet(1, 480);
  EXPECT_EQ(f.session().media.audio_rtp_next, 960u);
  f.ctl(R"({"t":"pause","on":true})");
  f.ctl(R"({"t":"pause","on":true})");  // a second pause changes nothing
  packet(1, 960);                        // the stopped stream's late packet is dropped
  EXPECT_EQ(f.session().media.audio_rtp_next, 960u);
  f.ctl(R"({"t":"pause","on":false})");
  ASSERT_EQ(f.session().media.audio_run, 2u);
  EXPECT_EQ(f.session().media.audio_rtp_base, 960u);
  packet(2, 0);
  EXPECT_EQ(f.session().media.audio_rtp_next, 1440u);

  auto capture = f.capture_commands();
  ASSERT_EQ(capture.size(), 2u);  // Stop, Start 2
  EXPECT_TRUE(std::holds_alternative<pipeline::CaptureCommand::Stop>(capture[0]));
  EXPECT_EQ(start_id(capture[1]), 2u);
  auto audio = f.audio_commands();
  ASSERT_EQ(audio.size(), 3u);  // Start 1, Stop, Start 2
  EXPECT_TRUE(std::holds_alternative<audio::Stop>(audio[1]));
}

TEST(EngineSession, LimitedSupportShowsOnlyTheOfferedDisplayOnce) {
  struct Case {
    const char* name;
    std::vector<uint32_t> started_display_ids;
    bool closed;
  } cases[] = {
      {"the offered display", {7}, false},
      {"another display", {8}, true},
      {"a second start", {7, 7}, true},
  };
  for (const auto& c : cases) {
    // The offer checks the display against the display list; the fixture
    // sets the outcome of that check directly.
    control::SupportPolicy all{.input = false, .clipboard = false, .audio = true, .monitor = control::SupportMonitor::All};
    LiveSession f(all);
    f.session().terms.support->monitor.reset();
    pipeline::MonitorInfo offered;
    offered.number = 1;
    offered.display_id = 7;
    f.session().terms.support_monitor = offered;
    auto id = start_id(f.capture_commands().at(0));
    EXPECT_TRUE(f.audio_commands().empty()) << c.name;  // sound waits for the first picture
    for (uint32_t display : c.started_display_ids) f.started(id, display);
    auto events = f.drain();
    if (c.closed) {
      EXPECT_FALSE(f.engine->session()) << c.name;
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0]["reason"], "support_capture_changed") << c.name;
    } else {
      ASSERT_TRUE(f.engine->session()) << c.name;
      auto sent = f.ctl_sent();
      ASSERT_EQ(sent.size(), 1u) << c.name;
      auto started = *core::parse_json(sent[0]);
      EXPECT_EQ(started["t"], "started");
      EXPECT_EQ(started["monitors"].size(), 1u);
      EXPECT_FALSE(started.contains("monitorSwitch"));
      EXPECT_EQ(f.audio_commands().size(), 1u) << c.name;
    }
  }
}

TEST(EngineSession, CloseLogsDecimalMegabytesWithOneDigit) {
  struct Case {
    uint64_t frames, bytes;
    const char* line;
  } cases[] = {
      {3, 2'500'000, "세션 live 끝: closed (프레임 3개, 2.5MB)"},
      {0, 0, "세션 live 끝: closed (프레임 0개, 0.0MB)"},
      {9, 12'340'000, "세션 live 끝: closed (프레임 9개, 12.3MB)"},
  };
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
  sink->set_pattern("%v");
  auto logger = core::log::get("vexlor_host::rtc");
  logger->sinks().push_back(sink);
  for (const auto& c : cases) {
    LiveSession f;
    f.session().media.frames_written = c.frames;
    f.session().media.bytes_written = c.bytes;
    out.str("");
    f.engine->handle_command(rtc::cmd::Close{"live"}, f.now());
    EXPECT_NE(out.str().find(std::string(c.line) + "\n"), std::string::npos) << out.str();
  }
  logger->sinks().pop_back();
}

TEST(LiveCursor, ShapesPastTheViewersLimitAreNotSent) {
  LiveSession f;
  auto shape = [](uint32_t side, uint8_t fill) {
    pipeline::CursorShape s;
    s.width = s.height = side;
    s.rgba.assign(size_t{side} * side * 4, fill);
    return s;
  };
  auto cursor_messages = [&] {
    std::vector<core::Json> out;
    for (const auto& t : f.ctl_sent())
      if (auto j = core::parse_json(t); j && (*j)["t"] == "cursor") out.push_back(*j);
    return out;
  };
  // 200x200 RGBA is about 213 KB in base64, past aiortc's 65536-byte limit.
  f.engine->send_cursor_shape(shape(200, 1));
  EXPECT_TRUE(cursor_messages().empty());
  f.engine->send_cursor_shape(shape(200, 1));  // still not "sent": no bare id either
  EXPECT_TRUE(cursor_messages().empty());

  f.engine->send_cursor_shape(shape(16, 2));
  f.engine->send_cursor_shape(shape(16, 2));
  auto sent = cursor_messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].contains("rgba"));
  EXPECT_FALSE(sent[1].contains("rgba"));
}

TEST(EngineTime, AwayDeadlineClosesWithBackgroundOnTheDrivenClock) {
  LiveSession f;
  f.ctl(R"({"t":"away","on":true})");
  const auto far = f.now() + std::chrono::hours(1);
  EXPECT_EQ(f.engine->next_deadline(far), f.now() + std::chrono::seconds(11));
  f.advance(std::chrono::seconds(11) - std::chrono::milliseconds(1));
  f.engine->run_checks(f.now());
  EXPECT_TRUE(f.drain().empty());
  f.advance(std::chrono::milliseconds(1));
  f.engine->run_checks(f.now());
  auto events = f.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(core::dump_json(events[0]), R"({"ev":"session","reason":"background","sid":"live","state":"closed"})");
  EXPECT_EQ(f.engine->next_deadline(far), far);
}

TEST(EngineTime, ComingBackClearsTheAwayDeadline) {
  LiveSession f;
  f.ctl(R"({"t":"away","on":true})");
  f.advance(std::chrono::seconds(10));
  f.ctl(R"({"t":"away","on":false})");
  f.advance(std::chrono::seconds(5));
  f.engine->run_checks(f.now());
  EXPECT_TRUE(f.drain().empty());
  const auto far = f.now() + std::chrono::hours(1);
  EXPECT_EQ(f.engine->next_deadline(far), far);
}

TEST(EngineOutput, TransmitsLeaveThroughTheGivenSendFunction) {
  EngineFixture f;
  f.offer("s", fixture("aiortc-1.4.0-offer.sdp"));
  f.drain();
  f.engine->handle_command(rtc::cmd::Candidate{"s", "candidate:1 1 udp 2130706431 10.9.0.2 5000 typ host"}, f.now());
  f.advance(std::chrono::milliseconds(100));
  f.engine->handle_timeout(f.now());
  auto next = f.engine->pump_output(f.now());
  EXPECT_TRUE(std::any_of(f.sent->begin(), f.sent->end(), [](const auto& s) { return s.first == "10.9.0.2:5000"; }));
  EXPECT_GT(next, f.now());
  // Without a session the pump sends nothing and wakes the loop in 500 ms.
  f.engine->handle_command(rtc::cmd::Close{"s"}, f.now());
  f.sent->clear();
  EXPECT_EQ(f.engine->pump_output(f.now()), f.now() + std::chrono::milliseconds(500));
  EXPECT_TRUE(f.sent->empty());
}

// The capture fits to the viewer's window, else to the display size: a
// request restarts the capture only when that target's encode size changes.
TEST(EngineSession, ViewAndDisplayMatchRestartWhenTheFitTargetChanges) {
  struct Step {
    std::string in;
    bool restart;
  };
  struct Case {
    const char* name;
    std::optional<control::Size> display;
    std::vector<Step> steps;
  } cases[] = {
      {"a view of the monitor's size after a smaller display",
       control::Size{1280, 720},
       {{R"({"t":"view","w":1920,"h":1080})", true}}},
      {"a view of the display's size",
       control::Size{1280, 720},
       {{R"({"t":"view","w":1280,"h":720})", false}}},
      {"a display size under a view",
       std::nullopt,
       {{R"({"t":"view","w":1280,"h":720})", true}, {R"({"t":"display-match","w":1600,"h":900})", false}}},
      {"a display size without a view",
       std::nullopt,
       {{R"({"t":"display-match","w":1600,"h":900})", true}, {R"({"t":"display-match","on":true})", false}}},
  };
  for (const auto& c : cases) {
    control::StreamSettings settings;
    settings.display = c.display;
    settings.matching.allowed = true;
    LiveSession f(std::nullopt, {}, settings);
    f.started(start_id(f.capture_commands().at(0)), 1);
    for (const auto& step : c.steps) {
      f.ctl(step.in);
      EXPECT_EQ(f.capture_commands().size(), step.restart ? 1u : 0u) << c.name << ": " << step.in;
    }
  }
}

TEST(Grants, OneDecisionFromFeaturesPolicyAndViewOnly) {
  control::Features all{.file = true, .privacy = true, .multi_monitor = true, .reboot = true};
  control::Features view_only = all;
  view_only.view_only = true;
  control::SupportPolicy quiet{.input = false, .clipboard = false, .audio = false};
  control::SupportPolicy open{.input = true, .clipboard = true, .audio = true, .monitor = control::SupportMonitor::All};
  struct Case {
    const char* name;
    rtc::Terms terms;
    bool worker;
    rtc::Grants want;
  } cases[] = {
      {"everything", {all, std::nullopt, std::nullopt, "/tmp"}, true, {true, true, true, true, true, true, true, true}},
      {"no download folder", {all, std::nullopt, std::nullopt, std::nullopt}, true, {true, true, true, true, false, true, true, true}},
      {"no clipboard worker", {all, std::nullopt, std::nullopt, "/tmp"}, false, {true, true, true, false, true, true, true, true}},
      {"view only", {view_only, std::nullopt, std::nullopt, "/tmp"}, true, {true, true, false, false, false, true, false, true}},
      {"support, quiet, one monitor", {all, quiet, std::nullopt, "/tmp"}, true, {true, false, false, false, false, false, false, false}},
      {"support, open, all monitors", {all, open, std::nullopt, "/tmp"}, true, {true, true, true, true, false, false, false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(rtc::grants_of(c.terms, c.worker), c.want) << c.name;
}

// The silence rule on a driven clock: each case starts at t0 with the rule
// running and a heartbeat seen, then applies its steps in order.
TEST(Silence, HalvesAfterTwoSecondsAndRestoresAfterASecondOfTraffic) {
  using namespace std::chrono_literals;
  const silence::Instant t0 = silence::Instant{} + 1000s;
  struct Step {
    std::chrono::milliseconds at;  // since t0
    enum { Poll, Traffic, Pause, Resume } what;
    double scale_after;
    int result;  // 0 nothing, 1 lowered, 2 restored (only for Poll)
  };
  struct Case {
    const char* name;
    bool heartbeat;
    std::optional<std::string_view> off;
    std::vector<Step> steps;
  } cases[] = {
      {"1.9 s of silence changes nothing, 2 s halves", true, std::nullopt,
       {{1900ms, Step::Poll, 1.0, 0}, {2000ms, Step::Poll, 0.5, 1}, {2500ms, Step::Poll, 0.5, 0}, {3000ms, Step::Poll, 0.25, 1}}},
      {"seven halvings reach 1/128 and stop", true, std::nullopt,
       {{2000ms, Step::Poll, 0.5, 1}, {3000ms, Step::Poll, 0.25, 1}, {4000ms, Step::Poll, 0.125, 1},
        {5000ms, Step::Poll, 0.0625, 1}, {6000ms, Step::Poll, 0.03125, 1}, {7000ms, Step::Poll, 0.015625, 1},
        {8000ms, Step::Poll, 1.0 / 128, 1}, {9000ms, Step::Poll, 1.0 / 128, 0}}},
      {"no heartbeat: never lowered", false, std::nullopt, {{60000ms, Step::Poll, 1.0, 0}}},
      {"off in capitals disables it", true, "OFF", {{10000ms, Step::Poll, 1.0, 0}}},
      {"0 leaves it on", true, "0", {{2000ms, Step::Poll, 0.5, 1}}},
      {"one datagram does not restore, a second of traffic does", true, std::nullopt,
       {{2000ms, Step::Poll, 0.5, 1}, {2600ms, Step::Traffic, 0.5, 0}, {2700ms, Step::Poll, 0.5, 0},
        {3300ms, Step::Traffic, 0.5, 0}, {3500ms, Step::Poll, 0.5, 0}, {3600ms, Step::Traffic, 0.5, 0},
        {3600ms, Step::Poll, 1.0, 2}}},
      {"a gap over 0.75 s starts the second again", true, std::nullopt,
       {{2000ms, Step::Poll, 0.5, 1}, {2100ms, Step::Traffic, 0.5, 0}, {2900ms, Step::Traffic, 0.5, 0},
        {3100ms, Step::Poll, 0.5, 0}, {3500ms, Step::Traffic, 0.5, 0}, {3900ms, Step::Poll, 1.0, 2}}},
      {"paused: no lowering, and the silence counts from the resumption", true, std::nullopt,
       {{500ms, Step::Pause, 1.0, 0}, {5000ms, Step::Poll, 1.0, 0}, {6000ms, Step::Resume, 1.0, 0},
        {7900ms, Step::Poll, 1.0, 0}, {8000ms, Step::Poll, 0.5, 1}}},
  };
  for (const auto& c : cases) {
    auto s = silence::SilenceState::create(t0, c.off, std::nullopt);
    s.set_running(true, t0);
    if (c.heartbeat) s.heartbeat();
    for (const auto& step : c.steps) {
      const auto at = t0 + step.at;
      int result = 0;
      switch (step.what) {
        case Step::Poll: result = static_cast<int>(s.poll(at).index()); break;
        case Step::Traffic: s.viewer_traffic(at); break;
        case Step::Pause: s.set_running(false, at); break;
        case Step::Resume: s.set_running(true, at); break;
      }
      EXPECT_EQ(s.scale, step.scale_after) << c.name << " at " << step.at.count();
      EXPECT_EQ(result, step.result) << c.name << " at " << step.at.count();
    }
  }
}

TEST(Silence, TestWindowText) {
  using namespace std::chrono_literals;
  const silence::Instant t0 = silence::Instant{} + 1000s;
  struct Case {
    std::string_view text;
    std::optional<std::pair<std::chrono::seconds, std::chrono::seconds>> window;
  } cases[] = {
      {"deaf:5-20", std::pair{5s, 20s}}, {"deaf:20-5", std::nullopt},  {"deaf:-1-5", std::nullopt},
      {"deaf:5-90000", std::nullopt},    {"deaf:5", std::nullopt},     {"5-20", std::nullopt},
  };
  for (const auto& c : cases) {
    auto w = silence::parse_test_window(c.text, t0);
    ASSERT_EQ(w.has_value(), c.window.has_value()) << c.text;
    if (w) {
      EXPECT_EQ(w->first, t0 + c.window->first) << c.text;
      EXPECT_EQ(w->second, t0 + c.window->second) << c.text;
    }
  }
}

TEST(Silence, ScaledBitrateNeverBelowOneMegabit) {
  // 8 Mbit/s at 1/128 leaves as 1 Mbit/s; traffic in the test window is ignored.
  LiveSession f;
  f.engine->handle_rtc_event(webrtc::ChannelOpen{2, "beat"}, f.now());
  f.engine->handle_rtc_event(webrtc::ChannelData{2, false, {'{', '}'}}, f.now());
  f.capture_commands();
  f.ctl(R"({"t":"bitrate","kbps":8000})");
  f.capture_commands();
  for (int i = 0; i < 9; ++i) {
    f.advance(std::chrono::seconds(i == 0 ? 2 : 1));
    f.engine->run_checks(f.now());
  }
  EXPECT_EQ(f.session().silence.scale, silence::kMinScale);
  auto commands = f.capture_commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(std::get<pipeline::CaptureCommand::Bitrate>(commands.back()).bitrate, 1'000'000u);
}

TEST(Perf, TimingTextOfTheStatisticsLine) {
  struct Case {
    rtc::PerfCounters r;
    double seconds;
    std::string text;
  } cases[] = {
      {{.busy_us = 250'000, .busy_max_us = 1500, .datagram_wait_max_us = 300, .send_max_us = 40, .send_failures = 2},
       5.0,
       "송신 스레드 바쁨 5% 한 번 최대 1.5ms, 받은 패킷 대기 최대 0.3ms, 보내기 최대 0.0ms 실패 2"},
      {{.busy_us = 1234}, 0.0, "송신 스레드 바쁨 0% 한 번 최대 0.0ms, 받은 패킷 대기 최대 0.0ms, 보내기 최대 0.0ms 실패 0"},
      {{.busy_us = 12'345, .apply_us = 3000, .hook_us = 3000, .inputs = 4, .apply_max_us = 1250, .queue_wait_max_us = 2000,
        .coalesced = 3, .hooks = 4},
       2.0,
       "송신 스레드 바쁨 0.61725% 한 번 최대 0.0ms, 받은 패킷 대기 최대 0.0ms, 보내기 최대 0.0ms 실패 0, 입력 4번 평균 0.75ms 최대 1.2ms "
       "대기 최대 2.0ms 합침 3, 훅 거침 4번 평균 0.75ms, 훅 건너뜀 0번"},
  };
  for (const auto& c : cases) EXPECT_EQ(rtc::session_stats_text(c.r, c.seconds), c.text);
}

TEST(Perf, WindowAddsSumsAndRaisesMaxima) {
  rtc::perf_reset();
  rtc::perf_add({.busy_us = 10, .busy_max_us = 5, .send_failures = 1});
  rtc::perf_add({});
  rtc::perf_add({.busy_us = 7, .busy_max_us = 9, .send_failures = 2});
  auto w = rtc::perf_take_window();
  EXPECT_EQ(w.busy_us, 17u);
  EXPECT_EQ(w.busy_max_us, 9u);
  EXPECT_EQ(w.send_failures, 3u);
  EXPECT_EQ(rtc::perf_take_window(), rtc::PerfCounters{});
}

// A viewer that never connects: the session closes with "disconnected" 30 s
// after the answer, without waiting for anything else.
TEST(EngineTime, ASessionThatNeverConnectsIsClosed) {
  EngineFixture f;
  f.offer("never", fixture("aiortc-1.4.0-offer.sdp"));
  f.drain();
  f.advance(std::chrono::seconds(29));
  f.engine->handle_timeout(f.now());
  f.engine->pump_output(f.now());
  EXPECT_TRUE(f.drain().empty());
  EXPECT_EQ(rtc::live_session_count(), 1u);
  f.advance(std::chrono::seconds(1));
  f.engine->handle_timeout(f.now());
  f.engine->pump_output(f.now());
  auto events = f.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(core::dump_json(events[0]), R"({"ev":"session","reason":"disconnected","sid":"never","state":"closed"})");
  EXPECT_EQ(rtc::live_session_count(), 0u);
}

TEST(Support, ControlStateFromItsInputs) {
  using S = rtc::ControlState;
  const rtc::ControlInputs ready{.input_allowed = true, .video_started = true, .watch = true, .watch_enabled = true};
  struct Case {
    const char* name;
    rtc::ControlInputs in;
    S state;
  } cases[] = {
      {"ready", ready, S::Remote},
      {"input off wins over everything", {.video_started = true, .app_paused = true}, S::View},
      {"no video yet", [&] { auto i = ready; i.video_started = false; return i; }(), S::Paused},
      {"assist hold", [&] { auto i = ready; i.assist_hold = true; return i; }(), S::Paused},
      {"application paused", [&] { auto i = ready; i.app_paused = true; return i; }(), S::Paused},
      {"no watch", [&] { auto i = ready; i.watch = false; return i; }(), S::Paused},
      {"watch lost", [&] { auto i = ready; i.watch_enabled = false; return i; }(), S::Paused},
      {"local user active", [&] { auto i = ready; i.local_active = true; return i; }(), S::Local},
  };
  for (const auto& c : cases) EXPECT_EQ(rtc::evaluate_control(c.in), c.state) << c.name;
  EXPECT_EQ(rtc::next_support_generation(UINT32_MAX), 1u);
  EXPECT_EQ(rtc::support_clipboard_json("abc", 3), R"({"g":3,"text":"abc"})");
}

namespace {

// A support session that lets the viewer control, all monitors.
struct SupportSession : LiveSession {
  SupportSession()
      : LiveSession(control::SupportPolicy{.input = true, .clipboard = true, .audio = true,
                                           .monitor = control::SupportMonitor::All}) {}

  // What the loop does at the end of a turn; the announcements it made.
  std::vector<core::Json> turn() {
    engine->send_support_state(std::nullopt, now());
    std::vector<core::Json> out;
    for (auto& e : drain())
      if (e["ev"] == "support-control") out.push_back(e);
    return out;
  }
  std::string pending() const { return engine->session()->support->pending_control.value_or(""); }
  bool input_ok(uint32_t g) {
    return session().input_allowed(core::Json{{"t", "mm"}, {"x", 0.5}, {"y", 0.5}, {"g", g}}, now());
  }
  void local_key(bool down) {
    local_input::local_input_event(**local, {local_input::LocalEvent::Key, 38, down}, now());
  }
};

std::string state_of(const core::Json& e) { return e["state"].get<std::string>() + "/" + e["generation"].dump(); }

}  // namespace

// The offer announces "paused" (no picture yet) with generation 1 before
// its answer; the first picture gives "remote"; a local key press gives
// "local", and 1.2 s after the last local event "remote" comes back with a
// new generation: the viewer's older "g" is refused from then on.
TEST(Support, LocalUserWinsAndEveryChangeHasItsGeneration) {
  EngineFixture f;
  f.offer("s1", fixture("aiortc-1.4.0-offer.sdp"),
          control::SupportPolicy{.input = true, .clipboard = true, .audio = true, .monitor = control::SupportMonitor::All});
  auto events = f.drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(core::dump_json(events[0]),
            R"({"audio":true,"clipboard":true,"ev":"support-control","generation":1,"input":true,"sid":"s1","state":"paused"})");
  EXPECT_EQ(events[1]["ev"], "answer");

  SupportSession s;
  EXPECT_EQ(s.pending(), R"({"audio":true,"clipboard":true,"generation":1,"input":true,"state":"paused","t":"support-control"})");
  EXPECT_TRUE(s.turn().empty());  // nothing changed: nothing sent
  auto id = start_id(s.capture_commands().at(0));
  s.started(id, 7);
  auto sent = s.turn();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(state_of(sent[0]), "remote/2");
  EXPECT_TRUE(s.input_ok(2));
  EXPECT_FALSE(s.input_ok(1));
  EXPECT_FALSE(s.session().input_allowed(core::Json{{"t", "mm"}, {"x", 0.5}, {"y", 0.5}}, s.now()));

  s.local_key(true);
  sent = s.turn();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(state_of(sent[0]), "local/3");
  EXPECT_FALSE(s.input_ok(3));  // the local user is active
  EXPECT_FALSE(s.engine->support_deadline());  // a held key: no end yet
  s.advance(std::chrono::seconds(5));
  s.local_key(false);
  EXPECT_EQ(s.engine->support_deadline(), s.now() + std::chrono::milliseconds(1200));
  s.advance(std::chrono::milliseconds(1199));
  EXPECT_TRUE(s.turn().empty());
  EXPECT_FALSE(s.input_ok(3));
  s.advance(std::chrono::milliseconds(1));
  sent = s.turn();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(state_of(sent[0]), "remote/4");
  EXPECT_FALSE(s.input_ok(3));
  EXPECT_TRUE(s.input_ok(4));
  // Only the newest announcement waits for "ctl".
  EXPECT_EQ(*core::parse_json(s.pending()), (core::Json{{"t", "support-control"}, {"state", "remote"}, {"generation", 4},
                                                       {"input", true}, {"clipboard", true}, {"audio", true}}));
}

// The application's "support-policy", step by step on one session.
TEST(Support, PolicyTakesFullEffect) {
  SupportSession s;
  s.started(start_id(s.capture_commands().at(0)), 7);
  ASSERT_EQ(s.turn().size(), 1u);  // remote/2
  ASSERT_EQ(s.audio_commands().size(), 1u);  // sound started with the picture
  struct Step {
    const char* name;
    const char* sid;
    std::optional<bool> input, paused, clipboard, audio;
    const char* announced;  // "" when nothing is sent
    bool audio_stopped;
  } steps[] = {
      {"unknown fields only", "live", {}, {}, {}, {}, "", false},
      {"another sid", "other", {}, true, {}, {}, "", false},
      {"audio off: same generation", "live", {}, {}, {}, false, "remote/2", true},
      {"audio true cannot come back", "live", {}, {}, {}, true, "", false},
      {"paused", "live", {}, true, {}, {}, "paused/3", false},
      {"paused again", "live", {}, true, {}, {}, "", false},
      {"resumed", "live", {}, false, {}, {}, "remote/4", false},
      {"clipboard off", "live", {}, {}, false, {}, "remote/5", false},
      {"input off", "live", false, {}, {}, {}, "view/6", false},
      {"input true keeps it off", "live", true, {}, {}, {}, "", false},
  };
  for (const auto& step : steps) {
    s.engine->handle_command(rtc::cmd::SupportPolicy{step.sid, step.input, step.paused, step.clipboard, step.audio},
                             s.now());
    auto sent = s.turn();
    if (std::string_view(step.announced).empty()) {
      EXPECT_TRUE(sent.empty()) << step.name;
    } else {
      ASSERT_EQ(sent.size(), 1u) << step.name;
      EXPECT_EQ(state_of(sent[0]), step.announced) << step.name;
    }
    auto audio = s.audio_commands();
    EXPECT_EQ(audio.size(), step.audio_stopped ? 1u : 0u) << step.name;
    if (step.audio_stopped) {
      EXPECT_TRUE(std::holds_alternative<audio::Stop>(audio.at(0))) << step.name;
    }
  }
  auto& st = *s.session().support;
  EXPECT_EQ(st.owner_generation, 1u);
  EXPECT_EQ(s.engine->clipboard_owner_token(), "live#1");
  EXPECT_FALSE(s.session().input.local);  // the watch stops with input
  EXPECT_FALSE(s.session().media.audio_run);
  EXPECT_FALSE(s.input_ok(6));
}

// Without a clipboard worker the hold is answered at once; it pauses the
// support session until it is released.
TEST(Support, AssistHoldPausesUntilReleased) {
  SupportSession s;
  s.started(start_id(s.capture_commands().at(0)), 7);
  s.turn();
  auto old_alive = s.session().alive;
  struct Step {
    const char* sid;
    bool hold;
    const char* reply;
    const char* announced;
  } steps[] = {
      {"live", true, R"({"ev":"assist-input-hold","hold":true,"id":"h","ok":true,"sid":"live"})", "paused/3"},
      {"live", true, R"({"ev":"assist-input-hold","hold":true,"id":"h","ok":true,"sid":"live"})", ""},
      {"other", false, R"({"ev":"assist-input-hold","hold":false,"id":"h","ok":false,"sid":"other"})", ""},
      {"live", false, R"({"ev":"assist-input-hold","hold":false,"id":"h","ok":true,"sid":"live"})", "remote/4"},
  };
  for (const auto& step : steps) {
    s.engine->handle_command(rtc::cmd::AssistInputHold{step.sid, "h", step.hold}, s.now());
    std::vector<core::Json> replies, announced;
    for (auto& e : s.drain()) (e["ev"] == "support-control" ? announced : replies).push_back(e);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(core::dump_json(replies[0]), step.reply);
    if (std::string_view(step.announced).empty()) {
      EXPECT_TRUE(announced.empty()) << step.reply;
    } else {
      ASSERT_EQ(announced.size(), 1u) << step.reply;
      EXPECT_EQ(state_of(announced[0]), step.announced);
    }
    if (step.hold) {
      EXPECT_FALSE(s.input_ok(3));
    }
  }
  EXPECT_FALSE(old_alive->load());  // writes queued before the hold are abandoned
  EXPECT_TRUE(s.input_ok(4));
}

TEST(Diag, BundleFilesAreReadOnlyWhenRegularAndSmallEnough) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vexlor-diag-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto write = [&](const char* name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  };
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    uint64_t limit;
    std::string outcome;  // the digest, or the error text's start
  } cases[] = {
      {write("abc", "abc"), 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {write("empty", ""), 3, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {write("four", "abcd"), 3, "too_large"},
      {fifo, 3, "묶음 파일 읽기 실패: "},
      {dir.string(), 3, "묶음 파일 읽기 실패: "},
      {"/dev/zero", 3, "묶음 파일 읽기 실패: "},
      {(dir / "missing").string(), 3, "묶음 파일 없음: "},
  };
  for (const auto& c : cases) {
    auto outcome = rtc::read_diag_bundle(c.path, c.limit);
    if (auto* bundle = std::get_if<rtc::DiagBundle>(&outcome)) {
      EXPECT_EQ(bundle->sha256, c.outcome) << c.path;
    } else {
      EXPECT_TRUE(std::get<std::string>(outcome).starts_with(c.outcome)) << c.path << ": " << std::get<std::string>(outcome);
    }
  }
  EXPECT_EQ(std::get<rtc::DiagBundle>(rtc::read_diag_bundle(cases[0].path)).data.size(), 3u);
  fs::remove_all(dir);
  for (auto [text, code] : {std::pair{"too_large", "too_large"}, {"not_allowed", "not_allowed"}, {"Too_large", "failed"},
                            {"디스크 가득", "failed"}})
    EXPECT_EQ(rtc::diag_error_code(text), code) << text;
}

// However many "diag" channels replace each other, the session runs one thread
// "diag" at a time: while it runs (held here by a full events channel),
// requests on new channels start nothing; once it ended, the next one does.
TEST(Diag, OneThreadPerSessionWhateverTheChannels) {
  LiveSession s(std::nullopt, {}, {}, false, 8);
  uint16_t channel = 10;
  auto request = [&](uint64_t id) {  // on a new channel; true when taken
    s.engine->handle_rtc_event(webrtc::ChannelOpen{channel, "diag"}, s.now());
    const std::string text = fmt::format(R"({{"t":"request","id":{}}})", id);
    s.engine->handle_rtc_event(webrtc::ChannelData{channel++, false, std::vector<uint8_t>(text.begin(), text.end())},
                               s.now());
    return s.session().diag->request == id;
  };
  // The diag event that comes next, past the fillers.
  auto next_asked = [&]() -> std::optional<uint64_t> {
    while (auto e = s.events.recv_for(std::chrono::seconds(30)))
      if ((*e)["ev"] == "diag") return (*e)["req"].get<uint64_t>();
    return std::nullopt;
  };
  auto wait_idle = [&] {
    for (int i = 0; i < 3000 && s.session().diag_worker.busy(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !s.session().diag_worker.busy();
  };
  while (s.events_in.try_send(core::Json{{"ev", "filler"}})) {
  }
  ASSERT_TRUE(request(1));
  for (uint64_t id = 100; id < 150; ++id) EXPECT_FALSE(request(id)) << "ten groups of five channels: " << id;
  EXPECT_EQ(next_asked(), 1u);
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(request(2));
  EXPECT_EQ(next_asked(), 2u);
  ASSERT_TRUE(wait_idle());
  EXPECT_FALSE(s.events.try_recv()) << "no thread for a refused request";
}

// An upload whose viewer stops sending is ended by the session's timer: Status "write" to the
// viewer, a failed "file" event to the application.
TEST(Files, AnUploadWithoutDataEndsAtTheIdleLimit) {
  LiveSession s(std::nullopt, control::Features{.file = true});
  // A folder that cannot be made: the writer thread fails at once and its report is never
  // taken here, so the receive stays the session's until its time runs out.
  s.session().terms.download_dir = "/proc/vexlor-no-folder";
  constexpr uint16_t kFile = 3;
  s.engine->handle_rtc_event(webrtc::ChannelOpen{kFile, "file"}, s.now());
  ASSERT_TRUE(s.session().file);
  s.engine->handle_rtc_event(webrtc::ChannelData{kFile, true, file_wire::offer_frame(9, 100, 0, "f")}, s.now());
  ASSERT_TRUE(s.session().file->receive);
  const auto deadline = s.now() + file_wire::kReceiveIdleLimit;
  EXPECT_LE(s.engine->next_deadline(s.now() + std::chrono::hours(1)), deadline);

  s.advance(file_wire::kReceiveIdleLimit - std::chrono::milliseconds(1));
  s.engine->run_checks(s.now());
  EXPECT_TRUE(s.session().file->receive);
  EXPECT_TRUE(s.drain().empty());
  s.advance(std::chrono::milliseconds(1));
  s.engine->run_checks(s.now());
  EXPECT_FALSE(s.session().file->receive);
  auto events = s.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(core::dump_json(events[0]), R"({"code":"write","ev":"file","ok":false,"sid":"live"})");
  auto& control = s.session().file->control;
  ASSERT_EQ(control.size(), 1u);
  EXPECT_EQ(control.front(), file_wire::status_frame(9, file_wire::FileStatus::Write));
  // The writer's late report: the test ends only once the detached thread has logged and sent it.
  EXPECT_TRUE(s.engine->file_results().recv_for(std::chrono::seconds(5)));
}

// The upload idle limit counts from the writer's last report while the host waits for the
// writer: a viewer at its unacknowledged-data cap behind a slow writer that reports within the
// limit keeps its upload for minutes; once the writer has caught up, a viewer that stays
// silent loses it after the limit.
TEST(Files, AViewerAtItsCapBehindASlowWriterIsNotIdle) {
  using namespace std::chrono_literals;
  LiveSession s(std::nullopt, control::Features{.file = true});
  s.session().terms.download_dir = "/nonexistent";
  constexpr uint16_t kFile = 3;
  s.engine->handle_rtc_event(webrtc::ChannelOpen{kFile, "file"}, s.now());
  ASSERT_TRUE(s.session().file);
  // The writer is the test: it reports when the test says.
  std::vector<file_wire::WriterJob> writers;
  s.session().file->workers.start_writer = [&](file_wire::WriterJob&& job) {
    writers.push_back(std::move(job));
    return true;
  };
  const auto frame = [&](const file_wire::Frame& f) {
    s.engine->handle_rtc_event(webrtc::ChannelData{kFile, true, f}, s.now());
  };
  const auto report = [&](uint64_t written) {
    s.engine->handle_file_result(file_wire::WriterProgress{writers.at(0).transfer, written}, s.now());
  };
  const auto alive = [&] {
    s.engine->run_checks(s.now());
    return s.session().file->receive.has_value();
  };
  frame(file_wire::offer_frame(9, 4 * file_wire::kUnackedLimit, 0, "f"));
  const std::vector<uint8_t> chunk(16'384, 'x');
  for (uint64_t sent = 0; sent < file_wire::kUnackedLimit; sent += chunk.size()) frame(file_wire::data_frame(9, chunk));

  // The viewer waits at its cap; the writer takes most of the limit for each report.
  for (uint64_t written = file_wire::kProgressEvery; written <= 4 * file_wire::kProgressEvery;
       written += file_wire::kProgressEvery) {
    s.advance(file_wire::kReceiveIdleLimit - 1s);
    EXPECT_TRUE(alive()) << written;
    report(written);
  }
  // The writer catches up; the viewer stays silent.
  s.advance(1min);
  report(file_wire::kUnackedLimit);
  s.advance(file_wire::kReceiveIdleLimit - 1ms);
  EXPECT_TRUE(alive());
  EXPECT_TRUE(s.drain().empty());
  s.advance(1ms);
  EXPECT_FALSE(alive());
  auto events = s.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(core::dump_json(events[0]), R"({"code":"write","ev":"file","ok":false,"sid":"live"})");
}

namespace {

// The kernel holds every renameat2 of the threads started by the calling thread from now
// on, until the test lets it go, as a hung network file system would. The listener's
// descriptor, or -1.
int hold_renames() {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

}  // namespace

// A writer's rename placing an uploaded file hangs in the kernel: the viewer's Cancel and
// a ping are still answered at once, and the writer removes the file itself once it gets
// through, since the application never heard of it.
TEST(Files, TheSessionAnswersWhileAWriterHangsOnTheDisk) {
  using namespace std::chrono_literals;
  char folder_template[] = "/tmp/vexlor-held-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(folder_template);
  LiveSession s(std::nullopt, control::Features{.file = true});
  s.session().terms.download_dir = folder.string();
  constexpr uint16_t kFile = 3;
  const std::vector<uint8_t> data{'a', 'b', 'c'};
  const auto frame = [&](const file_wire::Frame& f) {
    s.engine->handle_rtc_event(webrtc::ChannelData{kFile, true, f}, s.now());
  };
  int listener = -1;
  std::thread([&] {  // starts the file-write thread with its renames held
    listener = hold_renames();
    if (listener < 0) return;
    s.engine->handle_rtc_event(webrtc::ChannelOpen{kFile, "file"}, s.now());
    frame(file_wire::offer_frame(9, data.size(), 0, "a.txt"));
    frame(file_wire::data_frame(9, data));
    frame(file_wire::end_frame(9, sha256::digest(data)));
  }).join();
  ASSERT_GE(listener, 0) << "seccomp listener: " << std::strerror(errno);
  pollfd held{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&held, 1, 10'000), 1) << "the writer never came to its rename";
  seccomp_notif rename{};
  ASSERT_EQ(::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &rename), 0) << std::strerror(errno);

  auto answered = std::async(std::launch::async, [&] {
    frame(file_wire::cancel_frame(9));
    s.ctl(R"({"t":"ping","id":1})");
    return s.ctl_sent();
  });
  const bool in_time = answered.wait_for(10s) == std::future_status::ready;
  seccomp_notif_resp go_on{};
  go_on.id = rename.id;
  go_on.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  EXPECT_EQ(::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &go_on), 0) << std::strerror(errno);
  EXPECT_TRUE(in_time) << "the session waited for the writer's rename";
  const auto pongs = answered.get();
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ((*core::parse_json(pongs[0]))["id"], 1);
  EXPECT_FALSE(s.session().file->receive);

  // The writer's report comes too late to count; then it removes the file.
  EXPECT_TRUE(s.engine->file_results().recv_for(10s));
  for (int i = 0; i < 200 && !std::filesystem::is_empty(folder); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  ::close(listener);
  std::filesystem::remove_all(folder);
}

TEST(Perf, InputWorkerTimingCountsAsHooksToo) {
  rtc::perf_reset();
  rtc::perf_add_input({.inputs = 4, .apply_us = 3000, .apply_max_us = 1250, .queue_wait_max_us = 2000, .coalesced = 3});
  EXPECT_EQ(rtc::perf_take_window(), (rtc::PerfCounters{.apply_us = 3000, .hook_us = 3000, .inputs = 4,
                                                        .apply_max_us = 1250, .queue_wait_max_us = 2000,
                                                        .coalesced = 3, .hooks = 4}));
}

namespace {

// A connected session with video, an "input" channel and the session's ends
// of a clipboard worker whose part the test plays.
struct PasteSession : LiveSession {
  static constexpr uint16_t kInput = 3;
  core::Receiver<std::optional<std::string>> owner;
  core::Receiver<clipboard::ClipboardTextWrite> writes;
  core::Receiver<clipboard::ClipboardOrderedRequest> ordered;
  core::Receiver<clipboard::ClipboardFence> fences;

  PasteSession() {
    auto [otx, orx] = core::unbounded<std::optional<std::string>>();
    auto [wtx, wrx] = core::channel<clipboard::ClipboardTextWrite>(clipboard::kTextWritesCapacity);
    auto [qtx, qrx] = core::channel<clipboard::ClipboardOrderedRequest>(clipboard::kOrderedCapacity);
    auto [ftx, frx] = core::unbounded<clipboard::ClipboardFence>();
    auto [etx, erx] = core::channel<clipboard::ClipboardEvent>(clipboard::kEventsCapacity);
    owner = std::move(orx);
    writes = std::move(wrx);
    ordered = std::move(qrx);
    fences = std::move(frx);
    engine->use_clipboard_worker({otx, wtx, qtx, ftx, std::move(erx)});
    started(1, 7);
    engine->handle_rtc_event(webrtc::ChannelOpen{kInput, "input"}, now());
    (void)keys();
  }

  void send(const core::Json& message) {
    const std::string text = core::dump_json(message);
    engine->handle_rtc_event(webrtc::ChannelData{kInput, false, std::vector<uint8_t>(text.begin(), text.end())}, now());
  }
  // What reached the input worker's queue: each message without its time.
  std::vector<core::Json> keys() {
    std::vector<core::Json> out;
    while (auto c = inputs.try_recv())
      if (auto* i = std::get_if<input_worker::Input>(&*c)) out.push_back(i->message);
    return out;
  }
  void written(bool ok, const clipboard::Flag& alive, std::string token = "live", bool paste = true) {
    engine->handle_clipboard_event(clipboard::clip_event::TextWritten{std::move(token), ok, paste, alive}, now());
  }
};

core::Json key(std::string code, bool down, std::string k = "") {
  core::Json m{{"t", "k"}, {"c", code}, {"d", down}};
  if (!k.empty()) m["k"] = k;
  return m;
}
core::Json cmd_v(core::Json extra = core::Json::object()) {
  core::Json m = key("KeyV", true, "v");
  m["clipboard"] = "viewer text";
  m.update(extra);
  return m;
}
const core::Json kMetaDown = key("MetaLeft", true, "Meta");

}  // namespace

// Which key messages start a remote paste, and the write they ask for.
TEST(RemotePaste, StartsOnlyForCommandVWithUsableText) {
  struct Case {
    const char* name;
    std::vector<core::Json> before;
    core::Json message;
    std::optional<uint8_t> mode;  // the write's mode; nullopt: no paste, the key goes on
  } cases[] = {
      {"Cmd+V, no local-copy choice", {kMetaDown}, cmd_v(), 2},
      {"right Command", {key("MetaRight", true, "Meta")}, cmd_v(), 2},
      {"local copy true forces", {kMetaDown}, cmd_v({{"clipboardLocalCopy", true}}), 1},
      {"local copy false checks the count", {kMetaDown}, cmd_v({{"clipboardLocalCopy", false}}), 0},
      {"local copy not a boolean counts as absent", {kMetaDown}, cmd_v({{"clipboardLocalCopy", "yes"}}), 2},
      {"no Command held", {}, cmd_v(), std::nullopt},
      {"Command released again", {kMetaDown, key("MetaLeft", false, "Meta")}, cmd_v(), std::nullopt},
      {"a remapped Meta key is no Command", {key("MetaLeft", true, "Alt")}, cmd_v(), std::nullopt},
      {"key up", {kMetaDown}, cmd_v({{"d", false}}), std::nullopt},
      {"another key", {kMetaDown}, cmd_v({{"c", "KeyC"}}), std::nullopt},
      {"empty text", {kMetaDown}, cmd_v({{"clipboard", ""}}), std::nullopt},
      {"text with a NUL", {kMetaDown}, cmd_v({{"clipboard", std::string("a\0b", 3)}}), std::nullopt},
      {"32768 bytes", {kMetaDown}, cmd_v({{"clipboard", std::string(32768, 'x')}}), 2},
      {"32769 bytes", {kMetaDown}, cmd_v({{"clipboard", std::string(32769, 'x')}}), std::nullopt},
      {"text not a string", {kMetaDown}, cmd_v({{"clipboard", 5}}), std::nullopt},
  };
  for (const auto& c : cases) {
    PasteSession f;
    for (const auto& m : c.before) f.send(m);
    f.keys();
    f.send(c.message);
    auto write = f.writes.try_recv();
    ASSERT_EQ(write.has_value(), c.mode.has_value()) << c.name;
    if (!c.mode) {
      EXPECT_EQ(f.keys(), std::vector<core::Json>{c.message}) << c.name;
      continue;
    }
    EXPECT_EQ(write->token, "live") << c.name;
    EXPECT_EQ(write->text, c.message["clipboard"].get<std::string>()) << c.name;
    EXPECT_TRUE(write->paste) << c.name;
    EXPECT_EQ(write->mode, *c.mode) << c.name;
    EXPECT_EQ(write->alive, f.session().alive) << c.name;
    EXPECT_TRUE(f.keys().empty()) << c.name << ": the key waits for the write";
  }
}

// The key and everything behind it wait for this session's write report and
// go on in order; a failed write loses only the key.
TEST(RemotePaste, HeldInputFollowsTheKeyInOrder) {
  for (const bool ok : {true, false}) {
    PasteSession f;
    f.send(kMetaDown);
    f.keys();
    f.send(cmd_v());
    const core::Json later[] = {{{"t", "mm"}, {"x", 0.5}, {"y", 0.5}}, key("KeyV", false, "v"),
                                {{"t", "text"}, {"text", "after"}}};
    for (const auto& m : later) f.send(m);
    ASSERT_TRUE(f.keys().empty());
    // Reports that are not this paste's change nothing.
    f.written(ok, std::make_shared<std::atomic<bool>>(true));
    f.written(ok, f.session().alive, "other");
    f.written(ok, f.session().alive, "live", false);
    ASSERT_TRUE(f.keys().empty());
    f.written(ok, f.session().alive);
    std::vector<core::Json> expected;
    if (ok) expected.push_back(key("KeyV", true, "v"));
    expected.insert(expected.end(), std::begin(later), std::end(later));
    EXPECT_EQ(f.keys(), expected) << (ok ? "written" : "failed");
    EXPECT_FALSE(f.session().input.pending_paste);
  }
}

// A paste among the held input starts when the replay reaches it; what
// follows it waits again.
TEST(RemotePaste, ReplayStopsAtTheNextPaste) {
  PasteSession f;
  f.send(kMetaDown);
  f.send(cmd_v());
  f.send(key("KeyA", true, "a"));
  f.send(cmd_v({{"clipboard", "second"}}));
  f.send(key("KeyB", true, "b"));
  f.keys();
  ASSERT_EQ(f.writes.try_recv()->text, "viewer text");
  f.written(true, f.session().alive);
  EXPECT_EQ(f.keys(), (std::vector<core::Json>{key("KeyV", true, "v"), key("KeyA", true, "a")}));
  ASSERT_EQ(f.writes.try_recv()->text, "second");
  f.written(true, f.session().alive);
  EXPECT_EQ(f.keys(), (std::vector<core::Json>{key("KeyV", true, "v"), key("KeyB", true, "b")}));
}

// A write that is not reported in time (a slow clipboard) does not hold the
// viewer's typing until it overflows: the key goes on with whatever the
// clipboard holds, the held input follows, the write is abandoned, and its
// late report changes nothing.
TEST(RemotePaste, KeyGoesOnWhenTheWriteIsNotReportedInTime) {
  PasteSession f;
  f.send(kMetaDown);
  f.keys();
  const auto start = f.now();
  f.send(cmd_v());
  auto write = f.writes.try_recv();
  ASSERT_TRUE(write);
  EXPECT_LE(f.engine->next_deadline(start + std::chrono::hours(1)), start + rtc::kPasteWait)
      << "the loop wakes for the paste";
  // 40 keys typed 60 ms apart, each down and up: 80 messages, more than may be held.
  std::vector<core::Json> typed;
  for (int i = 0; i < 40; ++i) {
    f.advance(std::chrono::milliseconds(60));
    f.engine->run_checks(f.now());
    for (const bool down : {true, false}) {
      typed.push_back(key("KeyA", down, "a"));
      f.send(typed.back());
    }
  }
  ASSERT_TRUE(f.engine->session()) << "the session stays";
  std::vector<core::Json> expected{key("KeyV", true, "v")};
  expected.insert(expected.end(), typed.begin(), typed.end());
  EXPECT_EQ(f.keys(), expected);
  EXPECT_FALSE(f.session().input.pending_paste);
  EXPECT_FALSE(write->alive->load()) << "the write still queued is not done";
  EXPECT_NE(f.session().alive, write->alive);
  EXPECT_TRUE(f.session().alive->load());
  f.written(true, write->alive);
  f.send(key("KeyB", true, "b"));
  EXPECT_EQ(f.keys(), std::vector<core::Json>{key("KeyB", true, "b")}) << "the late report releases nothing";
}

// 64 held messages are the limit: the next closes the session.
TEST(RemotePaste, SixtyFifthHeldMessageClosesTheSession) {
  PasteSession f;
  f.send(kMetaDown);
  f.send(cmd_v());
  for (int i = 0; i < 64; ++i) f.send({{"t", "mm"}, {"x", 0.1}, {"y", 0.1}});
  ASSERT_TRUE(f.engine->session());
  EXPECT_EQ(f.session().input.held_input.size(), 64u);
  f.drain();
  f.send({{"t", "mm"}, {"x", 0.2}, {"y", 0.2}});
  EXPECT_FALSE(f.engine->session());
  auto events = f.drain();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["reason"], "input_overflow");
}

// A full queue loses the paste key; input goes on straight.
TEST(RemotePaste, KeyIsLostWhenTheWorkerQueueIsFull) {
  PasteSession f;
  f.send(kMetaDown);
  for (size_t i = 0; i < clipboard::kTextWritesCapacity; ++i) {
    f.send(cmd_v());
    f.written(true, f.session().alive);
  }
  f.keys();
  f.send(cmd_v());
  EXPECT_FALSE(f.session().input.pending_paste);
  f.send(key("KeyA", true, "a"));
  EXPECT_EQ(f.keys(), std::vector<core::Json>{key("KeyA", true, "a")});
}

// Closing "input" drops the paste and its held input and renews `alive`: the
// old write's report is no longer this session's, and the old flag stops
// writes still queued.
TEST(RemotePaste, InputChannelCloseAbandonsThePaste) {
  PasteSession f;
  f.send(kMetaDown);
  f.send(cmd_v());
  f.send(key("KeyA", true, "a"));
  const auto old = f.session().alive;
  f.engine->handle_rtc_event(webrtc::ChannelClose{PasteSession::kInput}, f.now());
  EXPECT_FALSE(old->load());
  EXPECT_NE(f.session().alive, old);
  EXPECT_TRUE(f.session().alive->load());
  EXPECT_FALSE(f.session().input.pending_paste);
  EXPECT_TRUE(f.session().input.held_input.empty());
  EXPECT_EQ(f.session().input.meta_keys, 0);
  f.keys();
  f.written(true, old);
  EXPECT_TRUE(f.keys().empty());
}

// A display-match request that restarts the capture abandons the paste and
// lets go of what the viewer holds; one that leaves the picture as it is
// touches neither.
TEST(RemotePaste, DisplayMatchRestartAbandonsThePaste) {
  const struct {
    const char* request;
    bool restart;
  } cases[] = {
      {R"({"t":"display-match","w":1600,"h":900})", true},
      {R"({"t":"display-match","on":true})", false},
  };
  for (const auto& c : cases) {
    PasteSession f;
    f.session().media.settings.matching.allowed = true;
    f.send(kMetaDown);
    f.send(cmd_v());
    const auto old = f.session().alive;
    f.capture_commands();
    f.keys();
    f.ctl(c.request);
    EXPECT_EQ(f.capture_commands().size(), c.restart ? 1u : 0u) << c.request;
    EXPECT_EQ(f.session().input.pending_paste.has_value(), !c.restart) << c.request;
    EXPECT_EQ(old->load(), !c.restart) << c.request;
    bool released = false;
    while (auto i = f.inputs.try_recv()) released = released || std::holds_alternative<input_worker::ReleaseAll>(*i);
    EXPECT_EQ(released, c.restart) << c.request;
  }
}

// While a paste waits, local text is not sent and the viewer's own clipboard
// text is not handed to the worker (it would overwrite the paste's text).
TEST(RemotePaste, ClipboardTrafficWaitsForThePaste) {
  PasteSession f;
  f.send(kMetaDown);
  f.send(cmd_v());
  ASSERT_TRUE(f.writes.try_recv());
  f.session().clip.in_text = "viewer copy";
  f.engine->clipboard_turn(f.now());
  EXPECT_FALSE(f.writes.try_recv());
  f.written(true, f.session().alive);
  f.engine->clipboard_turn(f.now());
  auto w = f.writes.try_recv();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->text, "viewer copy");
  EXPECT_FALSE(w->paste);
}

// Viewer text on "clipboard" that arrives while it may not be written, or
// still waits when the channel closes, is dropped: it is never written later.
TEST(ViewerClipboardText, DroppedWhenItMayNotBeWrittenNow) {
  constexpr uint16_t kClip = 5;
  struct Case {
    const char* name;
    std::function<void(PasteSession&)> before;  // before the viewer's text arrives
    std::function<void(PasteSession&)> after;   // before the next loop turn
    bool written;
  };
  auto viewer_copy = [](PasteSession& f, std::string_view text) {
    f.engine->handle_rtc_event(webrtc::ChannelData{kClip, false, std::vector<uint8_t>(text.begin(), text.end())},
                               f.now());
  };
  const Case cases[] = {
      {"nothing in the way", [](PasteSession&) {}, [](PasteSession&) {}, true},
      {"a remote paste is pending",
       [](PasteSession& f) {
         f.send(kMetaDown);
         f.send(cmd_v());
         ASSERT_TRUE(f.writes.try_recv());
       },
       [](PasteSession& f) { f.written(true, f.session().alive); }, false},
      {"an overview the viewer cannot address yet", [](PasteSession& f) { f.session().monitor.overview.emplace(); },
       [](PasteSession& f) { f.session().monitor.overview.reset(); }, false},
      {"\"clipboard\" closes while the text waits",
       [&](PasteSession& f) {
         for (size_t i = 0; i < clipboard::kTextWritesCapacity; ++i) viewer_copy(f, "filler");
       },
       [](PasteSession& f) {
         f.engine->handle_rtc_event(webrtc::ChannelClose{kClip}, f.now());
         while (f.writes.try_recv()) {
         }
       },
       false},
  };
  for (const auto& c : cases) {
    PasteSession f;
    f.engine->handle_rtc_event(webrtc::ChannelOpen{kClip, "clipboard"}, f.now());
    c.before(f);
    viewer_copy(f, "viewer copy");
    c.after(f);
    f.engine->clipboard_turn(f.now());
    bool written = false;
    while (auto w = f.writes.try_recv()) written = written || w->text == "viewer copy";
    EXPECT_EQ(written, c.written) << c.name;
  }
}

// The assist-input hold drops what the viewer copies on "clipboard-image", not the
// channel's Ready: a viewer that got ready during a hold copies again after it.
TEST(ViewerClipboardText, ImageChannelReadyDuringAHoldCountsAfterIt) {
  constexpr uint16_t kImage = 6;
  PasteSession f;
  const auto viewer_sends = [&](std::vector<uint8_t> message) {
    f.engine->handle_rtc_event(webrtc::ChannelData{kImage, true, std::move(message)}, f.now());
    f.engine->clipboard_turn(f.now());
  };
  const auto text_message = [](std::string_view text) {
    std::vector<uint8_t> m{clipboard_wire::kText};
    m.insert(m.end(), text.begin(), text.end());
    return m;
  };
  f.engine->handle_rtc_event(webrtc::ChannelOpen{kImage, "clipboard-image"}, f.now());
  f.engine->handle_command(rtc::cmd::AssistInputHold{"live", "h", true}, f.now());
  viewer_sends({clipboard_wire::kReady});
  viewer_sends(text_message("held text"));
  f.engine->handle_command(rtc::cmd::AssistInputHold{"live", "r", false}, f.now());
  viewer_sends(text_message("after the hold"));

  std::vector<std::string> requests;
  while (auto r = f.ordered.try_recv()) {
    if (auto* c = std::get_if<clipboard::ImageChannel>(&*r)) requests.push_back(c->ready ? "ready" : "gone");
    if (auto* t = std::get_if<clipboard::ClipboardTextWrite>(&*r)) requests.push_back(t->text);
  }
  EXPECT_EQ(requests, (std::vector<std::string>{"ready", "after the hold"}));
  EXPECT_FALSE(f.writes.try_recv());
}

// Closing "clipboard" also drops the local text that waited to be sent on it.
TEST(ViewerClipboardText, ClosingTheChannelDropsTheHostText) {
  constexpr uint16_t kClip = 5;
  PasteSession f;
  f.engine->handle_rtc_event(webrtc::ChannelOpen{kClip, "clipboard"}, f.now());
  f.engine->handle_clipboard_event(clipboard::clip_event::Text{"live", "local copy"}, f.now());
  ASSERT_EQ(f.session().clip.out_text, std::optional<std::string>("local copy"));
  f.engine->handle_rtc_event(webrtc::ChannelClose{kClip}, f.now());
  EXPECT_FALSE(f.session().clip.out_text);
  EXPECT_FALSE(f.session().clip.in_text);
}

// A recording engine leaves this machine's clipboard alone (no worker), yet
// tells the viewer that a paste key may carry its text, which is recorded.
TEST(InputRecording, NoClipboardWorkerButThePasteIsOffered) {
  struct Case {
    bool recording;
    bool paste;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    LiveSession s(std::nullopt, {}, {}, c.recording);
    if (c.recording) {
      s.engine->start_clipboard_worker();
      EXPECT_FALSE(s.engine->has_clipboard_worker());
    }
    s.started(start_id(s.capture_commands().at(0)), 7);
    const auto sent = s.ctl_sent();
    ASSERT_FALSE(sent.empty());
    const auto started = *core::parse_json(sent[0]);
    ASSERT_EQ(started["t"], "started");
    EXPECT_EQ(started["clipboardPaste"], c.paste) << c.recording;
    EXPECT_EQ(started["clipboardSync"], false) << c.recording;
    EXPECT_EQ(started["clipboardImage"], false) << c.recording;
  }
}

// A viewer that sends heartbeats and then goes quiet while it holds keys (its
// network gone) has them given back two seconds into the silence, once; one
// that never sent a heartbeat, or has sent nothing to the worker since the
// last release, is left alone.
TEST(QuietViewer, HeldInputIsGivenBackTwoSecondsIntoTheSilence) {
  using namespace std::chrono_literals;
  struct Step {
    std::chrono::milliseconds after;  // since the previous step
    enum { Check, Traffic, Key } what;
    bool released;  // for Check: whether a release was queued
  };
  const struct {
    const char* name;
    bool beats;
    bool rule_off;
    std::vector<Step> steps;
  } cases[] = {
      {"1.9 s changes nothing, 2 s releases once", true, false,
       {{1900ms, Step::Check, false}, {100ms, Step::Check, true}, {3000ms, Step::Check, false}}},
      {"traffic counts the silence afresh", true, false,
       {{1500ms, Step::Traffic, false}, {1900ms, Step::Check, false}, {100ms, Step::Check, true}}},
      {"input after a release is released after the next silence", true, false,
       {{2000ms, Step::Check, true}, {500ms, Step::Key, false}, {1900ms, Step::Check, false},
        {100ms, Step::Check, true}}},
      {"the bitrate rule switched off does not matter", true, true, {{2000ms, Step::Check, true}}},
      {"no heartbeat: never released", false, false, {{60000ms, Step::Check, false}}},
  };
  for (const auto& c : cases) {
    PasteSession f;
    if (c.rule_off) f.session().silence.disabled = true;
    if (c.beats) {
      f.engine->handle_rtc_event(webrtc::ChannelOpen{2, "beat"}, f.now());
      f.engine->handle_rtc_event(webrtc::ChannelData{2, false, {'{', '}'}}, f.now());
    }
    f.session().silence.viewer_traffic(f.now());
    f.send(key("KeyA", true));
    const auto generation = f.input->generation->load();
    int step = 0;
    for (const auto& s : c.steps) {
      f.advance(s.after);
      if (s.what == Step::Traffic) f.session().silence.viewer_traffic(f.now());
      if (s.what == Step::Key) {
        f.session().silence.viewer_traffic(f.now());
        f.send(key("KeyB", true));
      }
      if (s.what != Step::Check) continue;
      // The loop wakes for the release.
      if (s.released) {
        EXPECT_LE(f.engine->next_deadline(f.now() + 1h), f.now()) << c.name << " step " << step;
      }
      f.engine->run_checks(f.now());
      bool released = false;
      while (auto i = f.inputs.try_recv()) released = released || std::holds_alternative<input_worker::ReleaseAll>(*i);
      EXPECT_EQ(released, s.released) << c.name << " step " << step;
      ++step;
    }
    // A release drops the input queued before it, as at the session's end.
    const bool any = std::any_of(c.steps.begin(), c.steps.end(), [](const Step& s) { return s.released; });
    EXPECT_EQ(f.input->generation->load() > generation, any) << c.name;
  }
}
