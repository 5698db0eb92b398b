// Viewer input reaching a real X display: keys, pointer, buttons, scrolling
// and text, applied through the input worker and seen by the logging window.
#include <gtest/gtest.h>

#include "input/apply.h"
#include "input/keycodes.h"
#include "input_fixture.h"
#include "input_worker/worker.h"
#include "native/vxm.h"
#include "input/type_lab.h"

#include <chrono>
#include <string_view>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_input::Json;

class InputApply : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desk_ = new test_input::Desk;
    why_ = desk_->start();
  }
  static void TearDownTestSuite() {
    delete desk_;
    desk_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(why_, "");
    worker_ = input_worker::spawn_input_worker();
    input_worker::send_set_display(*worker_, left());
    log().collect("", 100ms);  // what earlier tests left
  }
  void TearDown() override {
    if (worker_) {
      input_worker::send_release_all(*worker_);
      flush();
    }
  }

  static test_input::InputLog& log() { return desk_->log; }
  static const pipeline::MonitorInfo& left() { return desk_->monitors[0]; }
  static const pipeline::MonitorInfo& right() { return desk_->monitors[1]; }

  void send(const Json& message, const std::optional<pipeline::MonitorInfo>& display = std::nullopt) {
    EXPECT_TRUE(input_worker::send_input(*worker_, message, display));
  }
  // Waits until the worker has handled everything queued so far.
  void flush() {
    auto [tx, rx] = core::channel<std::monostate>(1);
    worker_->sender->send(input_worker::Flush{std::move(tx)});
    ASSERT_TRUE(rx.recv_for(5s));
  }
  static Json key(const std::string& code, bool down) { return {{"t", "k"}, {"c", code}, {"d", down}}; }
  static Json move(double x, double y) { return {{"t", "mm"}, {"x", x}, {"y", y}}; }
  static Json button(int b, bool down) { return {{"t", "mb"}, {"b", b}, {"d", down}}; }
  // The typed text of the key presses in the log.
  static std::string typed(const std::vector<Json>& keys) {
    std::string out;
    for (const auto& k : keys)
      if (k["down"] == 1) out += k["text"].get<std::string>();
    return out;
  }

  static test_input::Desk* desk_;
  static std::string why_;
  std::unique_ptr<input_worker::InputWorker> worker_;
};

test_input::Desk* InputApply::desk_ = nullptr;
std::string InputApply::why_;

