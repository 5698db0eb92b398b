// Logging: one spdlog logger per target (a module path such as
// "vexlor_host::rtc"), lines with time, level, target and message on standard
// error. The filter comes from SPDLOG_LEVEL: comma-separated directives, each
// "target=level" or a bare level for every target; the longest matching target
// prefix wins. Absent or unreadable, it is info with the WebRTC stack's
// targets ("webrtc...") held at warn.
#pragma once

#include <spdlog/formatter.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::log {

struct Directive {
  std::string target;  // empty: every target
  spdlog::level::level_enum level;
};

// Parses a filter text; nullopt when any directive is unreadable.
std::optional<std::vector<Directive>> parse_filter(std::string_view text);
std::vector<Directive> default_filter();
spdlog::level::level_enum level_for(const std::vector<Directive>& filter, std::string_view target);

// The line format: the time in UTC ("2026-01-02T03:04:05.678901Z"), level,
// target and message.
std::unique_ptr<spdlog::formatter> line_formatter();

// Installs the sink and the filter (from SPDLOG_LEVEL); safe to call again.
void init();

// The logger of one target, created on first use with the filter's level.
std::shared_ptr<spdlog::logger> get(const std::string& target);

}  // namespace core::log
