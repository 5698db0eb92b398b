// Text typing and the shared keymap on a private Xvfb: whatever typing
// changes (keycodes lent a character, locked modifiers) is given back on an
// exit in the middle of a wait and by the next injector after one was
// killed (also when that injector's connection has the killed one's ids, or
// another client's window has them); a record another program wrote that
// names keys text never lends changes nothing; a window that reads late gets its own characters while another
// window answers; another client's change of a spare keycode stays; a layout
// loaded while a keycode is lent does not cost the next character; what
// finds no keycode at all is counted.
#include <gtest/gtest.h>

#include "input_fixture.h"
#include "native/vxm.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_input::InputLog;
using test_input::Json;

// n different Hangul syllables from `first` on, as UTF-8.
std::string syllables(int n, int first = 0) {
  std::string out;
  for (int i = first; i < first + n; ++i) {
    const uint32_t cp = 0xAC00 + static_cast<uint32_t>(i) * 7;
    out += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
            static_cast<char>(0x80 | (cp & 0x3F))};
  }
  return out;
}

std::u16string utf16_syllables(int n, int first = 0) {
  std::u16string out;
  for (int i = first; i < first + n; ++i) out += static_cast<char16_t>(0xAC00 + i * 7);
  return out;
}

int type(const std::u16string& text) { return vxm_text(reinterpret_cast<const uint16_t*>(text.data()), text.size()); }

std::string typed(InputLog& window, size_t want, std::chrono::milliseconds quiet = 1500ms) {
  std::string out;
  size_t presses = 0;
  while (presses < want) {
    auto e = window.next(quiet);
    if (!e) break;
    if ((*e)["ev"] == "key" && (*e)["down"] == 1) {
      out += (*e)["text"].get<std::string>();
      ++presses;
    }
  }
  return out;
}

class TextKeymap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new test_x11::Xvfb;
    why_ = xvfb_->start();
    // The keymap a layout load gives, from the start.
    if (why_.empty() && !xvfb_->run("setxkbmap -layout us")) why_ = "setxkbmap failed";
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(why_, "");
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);
    XDisplayKeycodes(x_, &min_kc_, &max_kc_);
  }
  void TearDown() override {
    if (x_ != nullptr) XCloseDisplay(x_);
  }

  std::vector<KeySym> keymap() {
    int per = 0;
    KeySym* map = XGetKeyboardMapping(x_, static_cast<KeyCode>(min_kc_), max_kc_ - min_kc_ + 1, &per);
    per_ = per;
    std::vector<KeySym> copy(map, map + (max_kc_ - min_kc_ + 1) * per);
    XFree(map);
    return copy;
  }
  unsigned locks() {
    XkbStateRec state{};
    XkbGetState(x_, XkbUseCoreKbd, &state);
    return state.locked_mods;
  }
  // The keycodes whose symbols differ between two keymaps.
  std::vector<int> changed(const std::vector<KeySym>& a, const std::vector<KeySym>& b) const {
    std::vector<int> out;
    for (int kc = min_kc_; kc <= max_kc_; ++kc)
      for (int i = 0; i < per_; ++i)
        if (a[static_cast<size_t>((kc - min_kc_) * per_ + i)] != b[static_cast<size_t>((kc - min_kc_) * per_ + i)]) {
          out.push_back(kc);
          break;
        }
    return out;
  }
  // Another client's change of a keycode: the symbol on every level.
  void set_keycode(int kc, KeySym sym) {
    std::vector<KeySym> syms(static_cast<size_t>(per_), sym);
    XChangeKeyboardMapping(x_, kc, per_, syms.data(), 1);
    XSync(x_, False);
  }
  std::vector<Window> root_children() {
    Window up_root = None, parent = None, *children = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    if (XQueryTree(x_, DefaultRootWindow(x_), &up_root, &parent, &children, &n) != 0) out.assign(children, children + n);
    if (children != nullptr) XFree(children);
    return out;
  }
  bool has_child(Window w) {
    const auto children = root_children();
    return std::find(children.begin(), children.end(), w) != children.end();
  }
  // A text typist that lends `n` keycodes and is killed; returns its record's
  // window (the one window its connection made), None when not as expected.
  Window kill_a_typist_that_lent(int n) {
    const auto before = keymap();
    const auto children = root_children();
    InputLog typist(TEXT_TYPIST_BIN);
    if (!typist.start({syllables(n, 80)}, false) ||
        !typist.wait_for([](const Json& e) { return e["ev"] == "typed" && e["result"] == 0; }, 10s) ||
        changed(before, keymap()).size() != static_cast<size_t>(n) || !record_on_root())
      return None;
    std::vector<Window> made;
    for (const Window w : root_children())
      if (std::find(children.begin(), children.end(), w) == children.end()) made.push_back(w);
    typist.stop(SIGKILL);
    // Gone once the server has taken the connection's end (its ids and slot free).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (made.size() == 1 && has_child(made[0]) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return made.size() == 1 && !has_child(made[0]) ? made[0] : None;
  }
  // Whether any injector's record is on the root window.
  bool record_on_root() {
    int count = 0;
    Atom* props = XListProperties(x_, DefaultRootWindow(x_), &count);
    bool found = false;
    for (int i = 0; i < count; ++i) {
      char* name = XGetAtomName(x_, props[i]);
      found |= name != nullptr && std::string(name).starts_with("_VEXLOR_TEXT_LENT_");
      if (name != nullptr) XFree(name);
    }
    if (props != nullptr) XFree(props);
    return found;
  }

  static test_x11::Xvfb* xvfb_;
  static std::string why_;
  Display* x_ = nullptr;
  int min_kc_ = 0, max_kc_ = 0, per_ = 0;
};