TEST_F(InputApply, EveryKeyReachesItsKeycode) {
  // The keycodes of Xvfb's evdev keymap; Command lands on Control, Fn on nothing.
  const std::vector<std::pair<std::string, int>> expected = {
      {"KeyA", 38}, {"KeyS", 39}, {"KeyD", 40}, {"KeyF", 41}, {"KeyH", 43}, {"KeyG", 42}, {"KeyZ", 52},
      {"KeyX", 53}, {"KeyC", 54}, {"KeyV", 55}, {"KeyB", 56}, {"KeyQ", 24}, {"KeyW", 25}, {"KeyE", 26},
      {"KeyR", 27}, {"KeyY", 29}, {"KeyT", 28}, {"KeyO", 32}, {"KeyU", 30}, {"KeyI", 31}, {"KeyP", 33},
      {"KeyL", 46}, {"KeyJ", 44}, {"KeyK", 45}, {"KeyN", 57}, {"KeyM", 58}, {"Digit1", 10}, {"Digit2", 11},
      {"Digit3", 12}, {"Digit4", 13}, {"Digit6", 15}, {"Digit5", 14}, {"Digit9", 18}, {"Digit7", 16},
      {"Digit8", 17}, {"Digit0", 19}, {"IntlBackslash", 94}, {"Equal", 21}, {"Minus", 20},
      {"BracketRight", 35}, {"BracketLeft", 34}, {"Enter", 36}, {"Quote", 48}, {"Semicolon", 47},
      {"Backslash", 51}, {"Comma", 59}, {"Slash", 61}, {"Period", 60}, {"Tab", 23}, {"Space", 65},
      {"Backquote", 49}, {"Backspace", 22}, {"Escape", 9}, {"MetaRight", 105}, {"MetaLeft", 37},
      {"ShiftLeft", 50}, {"CapsLock", 66}, {"AltLeft", 64}, {"ControlLeft", 37}, {"ShiftRight", 62},
      {"AltRight", 108}, {"ControlRight", 105}, {"Fn", 0}, {"AudioVolumeUp", 123}, {"AudioVolumeDown", 122},
      {"AudioVolumeMute", 121}, {"NumpadDecimal", 91}, {"NumpadMultiply", 63}, {"NumpadAdd", 86},
      {"NumLock", 77}, {"NumpadDivide", 106}, {"NumpadEnter", 104}, {"NumpadSubtract", 82},
      {"NumpadEqual", 125}, {"Numpad0", 90}, {"Numpad1", 87}, {"Numpad2", 88}, {"Numpad3", 89},
      {"Numpad4", 83}, {"Numpad5", 84}, {"Numpad6", 85}, {"Numpad7", 79}, {"Numpad8", 80}, {"Numpad9", 81},
      {"NumpadComma", 129}, {"F1", 67}, {"F2", 68}, {"F3", 69}, {"F4", 70}, {"F5", 71}, {"F6", 72},
      {"F7", 73}, {"F8", 74}, {"F9", 75}, {"F10", 76}, {"F11", 95}, {"F12", 96}, {"F13", 191}, {"F14", 192},
      {"F15", 193}, {"F16", 194}, {"F17", 195}, {"F18", 196}, {"F19", 197}, {"F20", 198}, {"IntlYen", 132},
      {"IntlRo", 97}, {"Lang2", 131}, {"Insert", 118}, {"Home", 110}, {"PageUp", 112}, {"Delete", 119},
      {"End", 115}, {"PageDown", 117}, {"ArrowLeft", 113}, {"ArrowRight", 114}, {"ArrowDown", 116},
      {"ArrowUp", 111},
  };
  ASSERT_EQ(expected.size() + 1, input::dom_to_mac_keycode().size());  // all but Lang1, tested apart
  for (const auto& [code, keycode] : expected) {
    send(key(code, true));
    send(key(code, false));
    flush();
    if (keycode == 0) {
      EXPECT_TRUE(log().collect("key", 60ms).empty()) << code;
      continue;
    }
    // The window may read late on a loaded machine: the two keys are waited for, then nothing more may come.
    std::vector<Json> events;
    const auto is_key = [](const Json& e) { return e["ev"] == "key"; };
    for (int i = 0; i < 2; ++i)
      if (auto e = log().wait_for(is_key)) events.push_back(*e);
    for (auto& e : log().collect("key", 60ms)) events.push_back(e);
    ASSERT_EQ(events.size(), 2u) << code;
    EXPECT_EQ(events[0]["keycode"], keycode) << code;
    EXPECT_EQ(events[0]["down"], 1) << code;
    EXPECT_EQ(events[1]["keycode"], keycode) << code;
    EXPECT_EQ(events[1]["down"], 0) << code;
    if (code == "CapsLock" || code == "NumLock") {  // put the lock back
      send(key(code, true));
      send(key(code, false));
      flush();
      log().collect("key", 100ms);
    }
  }
}

TEST_F(InputApply, ShiftTypesCapitalAndCapsLockToggles) {
  send(key("ShiftLeft", true));
  send(key("KeyA", true));
  send(key("KeyA", false));
  send(key("ShiftLeft", false));
  send(key("KeyA", true));
  send(key("KeyA", false));
  flush();
  EXPECT_EQ(typed(log().collect("key")), "Aa");

  const bool before = (vxm_current_flags() & input::kFlagCapsLock) != 0;
  send(key("CapsLock", true));
  send(key("CapsLock", false));
  flush();
  EXPECT_NE((vxm_current_flags() & input::kFlagCapsLock) != 0, before);
  send(key("KeyB", true));
  send(key("KeyB", false));
  send(key("CapsLock", true));
  send(key("CapsLock", false));
  flush();
  EXPECT_EQ((vxm_current_flags() & input::kFlagCapsLock) != 0, before);
  EXPECT_EQ(typed(log().collect("key")), before ? "b" : "B");
}

TEST_F(InputApply, Lang1IsNeverPostedAsAKey) {
  // Xvfb's "us" keymap has one group; a Hangul key, when there is one, is
  // pressed for an input method, once per press.
  send(key("Lang1", true));
  send(key("Lang1", true));
  send(key("Lang1", false));
  flush();
  const auto events = log().collect("key");
  EXPECT_LE(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e["keysym"], 0xff31) << e.dump();  // XK_Hangul
}

