// What the session announces on "ctl": "started" with the session's
// capabilities, and the cursor shape and visibility.
#include "report/report.h"
#include "rtc/engine.h"
#include "rtc/log.h"

namespace rtc {
namespace {

// One 32-bit FNV-1a pass over n bytes, continuing from hash; the caller seeds it with the offset
// basis 2166136261.
uint32_t fnv1a(uint32_t hash, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * 16777619u;
  return hash;
}

// Standard base64 with '=' padding. Example: the single byte 'M' gives "TQ==".
std::string base64(const std::vector<uint8_t>& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = in[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

core::Json Engine::started_message(const pipeline::CaptureStarted& started,
                                   const std::vector<pipeline::MonitorInfo>& monitors) const {
  const auto& s = *session_;
  const auto& f = s.terms.features;
  const Grants g = grants();
  const bool view_only = f.view_only;
  const bool no_policy = !s.terms.support;
  const bool clipboard_worker = has_clipboard_worker();
  // A recorded paste key carries the viewer's text into the record instead.
  const bool paste = grants_of(s.terms, clipboard_worker || parts_.input_recording).clipboard;

  // The order of checks sets the reason. A granted feature has none, and a present policy gives
  // "assist". An Os hint wins over view-only, which gives "role". Any other hint gives its word.
  // Otherwise "host" means switched on but not granted, and "plan" means off.
  auto why_of = [&](bool available, std::optional<control::FeatureReason> hint, bool switched_on) -> std::optional<std::string> {
    if (available) return std::nullopt;
    if (!no_policy) return "assist";
    if (hint == control::FeatureReason::Os) return "os";
    if (view_only) return "role";
    if (hint) return std::string(control::reason_word(*hint));
    return switched_on ? "host" : "plan";
  };
  core::Json why = core::Json::object();
  if (auto w = why_of(g.privacy, f.why.privacy, f.privacy)) why["privacy"] = *w;
  if (auto w = why_of(g.files, f.why.file, f.file)) why["file"] = *w;
  if (auto w = why_of(g.restart, f.why.restart, f.reboot)) why["restart"] = *w;
  why["multiMonitor"] = no_policy ? "os" : "assist";
  if (!no_policy) {
    why["spread"] = "assist";
  } else if (!f.multi_monitor) {
    auto hint = f.why.multi_monitor;
    // spread is set when a policy is present, or when there is none and multi-monitor is off; it
    // is absent otherwise.
    why["spread"] = hint == control::FeatureReason::Server ? "server" : hint == control::FeatureReason::Login ? "login" : "plan";
  }

  core::Json list = core::Json::array();
  for (const auto& m : monitors) list.push_back(pipeline::monitor_json(m));
  auto [driver, header] = pipeline::encoder_driver_info(monitors);
  core::Json m{
      {"t", "started"},
      {"monitor", pipeline::monitor_json(started.monitor)},
      {"monitors", list},
      {"encoder", pipeline::encoder_settings_json(pipeline::encoder_settings(started))},
      {"clipboardPaste", paste},
      {"clipboardSync", g.clipboard},
      {"platform", pipeline::kPlatform},
      {"nvenc", {{"driver", driver}, {"header", header}}},
      {"textInput", !view_only},
      {"privacy", g.privacy},
      {"privacyOn", s.media.privacy_on},
      {"file", g.files},
      {"restart", g.restart},
      {"restartAuto", f.restart_auto},
      {"why", why},
  };
  if (no_policy) {
    m["clipboardImage"] = !view_only && clipboard_worker;
    m["pauseVideo"] = true;
  }
  if (view_only) m["viewOnly"] = true;
  if (g.monitor_switch) {
    m["monitorSwitch"] = true;
    // The overview shows the main display and one further display per extra video line.
    const size_t tracks = s.monitor.tracks.size();
    // The size check comes first, so the subtraction cannot wrap. Example: 3 monitors and 2 tracks
    // gives 2 <= 2 and the overview is offered; 3 monitors and 1 track does not.
    if (monitors.size() >= 2 && monitors.size() - 1 <= tracks) m["monitorOverview"] = true;
    if (tracks > 0) {
      m["monitorOverviewInput"] = true;
      // The limit counts the main stream plus one per extra track.
      m["monitorOverviewLimit"] = tracks + 1;
      if (no_policy) m["monitorSpread"] = true;
    }
  }
  return m;
}

void Engine::on_ctl_open() {
  send_cursor();
  // A visible_sent of 2 means nothing has been sent yet, so no visibility message is sent.
  if (cursor_.visible_sent != 2) send_ctl(core::Json{{"t", "cursorvis"}, {"v", cursor_.visible_sent == 1}});
}

void Engine::send_cursor_shape(const pipeline::CursorShape& shape) {
  uint32_t hash = 2166136261u;
  // Size and hot spot are fed byte by byte, low byte first, so the id does not depend on host byte
  // order; the pixels follow, and an identical shape gives the same id.
  for (uint32_t v : {shape.width, shape.height, shape.hot_x, shape.hot_y}) {
    uint8_t le[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                     static_cast<uint8_t>(v >> 24)};
    hash = fnv1a(hash, le, 4);
  }
  hash = fnv1a(hash, shape.rgba.data(), shape.rgba.size());
  core::Json m{{"t", "cursor"}, {"id", hash}, {"w", shape.width}, {"h", shape.height},
               {"hx", shape.hot_x}, {"hy", shape.hot_y}, {"rgba", base64(shape.rgba)}};
  // The message and id are kept so that on_ctl_open can send them again on a new control channel.
  cursor_.cursor = std::pair{core::dump_json(m), hash};
  send_cursor();
}

void Engine::send_cursor() {
  if (!session_ || !cursor_.cursor) return;
  auto [text, id] = *cursor_.cursor;
  auto& sent = session_->media.cursor_ids_sent;
  // The viewer already holds this shape, so only its id is sent.
  if (!sent.insert(id).second) {
    send_ctl(core::Json{{"t", "cursor"}, {"id", id}});
    return;
  }
  // A shape the viewer's message limit cannot carry is not sent as a shape:
  // the viewer keeps the cursor it has, and the shape does not count as sent.
  if (text.size() > session_->rtc->max_message_size()) {
    sent.erase(id);
    logger()->warn("세션 {} 커서 모양이 뷰어 메시지 한도보다 커서 보내지 않는다: {}바이트", session_->sid, text.size());
    return;
  }
  // On a failed send the id is forgotten, so a later call sends the full shape again.
  if (!send_ctl(text)) sent.erase(id);
}

void Engine::send_cursor_visibility() {
  // The pointer is on a shown display when it is on any of the streams'.
  uint8_t combined = cursor_.main_visible;
  if (session_ && session_->monitor.overview)
    for (const auto& v : session_->monitor.overview->views)
      if (v.cursor_visible == 1 || (v.cursor_visible == 0 && combined == 2)) combined = v.cursor_visible;
  // Nothing is sent while the state is unknown or unchanged since the last message.
  if (combined == 2 || combined == cursor_.visible_sent) return;
  cursor_.visible_sent = combined;
  send_ctl(core::Json{{"t", "cursorvis"}, {"v", combined == 1}});
}

}  // namespace rtc
