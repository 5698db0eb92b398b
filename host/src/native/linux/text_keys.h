// Characters typed through the keys the keymap already has: where a keysym
// sits (keycode, group, shift level) and which modifiers select that level
// whatever the keyboard's state, so that text needs no lent keycode for them.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <optional>
#include <unordered_map>
#include <vector>

namespace vxm_linux {

// A key that types a keysym once the effective modifiers within `mask` are
// `mods` (the key's type looks at no others).
struct OwnKey {
  int keycode = 0;
  unsigned mask = 0;
  unsigned mods = 0;
};

// The locked modifiers text typing may switch on this keyboard: Caps Lock
// (lent keycodes are typed without it) and every modifier that chooses the
// level of a key carrying a character (one round trip).
unsigned typing_lock_mods(Display* display);

class OwnKeys {
 public:
  OwnKeys() = default;
  ~OwnKeys() { clear(); }
  OwnKeys(const OwnKeys&) = delete;
  OwnKeys& operator=(const OwnKeys&) = delete;

  // Reads the key types and symbols (one round trip); keycodes in `skip`
  // (the ones lent for text) are left out.
  void load(Display* display, const std::vector<int>& skip);
  void clear();
  bool loaded() const { return xkb_ != nullptr; }

  // The key of `sym` in the keyboard group `group` whose level can be reached
  // with `fixed` (modifiers of held or latched keys, which stay) plus locked
  // modifiers, the fewest added first; nullopt when none can.
  std::optional<OwnKey> find(KeySym sym, int group, unsigned fixed) const;

 private:
  struct Place {
    int keycode;
    int group;
    int level;
  };
  XkbDescPtr xkb_ = nullptr;
  std::unordered_map<KeySym, std::vector<Place>> places_;
};

}  // namespace vxm_linux