TEST_F(InputApply, AbsoluteMovesLandOnTheirMonitorClamped) {
  const struct {
    double x, y;
    bool right_monitor;
    int want_x, want_y;
  } cases[] = {
      {0.5, 0.5, false, 960, 540},   {0.5, 0.5, true, 2880, 540}, {1, 1, false, 1919, 1079},
      {1.5, -2, true, 3839, 0},      {0, 0, true, 1920, 0},       {-1e300, 1e300, false, 0, 1079},
  };
  for (const auto& c : cases) {
    send(move(c.x, c.y), c.right_monitor ? std::optional(right()) : std::nullopt);
    flush();
    const auto moves = log().collect("motion", 150ms);
    ASSERT_FALSE(moves.empty()) << c.x << "," << c.y;
    EXPECT_EQ(moves.back()["x"], c.want_x) << c.x << "," << c.y;
    EXPECT_EQ(moves.back()["y"], c.want_y) << c.x << "," << c.y;
  }
  // Malformed moves are ignored.
  for (const Json& bad : {Json{{"t", "mm"}, {"x", 0.2}}, Json{{"t", "mm"}, {"x", "0.2"}, {"y", 0.2}},
                          Json{{"t", "mmmmmm"}, {"x", 0.2}, {"y", 0.2}}, Json{{"t", 7}, {"x", 0.2}, {"y", 0.2}}})
    send(bad);
  flush();
  EXPECT_TRUE(log().collect("motion", 150ms).empty());
}

TEST_F(InputApply, ButtonsMapAndDragHoldsTheButton) {
  const struct {
    int viewer;
    unsigned x;
  } buttons[] = {{0, 1}, {1, 2}, {2, 3}, {3, 8}, {4, 9}};
  send(move(0.25, 0.25));
  for (const auto& b : buttons) {
    send(button(b.viewer, true));
    send(button(b.viewer, false));
  }
  for (const Json& bad : {button(5, true), Json{{"t", "mb"}, {"b", 1.0}, {"d", true}}, Json{{"t", "mb"}, {"b", -1}}})
    send(bad);
  flush();
  const auto events = log().collect("button");
  ASSERT_EQ(events.size(), 10u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(events[2 * i]["button"], buttons[i].x);
    EXPECT_EQ(events[2 * i]["down"], 1);
    EXPECT_EQ(events[2 * i + 1]["down"], 0);
  }

  // A drag: press at a point, move, release.
  send(Json{{"t", "mb"}, {"b", 0}, {"d", true}, {"x", 0.1}, {"y", 0.1}});
  send(move(0.3, 0.2));
  send(Json{{"t", "mb"}, {"b", 0}, {"d", false}, {"x", 0.3}, {"y", 0.2}});
  flush();
  const auto drag = log().collect();
  std::vector<Json> pressed_moves, clicks;
  for (const auto& e : drag) {
    if (e["ev"] == "motion" && (e["state"].get<unsigned>() & Button1Mask) != 0) pressed_moves.push_back(e);
    if (e["ev"] == "button") clicks.push_back(e);
  }
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0]["x"], 192);
  EXPECT_EQ(clicks[1]["x"], 576);
  ASSERT_FALSE(pressed_moves.empty());
  EXPECT_EQ(pressed_moves.back()["x"], 576);
}

TEST(InputApplyAlone, PressWithoutDisplayHoldsNothing) {
  test_input::Desk desk;
  ASSERT_EQ(desk.start(), "");
  input::InputState state;
  input::apply_viewer_input(state, Json{{"t", "mb"}, {"b", 0}, {"d", true}}, std::nullopt);
  EXPECT_FALSE(state.buttons[0]);
  input::set_input_display(state, desk.monitors[0]);
  input::apply_viewer_input(state, Json{{"t", "mm"}, {"x", 0.5}, {"y", 0.5}}, std::nullopt);
  const auto events = desk.log.collect();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    EXPECT_EQ(e["ev"], "motion");  // no button went out, and the move is no drag
    EXPECT_EQ(e["state"].get<unsigned>() & (Button1Mask | Button2Mask | Button3Mask), 0u);
  }
  // A press on a monitor that is gone is not posted and holds nothing.
  pipeline::MonitorInfo gone = desk.monitors[1];
  gone.display_id = 12345;
  input::apply_viewer_input(state, Json{{"t", "mb"}, {"b", 2}, {"d", true}, {"x", 0.5}, {"y", 0.5}}, gone);
  EXPECT_FALSE(state.buttons[2]);
  EXPECT_TRUE(desk.log.collect("button").empty());
}

