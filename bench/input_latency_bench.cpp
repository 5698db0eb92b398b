// Remote input latency: a viewer's input message from its arrival at the
// engine's UDP socket to the event that a window on the X display receives,
// over 1,000 pointer moves and 1,000 keys, and the share spent inside the
// engine; then text as a person types it (one-syllable messages) and as a
// paste delivers it (one long message).
//
// The engine runs in this process as it runs in vexlor-host: its UDP socket
// with the receive thread, the rtc loop on its own thread, and the input
// worker posting through XTest on a private Xvfb. The viewer is the test
// offerer of the WebRTC stack's tests on a UDP socket of its own (loopback:
// a datagram is in the engine's socket when sendto returns); the window is
// the input_log fixture, which notes CLOCK_MONOTONIC for every event. The
// input worker reports each batch right after posting it, so with one message
// at a time that report marks the XTest flush.
//
// Printed per kind, p50 and p99:
//   socket -> window        the whole way
//   socket -> XTest flush   inside the engine (DTLS, SCTP, rtc loop, gate, worker)
//   channel -> XTest flush  from the session's hand-over to the worker (its
//                           wait in the queue, and applying it with the flush)
//   XTest flush -> window   the X server and the window
// and a reference measured in the same run: the same events posted by XTest
// straight from this process (the X server's and the window's share alone).
//
// Text: 100 "text" messages of one Hangul syllable each (all different, so
// each needs a lent keycode), sent 100 ms apart whether or not the previous
// one has shown up, as a fast typist sends them: socket -> the window's key
// event with that syllable, p50, p99, the first and the last (a backlog shows
// as a last figure above the first). Then 1,000 ASCII letters (a-z repeated)
// in one message: socket -> the window's 1,000th letter. The last line repeats
// the text figures as JSON for bench/input_text_compare.py, which runs the
// same bench against an older engine.
//
// Usage: input_latency_bench [count] [--text]   (default 1000 of each kind;
//        --text measures text alone)
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "input_worker/worker.h"
#include "net/udp_socket.h"
#include "rtc/engine.h"
#include "test_browser.h"
// Xlib's macros come last.
#include "input_fixture.h"
#include <X11/keysym.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int64_t ns_of(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct Series {
  std::vector<double> us;
  void add(int64_t ns) { us.push_back(static_cast<double>(ns) / 1e3); }
  double at(double q) {
    if (us.empty()) return NAN;
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))];
  }
  void print(const char* name) {
    std::printf("  %-24s p50 %8.1f us   p99 %8.1f us   (%zu)\n", name, at(0.5), at(0.99), us.size());
  }
};

// What the input worker reports after each batch: when, and how long the
// message waited and took.
struct WorkerReports {
  std::mutex mutex;
  struct Batch {
    Clock::time_point at;
    uint32_t wait_us, apply_us;
  };
  std::vector<Batch> batches;
  size_t size() {
    std::lock_guard lock(mutex);
    return batches.size();
  }
};

// The viewer: the test offerer on a loopback UDP socket.
class Viewer {
 public:
  Viewer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address_ = *webrtc::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&a), len);
    browser_ = std::make_unique<webrtc::testing::TestBrowser>(address_);
  }
  ~Viewer() { close(fd_); }

  webrtc::testing::TestBrowser& browser() { return *browser_; }

  // Datagrams in, time-outs, datagrams out; `send_at` notes when the first
  // one goes out.
  void pump(Clock::time_point* send_at = nullptr) {
    uint8_t buf[65536];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n;
    while ((n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0) {
      auto source = webrtc::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from), len);
      if (source) browser_->handle(Clock::now(), {*source, address_, std::vector<uint8_t>(buf, buf + n)});
      len = sizeof from;
    }
    const auto now = Clock::now();
    if (auto t = browser_->next_timeout(); t && *t <= now) browser_->handle_timeout(now);
    browser_->pump(now);
    bool first = true;
    while (auto d = browser_->poll()) {
      if (first && send_at) *send_at = Clock::now();
      first = false;
      sendto(fd_, d->bytes.data(), d->bytes.size(), 0, d->destination.raw(), d->destination.raw_len());
    }
  }

  // Pumps until `done` or the time is up.
  template <typename F>
  bool pump_until(F done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      pump();
      if (done()) return true;
      std::this_thread::sleep_for(200us);
    }
    return false;
  }

 private:
  int fd_ = -1;
  webrtc::SocketAddr address_;
  std::unique_ptr<webrtc::testing::TestBrowser> browser_;
};

