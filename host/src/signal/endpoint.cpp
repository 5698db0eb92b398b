#include "signal/endpoint.h"

#include "codec/codec.h"
#include "control/link.h"
#include "core/decimal.h"
#include "core/json.h"
#include "core/log.h"
#include "core/utf8.h"
#include "pipeline/monitors.h"
#include "report/report.h"

#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace signal_ {
namespace {

using Clock = std::chrono::steady_clock;

auto logger() { return core::log::get("vexlor_host::signal"); }

// How long one client may take to send its request.
constexpr std::chrono::seconds kRequestWait{10};

HttpResponse text(int status, std::string body) { return {status, "text/plain", std::move(body)}; }

}  // namespace

Endpoint::Endpoint(EndpointConfig config, core::Sender<rtc::RtcCommand> rtc_tx, std::string token)
    : config_(std::move(config)), rtc_tx_(std::move(rtc_tx)), token_(std::move(token)) {}

HttpResponse Endpoint::handle(const HttpRequest& r, bool body_complete) {
  if (r.method == "OPTIONS") return {204, "text/plain", ""};
  if (r.method == "GET" && r.path == "/health") return text(200, "ok");
  bool guarded = (r.method == "GET" && r.path == "/status") || (r.method == "POST" && r.path == "/offer");
  if (!guarded) return text(404, "없음");
  if (!token_equal(query_value(r.query, "token").value_or(""), token_)) return text(403, "연결 토큰이 맞지 않다");
  return r.method == "GET" ? status() : offer(r, body_complete);
}

HttpResponse Endpoint::status() const {
  const auto& d = config_.defaults;
  core::Json monitors = core::Json::array();
  if (auto list = pipeline::list_monitors(true))
    for (const auto& m : *list) monitors.push_back(pipeline::monitor_json(m));
  auto [driver, header] = pipeline::encoder_driver_info();
  core::Json body{{"defaults",
                   {{"codec", codec::codec_json(d.codec)},
                    {"fps", d.fps},
                    {"kbps", d.bitrate / 1000},
                    {"monitor", d.monitor},
                    {"preset", d.preset},
                    {"vbv", d.vbv_frames}}},
                  {"monitors", monitors},
                  {"name", "vexlor-host"},
                  {"nvenc", {{"driver", driver}, {"header", header}}},
                  {"udp", config_.udp},
                  {"version", pipeline::kVersion}};
  return {200, "application/json", core::dump_json(body)};
}

HttpResponse Endpoint::offer(const HttpRequest& r, bool body_complete) {
  if (!body_complete || !core::valid_utf8(r.body)) return text(400, "본문을 읽지 못했다");
  auto [reply_tx, reply_rx] = core::channel<std::variant<std::string, core::Error>>(1);
  std::string sid = "http-" + std::to_string(next_offer_);
  bool sent = rtc_tx_.send(rtc::cmd::Offer{.reply = std::move(reply_tx),
                                           .sid = sid,
                                           .sdp = r.body,
                                           .settings = apply_query(config_.defaults, r.query),
                                           .download_dir = std::nullopt,
                                           .support = std::nullopt,
                                           .features = control::Features{}});
  if (!sent) return text(503, "엔진이 멈췄다");
  ++next_offer_;
  auto reply = reply_rx.recv_for(kOfferWait);
  if (!reply) return text(504, "응답 시간 초과");
  if (auto* answer = std::get_if<std::string>(&*reply)) return {201, "application/sdp", std::move(*answer)};
  return text(400, std::get<core::Error>(*reply).context());
}

control::StreamSettings apply_query(control::StreamSettings s, std::string_view query) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = piece.substr(0, eq), value = piece.substr(eq + 1);
    if (name == "monitor") {
      s.monitor = std::string(value);
    } else if (name == "codec") {
      if (auto c = codec::parse_codec(value)) s.codec = *c;
    } else if (auto n = core::parse_u32_decimal(value)) {
      if (name == "fps") s.fps = std::clamp<uint32_t>(*n, 1, 240);
      if (name == "vbv") s.vbv_frames = std::clamp<uint32_t>(*n, 1, 30);
      if (name == "kbps") s.bitrate = std::clamp<uint32_t>(*n, 500, 200000) * 1000;
      if (name == "preset") s.preset = std::clamp<uint32_t>(*n, 1, 7);
    }
  }
  return s;
}

std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) return piece.substr(eq + 1);
  }
  return std::nullopt;
}