TEST_F(InputApply, ScrollAndRelativeMoves) {
  send(move(0.5, 0.5));
  send(Json{{"t", "mw"}, {"dx", 0}, {"dy", 250}});
  send(Json{{"t", "mw"}, {"dx", -120}, {"dy", 0}});
  flush();
  std::vector<int> presses;
  for (const auto& e : log().collect("button"))
    if (e["down"] == 1) presses.push_back(e["button"].get<int>());
  EXPECT_EQ(presses, (std::vector<int>{5, 5, 5, 5, 5, 6, 6}));

  // Relative moves, a huge finite one cut to the screen edge.
  send(Json{{"t", "mr"}, {"dx", 10}, {"dy", -20}});
  flush();
  auto moves = log().collect("motion");
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves.back()["x"], 970);
  EXPECT_EQ(moves.back()["y"], 520);
  send(Json{{"t", "mr"}, {"dx", 1e300}, {"dy", -1e300}});
  flush();
  moves = log().collect("motion");
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves.back()["x"], 3839);
  EXPECT_EQ(moves.back()["y"], 0);
}

TEST_F(InputApply, TextArrivesAsTheSameCharacters) {
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  int min_kc = 0, max_kc = 0, per = 0;
  XDisplayKeycodes(x, &min_kc, &max_kc);
  const auto keymap = [&] {
    KeySym* map = XGetKeyboardMapping(x, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
    std::vector<KeySym> copy(map, map + (max_kc - min_kc + 1) * per);
    XFree(map);
    return copy;
  };
  const auto before = keymap();

  const std::string letters = "TheQuickBrownFoxJumpsOverTheLazyDogAgainAndAg";  // 45 letters
  ASSERT_EQ(letters.size(), 45u);
  send(Json{{"t", "text"}, {"s", "x\r\ny\tz 한글 😀 Ünï\u0007" + letters}});
  flush();
  // Typing remaps a spare keycode per character; a loaded machine can pause between them.
  const auto keys = log().collect("key", 2000ms);
  EXPECT_EQ(typed(keys), "x\ry\tz 한글 😀 Ünï" + letters);
  std::vector<unsigned long> keysyms;
  for (const auto& k : keys)
    if (k["down"] == 1 && k["keycode"] == 36) keysyms.push_back(k["keysym"].get<unsigned long>());
  EXPECT_EQ(keysyms, std::vector<unsigned long>{0xff0d});  // Return as the key

  // An over-long text types nothing.
  send(Json{{"t", "text"}, {"s", std::string(4001, 'a')}});
  send(Json{{"t", "text"}, {"s", 42}});
  flush();
  EXPECT_TRUE(log().collect("key").empty());
  worker_.reset();  // nothing stays lent once the worker is gone
  EXPECT_EQ(keymap(), before);
  XCloseDisplay(x);
}

// The symbols of every keycode now.
std::vector<KeySym> keymap_now() {
  Display* x = XOpenDisplay(nullptr);
  int min_kc = 0, max_kc = 0, per = 0;
  XDisplayKeycodes(x, &min_kc, &max_kc);
  KeySym* map = XGetKeyboardMapping(x, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
  std::vector<KeySym> copy(map, map + (max_kc - min_kc + 1) * per);
  XFree(map);
  XCloseDisplay(x);
  return copy;
}

// n different Hangul syllables: each needs a keycode lent to it.
std::string syllables(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    const uint32_t cp = 0xAC00 + static_cast<uint32_t>(i) * 11;
    out += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
            static_cast<char>(0x80 | (cp & 0x3F))};
  }
  return out;
}

int type_text(std::u16string_view text) {
  return vxm_text(reinterpret_cast<const uint16_t*>(text.data()), text.size());
}

TEST_F(InputApply, LentKeycodesStayLentAcrossCallsUntilGivenBack) {
  const auto before = keymap_now();
  EXPECT_EQ(type_text(u"가"), 0);
  const auto lent = keymap_now();
  EXPECT_NE(lent, before);  // still lent after the call
  EXPECT_EQ(type_text(u"가가"), 0);
  EXPECT_EQ(keymap_now(), lent);  // the same loan serves the next call
  const auto keys = log().collect("key");
  EXPECT_EQ(typed(keys), "가가가");
  EXPECT_EQ(vxm_text_return(VXM_TEXT_ALL), -1);
  EXPECT_EQ(keymap_now(), before);

  // The worker gives them back by itself once their hold is over.
  send(Json{{"t", "text"}, {"s", "나"}});
  flush();
  EXPECT_EQ(typed(log().collect("key")), "나");
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (keymap_now() != before && std::chrono::steady_clock::now() < until) log().next(50ms);
  EXPECT_EQ(keymap_now(), before);
}

