/*
 * Turns the native monitor JSON into MonitorInfo records, and turns records back into JSON or
 * text. Any missing, mistyped or repeated key fails the whole list. find_monitor runs
 * list_monitors, which reads and parses the list, and then match_monitor. The missing-monitor
 * error is built from two fixed pieces so that is_monitor_missing can recognize it later.
 */
#include "pipeline/monitors.h"

#include "native/vxm.h"

#include <fmt/format.h>

#include <limits>
#include <set>

namespace pipeline {

namespace {

// A missing monitor's error, around the wanted monitor's name.
constexpr std::string_view kMissingBefore = "모니터 ";
constexpr std::string_view kMissingAfter = "를 찾지 못했습니다";

// This label is set on each listed monitor, because the JSON does not carry it.
constexpr std::string_view kConnection = "X11";

// Values above the uint32 maximum are rejected rather than truncated.
std::optional<uint32_t> read_u32(const core::Json& obj, const char* key) {
  auto v = core::json_uint(obj, key);
  if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// Accepts unsigned and signed JSON integers within the int32 range. Floats, strings and
// out-of-range values give nothing.
std::optional<int32_t> read_i32(const core::Json& obj, const char* key) {
  const core::Json* v = core::json_field(obj, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    return static_cast<int32_t>(u);
  }
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(i);
  }
  return std::nullopt;
}

// `index` is zero-based and shown from 1. Every field except displayName is required, and the
// first bad key ends the read. connection and indirect are never read here.
core::Result<MonitorInfo> read_monitor(const core::Json& obj, size_t index) {
  auto missing = [&](const char* key) {
    return core::fail(fmt::format("{}번째 화면의 \"{}\" 값이 없거나 잘못되었습니다", index + 1, key));
  };
  if (!obj.is_object()) return core::fail(fmt::format("{}번째 화면이 객체가 아닙니다", index + 1));
  MonitorInfo m;
  auto name = core::json_text(obj, "name");
  if (!name) return missing("name");
  m.name = *name;
  // displayName may be absent, but when present it must be a string.
  if (const core::Json* dn = core::json_field(obj, "displayName")) {
    if (!dn->is_string()) return missing("displayName");
    m.displayName = dn->get<std::string>();
  }
  struct U32Field {
    const char* key;
    uint32_t* out;
  };
  // This table runs the same range check over the six unsigned fields, in order.
  for (auto [key, out] : {U32Field{"number", &m.number}, U32Field{"width", &m.width}, U32Field{"height", &m.height},
                          U32Field{"layoutWidth", &m.layoutWidth}, U32Field{"layoutHeight", &m.layoutHeight},
                          U32Field{"display_id", &m.display_id}}) {
    auto v = read_u32(obj, key);
    if (!v) return missing(key);
    *out = *v;
  }
  auto left = read_i32(obj, "left");
  if (!left) return missing("left");
  auto top = read_i32(obj, "top");
  if (!top) return missing("top");
  m.left = *left;
  m.top = *top;
  auto adapter = core::json_text(obj, "adapter");
  if (!adapter) return missing("adapter");
  m.adapter = *adapter;
  auto primary = core::json_bool(obj, "primary");
  if (!primary) return missing("primary");
  auto rotated = core::json_bool(obj, "rotated");
  if (!rotated) return missing("rotated");
  auto vexlor = core::json_bool(obj, "vexlor");
  if (!vexlor) return missing("vexlor");
  m.primary = *primary;
  m.rotated = *rotated;
  m.vexlor = *vexlor;
  return m;
}

// Writes a code point as 1 to 4 bytes. lossy_utf8 only passes values up to 0x10FFFF outside the
// surrogate range.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Copies ASCII bytes as they are and decodes multibyte sequences. A lead byte outside C2–F4 has
// need 0, so it becomes one U+FFFD per byte. Overlong forms, surrogates and values above 0x10FFFF
// are rejected by the checks below.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t need = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3, cp = b & 0x07, min = 0x10000;
    }
    size_t j = 1;
    bool ok = need > 0;
    for (; ok && j <= need; ++j) {
      // A sequence cut off at the end of the input is invalid.
      if (i + j >= bytes.size()) {
        ok = false;
        break;
      }
      auto c = static_cast<unsigned char>(bytes[i + j]);
      if ((c & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      append_utf8(out, cp);
      i += need + 1;
    } else {
      out += "\xEF\xBF\xBD";
      // Skip the lead byte and the continuation bytes read so far.
      i += j;
    }
  }
  return out;
}

// display_id, connection and indirect are never written.
core::Json monitor_json(const MonitorInfo& m) {
  core::Json j = core::Json::object();
  j["name"] = m.name;
  if (m.displayName) j["displayName"] = *m.displayName;
  j["number"] = m.number;
  j["primary"] = m.primary;
  j["left"] = m.left;
  j["top"] = m.top;
  j["width"] = m.width;
  j["height"] = m.height;
  j["layoutWidth"] = m.layoutWidth;
  j["layoutHeight"] = m.layoutHeight;
  j["adapter"] = m.adapter;
  j["rotated"] = m.rotated;
  j["vexlor"] = m.vexlor;
  return j;
}

void to_json(core::Json& j, const MonitorInfo& m) { j = monitor_json(m); }

core::Result<std::vector<MonitorInfo>> parse_monitor_list(std::string_view text) {
  // nlohmann keeps the last of repeated keys; the display list must not have
  // any, so the parser reports them.
  std::vector<std::set<std::string>> seen;
  bool repeated = false;
  // Keeps a stack with one key set per open object. A key that is already in the innermost set
  // marks the list as repeated.
  auto watch = [&](int, core::Json::parse_event_t event, core::Json& parsed) {
    switch (event) {
      case core::Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case core::Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case core::Json::parse_event_t::key:
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) repeated = true;
        break;
      default:
        break;
    }
    // Returning true keeps every parsed value. The repeat flag is checked after parsing.
    return true;
  };
  auto parsed = core::parse_json(text, watch);
  const std::string context = "화면 목록 형식";
  if (!parsed) return std::unexpected(core::Error(context).caused_by("JSON으로 읽을 수 없습니다"));
  const core::Json& value = *parsed;
  // The checks run in order: JSON syntax, then repeated keys, then array shape, then each record.
  if (repeated) return std::unexpected(core::Error(context).caused_by("같은 키가 두 번 있습니다"));
  if (!value.is_array()) return std::unexpected(core::Error(context).caused_by("배열이 아닙니다"));
  std::vector<MonitorInfo> list;
  list.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    auto m = read_monitor(value[i], i);
    if (!m) return std::unexpected(core::Error(context, m.error()));
    list.push_back(std::move(*m));
  }
  return list;
}

