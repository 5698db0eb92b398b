// The engine's command handling in process: a real peer connection, no
// sockets in use, events read from the application channel.
#include "rtc/engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string fixture(const char* name) {
  auto path = std::filesystem::path(__FILE__).parent_path() / "webrtc" / "fixtures" / name;
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct EngineFixture {
  core::Receiver<rtc::ControlEvent> events;
  core::Receiver<pipeline::CaptureCommand> capture;
  std::unique_ptr<rtc::Engine> engine;

  EngineFixture() {
    auto [etx, erx] = core::unbounded<rtc::ControlEvent>();
    auto [ctx, crx] = core::unbounded<pipeline::CaptureCommand>();
    events = std::move(erx);
    capture = std::move(crx);
    engine = std::make_unique<rtc::Engine>(rtc::EngineParts{.socket = -1,
                                                            .local_addr = *rtc::SocketAddress::parse("10.9.0.1:40000"),
                                                            .capture_tx = ctx,
                                                            .audio_tx = std::nullopt,
                                                            .events_tx = etx,
                                                            .stun_wake_tx = std::nullopt});
  }

  std::vector<core::Json> drain() {
    std::vector<core::Json> out;
    while (auto e = events.try_recv()) out.push_back(*e);
    return out;
  }

  void offer(const std::string& sid, std::string sdp, std::optional<control::SupportPolicy> support = std::nullopt,
             std::string monitor = "primary") {
    control::StreamSettings settings;
    settings.monitor = monitor;
    engine->handle_command(rtc::cmd::Offer{.reply = std::nullopt, .sid = sid, .sdp = std::move(sdp),
                                           .settings = settings, .download_dir = std::nullopt,
                                           .support = support, .features = {}});
  }
};

}  // namespace

TEST(EngineCommands, CloseOfAnUnknownSessionStillAnswers) {
  EngineFixture f;
  f.engine->handle_command(rtc::cmd::Close{"nobody"});
  auto events = f.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(core::dump_json(events[0]), R"({"ev":"session","reason":"closed","sid":"nobody","state":"closed"})");
}

TEST(EngineCommands, StatusWithoutSession) {
  EngineFixture f;
  auto [tx, rx] = core::unbounded<rtc::ControlEvent>();
  f.engine->handle_command(rtc::cmd::Status{tx, "10.9.0.1:40000"});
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
    f.engine->handle_command(rtc::cmd::NetcheckReport{tx, 7});
    return (*rx.try_recv())["nat"].get<std::string>();
  };
  f.engine->handle_command(rtc::cmd::StunObserved{s1, a});
  f.engine->handle_command(rtc::cmd::StunObserved{s2, a});
  EXPECT_EQ(report(), "easy");
  f.engine->handle_command(rtc::cmd::NetcheckStart{});
  EXPECT_EQ(report(), "none");
  f.engine->handle_command(rtc::cmd::StunObserved{s1, a});
  EXPECT_EQ(report(), "unknown");
  f.engine->handle_command(rtc::cmd::StunObserved{s2, b});
  EXPECT_EQ(report(), "hard");
  // The public address stays tied to the first server while it is still seen.
  EXPECT_TRUE(*f.engine->public_addr == a);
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

  f.engine->handle_command(rtc::cmd::Close{"two"});
  f.engine->handle_command(rtc::cmd::Close{"two"});  // a second close only answers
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
