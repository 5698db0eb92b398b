/*
 * Reads one HTTP/1.1 request from a connected socket and writes one response. fill waits on poll
 * against a deadline and appends what arrives. head_received and take_head find the blank line,
 * and parse_head turns the request line and header fields into a RequestHead. BodyReader then
 * takes the body as bytes come: it counts down a Content-Length, or for a chunked body it steps
 * through size line, data, CRLF and trailer, keeping any unparsed tail in pending_ between feeds.
 * read_request runs these in that order, and response_text with send_all builds and writes the
 * reply.
 */
#include "signal/http_wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace signal_ {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for more bytes and appends them; false on close, error or deadline.
bool fill(int fd, std::string& buf, Clock::time_point deadline) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Each poll waits at most one second, so the deadline is checked again on the next pass; the
    // cap also keeps the cast to int in range. A timeout or EINTR loops back.
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    char chunk[16384];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A return of zero from recv is an orderly close by the peer.
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The request line is split at its first and last space. For example, "GET /status?x=1 HTTP/1.1"
// gives method GET, path /status and query x=1. With only one space, sp1 equals sp2 and the head
// is refused.
std::optional<RequestHead> parse_head(std::string_view text) {
  RequestHead h;
  auto eol = text.find("\r\n");
  std::string_view request_line = text.substr(0, eol);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  h.request.method = std::string(request_line.substr(0, sp1));
  std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!request_line.substr(sp2 + 1).starts_with("HTTP/") || target.empty()) return std::nullopt;
  auto q = target.find('?');
  h.request.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) h.request.query = std::string(target.substr(q + 1));

  // Every later line must be a field with a colon. Content-Length must be all digits and may
  // repeat only with the same value. Transfer-Encoding may only be chunked. Expect is noted, and
  // other fields are ignored.
  std::string_view rest = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view field = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    auto colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = field.substr(0, colon), value = trim(field.substr(colon + 1));
    if (same_word(name, "content-length")) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc{} || p != value.data() + value.size()) return std::nullopt;
      if (h.content_length && *h.content_length != n) return std::nullopt;
      h.content_length = n;
    } else if (same_word(name, "transfer-encoding")) {
      if (!same_word(value, "chunked")) return std::nullopt;
      h.chunked = true;
    } else if (same_word(name, "expect")) {
      h.expect_continue = same_word(value, "100-continue");
    }
  }
  // A head that gives both framings is refused.
  if (h.chunked && h.content_length) return std::nullopt;
  return h;
}

// The line at the front of `rest` (at most `limit` bytes before its CRLF),
// taken off with its CRLF; "more" while it may still come, "broken" when it
// cannot.
enum class LineRead { Line, More, Broken };
LineRead take_line(std::string_view& rest, size_t limit, std::string_view& line) {
  auto end = rest.find("\r\n");
  // Without a CRLF, a line can still complete only while at most limit+2 bytes are waiting. With
  // limit 0, a lone "\r" is More, while "ab\r" is Broken.
  if (end == std::string_view::npos) return rest.size() > limit + 2 ? LineRead::Broken : LineRead::More;
  if (end > limit) return LineRead::Broken;
  line = rest.substr(0, end);
  rest.remove_prefix(end + 2);
  return LineRead::Line;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

}  // namespace

bool head_received(std::string_view received) {
  // A head with no blank line is also settled once it is over kHeadLimit+4 bytes, so take_head
  // refuses it instead of the reader waiting for more.
  return received.find("\r\n\r\n") != std::string_view::npos || received.size() > kHeadLimit + 4;
}

std::optional<RequestHead> take_head(std::string& received) {
  auto end = received.find("\r\n\r\n");
  if (end == std::string::npos || end > kHeadLimit) return std::nullopt;
  auto head = parse_head(std::string_view(received).substr(0, end));
  // The head and its blank line are removed, and what is left is the start of the body.
  received.erase(0, end + 4);
  return head;
}

BodyReader::BodyReader(const RequestHead& head) : chunked_(head.chunked) {
  if (chunked_) return;
  // With neither Content-Length nor chunked, the body is empty and complete at once.
  const uint64_t n = head.content_length.value_or(0);
  // Past the drain limit only the part that is kept is read.
  left_ = n > kDrainLimit ? kBodyLimit : n;
  if (left_ == 0) state_ = State::Complete;
}

void BodyReader::keep(std::string_view bytes) {
  // Only the room left under kBodyLimit is appended, and the min keeps the subtraction from
  // wrapping below zero.
  body_.append(bytes.substr(0, kBodyLimit - std::min(kBodyLimit, body_.size())));
}

BodyReader::State BodyReader::feed(std::string_view bytes) {
  if (state_ != State::More) return state_;
  if (!chunked_) {
    // Bytes beyond the declared length are dropped.
    const size_t k = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size()));
    keep(bytes.substr(0, k));
    left_ -= k;
    if (left_ == 0) state_ = State::Complete;
    return state_;
  }
  pending_.append(bytes);
  state_ = run_chunked();
  if (state_ != State::More) pending_.clear();
  return state_;
}