core::Result<std::string> new_token() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::fail(std::string("난수를 얻지 못했다: ") + std::strerror(errno));
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

bool token_equal(std::string_view given, std::string_view token) {
  // Every byte of the token is looked at, whatever was given.
  unsigned diff = given.size() == token.size() ? 0u : 1u;
  for (size_t i = 0; i < token.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned>(g ^ static_cast<unsigned char>(token[i]));
  }
  return diff == 0 && !token.empty();
}

uint16_t Listeners::port() const {
  if (fds.empty()) return 0;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fds.front().get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  auto a = rtc::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  return a ? a->port() : 0;
}

int Listeners::accept_next() {
  std::vector<pollfd> polls;
  for (const auto& fd : fds) polls.push_back({fd.get(), POLLIN, 0});
  while (!polls.empty()) {
    int r = poll(polls.data(), polls.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    for (auto& p : polls) {
      if (p.revents & (POLLERR | POLLNVAL | POLLHUP)) return -1;
      if (!(p.revents & POLLIN)) continue;
      int c = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return c;
      // A connection that went away before it was taken, or a passing
      // shortage of descriptors: wait for the next one.
      if (errno == ECONNABORTED || errno == EINTR || errno == EAGAIN || errno == EMFILE || errno == ENFILE ||
          errno == ENOBUFS || errno == ENOMEM || errno == EPROTO || errno == EPERM)
        continue;
      return -1;
    }
  }
  return -1;
}

core::Error http_open_error(std::string_view text, std::string_view cause) {
  return core::Error("HTTP " + std::string(text) + " 열기 실패: " + std::string(cause));
}

core::Result<std::vector<rtc::SocketAddress>> resolve_listen_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return core::fail("invalid socket address");
  std::string host(text.substr(0, colon)), port(text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || port.empty()) return core::fail("invalid socket address");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) return core::fail(gai_strerror(rc));
  std::vector<rtc::SocketAddress> out;
  for (auto* a = found; a != nullptr; a = a->ai_next)
    if (auto s = rtc::SocketAddress::from_sockaddr(a->ai_addr, a->ai_addrlen))
      if (std::find(out.begin(), out.end(), *s) == out.end()) out.push_back(*s);
  freeaddrinfo(found);
  if (out.empty()) return core::fail("no address");
  return out;
}

core::Result<Listeners> open_http(std::string_view text) {
  auto addrs = resolve_listen_address(text);
  if (!addrs) return std::unexpected(http_open_error(text, addrs.error().context()));
  Listeners l;
  for (const auto& a : *addrs) {
    core::Fd fd(socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(http_open_error(text, std::strerror(errno)));
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a.is_ipv6()) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd.get(), a.raw(), a.raw_len()) != 0 || listen(fd.get(), 16) != 0)
      return std::unexpected(http_open_error(text, std::strerror(errno)));
    l.fds.push_back(std::move(fd));
  }
  return l;
}

void serve_requests(Listeners& listeners, Endpoint& endpoint) {
  while (true) {
    core::Fd connection(listeners.accept_next());
    if (!connection.valid()) return;
    const int fd = connection.get();
    auto in = read_request(fd, Clock::now() + kRequestWait);
    if (in.request) {
      HttpResponse out = endpoint.handle(*in.request, in.body_complete);
      if (auto sent = respond_with_cors(fd, out.status, out.content_type, out.body, in.request->method == "HEAD");
          !sent)
        logger()->warn("HTTP 응답 실패: {}", sent.error().context());
    } else if (auto sent = respond_with_cors(fd, 400, "text/plain", "요청을 읽지 못했다"); !sent) {
      logger()->warn("HTTP 응답 실패: {}", sent.error().context());
    }
    shutdown(fd, SHUT_WR);
  }
}

core::Result<void> serve_http(EndpointConfig config, core::Sender<rtc::RtcCommand> rtc_tx) {
  auto listeners = open_http(config.http);
  if (!listeners) return std::unexpected(listeners.error());
  auto token = new_token();
  if (!token) return std::unexpected(http_open_error(config.http, token.error().context()));
  logger()->info("연결 창구 http://{}/offer?token={} (UDP {})", config.http, *token, config.udp);
  Endpoint endpoint(std::move(config), std::move(rtc_tx), *token);
  serve_requests(*listeners, endpoint);
  return {};
}

}  // namespace signal_