core::Result<std::vector<MonitorInfo>> list_monitors(bool with_names) {
  // The native side returns an owned C string. It is copied through lossy_utf8, so the parser gets
  // valid UTF-8, and then freed with vxm_free.
  char* raw = vxm_monitors_json(with_names ? 1 : 0);
  if (raw == nullptr) return core::fail("화면 목록을 읽지 못했습니다");
  std::string text = lossy_utf8(raw);
  vxm_free(raw);
  auto list = parse_monitor_list(text);
  if (!list) return list;
  for (auto& m : *list) m.connection = kConnection;
  return list;
}

std::optional<MonitorInfo> match_monitor(const std::vector<MonitorInfo>& list, std::string_view wanted) {
  for (const auto& m : list) {
    // "primary" matches by the flag. Any other text must equal the decimal number exactly, so "01"
    // or " 1" match nothing.
    if (wanted == "primary" ? m.primary : std::to_string(m.number) == wanted) return m;
  }
  return std::nullopt;
}

core::Result<MonitorInfo> find_monitor(std::string_view wanted) {
  auto list = list_monitors(true);
  if (!list) return std::unexpected(list.error());
  auto m = match_monitor(*list, wanted);
  if (!m) return core::fail(monitor_missing(wanted));
  return *m;
}

std::string monitor_missing(std::string_view wanted) {
  return fmt::format("{}{}{}", kMissingBefore, wanted, kMissingAfter);
}

bool is_monitor_missing(std::string_view text) {
  // The length test keeps a short text, in which the prefix and suffix would overlap, from
  // counting as a missing-monitor error.
  return text.size() >= kMissingBefore.size() + kMissingAfter.size() && text.starts_with(kMissingBefore) &&
         text.ends_with(kMissingAfter);
}

// On failure, the context is followed by each cause, joined by ": ". An empty list gets its own
// line.
std::string monitor_list_text(const core::Result<std::vector<MonitorInfo>>& list) {
  if (!list) {
    std::string text = "화면 목록 실패: " + list.error().context();
    for (const auto& cause : list.error().causes()) text += ": " + cause;
    return text + "\n";
  }
  if (list->empty()) return "켜진 화면 없음\n";
  std::string text;
  for (const auto& m : *list) {
    // The vexlor tag takes precedence over the indirect tag.
    const char* tail = m.vexlor ? " (벡슬 가상 모니터)" : m.indirect ? " (간접: 복제가 멈추면 GDI로 가져온다)" : "";
    text += fmt::format("{} 번호={} 주모니터={} 위치=({},{}) 크기={}x{} 회전={} GPU={} 연결={}{}\n", m.name, m.number,
                        m.primary, m.left, m.top, m.width, m.height, m.rotated, m.adapter, m.connection, tail);
  }
  return text;
}

std::string monitor_list_text() { return monitor_list_text(list_monitors(true)); }

}  // namespace pipeline