BodyReader::State BodyReader::run_chunked() {
  // Taken apart in place; what is left waits for the next bytes.
  std::string_view rest = pending_;
  const State state = take_chunks(rest);
  // rest views pending_, so the bytes consumed are pending_'s size minus rest's size.
  pending_.erase(0, pending_.size() - rest.size());
  return state;
}

bool BodyReader::count(uint64_t n) {
  // The check is written as a subtraction so that seen_ plus n cannot overflow; seen_ stays at or
  // below kDrainLimit.
  if (n > kDrainLimit - seen_) return false;
  seen_ += n;
  return true;
}

BodyReader::State BodyReader::past_limit() const {
  // Hitting the drain limit still counts as success when the kept body is already full, because it
  // would be cut there anyway.
  return body_.size() >= kBodyLimit ? State::Complete : State::Broken;
}

BodyReader::State BodyReader::take_chunks(std::string_view& rest) {
  std::string_view line;
  // Takes the next line and counts it, CRLF included; the state to give when
  // the stream stops there.
  auto next_line = [&](size_t limit) -> std::optional<State> {
    const auto read = take_line(rest, limit, line);
    if (read != LineRead::Line) return read == LineRead::More ? State::More : State::Broken;
    if (!count(line.size() + 2)) return past_limit();
    return std::nullopt;
  };
  while (true) {
    switch (step_) {
      case Step::Size: {
        // The size line is limited to 256 bytes, and extensions after ';' are dropped. For
        // example, "1a;x=y" gives 26.
        if (auto stop = next_line(256)) return *stop;
        const std::string_view digits = trim(line.substr(0, line.find(';')));
        uint64_t n = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 16);
        if (ec != std::errc{} || p != digits.data() + digits.size() || digits.empty()) return State::Broken;
        if (n == 0) {
          step_ = Step::Trailer;
          break;
        }
        // The chunk's data counts as it is announced.
        if (!count(n)) return past_limit();
        left_ = n;
        step_ = Step::Data;
        break;
      }
      case Step::Data: {
        if (rest.empty()) return State::More;
        const size_t k = static_cast<size_t>(std::min<uint64_t>(left_, rest.size()));
        keep(rest.substr(0, k));
        rest.remove_prefix(k);
        left_ -= k;
        if (left_ == 0) step_ = Step::DataEnd;
        break;
      }
      case Step::DataEnd: {
        // The limit of 0 means the data must be followed directly by a CRLF.
        if (auto stop = next_line(0)) return *stop;
        step_ = Step::Size;
        break;
      }
      case Step::Trailer: {  // trailer fields up to the blank line
        if (auto stop = next_line(kHeadLimit)) return *stop;
        // Trailer fields are counted toward the drain limit but not kept; a blank line ends the
        // body.
        if (line.empty()) return State::Complete;
        break;
      }
    }
  }
}

ReadOutcome read_request(int fd, Clock::time_point deadline) {
  std::string received;
  while (!head_received(received))
    if (!fill(fd, received, deadline)) return {};
  auto head = take_head(received);
  if (!head) return {};
  ReadOutcome out;
  // When the 100 Continue cannot be sent, the request comes back with an empty body and
  // body_complete false.
  if (head->has_body() && head->expect_continue && !send_all(fd, kContinue)) {
    out.request = std::move(head->request);
    return out;
  }
  BodyReader body(*head);
  std::string more = std::move(received);
  // Bytes left after the head are fed first. After that, more is cleared before each fill, because
  // fill appends and each feed must see only the new bytes.
  while (body.feed(more) == BodyReader::State::More) {
    more.clear();
    if (!fill(fd, more, deadline)) break;
  }
  // A close or a passed deadline mid-body leaves a partial body with body_complete false.
  out.body_complete = body.state() == BodyReader::State::Complete;
  head->request.body = body.take_body();
  out.request = std::move(head->request);
  return out;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send is treated as failure so the loop cannot spin forever.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string response_text(int status, std::string_view content_type, std::string_view body, bool head_only) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  r += "Content-Type: ";
  r += content_type;
  r += "\r\n"
       "Access-Control-Allow-Origin: *\r\n"
       "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
       "Access-Control-Allow-Headers: Content-Type\r\n"
       "Access-Control-Allow-Private-Network: true\r\n"
       "Cache-Control: no-store\r\n";
  // A 204 carries no Content-Length.
  if (status != 204) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Connection: close\r\n\r\n";
  // For HEAD, the Content-Length still gives the size of the body that is left out.
  if (!head_only) r += body;
  return r;
}

core::Result<void> respond_with_cors(int fd, int status, std::string_view content_type, std::string_view body,
                                     bool head_only) {
  // errno still holds the value set by the failed send inside send_all.
  if (!send_all(fd, response_text(status, content_type, body, head_only))) return core::fail(std::strerror(errno));
  return {};
}

}  // namespace signal_
