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
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace signal_ {
namespace {

using Clock = std::chrono::steady_clock;

auto logger() { return core::log::get("vexlor_host::signal"); }

// How long one client may take to send its request head, and an authorised
// request its body (both are read side by side with every other client's:
// a slow one holds only its own connection).
constexpr std::chrono::seconds kHeadWait{10};
constexpr std::chrono::seconds kBodyWait{10};
// What one pass of the loop reads of a body at most: a client that sends as
// fast as the engine reads shares the loop with the others.
constexpr size_t kBodyPass = 65536;
// How long a response may take to be taken, and how long the rest of what a
// client sends is read and dropped after its response (closing a socket with
// unread bytes would reset the connection, and the client could lose the
// response).
constexpr std::chrono::seconds kRestWait{1};
// Connections held at once; a new one past this many lets the oldest go,
// one that is only being closed first.
constexpr size_t kConnectionsMax = 32;
// Connections the system keeps waiting to be taken, and so also the most
// that one pass of the loop takes from a listener.
constexpr int kBacklog = 64;

// One client's connection, from its head to its close.
struct Connection {
  enum class Phase { Head, Body, Closing };
  core::Fd fd;
  Phase phase = Phase::Head;
  std::string received;  // the head's bytes so far; then what came after it
  std::optional<RequestHead> head;
  std::optional<BodyReader> body;
  size_t dropped = 0;  // closing: bytes read and dropped
  Clock::time_point deadline;
};

enum class Read { More, Closed };

// Appends what the client sent so far, without waiting, up to `limit` bytes
// in `into`.
Read read_available(int fd, std::string& into, size_t limit) {
  char chunk[16384];
  while (into.size() < limit) {
    const ssize_t n = recv(fd, chunk, std::min(sizeof chunk, limit - into.size()), MSG_DONTWAIT);
    if (n > 0) {
      into.append(chunk, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Read::More : Read::Closed;
    }
  }
  return Read::More;
}

void send_response(int fd, const HttpResponse& r, bool head_only) {
  if (auto sent = respond_with_cors(fd, r.status, r.content_type, r.body, head_only); !sent)
    logger()->warn("HTTP 응답 실패: {}", sent.error().context());
  shutdown(fd, SHUT_WR);
}

// Answers and lets the connection go: what the client still sends is read
// and dropped for a moment.
void answer(Connection& c, const HttpResponse& r, bool head_only, Clock::time_point now) {
  send_response(c.fd.get(), r, head_only);
  c.phase = Connection::Phase::Closing;
  c.received.clear();
  c.received.shrink_to_fit();
  c.body.reset();
  c.deadline = now + kRestWait;
}

// A connection whose request never came whole.
void give_up(Connection& c, Clock::time_point now) {
  answer(c, HttpResponse{400, "text/plain", "요청을 읽지 못했다"}, false, now);
}

// A request ready for the endpoint: its head, and its body when it has one.
struct Ready {
  size_t index;
  HttpRequest request;
  bool body_complete;
};

// One step of a connection that the poll found readable, or whose deadline
// passed. A request that is ready to be served is appended to `ready`.
// False when the connection is done with.
bool step(Connection& c, size_t index, bool readable, Endpoint& endpoint, Clock::time_point now,
          std::vector<Ready>& ready) {
  using Phase = Connection::Phase;
  const int fd = c.fd.get();
  switch (c.phase) {
    case Phase::Head: {
      Read state = readable ? read_available(fd, c.received, kHeadLimit + 5) : Read::More;
      if (!head_received(c.received)) {
        if (state == Read::More && now < c.deadline) return true;
        give_up(c, now);
        return true;
      }
      c.head = take_head(c.received);
      if (!c.head) {
        give_up(c, now);
        return true;
      }
      // Method, path and token settle every request but an authorised
      // offer; its body is read only then.
      if (auto r = endpoint.answer_head(c.head->request)) {
        answer(c, *r, c.head->request.method == "HEAD", now);
        return true;
      }
      if (c.head->has_body() && c.head->expect_continue && !send_all(fd, kContinue)) {
        ready.push_back({index, std::move(c.head->request), false});
        return true;
      }
      c.body.emplace(*c.head);
      c.body->feed(c.received);
      c.received.clear();
      c.phase = Phase::Body;
      c.deadline = now + kBodyWait;
      readable = false;
      [[fallthrough]];
    }
    case Phase::Body: {
      const Read state = readable ? read_available(fd, c.received, kBodyPass) : Read::More;
      c.body->feed(c.received);
      c.received.clear();
      const auto body = c.body->state();
      if (body == BodyReader::State::More && state == Read::More && now < c.deadline) return true;
      c.head->request.body = c.body->take_body();
      ready.push_back({index, std::move(c.head->request), body == BodyReader::State::Complete});
      return true;
    }
    case Phase::Closing: {
      std::string dropped;
      Read state = readable ? read_available(fd, dropped, kBodyLimit) : Read::More;
      c.dropped += dropped.size();
      return state == Read::More && now < c.deadline && c.dropped < kDrainLimit;
    }
  }
  return false;
}

enum class Accepted { Connection, Nothing, ListenerGone };

Accepted accept_one(int listener, std::vector<Connection>& connections, Clock::time_point now) {
  core::Fd c(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!c.valid()) {
    // Nothing waiting, a connection that went away before it was taken, or a
    // passing shortage of descriptors: wait for the next one.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR || errno == EMFILE ||
        errno == ENFILE || errno == ENOBUFS || errno == ENOMEM || errno == EPROTO || errno == EPERM)
      return Accepted::Nothing;
    return Accepted::ListenerGone;
  }
  const timeval send_wait{.tv_sec = kRestWait.count(), .tv_usec = 0};
  setsockopt(c.get(), SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait);
  if (connections.size() >= kConnectionsMax) {
    auto closing = std::ranges::find(connections, Connection::Phase::Closing, &Connection::phase);
    if (closing == connections.end()) {
      closing = connections.begin();
      give_up(*closing, now);
    }
    connections.erase(closing);
  }
  connections.push_back(Connection{.fd = std::move(c), .deadline = now + kHeadWait});
  return Accepted::Connection;
}

HttpResponse text(int status, std::string body) { return {status, "text/plain", std::move(body)}; }

}  // namespace

Endpoint::Endpoint(EndpointConfig config, core::Sender<rtc::RtcCommand> rtc_tx, std::string token)
    : config_(std::move(config)), rtc_tx_(std::move(rtc_tx)), token_(std::move(token)) {}

std::optional<HttpResponse> Endpoint::answer_head(const HttpRequest& r) const {
  if (r.method == "OPTIONS") return HttpResponse{204, "text/plain", ""};
  if (r.method == "GET" && r.path == "/health") return text(200, "ok");
  bool guarded = (r.method == "GET" && r.path == "/status") || (r.method == "POST" && r.path == "/offer");
  if (!guarded) return text(404, "없음");
  if (!token_equal(query_value(r.query, "token").value_or(""), token_)) return text(403, "연결 토큰이 맞지 않다");
  if (r.method == "GET") return status();
  return std::nullopt;
}

HttpResponse Endpoint::handle(const HttpRequest& r, bool body_complete) {
  if (auto answer = answer_head(r)) return std::move(*answer);
  return offer(r, body_complete);
}

HttpResponse Endpoint::status() const {
  const auto& d = config_.defaults;
  const auto& list = desktop_.monitors();
  core::Json monitors = core::Json::array();
  for (const auto& m : list) monitors.push_back(pipeline::monitor_json(m));
  auto [driver, header] = pipeline::encoder_driver_info(list);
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

std::string bound_address_text(std::string_view text, uint16_t port) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || port == 0) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + std::to_string(port);
}