test_x11::Xvfb* TextKeymap::xvfb_ = nullptr;
std::string TextKeymap::why_;

TEST_F(TextKeymap, TheKeyboardIsLeftAsItWasFound) {
  // A window that reads nothing after its first key (nor answers pings).
  const std::vector<std::string> never_reads = {"--late", "600000"};
  const struct {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"exit while text waits for keycodes",
       [&] {
         InputLog window;
         ASSERT_TRUE(window.start(never_reads));
         // Shift is locked for the capitals; the spare keycodes run out and
         // the typing waits for a window that never answers.
         InputLog typist(TEXT_TYPIST_BIN);
         ASSERT_TRUE(typist.start({"A" + syllables(20) + "A" + syllables(19, 20), "--exit-after", "500"}, false));
         EXPECT_TRUE(typist.wait_for([](const Json& e) { return e["ev"] == "exited"; }, 10s));
         EXPECT_TRUE(typist.ended_within(10s));
       }},
      {"a late window beside one that answers reads its own characters",
       [&] {
         InputLog late, answers;
         ASSERT_TRUE(late.start({"--late", "1000"}));
         ASSERT_TRUE(answers.start());
         late.focus();
         EXPECT_EQ(type(utf16_syllables(6)), 0);
         answers.focus();
         EXPECT_EQ(type(utf16_syllables(24, 6)), 0);
         EXPECT_EQ(typed(late, 6), syllables(6));
         EXPECT_EQ(typed(answers, 24), syllables(24, 6));
         EXPECT_EQ(vxm_text_return(VXM_TEXT_ALL), -1);
       }},
      {"another client's change of a spare keycode stays",
       [&] {
         InputLog window;
         ASSERT_TRUE(window.start());
         const auto before = keymap();
         EXPECT_EQ(type(u"가"), 0);
         const auto spare = changed(before, keymap());
         ASSERT_EQ(spare.size(), 1u);
         EXPECT_EQ(vxm_text_return(VXM_TEXT_ALL), -1);
         set_keycode(spare[0], XK_F20);
         const auto foreign = keymap();
         EXPECT_EQ(type(utf16_syllables(24, 40)), 0);
         EXPECT_EQ(typed(window, 25), "가" + syllables(24, 40));
         EXPECT_EQ(vxm_text_return(VXM_TEXT_ALL), -1);
         EXPECT_EQ(keymap(), foreign);
         set_keycode(spare[0], NoSymbol);
       }},
      {"a layout loaded while a keycode is lent costs no character",
       [&] {
         InputLog window;
         ASSERT_TRUE(window.start());
         EXPECT_EQ(type(u"각"), 0);
         ASSERT_TRUE(xvfb_->run("setxkbmap -layout us"));
         EXPECT_EQ(type(u"각"), 0);
         EXPECT_EQ(typed(window, 2), "각각");
         EXPECT_EQ(vxm_text_return(VXM_TEXT_ALL), -1);
       }},
      {"with every spare keycode taken, the characters are counted as left out",
       [&] {
         const auto before = keymap();
         std::vector<int> empty;
         for (int kc = min_kc_; kc <= max_kc_; ++kc)
           if (std::all_of(before.begin() + (kc - min_kc_) * per_, before.begin() + (kc - min_kc_ + 1) * per_,
                           [](KeySym s) { return s == NoSymbol; }))
             empty.push_back(kc);
         for (const int kc : empty) set_keycode(kc, XK_F20);
         EXPECT_EQ(type(u"가a나"), 2);
         for (const int kc : empty) set_keycode(kc, NoSymbol);
       }},
      {"what a killed injector left is given back at the next start",
       [&] {
         const auto before = keymap();
         InputLog window;
         ASSERT_TRUE(window.start(never_reads));
         InputLog typist(TEXT_TYPIST_BIN);
         ASSERT_TRUE(typist.start({syllables(5, 80)}, false));
         EXPECT_TRUE(typist.wait_for([](const Json& e) { return e["ev"] == "typed" && e["result"] == 0; }, 10s));
         const auto lent = changed(before, keymap());
         ASSERT_EQ(lent.size(), 5u);
         EXPECT_TRUE(record_on_root());
         // A running injector's record is its own: left alone.
         EXPECT_EQ(vxm_text_return(VXM_TEXT_LEFT), -1);
         EXPECT_EQ(changed(before, keymap()), lent);
         EXPECT_TRUE(record_on_root());
         typist.stop(SIGKILL);
         // One of them another client has taken since: it stays as that client set it.
         set_keycode(lent[0], XK_F20);
         const auto taken = keymap();
         EXPECT_EQ(vxm_text_return(VXM_TEXT_LEFT), -1);
         EXPECT_EQ(changed(before, keymap()), std::vector<int>{lent[0]});
         EXPECT_EQ(changed(taken, keymap()).size(), 4u);
         EXPECT_FALSE(record_on_root());
         set_keycode(lent[0], NoSymbol);
       }},
      {"the next injector has the killed one's client slot and ids",
       [&] {
         InputLog window;
         ASSERT_TRUE(window.start(never_reads));
         const Window dead = kill_a_typist_that_lent(5);
         ASSERT_NE(dead, None);
         // Nothing connects in between: the next process gets the same slots.
         InputLog next(TEXT_TYPIST_BIN);
         ASSERT_TRUE(next.start({"--left"}, false));
         EXPECT_TRUE(next.wait_for([](const Json& e) { return e["ev"] == "left" && e["refused"] == 0; }, 10s));
         ASSERT_TRUE(has_child(dead)) << "the next injector did not get the killed one's ids";
       }},
      {"another client's window has the killed injector's window id",
       [&] {
         InputLog window;
         ASSERT_TRUE(window.start(never_reads));
         const Window dead = kill_a_typist_that_lent(5);
         ASSERT_NE(dead, None);
         // Two connections take the killed process's two slots (its own
         // connection for the extensions' records, then its injector's).
         Display* first = XOpenDisplay(nullptr);
         Display* second = XOpenDisplay(nullptr);
         ASSERT_NE(first, nullptr);
         ASSERT_NE(second, nullptr);
         Window windows[2] = {};
         for (int i = 0; i < 2; ++i) {
           Display* d = i == 0 ? first : second;
           windows[i] = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
           XSync(d, False);
         }
         EXPECT_TRUE(windows[0] == dead || windows[1] == dead) << "no window got the killed injector's id";
         EXPECT_EQ(vxm_text_return(VXM_TEXT_LEFT), -1);
         EXPECT_EQ(vxm_text_refused_records(), 0);
         XCloseDisplay(second);
         XCloseDisplay(first);
       }},
      {"a record another program wrote, naming Return, Escape and Caps Lock",
       [&] {
         const long items[] = {LockMask, LockMask, 36, XK_Return, 9, XK_Escape};
         const Atom forged = XInternAtom(x_, "_VEXLOR_TEXT_LENT_deadbeef", False);
         XChangeProperty(x_, DefaultRootWindow(x_), forged, XA_INTEGER, 32, PropModeReplace,
                         reinterpret_cast<const unsigned char*>(items), 6);
         XSync(x_, False);
         EXPECT_EQ(vxm_text_return(VXM_TEXT_LEFT), -1);
         EXPECT_EQ(vxm_text_refused_records(), 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto keymap_before = keymap();
    const unsigned locks_before = locks();
    c.run();
    EXPECT_EQ(keymap(), keymap_before);
    EXPECT_EQ(locks(), locks_before);
    EXPECT_FALSE(record_on_root());
  }
}

}  // namespace
