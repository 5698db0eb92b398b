/*
 * Turns one of two fixed lab texts into a sequence of key events and types them through
 * apply_viewer_input on a fresh InputState of its own. A plain entry becomes a press and a
 * release; a "Shift+Key" entry becomes shift down, key down, key up, shift up. type_lab checks the
 * value, prints the expected text and the key mode, waits, sends the events 40 ms apart and
 * finally releases everything.
 */
#include "input/type_lab.h"

#include "core/json.h"
#include "input/apply.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <thread>

namespace input {
namespace {

// value is the name chosen on the command line; expected is only printed for the person to compare
// against.
struct LabText {
  std::string_view value;
  std::string_view expected;
  // Keys in order; a shifted key is written "ShiftLeft+KeyE".
  std::vector<std::string_view> keys;
};

const std::vector<LabText>& lab_texts() {
  static const std::vector<LabText> texts = {
      {"korean",
       "딱딱하네요 빠짜싸 ",
       {"ShiftLeft+KeyE", "KeyK", "KeyR", "ShiftLeft+KeyE", "KeyK", "KeyR", "KeyG", "KeyK", "KeyS", "KeyP", "KeyD",
        "KeyY", "Space", "ShiftRight+KeyQ", "KeyK", "ShiftRight+KeyW", "KeyK", "ShiftLeft+KeyT", "KeyK", "Space"}},
      {"english",
       "Vexlor Ab!",
       {"ShiftLeft+KeyV", "KeyE", "KeyX", "KeyL", "KeyO", "KeyR", "Space", "ShiftRight+KeyA", "KeyB",
        "ShiftLeft+Digit1"}},
  };
  return texts;
}

// Exact match on value; nullptr for any other name.
const LabText* lab_text(std::string_view value) {
  for (const auto& t : lab_texts())
    if (t.value == value) return &t;
  return nullptr;
}

}  // namespace

std::vector<LabKey> type_lab_events(std::string_view value) {
  std::vector<LabKey> events;
  const LabText* text = lab_text(value);
  if (text == nullptr) return events;
  for (std::string_view key : text->keys) {
    // Only the first '+' splits an entry, so each entry carries at most one modifier.
    const size_t plus = key.find('+');
    if (plus == std::string_view::npos) {
      events.push_back({std::string(key), true});
      events.push_back({std::string(key), false});
      continue;
    }
    const std::string shift(key.substr(0, plus));
    const std::string code(key.substr(plus + 1));
    // For "english", the 3 shifted entries give 12 events and the 7 plain ones give 14, for 26 in
    // total.
    events.insert(events.end(), {{shift, true}, {code, true}, {code, false}, {shift, false}});
  }
  return events;
}

core::Result<void> type_lab(std::string_view value) {
  const LabText* text = lab_text(value);
  if (text == nullptr) return core::fail(fmt::format("--type-lab은 korean이나 english: {}", value));
  const auto events = type_lab_events(value);
  // Only printed; an unset or empty variable shows the default marker.
  const char* mode = std::getenv("VEXLOR_MAC_KEYS");
  std::printf("키 넣기 시험 %s: 방식 VEXLOR_MAC_KEYS=%s, 나와야 할 글자 「%s」. 3초 뒤 앞에 있는 창에 친다\n",
              std::string(value).c_str(), mode != nullptr && *mode != '\0' ? mode : "(기본)",
              std::string(text->expected).c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  InputState state;
  for (const auto& event : events) {
    // No display is passed, and only "k" messages are built from the sequence.
    apply_viewer_input(state, core::Json{{"t", "k"}, {"c", event.code}, {"d", event.down}}, std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  // No snapshot is given, so nothing is kept down for the local user.
  release_all_input(state, std::nullopt);
  std::printf("보냄: 키 이벤트 %zu개\n", events.size());
  std::fflush(stdout);
  return {};
}

}  // namespace input
