// What the viewer may do in a session: one function decides it from the
// offer's features, the support policy and view-only. "started" advertises
// it and every handler enforces it, so the two cannot disagree.
#pragma once

#include "settings/settings.h"
#include "pipeline/monitors.h"

#include <optional>
#include <string>

namespace rtc {

// What an offer fixed for its session.
struct Terms {
  control::Features features;
  std::optional<control::SupportPolicy> support;
  // The display offered for a support session limited to one monitor.
  std::optional<pipeline::MonitorInfo> support_monitor;
  std::optional<std::string> download_dir;

  // A support session whose policy names no monitor shows only the offered one.
  bool limited_to_one_monitor() const { return support && !support->monitor; }
};

struct Grants {
  bool video = true;
  bool audio = false;
  bool input = false;
  bool clipboard = false;
  bool files = false;
  bool privacy = false;
  bool restart = false;
  bool monitor_switch = false;
  bool operator==(const Grants&) const = default;
};

// `clipboard_worker`: the engine runs a clipboard worker.
Grants grants_of(const Terms& terms, bool clipboard_worker);

}  // namespace rtc
