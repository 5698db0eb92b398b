/*
 * Implements the silence rule's state machine. create sets the start times and reads the two
 * switches; viewer_traffic, heartbeat and set_running feed the state; poll, called once per turn,
 * lowers or restores the bitrate scale. last_activity ignores traffic while disabled or inside the
 * test window, but last_heard always moves, so input release keeps working. next_check tells the
 * loop when poll could next lower the scale.
 */
#include "rtc/silence.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace silence {
namespace {

using namespace std::chrono_literals;

constexpr Duration kGap = 750ms;

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

// Matches exactly three letters, case-insensitively; the unsigned char cast keeps tolower defined
// for bytes above 127.
bool is_off(std::string_view v) {
  if (v.size() != 3) return false;
  return std::tolower(static_cast<unsigned char>(v[0])) == 'o' && std::tolower(static_cast<unsigned char>(v[1])) == 'f' &&
         std::tolower(static_cast<unsigned char>(v[2])) == 'f';
}

// The whole text must be the number, so "5s" or " 5" is refused, as is an empty text.
std::optional<double> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// Example: "deaf:5-10" gives [now+5 s, now+10 s). The first dash splits the text, so a negative
// start leaves an empty first part and fails; the end must be above the start and under 86400.
std::optional<std::pair<Instant, Instant>> parse_test_window(std::string_view text, Instant now) {
  constexpr std::string_view kPrefix = "deaf:";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto a = parse_number(text.substr(0, dash));
  auto b = parse_number(text.substr(dash + 1));
  if (!a || !b || !std::isfinite(*a) || *a < 0 || !std::isfinite(*b) || *b <= *a || *b >= 86400) return std::nullopt;
  auto at = [&](double s) { return now + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); };
  return std::pair{at(*a), at(*b)};
}

SilenceState SilenceState::create(Instant now) { return create(now, env("VEXLOR_SILENCE"), env("VEXLOR_SILENCE_TEST")); }

SilenceState SilenceState::create(Instant now, std::optional<std::string_view> silence_switch,
                                  std::optional<std::string_view> test_switch) {
  SilenceState s;
  s.last_activity = now;
  s.last_heard = now;
  s.disabled = silence_switch && is_off(*silence_switch);
  if (test_switch) s.test_window = parse_test_window(*test_switch, now);
  return s;
}

// Older datagrams never move either time back. While the scale is lowered, the first datagram, or
// one after a gap longer than kGap, starts a new one-second recovery run.
void SilenceState::viewer_traffic(Instant at) {
  if (at > last_heard) last_heard = at;
  if (disabled) return;
  if (test_window && test_window->first <= at && at < test_window->second) return;
  if (at <= last_activity) return;
  Duration gap = at - last_activity;
  last_activity = at;
  if (scale < 1.0 && (!recovery_since || gap > kGap)) recovery_since = at;
}

// Resuming from a pause counts as activity, so time spent paused is not taken as silence.
void SilenceState::set_running(bool running, Instant now) {
  const bool was_paused = paused;
  paused = !running;
  if (was_paused && running && now > last_activity) {
    last_activity = now;
    next_lower.reset();
  }
}

// Recovery is cancelled when silence exceeds kGap and completes after a second. Lowering counts
// whole seconds of silence, so 1.9 s does not count; from 1.0 it takes seven halvings, one per
// second from 2 s, to reach 1/128 at 8 s.
PollResult SilenceState::poll(Instant now) {
  if (disabled) return {};
  Duration silence = now - last_activity;
  if (scale < 1.0 && recovery_since) {
    if (silence > kGap) {
      recovery_since.reset();
    } else if (now - *recovery_since >= 1s) {
      Duration lowered_for = lowered_since ? now - *lowered_since : Duration::zero();
      scale = 1.0;
      next_lower.reset();
      lowered_since.reset();
      recovery_since.reset();
      return Restored{lowered_for};
    }
  }
  if (heartbeat_seen && !paused && scale > kMinScale &&
      std::chrono::duration_cast<std::chrono::seconds>(silence) >= 2s && (!next_lower || now >= *next_lower)) {
    scale = std::max(scale * 0.5, kMinScale);
    next_lower = now + 1s;
    if (!lowered_since) lowered_since = now;
    recovery_since.reset();
    lower_count += 1;
    return Lowered{scale, silence};
  }
  return {};
}

std::optional<Instant> SilenceState::next_check() const {
  if (disabled || paused || !heartbeat_seen || scale <= kMinScale) return std::nullopt;
  Instant at = last_activity + 2s;
  if (next_lower && *next_lower > at) at = *next_lower;
  return at;
}

std::optional<Instant> SilenceState::input_release_at() const {
  if (!beats) return std::nullopt;
  return last_heard + kInputRelease;
}

}  // namespace silence
