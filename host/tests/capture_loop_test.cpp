// The capture thread end to end against Xvfb and the real native capture:
// Start gives Started and numbered frames, keyframe requests, Stop, failures
// once per episode, and the reopen after the X server comes back.
#include <gtest/gtest.h>

#include "core/channel.h"
#include "pipeline/capture.h"
#include "x11_test_display.h"

#include <X11/cursorfont.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using pipeline::CaptureCommand;
using pipeline::CaptureEvent;

namespace {

bool small_layout(const test_x11::Xvfb& x) {
  return x.run("xrandr --setmonitor '*VX-A' 1920/508x1080/286+0+0 screen") &&
         x.run("xrandr --setmonitor VX-S 640/169x360/95+1920+0 none");
}

control::StreamSettings small_settings() {
  control::StreamSettings s;
  s.monitor = "2";  // VX-S, 640x360
  s.fps = 30;
  s.bitrate = 1'000'000;
  s.codec = codec::Codec::H264;
  return s;
}

template <typename T>
const T* as(const CaptureEvent& e) {
  return std::get_if<T>(&e.kind);
}

class CaptureLoopOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VEXLOR_STILL", "off", 1);  // only painted changes and requests make frames
    ASSERT_EQ(x_.start(), "");
    ASSERT_TRUE(small_layout(x_));
    painter_ = std::make_unique<test_x11::Painter>();
    ASSERT_TRUE(painter_->ok());

    auto [cmd_tx, cmd_rx] = core::unbounded<CaptureCommand>();
    auto [ev_tx, ev_rx] = core::channel<CaptureEvent>(2);
    commands_ = std::move(cmd_tx);
    events_ = std::move(ev_rx);
    auto thread = pipeline::spawn_capture_thread("capture", std::move(cmd_rx), std::move(ev_tx), true);
    ASSERT_TRUE(thread);
    thread_ = std::move(*thread);
  }

  void TearDown() override {
    commands_ = {};  // disconnecting the commands ends the thread
    if (thread_.joinable()) thread_.join();
    painter_.reset();
    unsetenv("VEXLOR_STILL");
    unsetenv("VEXLOR_MAC_CURSOR");
  }

  std::optional<CaptureEvent> next(std::chrono::milliseconds timeout = 5s) {
    auto e = events_.recv_for(timeout);
    if (!e) return std::nullopt;
    return std::move(*e);
  }

  // The next event of kind T, skipping cursor updates.
  template <typename T>
  std::optional<CaptureEvent> next_of(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto e = events_.recv_until(deadline);
      if (!e) return std::nullopt;
      if (as<T>(*e)) return std::move(*e);
      if (!as<pipeline::CursorUpdate>(*e)) {
        ADD_FAILURE() << "unexpected event kind " << e->kind.index();
        return std::nullopt;
      }
    }
  }

  // Nothing but cursor updates for the given time.
  void expect_quiet(std::chrono::milliseconds time) {
    auto deadline = std::chrono::steady_clock::now() + time;
    while (auto e = events_.recv_until(deadline)) {
      EXPECT_TRUE(as<pipeline::CursorUpdate>(*e)) << "event kind " << e->kind.index();
    }
  }

  void paint(uint32_t rgb) { painter_->fill(1920 + 100, 100, 200, 100, rgb); }

  test_x11::Xvfb x_;
  std::unique_ptr<test_x11::Painter> painter_;
  core::Sender<CaptureCommand> commands_;
  core::Receiver<CaptureEvent> events_;
  std::thread thread_;
};

