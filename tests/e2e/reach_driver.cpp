// Drives the reachability threads outside the engine, for the tests against
// real router and STUN daemons: one mode per run, commands on standard input,
// JSON lines on standard output, the threads' logs on standard error.
//
//   reach_driver map <ip:port>        port-mapping worker; "on", "off", "stop" ("started"
//                                     and "stopped" count the open descriptors)
//   reach_driver stun <ip:port> <server>...
//                                     STUN thread and a receive loop that claims
//                                     answers on the same socket; "wake"
//   reach_driver watch <ipv4> [ipv6]  network watcher; "sessions <n>"
#include "core/channel.h"
#include "core/json.h"
#include "core/log.h"
#include "netwatch/watch.h"
#include "port_mapping/worker.h"
#include "stun/client.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex out_mutex;

void emit(const core::Json& line) {
  std::lock_guard lock(out_mutex);
  std::printf("%s\n", core::dump_json(line).c_str());
  std::fflush(stdout);
}

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

int run_map(const webrtc::SocketAddr& bound) {
  auto mapper = port_mapping::start_port_mapping(bound, [](std::optional<webrtc::SocketAddr> a) {
    emit({{"ev", "mapped"}, {"addr", a ? core::Json(a->to_string()) : core::Json(nullptr)}});
  });
  if (!mapper) return 1;
  emit({{"ev", "started"}, {"worker", mapper->thread.has_value()}, {"fds", open_descriptors()}});
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "on" || line == "off") port_mapping::set_active(*mapper->control, line == "on");
    if (line == "stop") break;
  }
  auto t0 = std::chrono::steady_clock::now();
  port_mapping::stop_port_mapping(*mapper);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  emit({{"ev", "stopped"}, {"ms", ms}, {"fds", open_descriptors()}});
  return 0;
}

int run_stun(const webrtc::SocketAddr& bound, std::vector<std::string> servers) {
  auto socket = net::UdpSocket::bind(bound);
  if (!socket) return 1;
  auto state = std::make_shared<stun::StunState>();
  auto [wake_tx, wake_rx] = core::channel<std::monostate>(1);
  if (!stun::spawn_stun(*socket, std::move(servers), state, std::move(wake_rx))) return 1;
  // The same claim hook as the engine's main socket; the rest is media.
  auto [datagram_tx, datagram_rx] = core::channel<net::Datagram>(64);
  net::Claim claim = [state](std::span<const uint8_t> bytes, const webrtc::SocketAddr& source) {
    auto mapped = stun::claim_stun_response(*state, source, bytes);
    if (mapped) emit({{"ev", "stun"}, {"server", source.to_string()}, {"mapped", mapped->to_string()}});
    return mapped.has_value();
  };
  if (!net::spawn_receive_thread("udp-rx", *socket, datagram_tx, std::move(claim))) return 1;
  std::thread([rx = std::move(datagram_rx)]() mutable {
    while (auto d = rx.recv()) emit({{"ev", "media"}, {"from", d->source.to_string()}, {"bytes", d->data.size()}});
  }).detach();
  emit({{"ev", "started"}});
  std::string line;
  while (std::getline(std::cin, line))
    if (line == "wake") (void)wake_tx.try_send(std::monostate{});
  return 0;
}

int run_watch(const std::string& v4, const std::string& v6) {
  static std::atomic<uint64_t> sessions{0};
  auto [tx, rx] = core::unbounded<core::Json>();
  // VEXLOR_EVENTS_EVERY_MS: the events are taken only that often, as by a
  // writer thread that a loaded machine seldom runs.
  const char* every = std::getenv("VEXLOR_EVENTS_EVERY_MS");
  std::thread([rx = std::move(rx), every_ms = every ? std::atoi(every) : 0]() mutable {
    while (every_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
      while (auto e = rx.try_recv()) emit(*e);
    }
    while (auto e = rx.recv()) emit(*e);
  }).detach();
  netwatch::WatchInputs in;
  inet_pton(AF_INET, v4.c_str(), &in.bound4);
  if (!v6.empty()) {
    in6_addr a{};
    inet_pton(AF_INET6, v6.c_str(), &a);
    in.bound6 = a;
  }
  in.live_sessions = [] { return sessions.load(); };
  in.events = tx;
  in.release_input = [] { emit({{"ev", "release-input"}}); };
  netwatch::spawn_netwatch(std::move(in));
  emit({{"ev", "started"}});
  std::string line;
  while (std::getline(std::cin, line))
    if (line.starts_with("sessions ")) sessions = std::stoull(line.substr(9));
  // The watcher ends the process; without a change, standard input's end does.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  core::log::init();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "map") {
    auto bound = webrtc::SocketAddr::parse(args[1]);
    return bound ? run_map(*bound) : 2;
  }
  if (args.size() >= 2 && args[0] == "stun") {
    auto bound = webrtc::SocketAddr::parse(args[1]);
    return bound ? run_stun(*bound, std::vector<std::string>(args.begin() + 2, args.end())) : 2;
  }
  if (args.size() >= 2 && args[0] == "watch") return run_watch(args[1], args.size() > 2 ? args[2] : "");
  std::fprintf(stderr, "usage: reach_driver map|stun|watch ...\n");
  return 2;
}
