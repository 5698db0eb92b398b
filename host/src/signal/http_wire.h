// The HTTP/1.1 wire of the measurement endpoint: one request read from a
// connected socket with bounded sizes and a deadline, one response written
// with the endpoint's fixed header list, then the connection is closed.
#pragma once

#include "core/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// A request head as parsed: the request without its body, and how the body
// comes.
struct RequestHead {
  HttpRequest request;  // body empty
  std::optional<uint64_t> content_length;
  bool chunked = false;
  bool expect_continue = false;

  bool has_body() const { return chunked || content_length.value_or(0) > 0; }
};

// Whether the bytes received so far settle the request head: it is complete,
// or it is already larger than a head may be.
bool head_received(std::string_view received);

// Takes the head (up to and with its blank line) off the front of
// `received`, leaving the bytes after it. nullopt when it is malformed or
// larger than kHeadLimit. Only once head_received.
std::optional<RequestHead> take_head(std::string& received);

// The body of a request, taken as its bytes arrive (Content-Length or
// chunked), cut at kBodyLimit. A chunked stream is followed to its last
// chunk and its trailer while no more than kDrainLimit bytes of it have come
// (every byte counts: sizes, extensions, chunks as they are announced,
// trailer fields); past that it is refused, or complete when the kept body
// is already cut. Of a declared length past kDrainLimit only the part that
// is kept is read.
class BodyReader {
 public:
  enum class State { More, Complete, Broken };

  explicit BodyReader(const RequestHead& head);
  // The next bytes of the stream; bytes after the body's end are ignored.
  State feed(std::string_view bytes);
  State state() const { return state_; }
  std::string take_body() { return std::move(body_); }

 private:
  enum class Step { Size, Data, DataEnd, Trailer };
  State run_chunked();
  State take_chunks(std::string_view& rest);
  // Counts n more bytes of the stream; false when they would take it past
  // kDrainLimit.
  bool count(uint64_t n);
  State past_limit() const;
  void keep(std::string_view bytes);

  bool chunked_;
  uint64_t left_ = 0;  // bytes of the current length or chunk still to come
  uint64_t seen_ = 0;  // chunked: bytes of the stream counted so far, at most kDrainLimit
  Step step_ = Step::Size;
  std::string pending_;  // chunked: bytes not yet taken apart
  std::string body_;
  State state_ = State::More;
};

// The interim answer to a head that asked to be told before its body is sent.
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Reads one request, waiting for it. nullopt when the peer sent no
// well-formed request head before the deadline (or closed). A body that
// cannot be read in full is delivered as far as it came; `body_complete`
// tells which.
struct ReadOutcome {
  std::optional<HttpRequest> request;
  bool body_complete = false;
};
ReadOutcome read_request(int fd, std::chrono::steady_clock::time_point deadline);

// The bytes of one response: status line, Content-Type, the four
// Access-Control headers, Cache-Control, Content-Length, Connection: close.
// head_only leaves the body out (answers to HEAD).
std::string response_text(int status, std::string_view content_type, std::string_view body, bool head_only);

// Writes all the bytes (waiting as the socket's send time-out allows).
bool send_all(int fd, std::string_view bytes);

// Sends one response with the fixed header list; the error text on failure.
core::Result<void> respond_with_cors(int fd, int status, std::string_view content_type, std::string_view body,
                                     bool head_only = false);

}  // namespace signal_
