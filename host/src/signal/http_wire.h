// The HTTP/1.1 wire of the measurement endpoint: one request read from a
// connected socket with bounded sizes and a deadline, one response written
// with the endpoint's fixed header list, then the connection is closed.
#pragma once

#include "core/error.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace signal_ {

// Bodies longer than this are cut here; what follows is read and dropped.
inline constexpr size_t kBodyLimit = 262144;
// A request head (request line and headers) larger than this is refused.
inline constexpr size_t kHeadLimit = 16384;
// At most this much of a long body is read and dropped before the
// connection is closed anyway.
inline constexpr size_t kDrainLimit = 16u << 20;

struct HttpRequest {
  std::string method;
  std::string path;   // the target up to the first "?"
  std::string query;  // what follows the "?", empty without one
  std::string body;   // at most kBodyLimit bytes
};

// Reads one request. nullopt when the peer sent no well-formed request head
// before the deadline (or closed). A body that cannot be read in full is
// delivered as far as it came; `body_complete` tells which.
struct ReadOutcome {
  std::optional<HttpRequest> request;
  bool body_complete = false;
};
ReadOutcome read_request(int fd, std::chrono::steady_clock::time_point deadline);
// The same for a request whose first bytes were already received (its head,
// read side by side with other clients' heads).
ReadOutcome read_request(int fd, std::string received, std::chrono::steady_clock::time_point deadline);

// Whether the bytes received so far settle the request head: it is complete,
// or it is already larger than a head may be.
bool head_received(std::string_view received);

// The bytes of one response: status line, Content-Type, the four
// Access-Control headers, Cache-Control, Content-Length, Connection: close.
// head_only leaves the body out (answers to HEAD).
std::string response_text(int status, std::string_view content_type, std::string_view body, bool head_only);

// Sends one response with the fixed header list; the error text on failure.
core::Result<void> respond_with_cors(int fd, int status, std::string_view content_type, std::string_view body,
                                     bool head_only = false);

}  // namespace signal_