TEST_F(CaptureLoopOnX, StartGivesStartedThenNumberedFrames) {
  ASSERT_TRUE(commands_.send(CaptureCommand::Start{small_settings(), 7, false}));

  auto started = next(10s);
  ASSERT_TRUE(started);
  ASSERT_TRUE(as<pipeline::CaptureStarted>(*started)) << "kind " << started->kind.index();
  EXPECT_EQ(started->id, 7u);
  const auto& s = *as<pipeline::CaptureStarted>(*started);
  EXPECT_EQ(s.monitor.number, 2u);
  EXPECT_EQ(s.monitor.left, 1920);
  EXPECT_EQ(s.width, 640u);
  EXPECT_EQ(s.height, 360u);
  EXPECT_EQ(s.fps, 30u);
  EXPECT_EQ(s.bitrate, 1'000'000u);
  EXPECT_EQ(s.codec, codec::Codec::H264);
  EXPECT_EQ(s.excluded_window, 0u);

  // Right after Started: the cursor, then the first frame, a keyframe.
  auto cursor = next();
  ASSERT_TRUE(cursor);
  ASSERT_TRUE(as<pipeline::CursorUpdate>(*cursor));
  auto first = next_of<pipeline::EncodedFrame>();
  ASSERT_TRUE(first);
  const auto& f1 = *as<pipeline::EncodedFrame>(*first);
  EXPECT_EQ(first->id, 7u);
  EXPECT_EQ(f1.seq, 1u);
  EXPECT_TRUE(f1.keyframe);
  ASSERT_GE(f1.data.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(f1.data.begin(), f1.data.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
  EXPECT_EQ(f1.copy_ns, f1.acquire_ns);
  EXPECT_LE(f1.enc0_ns, f1.enc1_ns);
  EXPECT_EQ(f1.acc, 1u);
  EXPECT_EQ(f1.qp, 0u);

  // Painted changes make further frames, numbered on, times growing.
  uint64_t seq = f1.seq;
  int64_t pts = f1.pts_ns;
  for (uint32_t i = 0; i < 5; ++i) {
    paint(0x102030 * (i + 1));
    auto e = next_of<pipeline::EncodedFrame>();
    ASSERT_TRUE(e);
    const auto& f = *as<pipeline::EncodedFrame>(*e);
    EXPECT_EQ(f.seq, seq + 1);
    EXPECT_GE(f.pts_ns, pts + 11112);
    EXPECT_FALSE(f.data.empty());
    seq = f.seq;
    pts = f.pts_ns;
  }

  // A still screen with re-encodes off gives nothing.
  expect_quiet(300ms);

  // A keyframe request re-encodes the unchanged screen at once.
  ASSERT_TRUE(commands_.send(CaptureCommand::Keyframe{}));
  auto key = next_of<pipeline::EncodedFrame>();
  ASSERT_TRUE(key);
  EXPECT_TRUE(as<pipeline::EncodedFrame>(*key)->keyframe);
  EXPECT_EQ(as<pipeline::EncodedFrame>(*key)->seq, seq + 1);
  expect_quiet(200ms);

  // A bitrate change is taken by the running capture without a restart.
  ASSERT_TRUE(commands_.send(CaptureCommand::Bitrate{500'000}));
  paint(0xabcdef);
  auto after = next_of<pipeline::EncodedFrame>();
  ASSERT_TRUE(after);
  EXPECT_EQ(as<pipeline::EncodedFrame>(*after)->seq, seq + 2);

  // A new Start replaces the capture: new id, Started again, numbering from 1.
  ASSERT_TRUE(commands_.send(CaptureCommand::Start{small_settings(), 8, false}));
  auto restarted = next_of<pipeline::CaptureStarted>(10s);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->id, 8u);
  auto again = next_of<pipeline::EncodedFrame>();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, 8u);
  EXPECT_EQ(as<pipeline::EncodedFrame>(*again)->seq, 1u);
  EXPECT_TRUE(as<pipeline::EncodedFrame>(*again)->keyframe);

  // Stop: no frames any more, whatever changes.
  ASSERT_TRUE(commands_.send(CaptureCommand::Stop{}));
  expect_quiet(200ms);
  paint(0x123456);
  expect_quiet(300ms);
}

TEST_F(CaptureLoopOnX, StillScreenIsRefinedWithoutPainting) {
  unsetenv("VEXLOR_STILL");
  ASSERT_TRUE(commands_.send(CaptureCommand::Start{small_settings(), 4, false}));
  ASSERT_TRUE(next_of<pipeline::CaptureStarted>(10s));
  auto first = next_of<pipeline::EncodedFrame>();
  ASSERT_TRUE(first);
  // Nothing is painted: every further frame is a re-encode of the same image.
  std::vector<pipeline::EncodedFrame> repeats;
  auto deadline = std::chrono::steady_clock::now() + 1500ms;
  while (auto e = events_.recv_until(deadline)) {
    if (auto* f = as<pipeline::EncodedFrame>(*e)) repeats.push_back(*f);
  }
  ASSERT_GE(repeats.size(), 2u);
  uint64_t seq = as<pipeline::EncodedFrame>(*first)->seq;
  for (const auto& f : repeats) {
    EXPECT_EQ(f.seq, ++seq);
    EXPECT_FALSE(f.keyframe);
  }
  // Refining stops once the picture has settled: far fewer than 30 a second.
  EXPECT_LT(repeats.size(), 30u);
}

TEST_F(CaptureLoopOnX, CursorTravelsApartFromTheVideo) {
  ASSERT_TRUE(commands_.send(CaptureCommand::Start{small_settings(), 5, false}));
  ASSERT_TRUE(next_of<pipeline::CaptureStarted>(10s));
  auto first = next();
  ASSERT_TRUE(first);
  auto* initial = as<pipeline::CursorUpdate>(*first);
  ASSERT_TRUE(initial);
  ASSERT_TRUE(initial->shape) << "Xvfb has a cursor image: the first update carries it";

  // The pointer onto the captured monitor, then off it.
  painter_->warp(1920 + 300, 200);
  auto wait_cursor = [&](auto pred) {
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (auto e = events_.recv_until(deadline)) {
      if (auto* c = as<pipeline::CursorUpdate>(*e); c && pred(*c)) return true;
    }
    return false;
  };
  EXPECT_TRUE(wait_cursor([](const pipeline::CursorUpdate& c) { return c.visible == 1; }));
  painter_->warp(100, 100);
  EXPECT_TRUE(wait_cursor([](const pipeline::CursorUpdate& c) { return c.visible == 0; }));

  // A window with its own pointer image on the captured monitor: moving onto
  // it sends the new shape. (Changing the root cursor while it is shown
  // leaves Xvfb without a cursor image, so a window is used.)
  Display* d = painter_->display();
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 1920 + 100, 100, 200, 100, 0, 0, 0xffffff);
  Cursor hand = XCreateFontCursor(d, XC_hand2);
  XDefineCursor(d, w, hand);
  XMapRaised(d, w);
  XSync(d, False);
  painter_->warp(1920 + 150, 150);
  const auto old_shape = *initial->shape;
  EXPECT_TRUE(wait_cursor([&](const pipeline::CursorUpdate& c) { return c.shape && *c.shape != old_shape; }));
  XDestroyWindow(d, w);
  XFreeCursor(d, hand);
  XSync(d, False);
}

TEST_F(CaptureLoopOnX, CursorInTheVideoIsAnnouncedHidden) {
  setenv("VEXLOR_MAC_CURSOR", "video", 1);
  ASSERT_TRUE(commands_.send(CaptureCommand::Start{small_settings(), 6, false}));
  auto started = next(10s);
  ASSERT_TRUE(started);
  ASSERT_TRUE(as<pipeline::CaptureStarted>(*started));
  auto cursor = next();
  ASSERT_TRUE(cursor);
  ASSERT_TRUE(as<pipeline::CursorUpdate>(*cursor));
  EXPECT_EQ(*as<pipeline::CursorUpdate>(*cursor), (pipeline::CursorUpdate{std::nullopt, 0}));
  // No cursor polls follow in this mode: only frames.
  painter_->warp(1920 + 300, 200);
  paint(0x00ff00);
  auto frame = next();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(as<pipeline::EncodedFrame>(*frame));
}

TEST_F(CaptureLoopOnX, SoftwareEncoderIsReopenedWithin1080p30) {
  ASSERT_TRUE(x_.run("xrandr --setmonitor VX-W 2560/677x1080/286+1280+0 none"));
  auto settings = small_settings();
  settings.monitor = "3";  // VX-W, 2560x1080 = 2764800 pixels
  settings.fps = 60;
  ASSERT_TRUE(commands_.send(CaptureCommand::Start{settings, 9, false}));
  auto started = next_of<pipeline::CaptureStarted>(10s);
  ASSERT_TRUE(started);
  const auto& s = *as<pipeline::CaptureStarted>(*started);
  EXPECT_EQ(s.monitor.width, 2560u);
  ASSERT_TRUE(s.software) << "Xvfb's screen is encoded in software";
  EXPECT_LE(uint64_t{s.width} * s.height, 2073600u);
  EXPECT_EQ(s.width, 2216u);
  EXPECT_EQ(s.height, 934u);
  EXPECT_EQ(s.fps, 30u);
  auto frame = next_of<pipeline::EncodedFrame>();
  ASSERT_TRUE(frame);
  EXPECT_EQ(as<pipeline::EncodedFrame>(*frame)->seq, 1u);
}

TEST_F(CaptureLoopOnX, MissingMonitorIsReportedOnce) {
  auto settings = small_settings();
  settings.monitor = "3";
  ASSERT_TRUE(commands_.send(CaptureCommand::Start{settings, 1, false}));
  auto failed = next(10s);
  ASSERT_TRUE(failed);
  ASSERT_TRUE(as<CaptureEvent::Failed>(*failed));
  EXPECT_EQ(failed->id, 1u);
  EXPECT_EQ(as<CaptureEvent::Failed>(*failed)->reason, pipeline::CaptureFailure::Monitor);
  EXPECT_EQ(as<CaptureEvent::Failed>(*failed)->message, "모니터 3를 찾지 못했습니다");
  // The retry 2 s later fails the same way and is not reported again.
  expect_quiet(2500ms);

  // A new Start reports again.
  ASSERT_TRUE(commands_.send(CaptureCommand::Start{settings, 2, false}));
  auto again = next(10s);
  ASSERT_TRUE(again);
  ASSERT_TRUE(as<CaptureEvent::Failed>(*again));
  EXPECT_EQ(again->id, 2u);
}

TEST_F(CaptureLoopOnX, LostServerIsReportedOnceAndTheCaptureComesBack) {
  // The server is killed and started again on the same number. Servers that
  // pick the lowest free number (tests running beside this one) would take
  // it in between, so this one moves to a high number first.
  painter_.reset();
  x_.stop();
  bool up = false;
  for (int attempt = 0; attempt < 5 && !up; ++attempt) up = x_.start(200 + (getpid() + attempt * 37) % 500).empty();
  ASSERT_TRUE(up);
  ASSERT_TRUE(small_layout(x_));
  painter_ = std::make_unique<test_x11::Painter>();
  ASSERT_TRUE(painter_->ok());

  ASSERT_TRUE(commands_.send(CaptureCommand::Start{small_settings(), 3, false}));
  ASSERT_TRUE(next_of<pipeline::CaptureStarted>(10s));
  auto first = next_of<pipeline::EncodedFrame>();
  ASSERT_TRUE(first);
  uint64_t seq = as<pipeline::EncodedFrame>(*first)->seq;
  int64_t pts = as<pipeline::EncodedFrame>(*first)->pts_ns;

  const int number = x_.number();
  painter_.reset();  // the painter's connection would end the test with the server
  x_.kill_hard();

  // The episode: the lost capture first, then at most a changed reason for
  // the reopen attempts, never the same reason twice in a row.
  std::vector<pipeline::CaptureFailure> reasons;
  auto deadline = std::chrono::steady_clock::now() + 4500ms;
  while (auto e = events_.recv_until(deadline)) {
    if (auto* f = as<CaptureEvent::Failed>(*e)) {
      EXPECT_EQ(e->id, 3u);
      reasons.push_back(f->reason);
    }
  }
  std::string words;
  for (auto r : reasons) words += std::string(pipeline::failure_word(r)) + " ";
  SCOPED_TRACE(words);
  ASSERT_FALSE(reasons.empty());
  EXPECT_EQ(reasons[0], pipeline::CaptureFailure::Capture);
  EXPECT_LE(reasons.size(), 2u);
  for (size_t i = 1; i < reasons.size(); ++i) EXPECT_NE(reasons[i], reasons[i - 1]);

  // The server comes back on the same display: Started again, numbering on.
  // Until the layout is set the monitor is missing, which may be reported
  // as a changed reason.
  ASSERT_EQ(x_.start(number), "");
  ASSERT_TRUE(small_layout(x_));
  std::optional<CaptureEvent> restarted;
  deadline = std::chrono::steady_clock::now() + 10s;
  while (auto e = events_.recv_until(deadline)) {
    if (auto* f = as<CaptureEvent::Failed>(*e)) {
      EXPECT_EQ(f->reason, pipeline::CaptureFailure::Monitor) << f->message;
      EXPECT_NE(f->reason, reasons.back());
      reasons.push_back(f->reason);
      continue;
    }
    ASSERT_TRUE(as<pipeline::CaptureStarted>(*e)) << "kind " << e->kind.index();
    restarted = std::move(*e);
    break;
  }
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->id, 3u);
  auto frame = next_of<pipeline::EncodedFrame>();
  ASSERT_TRUE(frame);
  EXPECT_EQ(as<pipeline::EncodedFrame>(*frame)->seq, seq + 1);
  EXPECT_GE(as<pipeline::EncodedFrame>(*frame)->pts_ns, pts + 11112);
  EXPECT_TRUE(as<pipeline::EncodedFrame>(*frame)->keyframe);
}

}  // namespace
