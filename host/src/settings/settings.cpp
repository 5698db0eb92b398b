/*
 * Turns the viewer's JSON into session records: the features and their why-hints from an offer, a
 * support policy given either as an object or as a positional array, and stream-setting overrides
 * laid over a copy of the defaults. Support-policy parsing is the only reader that can fail: it
 * returns an error for unknown keys, a wrong shape or a non-boolean flag. The other readers are
 * lenient. A missing or mistyped option mostly leaves the incoming value as it was, and
 * out-of-range numbers are either clamped or ignored, depending on the field.
 */
#include "settings/settings.h"

#include <algorithm>
#include <cctype>

namespace control {
namespace {

// One table serves both directions: reason_word maps an enumerator to its word and parse_reason
// maps a word back. Adding a reason here updates both, and the match is case-sensitive.
constexpr std::pair<std::string_view, FeatureReason> kReasonWords[] = {
    {"plan", FeatureReason::Plan}, {"os", FeatureReason::Os},     {"role", FeatureReason::Role},
    {"login", FeatureReason::Login}, {"assist", FeatureReason::Assist}, {"host", FeatureReason::Host},
    {"server", FeatureReason::Server},
};

// The size check comes first because the three-iterator std::equal assumes b is at least as long
// as a. The unsigned char cast keeps tolower defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Clamping happens in 64 bits before narrowing, so a kbps of 5000000000 becomes 200000 rather than
// a wrapped value.
uint32_t clamp_u32(uint64_t v, uint64_t lo, uint64_t hi) { return static_cast<uint32_t>(std::clamp(v, lo, hi)); }

// Both keys are required. Values above UINT32_MAX saturate instead of wrapping, and each caller
// applies its own range afterwards.
std::optional<Size> read_size(const core::Json& value) {
  auto w = core::json_uint(value, "w");
  auto h = core::json_uint(value, "h");
  if (!w || !h) return std::nullopt;
  return Size{static_cast<uint32_t>(std::min<uint64_t>(*w, UINT32_MAX)),
              static_cast<uint32_t>(std::min<uint64_t>(*h, UINT32_MAX))};
}

std::optional<bool> read_policy_bool(const core::Json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

// "all", or {"all": null}; absent or null means no monitor. False when invalid.
bool read_policy_monitor(const core::Json* v, std::optional<SupportMonitor>& out) {
  // Resetting first means a rejected value leaves out empty rather than holding an earlier All.
  out.reset();
  if (v == nullptr || v->is_null()) return true;
  // Only these two exact shapes count, so "ALL" or {"all": null, "x": 1} is rejected.
  bool all = (v->is_string() && v->get_ref<const std::string&>() == "all") ||
             (v->is_object() && v->size() == 1 && v->contains("all") && (*v)["all"].is_null());
  if (all) out = SupportMonitor::All;
  return all;
}

}  // namespace

std::string_view reason_word(FeatureReason r) {
  for (auto [word, reason] : kReasonWords)
    if (reason == r) return word;
  return "";
}

std::optional<VdisplayMode> parse_vdisplay_mode(std::string_view word) {
  if (iequals(word, "off")) return VdisplayMode::Off;
  if (iequals(word, "auto")) return VdisplayMode::Auto;
  if (iequals(word, "always")) return VdisplayMode::Always;
  return std::nullopt;
}

std::optional<FeatureReason> parse_reason(const core::Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& word = value->get_ref<const std::string&>();
  // "assist" is refused here even though the table holds it, so an offer cannot set it;
  // reason_word still returns the word.
  if (word == "assist") return std::nullopt;  // only the engine sets it
  for (auto [w, reason] : kReasonWords)
    if (word == w) return reason;
  return std::nullopt;
}

// An absent or non-object "why" leaves every hint empty, and a non-array "features" leaves every
// flag false. Non-string entries in the list never match.
Features parse_features(const core::Json& offer) {
  Features f;
  f.view_only = core::json_bool(offer, "viewOnly").value_or(false);
  f.restart_auto = core::json_bool(offer, "restartAuto").value_or(false);
  if (const auto* why = core::json_field(offer, "why"); why && why->is_object()) {
    f.why.privacy = parse_reason(core::json_field(*why, "privacy"));
    f.why.file = parse_reason(core::json_field(*why, "file"));
    f.why.restart = parse_reason(core::json_field(*why, "restart"));
    f.why.multi_monitor = parse_reason(core::json_field(*why, "multiMonitor"));
  }
  if (const auto* list = core::json_field(offer, "features"); list && list->is_array()) {
    auto holds = [&](std::string_view word) {
      return std::any_of(list->begin(), list->end(),
                         [&](const core::Json& e) { return e.is_string() && e.get_ref<const std::string&>() == word; });
    };
    f.file = holds("file");
    f.privacy = holds("privacy");
    f.multi_monitor = holds("multiMonitor");
    f.reboot = holds("rebootReconnect");
  }
  return f;
}

core::Result<SupportPolicy> support_policy_from_json(const core::Json& value) {
  // The slots are input, clipboard, audio and monitor in that order for both shapes; a null slot
  // means the value was absent.
  const core::Json* fields[4] = {};
  if (value.is_object()) {
    for (const auto& [key, _] : value.items())
      if (key != "input" && key != "clipboard" && key != "audio" && key != "monitor")
        return core::fail("모르는 키 " + key);
    fields[0] = core::json_field(value, "input");
    fields[1] = core::json_field(value, "clipboard");
    fields[2] = core::json_field(value, "audio");
    fields[3] = core::json_field(value, "monitor");
  } else if (value.is_array()) {
    // A three-element array leaves the monitor slot null, which reads as no monitor; a fourth
    // element supplies it.
    if (value.size() < 3 || value.size() > 4) return core::fail("원소 수가 맞지 않는다");
    for (size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
  } else {
    return core::fail("객체나 배열이 아니다");
  }
  SupportPolicy p;
  // A missing key in object form fails exactly like a value of the wrong type.
  bool* flags[3] = {&p.input, &p.clipboard, &p.audio};
  for (int i = 0; i < 3; ++i) {
    auto b = fields[i] ? read_policy_bool(*fields[i]) : std::nullopt;
    if (!b) return core::fail("참거짓 값이 없다");
    *flags[i] = *b;
  }
  if (!read_policy_monitor(fields[3], p.monitor)) return core::fail("모니터 값이 잘못됐다");
  return p;
}

StreamSettings overlay_opts(StreamSettings s, const core::Json* opts) {
  if (opts == nullptr || !opts->is_object()) return s;
  const core::Json& o = *opts;
  // Only four-character words are examined. "auto" and "h265" pick H265, "h264" picks H264, and
  // anything else keeps the incoming codec.
  if (auto codec = core::json_text(o, "codec"); codec && codec->size() == 4) {
    if (*codec == "auto" || *codec == "h265") s.codec = codec::Codec::H265;
    if (*codec == "h264") s.codec = codec::Codec::H264;
  }
  // The clamp and the multiplication by 1000 turn a kbps of 300 into 500000 bits per second; the
  // top of 200000 gives 200000000, which fits in uint32_t.
  if (auto kbps = core::json_uint(o, "kbps")) s.bitrate = clamp_u32(*kbps, 500, 200000) * 1000;
  if (auto fps = core::json_uint(o, "fps")) s.fps = clamp_u32(*fps, 1, 240);
  if (auto monitor = core::json_text(o, "monitor")) s.monitor = *monitor;
  if (const auto* d = core::json_field(o, "display")) {
    // An out-of-range display is ignored; an in-range one is rounded down to even sizes, so
    // 1921x1081 becomes 1920x1080.
    if (auto size = read_size(*d); size && size->first >= 640 && size->first <= 7680 && size->second >= 480 &&
                                   size->second <= 4320)
      s.display = Size{size->first & ~1u, size->second & ~1u};
  }
  // Unlike "display", an invalid "view" clears any earlier view. A small one is raised to 640x360
  // before evening, so 100x50 becomes 640x360.
  if (const auto* v = core::json_field(o, "view")) {
    auto size = read_size(*v);
    if (size && size->first >= 2 && size->first <= 7680 && size->second >= 2 && size->second <= 4320)
      s.view = Size{std::max<uint32_t>(size->first, 640) & ~1u, std::max<uint32_t>(size->second, 360) & ~1u};
    else
      s.view.reset();
  }
  if (auto mp = core::json_uint(o, "maxPixels"); mp && *mp >= 230400 && *mp <= 33177600)
    s.max_pixels = static_cast<uint32_t>(*mp);
  if (auto vd = core::json_text(o, "vdisplay"))
    if (auto mode = parse_vdisplay_mode(*vd)) s.vdisplay = *mode;
  // Any of the three keys replaces the whole request: pressed and suspended go back to false, and
  // scale is kept only within 100..500.
  if (o.contains("displayMatch") || o.contains("match") || o.contains("scale")) {
    Request r;
    r.allowed = core::json_text(o, "displayMatch") == std::optional<std::string>("on");
    r.on = core::json_bool(o, "match").value_or(false);
    if (auto scale = core::json_uint(o, "scale"); scale && *scale >= 100 && *scale <= 500)
      r.scale = static_cast<uint32_t>(*scale);
    s.matching = r;
  }
  if (auto fw = core::json_uint(o, "feedbackWindow"); fw && *fw <= UINT32_MAX) s.feedback_window = static_cast<uint32_t>(*fw);
  return s;
}

}  // namespace control
