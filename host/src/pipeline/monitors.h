// The display list: one record per active monitor, read from the native
// layer's JSON, and the ways monitors are chosen ("primary" or a 1-based
// number).
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pipeline {

struct MonitorInfo {
  std::string name;                        // "X11 DISPLAY" and the number
  std::optional<std::string> displayName;  // the screen's own name, when asked for and known
  uint32_t number = 0;                     // position in the list, from 1
  bool primary = false;
  int32_t left = 0;
  int32_t top = 0;
  uint32_t width = 0;  // pixels
  uint32_t height = 0;
  uint32_t layoutWidth = 0;  // desktop layout units (equal to pixels on X11)
  uint32_t layoutHeight = 0;
  std::string adapter;  // the encoder backend in use
  bool rotated = false;
  bool vexlor = false;  // the product's own virtual display; never on X11
  uint32_t display_id = 0;
  // Never in JSON; only shown in the list text.
  std::string connection;
  bool indirect = false;

  bool operator==(const MonitorInfo&) const = default;
};

// JSON form (no "display_id"; "displayName" only when present).
core::Json monitor_json(const MonitorInfo& m);
void to_json(core::Json& j, const MonitorInfo& m);

// Reads the native list: an array of objects with every key but
// "displayName" (including "display_id"); unknown keys are ignored, a missing
// or repeated key, a wrong type or an out-of-range number fails the whole list.
core::Result<std::vector<MonitorInfo>> parse_monitor_list(std::string_view text);

// The active monitors now; names adds "displayName".
core::Result<std::vector<MonitorInfo>> list_monitors(bool with_names);

// "primary" (exactly) picks the primary monitor, any other text the monitor
// whose number written in decimal equals it exactly. First match in order.
std::optional<MonitorInfo> match_monitor(const std::vector<MonitorInfo>& list, std::string_view wanted);
// Fails with monitor_missing(wanted) when no active monitor matches.
core::Result<MonitorInfo> find_monitor(std::string_view wanted);
// The error of a wanted monitor that is not there, and whether a text is one.
std::string monitor_missing(std::string_view wanted);
bool is_monitor_missing(std::string_view text);

// The list as text, one line per monitor (--list, diagnostic report).
std::string monitor_list_text();
std::string monitor_list_text(const core::Result<std::vector<MonitorInfo>>& list);

// Text with invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace pipeline
