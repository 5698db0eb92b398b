/*
 * Reads the app's newline-delimited JSON commands and dispatches each by its "cmd" word. Most
 * commands become rtc commands on the link's channel. Clipboard and keyboard requests go to
 * helpers created on first use. The loop stops at end of input, a read error, invalid UTF-8 or
 * "quit". A separate thread writes events as one JSON line each to standard output, and the
 * helpers below check and bound the numbers, ids and paths taken from commands.
 */
#include "control/link.h"

#include "control/stop_release.h"
#include "core/log.h"
#include "core/utf8.h"
#include "native/vxm.h"

#include <pthread.h>

#include <algorithm>
#include <functional>

#include <cmath>
#include <cstdlib>
#include <thread>

namespace control {
namespace {

auto logger() { return core::log::get("vexlor_host::control"); }

std::string trim(std::string_view s) {
  // The same six characters isspace accepts in the C locale.
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool is_absolute_path(const std::string& p) { return !p.empty() && p.front() == '/'; }

// Thread creation failure is logged rather than thrown, so a command never ends the loop; a null
// name leaves the thread unnamed.
void start_detached(const char* name, std::function<void()> body) {
  try {
    std::thread([name, body = std::move(body)] {
      if (name) pthread_setname_np(pthread_self(), name);
      body();
    }).detach();
  } catch (const std::system_error& e) {
    logger()->warn("스레드를 시작하지 못했다 {}: {}", name ? name : "timer", e.what());
  }
}

void send(Link& link, rtc::RtcCommand command) { link.rtc_tx.send(std::move(command)); }

void handle_offer(Link& link, const core::Json& c, const std::string& sid) {
  auto sdp = core::json_text(c, "sdp");
  if (!sdp) return;
  std::optional<SupportPolicy> support;
  if (const auto* s = core::json_field(c, "support")) {
    auto policy = support_policy_from_json(*s);
    // An invalid support policy sends an error event and no offer at all.
    if (!policy) {
      link.events_tx.send(core::Json{{"ev", "error"}, {"msg", "일회성 연결 권한이 잘못됐습니다"}, {"sid", sid}});
      return;
    }
    support = *policy;
  }
  std::optional<std::string> dir = core::json_text(c, "fileDir");
  // A bad fileDir (empty, over 1023 bytes or not absolute) is dropped, and the offer goes on
  // without a download directory.
  if (dir && (dir->empty() || dir->size() > 1023 || !is_absolute_path(*dir))) dir.reset();
  send(link, rtc::cmd::Offer{.reply = std::nullopt,
                             .sid = sid,
                             .sdp = *sdp,
                             .settings = overlay_opts(link.defaults, core::json_field(c, "opts")),
                             .download_dir = dir,
                             .support = support,
                             .features = parse_features(c)});
}

bool is_error_word(const std::string& w) {
  // Accepts 1..32 characters, each a lowercase ASCII letter or '_'.
  if (w.empty() || w.size() > 32) return false;
  for (char ch : w)
    if (!(ch == '_' || (ch >= 'a' && ch <= 'z'))) return false;
  return true;
}

}  // namespace

core::Result<EventSender> spawn_events_writer() {
  auto [tx, rx] = core::unbounded<rtc::ControlEvent>();
  try {
    // The thread owns the receiver and ends once recv returns nothing.
    std::thread([rx = std::move(rx)]() mutable {
      pthread_setname_np(pthread_self(), "events");
      events_writer(std::move(rx), stdout);
    }).detach();
  } catch (const std::system_error& e) {
    return core::fail(e.what());
  }
  return tx;
}

void events_writer(core::Receiver<rtc::ControlEvent> rx, std::FILE* out) {
  while (auto event = rx.recv()) {
    std::string line = core::dump_json(*event);
    line += '\n';
    // Locking the stream keeps each line whole against other stdio writers; a failed write or
    // flush stops the writer.
    flockfile(out);
    bool ok = fwrite_unlocked(line.data(), 1, line.size(), out) == line.size() && fflush_unlocked(out) == 0;
    funlockfile(out);
    if (!ok) return;
  }
}

ReadResult read_command_line(std::FILE* in) {
  char* buf = nullptr;
  size_t cap = 0;
  // errno is cleared so a real read failure can be told apart from end of input.
  errno = 0;
  ssize_t n = getline(&buf, &cap, in);
  if (n < 0) {
    bool failed = errno != 0 && !feof(in);
    free(buf);
    if (failed) return LineError{};
    return LineEnd{};
  }
  std::string line(buf, static_cast<size_t>(n));
  free(buf);
  // Strips "\n" and a "\r" before it; a last line without a newline is returned as read.
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return line;
}

Flow handle_line(Link& link, std::string_view raw) {
  std::string line = trim(raw);
  if (line.empty()) return Flow::Continue;
  auto parsed = core::parse_json(line);
  if (!parsed) {
    // Only the first 80 characters of the raw line are logged.
    logger()->warn("명령을 읽지 못했다: {}", truncate_chars(raw, 80));
    return Flow::Continue;
  }
  const core::Json& c = *parsed;
  // A missing sid or cmd becomes empty text.
  std::string sid = core::json_text(c, "sid").value_or("");
  std::string word = core::json_text(c, "cmd").value_or("");

  if (word == "offer") {
    handle_offer(link, c, sid);
  } else if (word == "close") {
    send(link, rtc::cmd::Close{sid});
  } else if (word == "candidate") {
    send(link, rtc::cmd::Candidate{sid, core::json_text(c, "candidate").value_or("")});
  } else if (word == "status") {
    send(link, rtc::cmd::Status{link.events_tx, link.udp});
  } else if (word == "permissions") {
    auto request = core::json_text(c, "request");
    // "screen" asks for permission 0 and "accessibility" for 1; a status follows whatever the
    // request was.
    if (request == std::optional<std::string>("screen")) vxm_request_permission(0);
    if (request == std::optional<std::string>("accessibility")) vxm_request_permission(1);
    send(link, rtc::cmd::Status{link.events_tx, link.udp});
  } else if (word == "netcheck") {
    auto id = core::json_uint(c, "id");
    if (!id) return Flow::Continue;
    send(link, rtc::cmd::NetcheckStart{});
    // The report is requested 1.5 seconds after the start, from a detached thread, so this loop
    // does not sleep.
    start_detached(nullptr, [tx = link.rtc_tx, events = link.events_tx, id = *id] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      tx.send(rtc::cmd::NetcheckReport{events, id});
    });
  } else if (word == "support-policy") {
    send(link, rtc::cmd::SupportPolicy{sid, core::json_bool(c, "input"), core::json_bool(c, "paused"),
                                       core::json_bool(c, "clipboard"), core::json_bool(c, "audio")});
  } else if (word == "assist-input-hold") {
    auto id = core::json_text(c, "id");
    auto hold = core::json_bool(c, "hold");
    if (!id || !hold) return Flow::Continue;
    send(link, rtc::cmd::AssistInputHold{sid, *id, *hold});
  } else if (word == "privacy") {
    auto on = core::json_bool(c, "on");
    if (!on) return Flow::Continue;
    send(link, rtc::cmd::PrivacyResult{sid, *on, collect_window_ids(core::json_field(c, "windows"))});
  } else if (word == "restart") {
    auto ok = core::json_bool(c, "ok");
    if (!ok) return Flow::Continue;
    auto error = core::json_text(c, "error");
    // An error word that fails is_error_word is dropped rather than forwarded.
    if (error && !is_error_word(*error)) error.reset();
    send(link, rtc::cmd::RestartResult{sid, *ok, error});
  } else if (word == "diag") {
    auto req = core::json_uint(c, "req");
    if (!req) return Flow::Continue;
    // Without an error text or an absolute path the result is this default error; an error text
    // takes precedence over a path.
    std::variant<std::string, core::Error> outcome = core::Error("묶음 경로 없음");
    if (auto error = core::json_text(c, "error")) {
      outcome = core::Error(truncate_chars(*error));
    } else if (auto path = core::json_text(c, "path"); path && is_absolute_path(*path)) {
      outcome = *path;
    }
    send(link, rtc::cmd::DiagResult{sid, *req, std::move(outcome)});
  } else if (word == "file-send") {
    auto req = core::json_uint(c, "req");
    // The id must fit in 32 bits before it is narrowed.
    if (!req || *req > UINT32_MAX) return Flow::Continue;
    std::variant<std::vector<std::string>, std::string> outcome;
    if (auto error = core::json_text(c, "error"))
      outcome = *error;
    else
      outcome = collect_absolute_paths(core::json_field(c, "paths"));
    send(link, rtc::cmd::FileSendResult{sid, static_cast<uint32_t>(*req), std::move(outcome)});
  } else if (word == "service") {
    auto id = core::json_uint(c, "id");
    if (!id) return Flow::Continue;
    start_detached("service-request", [events = link.events_tx, id = *id] {
      // Every service request is answered as unsupported, off this thread.
      events.send(core::Json{{"error", "unsupported"}, {"ev", "service"}, {"id", id}, {"ok", false}});
    });
  } else if (word == "clip") {
    // A missing or malformed rect is still sent, as an empty optional.
    if (link.clip_tx) link.clip_tx->send(parse_clip_rect(core::json_field(c, "rect")));
  } else if (word == "clipboard-version" || word == "clipboard-write-image") {
    // Answered by the thread "clipboard-app": this thread never waits on the clipboard.
    if (!core::json_uint(c, "id")) return Flow::Continue;
    // Commands without a numeric id never start the clipboard thread.
    if (!link.clipboard) link.clipboard = clipboard::spawn_app_clipboard(link.events_tx);
    clipboard::hand_app_clipboard(link.clipboard, std::move(*parsed), link.events_tx);
  } else if (word == "viewer-keyboard") {
    if (!link.keyboard) link.keyboard = std::make_shared<viewer_keyboard::ViewerKeyboard>(link.events_tx);
    viewer_keyboard::viewer_keyboard_request(*link.keyboard, c);
  } else if (word == "quit") {
    return Flow::Stop;
  } else {
    logger()->warn("모르는 명령 {}", word);
  }
  return Flow::Continue;
}

void control_loop(Link link, std::FILE* in) {
  // The keyboard exists before the loop so that the release below always has one to release.
  if (!link.keyboard) link.keyboard = std::make_shared<viewer_keyboard::ViewerKeyboard>(link.events_tx);
  while (true) {
    auto r = read_command_line(in);
    auto* line = std::get_if<std::string>(&r);
    // End of input, a read error and a line that is not valid UTF-8 all end the loop.
    if (line == nullptr || !core::valid_utf8(*line)) break;
    if (handle_line(link, *line) == Flow::Stop) break;
  }
  // The line comes after the release: an application that no longer reads
  // standard error holds up nothing but the releasing thread, and the link
  // ends within the bound whatever that thread waits on.
  release_within(kStopReleaseBound, std::move(link.keyboard),
                 [] { logger()->info("앱 연결이 끊겨 엔진을 끝낸다"); });
}

std::optional<ClipRect> parse_clip_rect(const core::Json* rect) {
  if (rect == nullptr || !rect->is_array()) return std::nullopt;
  auto numbers = collect_rect_numbers(*rect);
  // Non-numeric entries are skipped, so [1, "a", 2, 3, 4] still gives a rect.
  if (numbers.size() != 4) return std::nullopt;
  return ClipRect{numbers[0], numbers[1], numbers[2], numbers[3]};
}

std::vector<int32_t> collect_rect_numbers(const core::Json& array) {
  std::vector<int32_t> out;
  for (const auto& e : array) {
    if (!e.is_number()) continue;
    double d = e.is_number_unsigned()  ? static_cast<double>(e.get<uint64_t>())
               : e.is_number_integer() ? static_cast<double>(e.get<int64_t>())
                                       : e.get<double>();
    // NaN becomes 0, which the clamp below would not handle.
    if (std::isnan(d)) {
      out.push_back(0);
      continue;
    }
    d = std::round(d);  // half away from zero
    // Clamping before the cast keeps it defined: 1e12 becomes INT32_MAX and -2.5 rounds to -3.
    d = std::clamp(d, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX));
    out.push_back(static_cast<int32_t>(d));
  }
  return out;
}

