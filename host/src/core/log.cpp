/*
 * Keeps one shared standard-error sink and one logger per target. Each logger's level comes from a
 * filter of target=level directives read from SPDLOG_LEVEL. get makes a logger on its first
 * request for a target and returns the same one afterwards. init re-reads the environment and
 * re-levels every logger made so far, so loggers made before init still follow the filter. One
 * mutex guards the sink, the filter and the logger map.
 */
#include "core/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace core::log {
namespace {

struct State {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::vector<Directive> filter = default_filter();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

// Never destroyed: detached threads may still log while a process that returns from
// main runs its static destructors (spdlog's own registry is one of them).
State& state() {
  static State& s = *new State;
  return s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
      {"off", spdlog::level::off},
  };
  // Level words match without regard to case: "WARN" and "Warning" both give warn.
  std::string lower(word);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto [name, level] : kLevels)
    if (lower == name) return level;
  return std::nullopt;
}

bool is_prefix_target(std::string_view prefix, std::string_view target) {
  // A prefix counts only up to a "::" boundary: "net" covers "net" and "net::tcp" but not
  // "network".
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

std::shared_ptr<spdlog::sinks::sink> make_sink() {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
      isatty(STDERR_FILENO) ? spdlog::color_mode::always : spdlog::color_mode::never);
  sink->set_formatter(line_formatter());
  return sink;
}

}  // namespace

std::unique_ptr<spdlog::formatter> line_formatter() {
  // Times are in UTC with microseconds, and the level name is padded to five characters and
  // coloured between %^ and %$.
  return std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v",
                                                     spdlog::pattern_time_type::utc);
}

std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    // An item without "=" sets the level for every target, and one with "=" sets it for the named
    // target. Any unknown level word rejects the whole text.
    auto level = parse_level(eq == std::string_view::npos ? item : item.substr(eq + 1));
    if (!level) return std::nullopt;
    out.push_back({eq == std::string_view::npos ? std::string{} : std::string(item.substr(0, eq)), *level});
  }
  // A text made only of commas also counts as unreadable, so init falls back to the default
  // filter.
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<Directive> default_filter() { return {{"", spdlog::level::info}, {"webrtc", spdlog::level::warn}}; }

spdlog::level::level_enum level_for(const std::vector<Directive>& filter, std::string_view target) {
  auto level = spdlog::level::err;
  size_t best = 0;
  bool found = false;
  for (const auto& d : filter) {
    if (!d.target.empty() && !is_prefix_target(d.target, target)) continue;
    // The matching directive with the longest target wins, and on equal length the later one wins.
    // An empty target matches every target, and with no match at all the level stays err. Example:
    // with the default filter, target "webrtc::ice" matches "" (length 0, info) and then "webrtc"
    // (length 6), giving warn.
    if (!found || d.target.size() >= best) {
      level = d.level;
      best = d.target.size();
      found = true;
    }
  }
  return level;
}

void init() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.sink) s.sink = make_sink();
  const char* env = std::getenv("SPDLOG_LEVEL");
  auto parsed = env ? parse_filter(env) : std::nullopt;
  s.filter = parsed ? *parsed : default_filter();
  for (auto& [target, logger] : s.loggers) logger->set_level(level_for(s.filter, target));
}

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto it = s.loggers.find(target); it != s.loggers.end()) return it->second;
  if (!s.sink) s.sink = make_sink();
  auto logger = std::make_shared<spdlog::logger>(target, s.sink);
  logger->set_level(level_for(s.filter, target));
  // Flushes on warn and above, so warnings reach standard error at once.
  logger->flush_on(spdlog::level::warn);
  s.loggers.emplace(target, logger);
  return logger;
}

}  // namespace core::log
