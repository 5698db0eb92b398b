/*
 * Text and byte handling for the UPnP client, with no sockets involved. It builds SSDP searches,
 * HTTP requests and SOAP envelopes. It parses SSDP answers, http URLs, device descriptions, HTTP
 * responses with chunked or Content-Length bodies, and SOAP fault codes. XML is read by substring
 * search for the first plain open and close tag pair, with no attributes, namespaces or entity
 * decoding. Header matching runs on a lowercased copy of the header.
 */
#include "port_mapping/upnp_parse.h"

#include "core/utf8.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace upnp {
namespace {

using port_mapping::ErrorKind;
using port_mapping::invalid_data;

// The same six characters as the C locale's isspace, with no dependence on locale or on the sign
// of char.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII only; other bytes, including UTF-8 ones, pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view as_text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Decimal or hexadecimal digits with an optional leading '+', fitting T.
template <typename T>
std::optional<T> unsigned_number(std::string_view s, int base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Rejects signs, spaces and any 0x prefix before from_chars runs; overflow of T still fails
  // through from_chars. For example, "+0050" in base 10 gives 50, and "-1" gives nothing.
  for (char c : s) {
    bool digit = (c >= '0' && c <= '9') ||
                 (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!digit) return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Splits into lines at LF, dropping a CR before it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // Always yields at least one line: empty text gives one empty line, and "a\r\nb\n" gives "a",
  // "b" and "".
  while (true) {
    auto lf = text.find('\n');
    auto line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

bool service_type_ok(std::string_view t) {
  // The length must be 45 to 100, with one of the two WAN connection prefixes, and only letters,
  // digits, ':', '-' and '.'.
  if (t.size() <= 44 || t.size() > 100) return false;
  if (!t.starts_with("urn:schemas-upnp-org:service:WANIPConnection:") &&
      !t.starts_with("urn:schemas-upnp-org:service:WANPPPConnection:"))
    return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-' || c == '.';
  });
}

std::string lower_text(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

}  // namespace

std::string ssdp_search(std::string_view target) {
  std::string out = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ";
  out += target;
  out += "\r\n\r\n";
  return out;
}

std::optional<HttpUrl> parse_http_url(std::string_view text) {
  text = trim(text);
  if (text.size() <= 6 || !text.starts_with("http://")) return std::nullopt;
  text.remove_prefix(7);
  auto slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : text.substr(slash);
  uint16_t port = 80;
  std::string_view host = authority;
  // The last ':' splits host and port. Without one the port is 80; a port that is not decimal or
  // lies outside 1..65535 rejects the URL.
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    auto p = unsigned_number<uint32_t>(authority.substr(colon + 1), 10);
    if (!p || *p < 1 || *p > 65535) return std::nullopt;
    port = static_cast<uint16_t>(*p);
  }
  if (path.size() > 512) return std::nullopt;
  // The path must be printable ASCII without spaces, because it goes straight into the request
  // line.
  if (!std::all_of(path.begin(), path.end(), [](char c) { return c >= 33 && c <= 126; })) return std::nullopt;
  in_addr ip{};
  if (host.size() > 15 || inet_pton(AF_INET, std::string(host).c_str(), &ip) != 1) return std::nullopt;
  auto addr = SocketAddr::from_bytes(reinterpret_cast<const uint8_t*>(&ip.s_addr), 4, port);
  if (!addr) return std::nullopt;
  return HttpUrl{std::string(path), *addr};
}

std::optional<std::string> ssdp_location(std::string_view answer) {
  auto lines = lines_of(answer);
  // lines_of always yields a line. The status test accepts " 200" anywhere in that first line.
  std::string_view first = lines.front();
  if (first.size() < 7 || !first.starts_with("HTTP/1.") || first.find(" 200") == std::string_view::npos)
    return std::nullopt;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    // Header names compare case-insensitively. The split is at the first ':', so the URL's own
    // colons stay in the value; the first Location line wins.
    if (equals_ignore_case(trim(lines[i].substr(0, colon)), "location")) return std::string(trim(lines[i].substr(colon + 1)));
  }
  return std::nullopt;
}

std::optional<std::string> xml_text(std::string_view doc, std::string_view name) {
  // Only the exact tag matches, so a tag with attributes or a namespace prefix is not found. The
  // close tag is searched only after the open tag.
  const std::string open = fmt::format("<{}>", name), close = fmt::format("</{}>", name);
  auto start = doc.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  auto end = doc.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(trim(doc.substr(start, end - start)));
}

