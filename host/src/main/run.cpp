#include "main/run.h"

#include "audio/audio.h"
#include "clip/clip.h"
#include "control/stop_release.h"
#include "control/link.h"
#include "core/log.h"
#include "core/process_exit.h"
#include "input/type_lab.h"
#include "input_worker/worker.h"
#include "main/stop_signals.h"
#include "native/vxm.h"
#include "net/udp_socket.h"
#include "netwatch/addresses.h"
#include "netwatch/watch.h"
#include "pipeline/capture.h"
#include "port_mapping/worker.h"
#include "record/recorder.h"
#include "report/report.h"
#include "rtc/engine.h"
#include "signal/endpoint.h"
#include "stun/client.h"

#include <pthread.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <variant>

namespace main_ {
namespace {

auto logger() { return core::log::get("vexlor_host::main"); }

bool has_arg(const std::vector<std::string>& args, std::string_view word, size_t from = 0) {
  return std::find(args.begin() + static_cast<long>(std::min(from, args.size())), args.end(), word) != args.end();
}

bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v != nullptr && value == v;
}

rtc::SocketAddress socket_address(const IpAddress& ip, uint16_t port) {
  if (ip.family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = ip.v6;
    a.sin6_port = htons(port);
    return *rtc::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr = ip.v4;
  a.sin_port = htons(port);
  return *rtc::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// A display server that takes the connection and never answers would leave
// a one-shot mode's report empty or waiting: the mode ends with that error.
core::Result<void> display_answers() {
  char why[VXM_ERR_LEN] = {};
  if (vxm_display_check(why, sizeof why) < 0) return core::fail(why);
  return {};
}

// What a killed engine left lent of the keymap goes back before this one
// types anything (and before "ready"). Giving back waits on the display
// server, so it has a thread of its own and the start waits for it only up to
// the stop bound: a server that does not answer must not keep the link from
// reading "quit". Typing later waits for the giving back all the same (both
// hold the injector's lock, which that thread takes first).
void give_back_left_keys() {
  auto [done_tx, done_rx] = core::channel<std::monostate>(1);
  try {
    std::thread([done_tx = std::move(done_tx)] {
      pthread_setname_np(pthread_self(), "keys-return");
      vxm_text_return(VXM_TEXT_LEFT);
      if (const int refused = vxm_text_refused_records(); refused > 0)
        logger()->warn("글자 넣기 기록 {}개를 키보드에 손대지 않고 지웠다(글자 넣기가 바꾸지 않는 키나 잠금이 적혀 있음)",
                       refused);
      (void)done_tx.try_send(std::monostate{});
    }).detach();
  } catch (const std::system_error& e) {
    logger()->warn("빌려 준 키를 돌려주는 스레드를 시작하지 못했다: {}", e.what());
    return;
  }
  if (!done_rx.recv_for(control::kStopReleaseBound))
    logger()->warn("X 디스플레이가 답하지 않아 빌려 준 키를 돌려주기를 기다리지 않고 시작한다");
}

core::Result<void> one_shot(const std::vector<std::string>& args, bool& handled) {
  handled = true;
  if (has_arg(args, "--permissions") || has_arg(args, "--request-screen-permission") ||
      has_arg(args, "--request-accessibility-permission")) {
    if (auto r = display_answers(); !r) return r;
    if (has_arg(args, "--request-screen-permission")) vxm_request_permission(0);
    if (has_arg(args, "--request-accessibility-permission")) vxm_request_permission(1);
    std::printf("%s\n", core::dump_json(pipeline::permissions_json()).c_str());
    return {};
  }
  if (auto lab = type_lab_value(args)) return input::type_lab(*lab);
  if (has_arg(args, "--diag", 1)) {
    if (auto r = display_answers(); !r) return r;
    const std::string report = pipeline::diagnostic_snapshot();
    std::fwrite(report.data(), 1, report.size(), stdout);
    return {};
  }
  handled = false;
  return {};
}

// What rtc calls when a session opens or closes: the worker's switch.
std::function<void(bool)> port_mapping_switch(const std::optional<port_mapping::PortMapper>& mapper) {
  if (!mapper) return {};
  return [control = mapper->control](bool on) { port_mapping::set_active(*control, on); };
}

}  // namespace

bool port_mapping_wanted(bool recording) {
  if (env_is("VEXLOR_PORT_MAPPING", "1")) return true;
  if (recording) return false;
  if (env_is("VEXLOR_PORT_MAPPING", "0")) return false;
  if (env_is("VEXLOR_TEST_QUIET", "1")) return false;
  return true;
}

core::Result<RuntimeHandle> start_runtime(const rtc::SocketAddress& first, const std::optional<rtc::SocketAddress>& ipv6,
                                          const Options& options, std::optional<rtc::EventSender> events,
                                          bool port_mapping) {
  auto bound = net::UdpSocket::bind(first);
  if (!bound) return std::unexpected(core::Error("UDP 소켓 열기", bound.error()));
  net::UdpSocket main_socket = std::move(*bound);
  const rtc::SocketAddress local = main_socket.local();
  logger()->info("UDP {}", local.to_string());

  std::optional<net::UdpSocket> second;
  if (ipv6) {
    if (auto b6 = net::UdpSocket::bind(*ipv6)) {
      logger()->info("UDP {}", b6->local().to_string());
      second = std::move(*b6);
    } else {
      logger()->warn("IPv6 UDP를 열지 못했다 {}: {}", ipv6->to_string(), b6.error().context());
    }
  }

  auto [capture_tx, capture_rx] = pipeline::capture_channel();
  auto [capture_events_tx, capture_events_rx] = core::channel<pipeline::CaptureEvent>(2);
  auto [audio_packets_tx, audio_packets_rx] = core::channel<audio::AudioPacket>(8);
  auto audio_tx = audio::spawn_audio_thread(audio_packets_tx);
  if (!audio_tx) return std::unexpected(audio_tx.error());

  auto [datagram_tx, datagram_rx] = core::channel<rtc::Datagram>(net::kDatagramQueueLimit);
  auto [rtc_tx, rtc_rx] = core::unbounded<rtc::RtcCommand>();

  auto capture = pipeline::spawn_capture_thread("capture", std::move(capture_rx), capture_events_tx, true);
  if (!capture) return std::unexpected(capture.error());
  capture->detach();

  // The STUN client sends from the main socket; its answers are taken out of
  // that socket's traffic by the claim hook, which posts what it learned to
  // rtc (its command sender also keeps rtc's command channel open while
  // "udp-rx" runs). The IPv6 socket's datagrams all go to rtc.
  auto stun_state = std::make_shared<stun::StunState>();
  auto [stun_wake_tx, stun_wake_rx] = core::channel<std::monostate>(1);
  if (auto r = stun::spawn_stun(main_socket, options.stun, stun_state, std::move(stun_wake_rx)); !r)
    return std::unexpected(r.error());

  std::optional<port_mapping::PortMapper> mapper;
  if (port_mapping) {
    auto started = port_mapping::start_port_mapping(local, [commands = rtc_tx](std::optional<rtc::SocketAddress> mapped) {
      (void)commands.send(rtc::cmd::MappingChanged{mapped});
    });
    if (started)
      mapper = std::move(*started);
    else
      logger()->warn("공유기 자동 연결을 준비하지 못했습니다: {}", started.error().context());
  }

  net::Claim claim_stun = [commands = rtc_tx, state = stun_state](std::span<const uint8_t> bytes,
                                                                   const rtc::SocketAddress& source) {
    auto mapped = stun::claim_stun_response(*state, source, bytes);
    if (!mapped) return false;
    (void)commands.send(rtc::cmd::StunObserved{source, *mapped});
    return true;
  };
  if (auto r = net::spawn_receive_thread("udp-rx", main_socket, datagram_tx, std::move(claim_stun)); !r)
    return std::unexpected(r.error());
  if (second)
    if (auto r = net::spawn_receive_thread("udp6-rx", *second, datagram_tx, nullptr); !r)
      return std::unexpected(r.error());

  give_back_left_keys();
  std::optional<rtc::SocketAddress> ipv6_addr;
  if (second) ipv6_addr = second->local();
  auto engine = std::make_unique<rtc::Engine>(rtc::EngineParts{.local_addr = local,
                                                               .ipv6_addr = ipv6_addr,
                                                               .send = net::socket_sender(std::move(main_socket), std::move(second)),
                                                               .capture_tx = capture_tx,
                                                               .audio_tx = *audio_tx,
                                                               .events_tx = events,
                                                               .stun_wake_tx = stun_wake_tx,
                                                               .input_worker = input_worker::spawn_input_worker(rtc::perf_add_input),
                                                               .port_mapping_active = port_mapping_switch(mapper),
                                                               .input_recording = record::input_recorder() != nullptr});
  try {
    std::thread([engine = std::move(engine),
                 rx = rtc::EngineReceivers{std::move(rtc_rx), std::move(datagram_rx), std::move(capture_events_rx),
                                           std::move(audio_packets_rx)}]() mutable {
      pthread_setname_np(pthread_self(), "rtc");
      rtc::run_engine(std::move(engine), std::move(rx));
      // The engine cannot work without its session loop: end the process so
      // that the application starts a new one instead of talking to nobody.
      core::exit_process(3);
    }).detach();
  } catch (const std::system_error& e) {
    return core::fail(e.what());
  }
  return RuntimeHandle{rtc_tx, local, std::move(mapper)};
}

core::Result<void> main_run(const std::vector<std::string>& args) {
  core::log::init();
  // Record-instead-of-inject is decided before anything else looks at input.
  (void)record::input_recorder();

  bool handled = false;
  auto shot = one_shot(args, handled);
  if (handled) return shot;

  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  auto parsed = parse_options(rest);
  if (!parsed) return std::unexpected(parsed.error());
  if (std::holds_alternative<HelpRequested>(*parsed)) {
    std::printf("%s\n", usage_text().c_str());
    core::exit_process(0);
  }
  Options options = std::get<Options>(*parsed);

  if (options.list || options.probe || options.bench)
    if (auto r = display_answers(); !r) return r;
  if (options.list) {
    const std::string text = pipeline::list_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return {};
  }
  if (options.probe) {
    auto probe = pipeline::run_probe(options.settings, 3.0);
    if (!probe) return std::unexpected(probe.error());
    const char* capture = std::getenv("VEXLOR_CAPTURE");
    const std::string line =
        pipeline::probe_line(*probe, capture != nullptr ? std::optional<std::string_view>(capture) : std::nullopt);
    std::fwrite(line.data(), 1, line.size(), stdout);
    return {};
  }
  if (options.bench) {
    auto bench = pipeline::run_bench(options.settings, 5.0);
    if (!bench) return std::unexpected(bench.error());
    const std::string line = pipeline::bench_line(*bench, options.settings);
    std::fwrite(line.data(), 1, line.size(), stdout);
    return {};
  }

  bool app_mode = options.stdio;
  if (!app_mode && !options.http) {
    if (rest.empty()) {
      std::printf("%s\n", usage_text().c_str());
      return {};
    }
    return core::fail("--stdio(앱 모드)나 --http <주소:포트>(측정 모드) 중 하나를 정한다\n" + usage_text());
  }

  rtc::SocketAddress first;
  std::optional<rtc::SocketAddress> ipv6;
  netwatch::WatchInputs watch{.live_sessions = rtc::live_session_count};
  if (options.bind) {
    first = socket_address(*options.bind, options.udp_port);
  } else {
    IpAddress ip;
    ip.family = AF_INET;
    auto v4 = netwatch::default_route_ipv4();
    if (v4)
      ip.v4 = *v4;
    else
      inet_pton(AF_INET, "127.0.0.1", &ip.v4);
    first = socket_address(ip, options.udp_port);
    watch.bound4 = ip.v4;
    if (std::getenv("VEXLOR_NO_IPV6") == nullptr) {
      if (auto v6 = netwatch::global_ipv6()) {
        watch.bound6 = *v6;
        IpAddress ip6;
        ip6.family = AF_INET6;
        ip6.v6 = *v6;
        ipv6 = socket_address(ip6, 0);
      }
    }
  }

  if (!app_mode) {
    // Measurement mode: no application, no port mapping, no confinement.
    auto runtime = start_runtime(first, ipv6, options, std::nullopt, false);
    if (!runtime) return std::unexpected(runtime.error());
    return signal_::serve_http(
        signal_::EndpointConfig{.http = *options.http, .defaults = options.settings,
                                .udp = runtime->local_addr.to_string()},
        runtime->rtc_tx);
  }

  auto events = control::spawn_events_writer();
  if (!events) return std::unexpected(events.error());
  auto runtime = start_runtime(first, ipv6, options, *events, port_mapping_wanted(record::input_recorder() != nullptr));
  if (!runtime) return std::unexpected(runtime.error());
  if (runtime->port_mapper) remove_mapping_on_exit(runtime->port_mapper->control);

  if (!options.bind) {
    watch.events = *events;
    // The watcher ends the process: nothing the viewer pressed may stay down,
    // and no way out waits longer than the stop bound.
    watch.release_input = [] { give_back_before_exit(nullptr); };
    netwatch::spawn_netwatch(std::move(watch));
  }
  auto clip_tx = clip::spawn_cursor_clip([] { return record::input_recorder() != nullptr; });
  if (!clip_tx) return std::unexpected(clip_tx.error());

  std::string udp = runtime->local_addr.to_string();
  // What the desktop tells within a short bound; a display server that does
  // not answer leaves the list empty, and "ready" goes out all the same.
  pipeline::DesktopReader desktop(pipeline::kDesktopWait, {}, pipeline::kDesktopWait);
  core::Json ready = pipeline::probe_json(udp, std::nullopt, "none", desktop.facts());
  ready["ev"] = "ready";
  events->send(std::move(ready));

  run_application_link(control::Link{.rtc_tx = runtime->rtc_tx, .events_tx = *events, .clip_tx = *clip_tx,
                                      .defaults = options.settings, .udp = udp},
                       stdin, runtime->port_mapper);
  return {};
}

void run_application_link(control::Link link, std::FILE* in, std::optional<port_mapping::PortMapper>& mapper) {
  // The link's stop releases what the viewer holds before anything slower:
  // removing a mapping at the router can take seconds.
  control::control_loop(std::move(link), in);
  if (mapper) port_mapping::stop_port_mapping(*mapper);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace main_