bool started_seen(webrtc::testing::TestBrowser& b) {
  for (const auto& e : b.events)
    if (auto* d = std::get_if<webrtc::SctpChannelData>(&e))
      if (std::string(d->bytes.begin(), d->bytes.end()).find("\"started\"") != std::string::npos) return true;
  return false;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "input_latency_bench: %s\n", what);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 1000;
  bool text_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--text") {
      text_only = true;
    } else {
      count = std::max(10, std::atoi(argv[i]));
    }
  }
  const int warmup = 50;

  test_x11::Xvfb x;
  if (auto e = x.start(); !e.empty()) fail(e.c_str());
  test_input::InputLog window;
  if (!window.start()) fail("the input_log window did not start");
  auto monitors = pipeline::list_monitors(true);
  if (!monitors || monitors->empty()) fail("no monitor on the private Xvfb");
  const pipeline::MonitorInfo monitor = monitors->front();

  // ---- the engine, assembled as vexlor-host assembles it ----
  auto bound = net::UdpSocket::bind(*rtc::SocketAddress::parse("127.0.0.1:0"));
  if (!bound) fail("cannot bind the engine's UDP socket");
  const rtc::SocketAddress local = bound->local();
  auto [datagram_tx, datagram_rx] = core::channel<rtc::Datagram>(net::kDatagramQueueLimit);
  if (!net::spawn_receive_thread("udp-rx", *bound, datagram_tx, nullptr)) fail("no receive thread");
  auto [capture_tx, capture_rx] = pipeline::capture_channel();
  auto [capture_events_tx, capture_events_rx] = core::channel<pipeline::CaptureEvent>(2);
  auto [audio_packets_tx, audio_packets_rx] = core::channel<audio::AudioPacket>(8);
  auto [rtc_tx, rtc_rx] = core::unbounded<rtc::RtcCommand>();

  WorkerReports reports;
  auto worker = input_worker::spawn_input_worker([&reports](const input_worker::InputTiming& t) {
    if (t.inputs != 1) return;
    std::lock_guard lock(reports.mutex);
    reports.batches.push_back({Clock::now(), t.queue_wait_max_us, t.apply_max_us});
  });
  auto engine = std::make_unique<rtc::Engine>(rtc::EngineParts{.local_addr = local,
                                                               .ipv6_addr = std::nullopt,
                                                               .send = net::socket_sender(std::move(*bound), std::nullopt),
                                                               .capture_tx = capture_tx,
                                                               .audio_tx = std::nullopt,
                                                               .events_tx = std::nullopt,
                                                               .stun_wake_tx = std::nullopt,
                                                               .input_worker = std::move(worker)});
  std::thread([engine = std::move(engine),
               rx = rtc::EngineReceivers{std::move(rtc_rx), std::move(datagram_rx), std::move(capture_events_rx),
                                         std::move(audio_packets_rx)}]() mutable {
    pthread_setname_np(pthread_self(), "rtc");
    rtc::run_engine(std::move(engine), std::move(rx));
  }).detach();
  // The capture stands in for the real one: every start reports the monitor.
  std::thread([capture_rx = std::move(capture_rx), tx = capture_events_tx, monitor]() mutable {
    while (auto c = capture_rx.recv()) {
      auto* start = std::get_if<pipeline::CaptureCommand::Start>(&c->kind);
      if (!start) continue;
      pipeline::CaptureStarted st;
      st.monitor = monitor;
      st.width = monitor.width;
      st.height = monitor.height;
      st.codec = start->settings.codec;
      tx.send(pipeline::CaptureEvent{start->id, st});
    }
  }).detach();

  // ---- the viewer connects and opens "ctl" and "input" ----
  Viewer viewer;
  auto& browser = viewer.browser();
  auto [reply_tx, reply_rx] = core::channel<std::variant<std::string, core::Error>>(1);
  rtc_tx.send(rtc::cmd::Offer{.reply = reply_tx, .sid = "bench", .sdp = browser.offer(), .settings = {},
                              .download_dir = std::nullopt, .support = std::nullopt, .features = {}});
  auto answer = reply_rx.recv();
  if (!answer || !std::holds_alternative<std::string>(*answer)) fail("the engine refused the offer");
  browser.set_answer(std::get<std::string>(*answer), Clock::now());
  if (!viewer.pump_until([&] { return browser.sctp() && browser.sctp()->established(); }, 10s))
    fail("no SCTP association");
  browser.sctp()->open_channel("ctl");
  const auto input_id = browser.sctp()->open_channel("input");
  if (!input_id) fail("cannot open \"input\"");
  if (!viewer.pump_until([&] { return started_seen(browser); }, 10s)) fail("no \"started\" on ctl");

  const int w = static_cast<int>(monitor.width), h = static_cast<int>(monitor.height);
  auto send_input = [&](const core::Json& message) {
    const std::string text = core::dump_json(message);
    browser.sctp()->send(*input_id, false, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    Clock::time_point at{};
    viewer.pump(&at);
    return at;
  };

  struct Figures {
    Series whole, engine, channel, wait, apply, x;
  };
  // One message at a time: send, wait for the window's event and the
  // worker's report, note the four spans.
  auto measure = [&](const char* kind, auto message_of, auto matches) {
    Figures f;
    for (int i = 0; i < warmup + count; ++i) {
      const size_t before = reports.size();
      const auto sent = send_input(message_of(i));
      auto seen = window.wait_for([&](const core::Json& e) { return matches(i, e); }, 3000ms);
      if (!seen) fail((std::string("the window saw no ") + kind + " " + std::to_string(i)).c_str());
      const auto deadline = Clock::now() + 1s;
      while (reports.size() == before && Clock::now() < deadline) std::this_thread::sleep_for(20us);
      viewer.pump();
      if (i < warmup || reports.size() != before + 1) continue;
      const int64_t at_window = (*seen)["t"].template get<int64_t>();
      WorkerReports::Batch report;
      {
        std::lock_guard lock(reports.mutex);
        report = reports.batches.back();
      }
      f.whole.add(at_window - ns_of(sent));
      f.engine.add(ns_of(report.at) - ns_of(sent));
      f.channel.add(int64_t{report.wait_us + report.apply_us} * 1000);
      f.wait.add(int64_t{report.wait_us} * 1000);
      f.apply.add(int64_t{report.apply_us} * 1000);
      f.x.add(at_window - ns_of(report.at));
    }
    return f;
  };

  // Moves alternate between two point sets, so that every one moves the pointer.
  auto point = [&](int i) {
    const double u = 0.1 + 0.8 * static_cast<double>((i * 37) % 101) / 100.0;
    const double v = 0.1 + 0.8 * static_cast<double>((i * 53) % 97) / 96.0;
    return std::pair{u, v};
  };
  auto screen = [&](double u, int size, int origin) {
    return origin + static_cast<int>(std::round(u * std::max(size - 1, 1)));
  };
  Figures moves, keys;
  Series ref_moves, ref_keys;
  if (!text_only) {
    moves = measure(
        "move", [&](int i) { return core::Json{{"t", "mm"}, {"x", point(i).first}, {"y", point(i).second}}; },
        [&](int i, const core::Json& e) {
          return e["ev"] == "motion" && e["x"] == screen(point(i).first, w, monitor.left) &&
                 e["y"] == screen(point(i).second, h, monitor.top);
        });
    keys = measure(
        "key", [&](int i) { return core::Json{{"t", "k"}, {"c", "KeyA"}, {"k", "a"}, {"d", i % 2 == 0}}; },
        [&](int i, const core::Json& e) { return e["ev"] == "key" && e["down"] == (i % 2 == 0 ? 1 : 0); });

    // ---- reference: XTest straight from this process ----
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) fail("no display for the reference");
    const KeyCode a_key = XKeysymToKeycode(d, XK_a);
    for (int i = 0; i < warmup + count; ++i) {
      const auto [u, v] = point(i);
      const int px = screen(u, w, monitor.left), py = screen(v, h, monitor.top);
      const auto sent = Clock::now();
      XTestFakeMotionEvent(d, -1, px, py, CurrentTime);
      XFlush(d);
      auto seen = window.wait_for([&](const core::Json& e) { return e["ev"] == "motion" && e["x"] == px && e["y"] == py; },
                                  3000ms);
      if (!seen) fail("the window saw no reference move");
      if (i >= warmup) ref_moves.add((*seen)["t"].template get<int64_t>() - ns_of(sent));
    }
    for (int i = 0; i < warmup + count; ++i) {
      const bool down = i % 2 == 0;
      const auto sent = Clock::now();
      XTestFakeKeyEvent(d, a_key, down ? True : False, CurrentTime);
      XFlush(d);
      auto seen = window.wait_for([&](const core::Json& e) { return e["ev"] == "key" && e["down"] == (down ? 1 : 0); },
                                  3000ms);
      if (!seen) fail("the window saw no reference key");
      if (i >= warmup) ref_keys.add((*seen)["t"].template get<int64_t>() - ns_of(sent));
    }
    XCloseDisplay(d);

}

  // ---- text ----
  // Key downs of the window until `done` or the time is up, keeping the viewer's association served.
  auto watch_keys = [&](auto on_key, auto done, Clock::time_point until) {
    while (!done() && Clock::now() < until) {
      viewer.pump();
      auto e = window.next(2ms);
      if (e && (*e)["ev"] == "key" && (*e)["down"] == 1) on_key(*e);
    }
  };
  // A fast typist: one syllable per message, 100 ms apart.
  const int syllables = 100;
  std::vector<std::string> syllable(syllables);
  for (int i = 0; i < syllables; ++i) {
    const uint32_t cp = 0xAC00 + static_cast<uint32_t>(i) * 97;
    syllable[static_cast<size_t>(i)] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                                        static_cast<char>(0x80 | (cp & 0x3F))};
  }
  std::vector<Clock::time_point> sent_at(syllables);
  std::vector<int64_t> seen_ns(syllables, -1);
  int sent = 0, seen = 0;
  const auto begin = Clock::now() + 100ms;
  while (seen < syllables && Clock::now() < begin + syllables * 100ms + 30s) {
    if (sent < syllables && Clock::now() >= begin + sent * 100ms) {
      sent_at[static_cast<size_t>(sent)] = send_input(core::Json{{"t", "text"}, {"s", syllable[static_cast<size_t>(sent)]}});
      ++sent;
    }
    const auto next_send = sent < syllables ? begin + sent * 100ms : Clock::now() + 50ms;
    watch_keys(
        [&](const core::Json& e) {
          const auto at = std::find(syllable.begin(), syllable.end(), e["text"].get<std::string>());
          if (at == syllable.end() || at - syllable.begin() >= sent) return;
          int64_t& slot = seen_ns[static_cast<size_t>(at - syllable.begin())];
          if (slot < 0) {
            slot = e["t"].get<int64_t>();
            ++seen;
          }
        },
        [&] { return seen == syllables; }, next_send);
  }
  Series typist;
  for (int i = 0; i < syllables; ++i)
    if (seen_ns[static_cast<size_t>(i)] >= 0) typist.add(seen_ns[static_cast<size_t>(i)] - ns_of(sent_at[static_cast<size_t>(i)]));
  const auto ms_of = [&](int i) {
    return seen_ns[static_cast<size_t>(i)] < 0 ? NAN : static_cast<double>(seen_ns[static_cast<size_t>(i)] - ns_of(sent_at[static_cast<size_t>(i)])) / 1e6;
  };
  const double first_ms = ms_of(0), last_ms = ms_of(syllables - 1);
  // The keycodes lent to the syllables go back before the paste.
  for (const auto quiet = Clock::now() + 500ms; Clock::now() < quiet;) watch_keys([](const core::Json&) {}, [] { return false; }, quiet);

  // A paste: 1,000 letters in one message.
  std::string letters;
  for (int i = 0; i < 1000; ++i) letters += static_cast<char>('a' + i % 26);
  std::string pasted;
  const auto paste_sent = send_input(core::Json{{"t", "text"}, {"s", letters}});
  int64_t paste_done = -1;
  watch_keys(
      [&](const core::Json& e) {
        pasted += e["text"].get<std::string>();
        if (pasted.size() >= letters.size()) paste_done = e["t"].get<int64_t>();
      },
      [&] { return pasted.size() >= letters.size(); }, Clock::now() + 90s);
  const double paste_ms = paste_done < 0 ? NAN : static_cast<double>(paste_done - ns_of(paste_sent)) / 1e6;
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("remote input latency, %d of each kind after %d warm-up (monitor %dx%d, load %.1f on %u cores)\n", count,
              warmup, w, h, load[0], std::thread::hardware_concurrency());
  if (!text_only) {
    for (auto [name, f, ref] : {std::tuple{"moves (\"mm\")", &moves, &ref_moves}, std::tuple{"keys (\"k\")", &keys, &ref_keys}}) {
      std::printf("%s\n", name);
      f->whole.print("socket -> window");
      f->engine.print("socket -> XTest flush");
      f->channel.print("channel -> XTest flush");
      f->wait.print("  of it: queue wait");
      f->apply.print("  of it: apply + flush");
      f->x.print("XTest flush -> window");
      ref->print("reference XTest -> window");
      std::printf("  whole way / reference: p50 x%.2f  p99 x%.2f;  inside the engine p99 %.3f ms (goal <= 2 ms)\n",
                  f->whole.at(0.5) / ref->at(0.5), f->whole.at(0.99) / ref->at(0.99), f->engine.at(0.99) / 1e3);
    }
  }
  std::printf("text, %d one-syllable Hangul messages 100 ms apart (%d seen)\n", syllables, seen);
  typist.print("socket -> window");
  std::printf("  first %.1f ms, last %.1f ms (goal: p99 <= 20 ms, the last as fast as the first)\n", first_ms, last_ms);
  std::printf("text, 1,000 ASCII letters in one message: %zu typed in %.0f ms%s (goal <= 2000 ms)\n", pasted.size(),
              paste_ms, pasted == letters ? "" : ", not the letters sent");
  std::printf("text-figures {\"syllables_seen\":%d,\"syllable_p50_ms\":%.2f,\"syllable_p99_ms\":%.2f,"
              "\"syllable_first_ms\":%.2f,\"syllable_last_ms\":%.2f,\"paste_ms\":%.1f,\"paste_typed\":%zu,"
              "\"paste_intact\":%s}\n",
              seen, typist.at(0.5) / 1e3, typist.at(0.99) / 1e3, first_ms, last_ms, paste_ms, pasted.size(),
              pasted == letters ? "true" : "false");
  std::fflush(stdout);
  window.stop();
  x.stop();
  std::_Exit(0);
}