std::vector<uint32_t> collect_window_ids(const core::Json* array) {
  std::vector<uint32_t> out;
  if (array == nullptr || !array->is_array()) return out;
  for (const auto& e : *array) {
    auto v = core::as_uint(e);
    // Only ids 1..UINT32_MAX are kept, and at most 16 of them.
    if (!v || *v < 1 || *v > UINT32_MAX) continue;
    out.push_back(static_cast<uint32_t>(*v));
    if (out.size() == 16) break;
  }
  return out;
}

std::string truncate_chars(std::string_view text, size_t n) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length; a continuation or invalid byte counts as one
    // character of one byte.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off at the end of the text is not read past; "héllo" with n = 2 gives "hé",
    // three bytes.
    i = std::min(text.size(), i + len);
    ++count;
  }
  return std::string(text.substr(0, i));
}

std::vector<std::string> collect_absolute_paths(const core::Json* array, size_t limit) {
  std::vector<std::string> out;
  if (array == nullptr || !array->is_array()) return out;
  for (const auto& e : *array) {
    // Non-strings and relative paths are skipped, and collection stops at limit paths.
    if (out.size() == limit) break;
    if (e.is_string() && is_absolute_path(e.get_ref<const std::string&>())) out.push_back(e.get<std::string>());
  }
  return out;
}

std::string count_text(int64_t count) { return std::to_string(count); }

}  // namespace control
