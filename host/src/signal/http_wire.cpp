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

// Buffered reads from the socket, each bounded by the request's deadline.
class Reader {
 public:
  Reader(int fd, Clock::time_point deadline, std::string received)
      : fd_(fd), deadline_(deadline), buf_(std::move(received)) {}

  // Reads more bytes into the buffer; false on close, error or deadline.
  bool fill() {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      char chunk[16384];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  // The bytes up to the delimiter (at most `limit` of them), consumed with it.
  std::optional<std::string> until(std::string_view delimiter, size_t limit) {
    while (true) {
      auto end = buf_.find(delimiter);
      if (end != std::string::npos) {
        if (end > limit) return std::nullopt;
        std::string text = buf_.substr(0, end);
        buf_.erase(0, end + delimiter.size());
        return text;
      }
      if (buf_.size() > limit + delimiter.size() || !fill()) return std::nullopt;
    }
  }
  // The request head, without the blank line that ends it.
  std::optional<std::string> head() { return until("\r\n\r\n", kHeadLimit); }
  // One line ending in CRLF.
  std::optional<std::string> line(size_t limit) { return until("\r\n", limit); }

  // Reads n bytes, keeping those that fit below kBodyLimit in body and
  // dropping the rest; false when the stream ended first.
  bool take(uint64_t n, std::string& body) {
    while (n > 0) {
      if (buf_.empty() && !fill()) return false;
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, buf_.size()));
      size_t keep = std::min(k, kBodyLimit - std::min(kBodyLimit, body.size()));
      body.append(buf_, 0, keep);
      buf_.erase(0, k);
      n -= k;
    }
    return true;
  }

 private:
  int fd_;
  Clock::time_point deadline_;
  std::string buf_;
};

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

struct Head {
  HttpRequest request;
  std::optional<uint64_t> content_length;
  bool chunked = false;
  bool expect_continue = false;
};

std::optional<Head> parse_head(std::string_view text) {
  Head h;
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
  if (h.chunked && h.content_length) return std::nullopt;
  return h;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A chunked body, cut at kBodyLimit; the stream is followed to its last
// chunk while no more than kDrainLimit bytes have come.
bool read_chunked(Reader& in, std::string& body) {
  uint64_t seen = 0;
  while (true) {
    auto size_line = in.line(256);
    if (!size_line) return false;
    std::string_view digits = *size_line;
    digits = digits.substr(0, digits.find(';'));
    digits = trim(digits);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 16);
    if (ec != std::errc{} || p != digits.data() + digits.size() || digits.empty()) return false;
    if (n == 0) break;
    seen += n;
    if (seen > kDrainLimit) return body.size() >= kBodyLimit;
    if (!in.take(n, body)) return false;
    auto crlf = in.line(0);
    if (!crlf) return false;
  }
  while (true) {  // trailer fields up to the blank line
    auto trailer = in.line(kHeadLimit);
    if (!trailer) return false;
    if (trailer->empty()) return true;
  }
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
  return received.find("\r\n\r\n") != std::string_view::npos || received.size() > kHeadLimit + 4;
}

ReadOutcome read_request(int fd, Clock::time_point deadline) { return read_request(fd, {}, deadline); }

ReadOutcome read_request(int fd, std::string received, Clock::time_point deadline) {
  Reader in(fd, deadline, std::move(received));
  auto text = in.head();
  if (!text) return {};
  auto head = parse_head(*text);
  if (!head) return {};
  ReadOutcome out;
  bool has_body = head->chunked || head->content_length.value_or(0) > 0;
  if (has_body && head->expect_continue && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
    out.request = std::move(head->request);
    return out;
  }
  std::string& body = head->request.body;
  if (head->chunked) {
    out.body_complete = read_chunked(in, body);
  } else {
    uint64_t n = head->content_length.value_or(0);
    // Past the drain limit only the part that is kept is read.
    out.body_complete = in.take(n > kDrainLimit ? kBodyLimit : n, body);
  }
  out.request = std::move(head->request);
  return out;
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
  if (status != 204) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Connection: close\r\n\r\n";
  if (!head_only) r += body;
  return r;
}

core::Result<void> respond_with_cors(int fd, int status, std::string_view content_type, std::string_view body,
                                     bool head_only) {
  if (!send_all(fd, response_text(status, content_type, body, head_only))) return core::fail(std::strerror(errno));
  return {};
}

}  // namespace signal_