core::Result<Listeners> open_http(std::string_view text) {
  auto addrs = resolve_listen_address(text);
  if (!addrs) return std::unexpected(http_open_error(text, addrs.error().context()));
  Listeners l;
  for (auto a : *addrs) {
    // With port 0 the kernel picks the first socket's port; the others take
    // the same one, so that the port in the start line reaches all of them.
    if (a.port() == 0 && !l.fds.empty()) a.set_port(l.port());
    // Non-blocking: a connection that went away between poll and accept
    // must not leave the loop waiting in accept.
    core::Fd fd(socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return std::unexpected(http_open_error(text, std::strerror(errno)));
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a.is_ipv6()) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd.get(), a.raw(), a.raw_len()) != 0 || listen(fd.get(), kBacklog) != 0)
      return std::unexpected(http_open_error(text, std::strerror(errno)));
    l.fds.push_back(std::move(fd));
  }
  return l;
}

void serve_requests(Listeners& listeners, Endpoint& endpoint) {
  std::vector<Connection> connections;  // in the order of their arrival
  std::vector<pollfd> polls;
  std::vector<Ready> ready;
  while (true) {
    polls.clear();
    for (const auto& fd : listeners.fds) polls.push_back({fd.get(), POLLIN, 0});
    std::optional<Clock::time_point> first;
    for (const auto& c : connections) {
      polls.push_back({c.fd.get(), POLLIN, 0});
      if (!first || c.deadline < *first) first = c.deadline;
    }
    int timeout = -1;
    if (first) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - Clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
    }
    if (poll(polls.data(), polls.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const auto now = Clock::now();
    ready.clear();
    std::vector<bool> done(connections.size(), false);
    for (size_t i = 0; i < connections.size(); ++i) {
      const pollfd& p = polls[listeners.fds.size() + i];
      if (p.revents == 0 && now < connections[i].deadline) continue;
      done[i] = !step(connections[i], i, p.revents != 0, endpoint, now, ready);
    }
    // One request at a time, each to its end.
    for (auto& r : ready) {
      HttpResponse out = endpoint.handle(r.request, r.body_complete);
      answer(connections[r.index], out, r.request.method == "HEAD", Clock::now());
    }
    for (size_t i = connections.size(); i-- > 0;)
      if (done[i]) connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
    for (size_t l = 0; l < listeners.fds.size(); ++l) {
      if (polls[l].revents & (POLLERR | POLLNVAL | POLLHUP)) return;
      if (!(polls[l].revents & POLLIN)) continue;
      // Every connection that waits is taken, up to a backlog's worth.
      for (int n = 0; n < kBacklog; ++n) {
        const Accepted a = accept_one(polls[l].fd, connections, Clock::now());
        if (a == Accepted::ListenerGone) return;
        if (a == Accepted::Nothing) break;
      }
    }
  }
}

core::Result<void> serve_http(EndpointConfig config, core::Sender<rtc::RtcCommand> rtc_tx) {
  auto listeners = open_http(config.http);
  if (!listeners) return std::unexpected(listeners.error());
  auto token = new_token();
  if (!token) return std::unexpected(http_open_error(config.http, token.error().context()));
  logger()->info("연결 창구 http://{}/offer?token={} (UDP {})", bound_address_text(config.http, listeners->port()),
                 *token, config.udp);
  Endpoint endpoint(std::move(config), std::move(rtc_tx), *token);
  serve_requests(*listeners, endpoint);
  return {};
}

}  // namespace signal_
