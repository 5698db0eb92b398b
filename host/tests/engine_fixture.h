// The engine in process for tests: a real peer connection, no sockets in
// use, a driven clock, events read from the application channel, and a live
// session whose "ctl" texts stay in its queue for the test to read.
#pragma once

#include "rtc/engine.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace engine_test {

inline std::string fixture(const char* name) {
  auto path = std::filesystem::path(VEXLOR_TEST_FIXTURES) / name;
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The capture threads of the engine's overview views: each takes its
// commands as a capture thread would, spends a few milliseconds on every
// Start (an open), and records the Starts it opened with and how many such
// threads run at once.
struct FakeViewCaptures {
  std::mutex mutex;
  int running = 0, most_running = 0, spawned = 0;
  std::vector<pipeline::CaptureCommand::Start> opened;

  std::optional<pipeline::CaptureCommand::Start> last_opened() {
    std::lock_guard lock(mutex);
    if (opened.empty()) return std::nullopt;
    return opened.back();
  }

  static rtc::SpawnView spawner(std::shared_ptr<FakeViewCaptures> views) {
    return [views](std::string, core::Receiver<pipeline::CaptureCommand> commands,
                   core::Sender<pipeline::CaptureEvent>) -> core::Result<std::thread> {
      {
        std::lock_guard lock(views->mutex);
        ++views->spawned;
        views->most_running = std::max(views->most_running, ++views->running);
      }
      return std::thread([views, commands = std::move(commands)]() mutable {
        while (auto c = commands.recv()) {
          auto* start = std::get_if<pipeline::CaptureCommand::Start>(&c->kind);
          if (!start) continue;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          std::lock_guard lock(views->mutex);
          views->opened.push_back(*start);
        }
        std::lock_guard lock(views->mutex);
        --views->running;
      });
    };
  }
};

struct EngineFixture {
  core::Receiver<rtc::ControlEvent> events;
  core::Receiver<pipeline::CaptureCommand> capture;
  core::Receiver<audio::AudioCommand> audio;
  // The input worker's queue, read by the test instead of a worker thread.
  std::shared_ptr<input_worker::InputWorker> input = std::make_shared<input_worker::InputWorker>();
  core::Receiver<input_worker::InputCommand> inputs;
  std::unique_ptr<rtc::Engine> engine;
  // The engine's clock: tests move it by hand.
  std::shared_ptr<rtc::Instant> clock = std::make_shared<rtc::Instant>(core::Clock::now());
  // What the engine sent, as (destination, length).
  std::shared_ptr<std::vector<std::pair<std::string, size_t>>> sent =
      std::make_shared<std::vector<std::pair<std::string, size_t>>>();

  // The local user of support sessions: a record without a native watch,
  // moved by local_input_event on the driven clock.
  std::shared_ptr<std::shared_ptr<local_input::LocalInput>> local =
      std::make_shared<std::shared_ptr<local_input::LocalInput>>();

  // The host clock follows the driven one, plus the time the machine slept
  // (which the loop's clock does not count).
  std::shared_ptr<std::chrono::nanoseconds> slept = std::make_shared<std::chrono::nanoseconds>(0);

  rtc::Instant now() const { return *clock; }
  void advance(std::chrono::nanoseconds d) { *clock += d; }
  void sleep(std::chrono::nanoseconds d) { *slept += d; }

  // What the overview's views asked of their capture threads.
  std::shared_ptr<FakeViewCaptures> views = std::make_shared<FakeViewCaptures>();

  // The application's end of the events channel, for a test that fills it.
  core::Sender<rtc::ControlEvent> events_in;

  // events_capacity 0: the events channel is unbounded.
  explicit EngineFixture(bool input_recording = false, size_t events_capacity = 0) {
    auto [etx, erx] = core::channel<rtc::ControlEvent>(events_capacity);
    events_in = etx;
    auto [ctx, crx] = pipeline::capture_channel();
    auto [atx, arx] = core::unbounded<audio::AudioCommand>();
    auto [itx, irx] = core::unbounded<input_worker::InputCommand>();
    input->sender = itx;
    inputs = std::move(irx);
    events = std::move(erx);
    capture = std::move(crx);
    audio = std::move(arx);
    auto record = [sent = sent](const rtc::SocketAddress&, const rtc::SocketAddress& to,
                                std::span<const uint8_t> bytes) -> core::Result<void> {
      sent->emplace_back(to.to_string(), bytes.size());
      return {};
    };
    engine = std::make_unique<rtc::Engine>(rtc::EngineParts{.local_addr = *rtc::SocketAddress::parse("10.9.0.1:40000"),
                                                            .ipv6_addr = std::nullopt,
                                                            .send = record,
                                                            .clock = [clock = clock] { return *clock; },
                                                            .host_clock =
                                                                [clock = clock, slept = slept, start = *clock] {
                                                                  return (*clock - start + *slept).count();
                                                                },
                                                            .capture_tx = ctx,
                                                            .audio_tx = atx,
                                                            .events_tx = etx,
                                                            .stun_wake_tx = std::nullopt,
                                                            .input_worker = input,
                                                            .local_input_new = [local = local](auto notify) {
                                                              *local = std::make_shared<local_input::LocalInput>();
                                                              (*local)->notify = std::move(notify);
                                                              return *local;
                                                            },
                                                            .spawn_view = FakeViewCaptures::spawner(views),
                                                            .input_recording = input_recording});
  }

  std::vector<core::Json> drain() {
    std::vector<core::Json> out;
    while (auto e = events.try_recv()) out.push_back(*e);
    return out;
  }

  void offer(const std::string& sid, std::string sdp, std::optional<control::SupportPolicy> support = std::nullopt,
             std::string monitor = "primary", control::Features features = {},
             control::StreamSettings settings = {}) {
    settings.monitor = monitor;
    engine->handle_command(rtc::cmd::Offer{.reply = std::nullopt, .sid = sid, .sdp = std::move(sdp),
                                           .settings = settings, .download_dir = std::nullopt,
                                           .support = support, .features = features},
                            now());
  }
};

// A session past its offer whose peer connection reported the media lines of
// the aiortc offer, a "ctl" channel and the connection. The channel is not
// open on the peer connection, so every "ctl" text stays in the queue, where
// the test reads it.
struct LiveSession : EngineFixture {
  static constexpr uint16_t kCtl = 1;

  explicit LiveSession(std::optional<control::SupportPolicy> support = std::nullopt, control::Features features = {},
                       control::StreamSettings settings = {}, bool input_recording = false,
                       size_t events_capacity = 0)
      : EngineFixture(input_recording, events_capacity) {
    offer("live", fixture("aiortc-1.4.0-offer.sdp"), support, "primary", features, settings);
    drain();
    engine->handle_rtc_event(webrtc::ChannelOpen{kCtl, "ctl"}, now());
    engine->handle_rtc_event(webrtc::MediaAdded{"0", webrtc::MediaKind::Video}, now());
    engine->handle_rtc_event(webrtc::MediaAdded{"1", webrtc::MediaKind::Audio}, now());
    engine->handle_rtc_event(webrtc::Connected{}, now());
    drain();
  }

  rtc::Session& session() { return *engine->session(); }

  void ctl(std::string_view text) {
    engine->handle_rtc_event(webrtc::ChannelData{kCtl, false, std::vector<uint8_t>(text.begin(), text.end())}, now());
  }

  // The "ctl" texts written since the last call.
  std::vector<std::string> ctl_sent() {
    std::vector<std::string> out;
    if (!engine->session()) return out;
    auto& q = session().ctl.queue;
    out.assign(q.begin(), q.end());
    q.clear();
    return out;
  }

  std::vector<pipeline::CaptureCommand::Kind> capture_commands() {
    std::vector<pipeline::CaptureCommand::Kind> out;
    while (auto c = capture.try_recv()) out.push_back(c->kind);
    return out;
  }

  std::vector<audio::AudioCommand> audio_commands() {
    std::vector<audio::AudioCommand> out;
    while (auto c = audio.try_recv()) out.push_back(*c);
    return out;
  }

  void started(uint64_t id, uint32_t display_id) {
    pipeline::CaptureStarted st;
    st.monitor.number = 1;
    st.monitor.display_id = display_id;
    st.monitor.width = 1920;
    st.monitor.height = 1080;
    st.codec = session().media.settings.codec;
    engine->handle_capture_event(pipeline::CaptureEvent{id, st}, now());
  }
};

// The test's side of a clipboard worker handed to the engine: the engine's
// requests wait in these queues, the worker does nothing.
struct ClipboardWorkerEnds {
  core::Receiver<std::optional<std::string>> owner;
  core::Receiver<clipboard::ClipboardTextWrite> writes;
  core::Receiver<clipboard::ClipboardOrderedRequest> ordered;
  core::Receiver<clipboard::ClipboardFence> fences;

  void install(rtc::Engine& engine) {
    auto [otx, orx] = core::unbounded<std::optional<std::string>>();
    auto [wtx, wrx] = core::unbounded<clipboard::ClipboardTextWrite>();
    auto [qtx, qrx] = core::unbounded<clipboard::ClipboardOrderedRequest>();
    auto [ftx, frx] = core::unbounded<clipboard::ClipboardFence>();
    auto [etx, erx] = core::unbounded<clipboard::ClipboardEvent>();
    owner = std::move(orx);
    writes = std::move(wrx);
    ordered = std::move(qrx);
    fences = std::move(frx);
    engine.use_clipboard_worker({otx, wtx, qtx, ftx, std::move(erx)});
  }
};

inline uint64_t start_id(const pipeline::CaptureCommand::Kind& k) { return std::get<pipeline::CaptureCommand::Start>(k).id; }

}  // namespace engine_test