std::vector<ServiceEntry> description_services(std::string_view doc) {
  std::vector<ServiceEntry> out;
  size_t at = 0;
  while (true) {
    auto open = doc.find("<service>", at);
    if (open == std::string_view::npos) break;
    // 9 and 10 are the lengths of <service> and </service>. <serviceList> never matches because
    // '>' must follow the name.
    auto close = doc.find("</service>", open + 9);
    if (close == std::string_view::npos) break;
    auto block = doc.substr(open + 9, close - open - 9);
    at = close + 10;
    auto type = xml_text(block, "serviceType");
    auto control = xml_text(block, "controlURL");
    // Entries missing either field, or whose type is not one of the two WAN connection services,
    // are dropped.
    if (!type || !control || !service_type_ok(*type)) continue;
    bool ip = type->starts_with("urn:schemas-upnp-org:service:WANIPConnection:");
    out.push_back({std::move(*type), std::move(*control), ip});
  }
  // Stable, so WANIPConnection entries come first and document order holds within each kind.
  std::stable_sort(out.begin(), out.end(), [](const ServiceEntry& a, const ServiceEntry& b) { return a.wan_ip && !b.wan_ip; });
  return out;
}

std::optional<HttpUrl> resolve_control_url(const HttpUrl& base, std::string_view control) {
  if (control.size() > 6 && control.starts_with("http://")) return parse_http_url(control);
  std::string origin = "http://" + base.addr.to_string();
  // A control URL starting with '/' is joined to the base's address. Any other is taken relative
  // to the base path's directory: for example, base path "/d/desc.xml" with "ctl" gives "/d/ctl".
  if (control.starts_with("/")) return parse_http_url(origin + std::string(control));
  auto last = base.path.rfind('/');
  std::string dir = last == std::string::npos ? "/" : base.path.substr(0, last + 1);
  return parse_http_url(origin + dir + std::string(control));
}

std::optional<size_t> find_header_end(std::span<const uint8_t> bytes) {
  // The position of the first blank line; the body starts four bytes later.
  auto pos = as_text(bytes).find("\r\n\r\n");
  if (pos == std::string_view::npos) return std::nullopt;
  return pos;
}

std::optional<size_t> content_length(std::string_view lower_header) {
  for (auto line : lines_of(lower_header)) {
    line = trim(line);
    // Expects a lowercased header; 15 is the length of "content-length:". Only the first such line
    // counts.
    if (line.starts_with("content-length:")) return unsigned_number<size_t>(trim(line.substr(15)), 10);
  }
  return std::nullopt;
}

std::optional<uint16_t> status_code_word(std::string_view first_line) {
  // Takes the second word split on white space, for example 200 from "HTTP/1.1 200 OK"; fewer
  // words give nothing.
  size_t i = 0, word = 0;
  while (i < first_line.size()) {
    while (i < first_line.size() && is_space(first_line[i])) ++i;
    size_t start = i;
    while (i < first_line.size() && !is_space(first_line[i])) ++i;
    if (i == start) break;
    if (++word == 2) {
      auto code = unsigned_number<uint32_t>(first_line.substr(start, i - start), 10);
      if (!code || *code > 65535) return std::nullopt;
      return static_cast<uint16_t>(*code);
    }
  }
  return std::nullopt;
}

bool response_complete(std::span<const uint8_t> bytes) {
  auto end = find_header_end(bytes);
  if (!end) return false;
  auto length = content_length(lower_text(as_text(bytes.first(*end))));
  // Without Content-Length a response never counts as complete, so the reader waits for the peer
  // to close.
  return length && bytes.size() - (*end + 4) >= *length;
}

MapResult<std::vector<uint8_t>> decode_chunked(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> out;
  std::string_view text = as_text(bytes);
  size_t at = 0;
  while (true) {
    // Each round reads a hex size line, dropping any ';' extension, then that many bytes plus two
    // for the line end. Size 0 ends the body and trailers are not read. For example,
    // "5\r\nhello\r\n0\r\n\r\n" gives "hello".
    if (text.size() - at < 2) return invalid_data("chunk 머리가 없다");
    auto crlf = text.find("\r\n", at);
    if (crlf == std::string_view::npos) return invalid_data("chunk 머리가 없다");
    std::string_view line = text.substr(at, crlf - at);
    if (!core::valid_utf8(line)) return invalid_data("chunk 크기");
    line = trim(line.substr(0, line.find(';')));
    auto size = unsigned_number<uint64_t>(line, 16);
    if (!size) return invalid_data("chunk 크기");
    if (*size == 0) return out;
    size_t data = crlf + 2;
    // The chunk and the two bytes after it must be present, and the decoded total must stay within
    // kBodyLimit.
    if (*size > text.size() - data || text.size() - data - *size < 2 || out.size() + *size > kBodyLimit)
      return invalid_data("chunk 길이");
    out.insert(out.end(), bytes.begin() + static_cast<ptrdiff_t>(data), bytes.begin() + static_cast<ptrdiff_t>(data + *size));
    at = data + *size + 2;
  }
}

