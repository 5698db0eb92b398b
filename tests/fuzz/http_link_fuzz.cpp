// libFuzzer entry for the engine's two other doors: the measurement
// endpoint's HTTP request reader and routing, and the application link's
// command lines. The first byte picks the door: odd, the rest is one HTTP
// request read from a socket and answered by the endpoint (whose offers find
// no engine, so none waits); even, the rest is lines for the link, whose
// commands an in-process engine on a driven clock then handles.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/link.h"
#include "engine_fixture.h"
#include "signal/endpoint.h"
#include "signal/http_wire.h"

namespace {

void http_request(std::string_view bytes) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  // The fuzzer's inputs stay far below a socket buffer, so one write takes them.
  if (!bytes.empty() && send(fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    std::abort();
  shutdown(fds[1], SHUT_WR);
  auto read = signal_::read_request(fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(1));
  if (read.request) {
    if (read.request->body.size() > signal_::kBodyLimit) std::abort();
    core::Sender<rtc::RtcCommand> no_engine;
    signal_::Endpoint endpoint({.http = "127.0.0.1:0", .defaults = {}, .udp = "10.9.0.1:40000"}, no_engine, "fuzz");
    auto response = endpoint.handle(*read.request, read.body_complete);
    (void)signal_::response_text(response.status, response.content_type, response.body,
                                 read.request->method == "HEAD");
  }
  close(fds[0]);
  close(fds[1]);
}

void link_lines(std::string_view text) {
  engine_test::EngineFixture f;
  auto [tx, rx] = core::unbounded<rtc::RtcCommand>();
  auto [etx, erx] = core::unbounded<rtc::ControlEvent>();
  auto [ktx, krx] = core::unbounded<std::optional<control::ClipRect>>();
  control::Link link;
  link.rtc_tx = tx;
  link.events_tx = etx;
  link.clip_tx = ktx;
  link.udp = "10.9.0.1:40000";
  while (!text.empty()) {
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    // A network check answers from a thread of its own 1.5 s later; thousands
    // of runs a second would pile those threads up.
    if (line.find("netcheck") != std::string_view::npos) continue;
    if (control::handle_line(link, line) == control::Flow::Stop) break;
    while (auto c = rx.try_recv()) f.engine->handle_command(std::move(*c), f.now());
    f.advance(std::chrono::milliseconds(100));
    f.engine->run_checks(f.now());
    while (erx.try_recv()) {
    }
    while (f.events.try_recv()) {
    }
    while (f.capture.try_recv()) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    http_request(rest);
  else
    link_lines(rest);
  return 0;
}
