// The application link: commands as JSON lines on standard input, events as
// JSON lines on standard output.
#pragma once

#include "settings/settings.h"
#include "clip/clip.h"
#include "clipboard/app.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/json.h"
#include "rtc/command.h"
#include "viewer_keyboard/viewer_keyboard.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace control {

using EventSender = rtc::EventSender;

// Confinement rectangle for the cursor-confinement worker: left, top, right, bottom.
using ClipRect = clip::ClipRect;

// Creates the events channel and starts the thread "events" that writes each
// event as one compact JSON line on standard output.
core::Result<EventSender> spawn_events_writer();
void events_writer(core::Receiver<rtc::ControlEvent> rx, std::FILE* out);

struct LineEnd {};
struct LineError {};
using ReadResult = std::variant<std::string, LineEnd, LineError>;
// One line without its line feed (and a carriage return before it).
ReadResult read_command_line(std::FILE* in);

struct Link {
  core::Sender<rtc::RtcCommand> rtc_tx;
  EventSender events_tx;
  std::optional<clip::ClipSender> clip_tx;
  StreamSettings defaults;
  std::string udp;
  // The viewer-keyboard manager; the loop makes one at its start when absent.
  std::shared_ptr<viewer_keyboard::ViewerKeyboard> keyboard;
  // The thread that answers the clipboard commands, started with the first one.
  std::optional<clipboard::AppClipboard> clipboard;
};

enum class Flow { Continue, Stop };
// Parses and dispatches one line; Stop for "quit".
Flow handle_line(Link& link, std::string_view line);

// Reads commands until the end of input, a read error or "quit", then does the
// link's part of the orderly stop: the viewer's held keys and buttons are
// released (waiting at most 500 ms), the keyboard grabs end and the cursor
// confinement is let go, then the line "앱 연결이 끊겨 엔진을 끝낸다" is
// logged; it returns within kStopReleaseBound whatever of this is stuck.
void control_loop(Link link, std::FILE* in);

// Field converters of the commands.
std::optional<ClipRect> parse_clip_rect(const core::Json* rect);
std::vector<int32_t> collect_rect_numbers(const core::Json& array);
std::vector<uint32_t> collect_window_ids(const core::Json* array);
std::string truncate_chars(std::string_view text, size_t n = 200);
std::vector<std::string> collect_absolute_paths(const core::Json* array, size_t limit = 100);
std::string count_text(int64_t count);

}  // namespace control