MapResult<HttpResponse> parse_http_response(std::span<const uint8_t> bytes) {
  auto end = find_header_end(bytes);
  if (!end) return invalid_data("HTTP 머리가 없다");
  // Lowercased once, so the status line, Transfer-Encoding and Content-Length are all matched in
  // lowercase.
  std::string header = lower_text(as_text(bytes.first(*end)));
  auto status = status_code_word(lines_of(header).front());
  if (!status) return invalid_data("HTTP 상태");
  auto rest = bytes.subspan(*end + 4);
  std::vector<uint8_t> body(rest.begin(), rest.end());
  // Chunked is recognised only as this exact text, with one space after the colon.
  if (header.find("transfer-encoding: chunked") != std::string::npos) {
    auto decoded = decode_chunked(rest);
    if (!decoded) return std::unexpected(decoded.error());
    body = std::move(*decoded);
  }
  // A Content-Length shorter than the body trims it; a longer one leaves the body as received.
  if (auto length = content_length(header); length && *length < body.size()) body.resize(*length);
  if (body.size() > kBodyLimit) return invalid_data("UPnP 응답이 너무 크다");
  return HttpResponse{*status, std::string(body.begin(), body.end())};
}

std::string http_request(std::string_view method, const HttpUrl& url,
                         const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  std::string out = std::string(method) + " " + url.path + " HTTP/1.1\r\nHost: " + url.addr.to_string() +
                    "\r\nConnection: close\r\nUser-Agent: Vexlor UPnP/1.0\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  if (method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string soap_envelope(std::string_view service_type, std::string_view action, const SoapArgs& args) {
  std::string out =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
  out += std::string(action) + " xmlns:u=\"" + xml_escape(service_type) + "\">";
  // Argument values are escaped. The action and argument names go in as they stand, so they must
  // be plain element names.
  for (const auto& [name, value] : args) out += "<" + name + ">" + xml_escape(value) + "</" + name + ">";
  out += "</u:" + std::string(action) + "></s:Body></s:Envelope>";
  return out;
}

std::optional<uint16_t> soap_error_code(std::string_view body) {
  auto text = xml_text(body, "errorCode");
  if (!text) return std::nullopt;
  auto code = unsigned_number<uint32_t>(*text, 10);
  if (!code || *code > 65535) return std::nullopt;
  return static_cast<uint16_t>(*code);
}

port_mapping::MapError soap_fault(uint16_t status, std::string_view body) {
  auto code = soap_error_code(body);
  if (!code) return {ErrorKind::Other, "UPnP HTTP " + std::to_string(status)};
  // Codes 718 and 725 get their own kinds, so upnp_map_port can try another port or fall back to a
  // permanent lease. Other codes keep their number in the text, which upnp_unmap compares against.
  if (*code == 718) return {ErrorKind::AlreadyExists, "UPnP 718 포트 충돌"};
  if (*code == 725) return {ErrorKind::Unsupported, "UPnP 725 영구 임대만"};
  return {ErrorKind::Other, "UPnP 오류 " + std::to_string(*code)};
}

std::array<uint16_t, 4> port_candidates(uint16_t suggested, std::optional<uint16_t> mapped, uint16_t local_port,
                                        uint32_t pid) {
  // The first candidate is the suggested port, else the last mapped port, else the local port.
  uint16_t first = suggested != 0 ? suggested : mapped ? *mapped : local_port;
  uint32_t h = static_cast<uint32_t>(local_port) * 2654435761u + pid;
  // Derived ports fall in 49152..65151. For example, local_port 0 and pid 1000 give h = 1000 and
  // the ports 50152, 58071 and 49990.
  auto derived = [&](uint32_t add) { return static_cast<uint16_t>(49152 + ((h + add) % 16000)); };
  return {first, derived(0), derived(7919), derived(15838)};
}

bool usable_external_ipv4(uint32_t h) {
  // h is in host order. This rejects all zeros, all ones, a first byte of 127, and a top nibble of
  // 0xE (the multicast range).
  return h != 0 && h != 0xFFFFFFFFu && (h >> 24) != 127 && (h >> 28) != 0xE;
}

}  // namespace upnp