// A keycode lent to one character is lent to the next only once the window
// in front has read the keys typed with it: a window that stops reading for
// longer than the hold still gets the text as it was. A window that never
// answers a ping gets it too, only later.
TEST_F(InputApply, TextWaitsUntilTheWindowHasReadItsKeys) {
  const auto before = keymap_now();
  std::u16string text;  // the syllables of syllables(40), more than the spare keycodes
  for (int i = 0; i < 40; ++i) text += static_cast<char16_t>(0xAC00 + i * 11);
  const struct {
    const char* name;
    std::vector<std::string> options;
  } cases[] = {{"reads 600 ms late", {"--ping", "answer", "--late", "600"}}, {"never answers", {"--ping", "ignore"}}};
  for (const auto& c : cases) {
    test_input::InputLog window;
    ASSERT_TRUE(window.start(c.options)) << c.name;
    EXPECT_EQ(type_text(text), 0) << c.name;
    EXPECT_EQ(typed(window.collect("key", 1000ms)), syllables(40)) << c.name;
    EXPECT_EQ(vxm_text_return(VXM_TEXT_ALL), -1) << c.name;
    EXPECT_EQ(keymap_now(), before) << c.name;
    window.stop();
    log().focus();
  }
  log().collect("", 100ms);
}

TEST_F(InputApply, OwnKeysTypeAtTheRightLevelWhateverTheLocks) {
  test_input::LocalUser local;
  ASSERT_TRUE(local.ok());
  const unsigned shift = local.keycode("Shift_L");
  const auto before = keymap_now();
  const struct {
    const char* name;
    bool caps_lock;
    bool local_shift;
    bool lends;  // "1" under a held Shift needs a lent keycode
  } cases[] = {{"no lock", false, false, false}, {"Caps Lock on", true, false, false},
               {"the local user holds Shift", false, true, true}, {"both", true, true, true}};
  for (const auto& c : cases) {
    if (c.caps_lock) {
      send(key("CapsLock", true));
      send(key("CapsLock", false));
    }
    flush();
    if (c.local_shift) local.key(shift, true);
    log().collect("", 100ms);
    const uint64_t locks = vxm_current_flags() & input::kFlagCapsLock;
    EXPECT_EQ(type_text(u"aZ1! qQ"), 0) << c.name;
    EXPECT_EQ(keymap_now() != before, c.lends) << c.name;
    const auto keys = log().collect("key");
    EXPECT_EQ(typed(keys), "aZ1! qQ") << c.name;
    for (const auto& k : keys) EXPECT_NE(k["keycode"], shift) << c.name;  // the held Shift stays down
    EXPECT_EQ(vxm_current_flags() & input::kFlagCapsLock, locks) << c.name;
    vxm_text_return(VXM_TEXT_ALL);
    if (c.local_shift) local.key(shift, false);
    if (c.caps_lock) {
      send(key("CapsLock", true));
      send(key("CapsLock", false));
      flush();
    }
    log().collect("", 100ms);
  }
}

TEST_F(InputApply, LongTextStopsWhenNoLongerWanted) {
  const auto before = keymap_now();
  const struct {
    const char* name;
    std::function<void(input_worker::InputWorker&)> stop;
  } cases[] = {
      {"reset", [](auto& w) { EXPECT_TRUE(input_worker::send_input(w, Json{{"t", "reset"}}, std::nullopt)); }},
      {"new generation", [](auto& w) { input_worker::raise_generation(w); }},
      {"release", [](auto& w) { input_worker::send_release_all(w); }},
  };
  // 400 syllables take seconds through 16 lent keycodes; a piece is 20.
  const std::string text = syllables(400);
  for (const auto& c : cases) {
    send(Json{{"t", "text"}, {"s", text}});
    const auto first = log().wait_for([](const Json& e) { return e["ev"] == "key"; });
    ASSERT_TRUE(first) << c.name;
    c.stop(*worker_);
    flush();
    auto keys = log().collect("key", 500ms);
    keys.insert(keys.begin(), *first);
    const std::string got = typed(keys);
    EXPECT_EQ(text.substr(0, got.size()), got) << c.name;
    EXPECT_LE(got.size() / 3, 60u) << c.name;  // what was typing when the stop came, and a piece more at most
    // The keycodes go back once the hold is over.
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (keymap_now() != before && std::chrono::steady_clock::now() < until) log().next(100ms);
    EXPECT_EQ(keymap_now(), before) << c.name;
  }
}

TEST_F(InputApply, TypeLabTypesIntoTheWindowInFront) {
  ASSERT_TRUE(input::type_lab("english"));
  EXPECT_EQ(typed(log().collect("key")), "Vexlor Ab!");
  const auto wrong = input::type_lab("English");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().context(), "--type-lab은 korean이나 english: English");
}

}  // namespace
