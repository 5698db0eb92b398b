// The record of what text typing lent, as read back from the root window:
// any client can write it, so only a record made of what typing could have
// changed (a keycode it lends, a character's keysym, a lock it switches) is
// taken; anything else is refused as a whole.
#include <gtest/gtest.h>

#include "native/linux/text_record.h"

#include <X11/X.h>
#include <X11/keysym.h>

#include <vector>

namespace {

using vxm_linux::LendRules;
using vxm_linux::TextRecord;

// Keycodes 93 and 200 are spare (lendable); Return (36) and Escape (9) are
// keys a viewer names. Typing switches Caps Lock and Shift.
LendRules rules() {
  LendRules r;
  r.lendable[93] = r.lendable[200] = true;
  r.lock_mask = LockMask | ShiftMask;
  return r;
}

TEST(TextRecord, OnlyWhatTypingCouldHaveChangedIsTaken) {
  const struct {
    const char* name;
    std::vector<long> items;
    bool well_formed;
    bool lent;
  } cases[] = {
      {"a Hangul syllable and a letter on spare keycodes", {0, 0, 93, 0x100ac00, 200, 'e'}, true, true},
      {"Caps Lock switched off for a lent key", {LockMask, LockMask}, true, true},
      {"Return and Escape with Caps Lock", {LockMask, LockMask, 36, XK_Return, 9, XK_Escape}, true, false},
      {"a spare keycode with a key's keysym", {0, 0, 93, XK_Return}, true, false},
      {"a spare keycode with a control character", {0, 0, 93, 0x100000d}, true, false},
      {"a key a viewer names with a character", {0, 0, 36, 0x100ac00}, true, false},
      {"a lock typing never switches", {ControlMask, 0, 93, 0x100ac00}, true, false},
      {"an original lock outside the mask", {LockMask, ShiftMask}, false, false},
      {"a keycode beyond 255", {0, 0, 300, 0x100ac00}, false, false},
      {"a keycode without its keysym", {0, 0, 93, 0x100ac00, 200}, false, false},
      {"a negative keysym", {0, 0, 93, -5}, false, false},
      {"too short", {0}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = vxm_linux::record_from_items(c.items.data(), c.items.size());
    ASSERT_EQ(record.has_value(), c.well_formed);
    if (record) {
      EXPECT_EQ(vxm_linux::could_have_lent(*record, rules()), c.lent);
      EXPECT_EQ(vxm_linux::record_items(*record), c.items);
    }
  }
}

TEST(TextRecord, TokensAreThirtyTwoHexDigitsAndNeverRepeat) {
  const std::string a = vxm_linux::new_record_token(), b = vxm_linux::new_record_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
