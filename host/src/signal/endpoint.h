// The HTTP measurement endpoint (--http): health, status and SDP offer to
// answer for a test page or tool. Every request is served to its end before
// the next is taken. POST /offer and GET /status need the token that is
// made at start and printed with the endpoint's URL: without it, any web
// page open in a browser on this machine could hand itself the screen and
// the input. What a request is, and whether it may go on, is decided from
// its head: only an authorised offer has its body read.
#pragma once

#include "settings/settings.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/fd.h"
#include "report/desktop.h"
#include "rtc/command.h"
#include "signal/http_wire.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace signal_ {

struct EndpointConfig {
  std::string http;  // the --http text as given
  control::StreamSettings defaults;
  std::string udp;  // the first UDP socket's address
};

struct HttpResponse {
  int status = 404;
  std::string content_type = "text/plain";
  std::string body;
};

// How long an offer waits for the session's answer.
inline constexpr std::chrono::seconds kOfferWait{5};

// Routing and the offer procedure, without sockets.
class Endpoint {
 public:
  Endpoint(EndpointConfig config, core::Sender<rtc::RtcCommand> rtc_tx, std::string token);

  // The response that the head (method, path, token) settles: every
  // request but an authorised offer, whose body is to be read; nullopt for
  // that one.
  std::optional<HttpResponse> answer_head(const HttpRequest& head) const;
  // The response to a whole request. body_complete false: the body could not
  // be read in full.
  HttpResponse handle(const HttpRequest& request, bool body_complete);

  const std::string& token() const { return token_; }

 private:
  HttpResponse status() const;
  HttpResponse offer(const HttpRequest& request, bool body_complete);

  EndpointConfig config_;
  core::Sender<rtc::RtcCommand> rtc_tx_;
  std::string token_;
  uint64_t next_offer_ = 1;
  // The display list of "/status": the endpoint's thread never waits on the
  // display server, only up to a short bound on this reader's worker.
  mutable pipeline::DesktopReader desktop_;
};

// The engine's defaults with the query's "fps", "vbv", "kbps", "preset",
// "codec" and "monitor" applied (no percent-decoding; values that do not
// fit are ignored).
control::StreamSettings apply_query(control::StreamSettings settings, std::string_view query);

// The value of the first "name=value" piece of the query with that name.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name);

// 256 random bits as 64 lower-case hex digits.
core::Result<std::string> new_token();
// Constant-time comparison (the time depends only on the lengths).
bool token_equal(std::string_view given, std::string_view token);

// The listening sockets of the endpoint.
class Listeners {
 public:
  std::vector<core::Fd> fds;
  // The port of the first socket, as bound.
  uint16_t port() const;
};

// The --http text (host or address, a colon, a port; IPv6 in brackets)
// resolved to socket addresses.
core::Result<std::vector<rtc::SocketAddress>> resolve_listen_address(std::string_view text);
core::Error http_open_error(std::string_view text, std::string_view cause);
core::Result<Listeners> open_http(std::string_view text);
// The --http text with the port the listeners were bound to (the kernel
// picks one for port 0); the text as given when the port is unknown.
std::string bound_address_text(std::string_view text, uint16_t port);

// Serves requests until no listener delivers any more. Every connection
// that waits is taken at each pass; heads, and the bodies of authorised
// offers, are read side by side in one poll loop, a bounded piece of each
// per pass, so that a client that sends slowly, not at all or faster than
// the engine reads holds only its own connection. A request whose
// head settles it is answered at once; a whole offer is then answered while
// the others wait (at most the offer's wait for the session).
void serve_requests(Listeners& listeners, Endpoint& endpoint);

// Opens the endpoint, logs its URL with the token and serves; success when
// the server stops delivering requests.
core::Result<void> serve_http(EndpointConfig config, core::Sender<rtc::RtcCommand> rtc_tx);

}  // namespace signal_
