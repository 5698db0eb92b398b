/*
 * Finds, for a keysym, a key already in the XKB keymap that types it and the modifiers that reach
 * its level. OwnKeys::load reads the key types and symbols once and indexes every keysym to each
 * keycode, group and level holding it. OwnKeys::find then keeps only places whose key falls in the
 * requested group and whose level can be reached from the fixed modifiers plus added locked ones.
 * key_group and level_of apply XKB's rules for out-of-range groups and for turning modifiers into
 * a level. typing_lock_mods reads the map on its own and frees it before returning.
 */
#include "native/linux/text_keys.h"

#include "native/linux/input_keymap.h"

#include <algorithm>
#include <bit>

namespace vxm_linux {
namespace {

// The group a key uses when the keyboard is in `group`; -1 for a key without any.
int key_group(XkbDescPtr xkb, int keycode, int group) {
  const int groups = XkbKeyNumGroups(xkb, keycode);
  // A keycode with no groups has no symbols, so -1 never equals a stored place's group.
  if (groups <= 0) return -1;
  if (group < groups) return group;
  const unsigned info = XkbKeyGroupInfo(xkb, keycode);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange:
      return groups - 1;
    case XkbRedirectIntoRange: {
      const int to = XkbOutOfRangeGroupNumber(info);
      return to < groups ? to : 0;
    }
    default:
      // The remaining action wraps: with 2 groups, group 3 gives group 1.
      return group % groups;
  }
}

// The level a key type gives for the effective modifiers within its mask.
int level_of(const XkbKeyTypeRec& type, unsigned mods) {
  for (int i = 0; i < type.map_count; ++i) {
    const XkbKTMapEntryRec& entry = type.map[i];
    if (entry.active && entry.mods.mask == mods) return entry.level;
  }
  // No matching map entry selects the first level.
  return 0;
}

}  // namespace

unsigned typing_lock_mods(Display* display) {
  unsigned mods = LockMask;
  XkbDescPtr xkb = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (xkb == nullptr) return mods;
  for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc)
    for (int g = 0; g < XkbKeyNumGroups(xkb, kc); ++g) {
      const XkbKeyTypeRec& type = *XkbKeyKeyType(xkb, kc, g);
      // The symbol row of a key is only as wide as its widest group, so levels beyond that width
      // are not read.
      for (int level = 0; level < type.num_levels && level < XkbKeyGroupsWidth(xkb, kc); ++level)
        if (character_keysym(XkbKeySymEntry(xkb, kc, level, g))) mods |= type.mods.mask;
    }
  XkbFreeKeyboard(xkb, 0, True);
  return mods & 0xff;
}

void OwnKeys::load(Display* display, const std::vector<int>& skip) {
  clear();
  xkb_ = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (xkb_ == nullptr) return;
  for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
    if (std::find(skip.begin(), skip.end(), kc) != skip.end()) continue;
    for (int g = 0; g < XkbKeyNumGroups(xkb_, kc); ++g) {
      const int levels = XkbKeyKeyType(xkb_, kc, g)->num_levels;
      // Same width limit as in typing_lock_mods; every keysym other than NoSymbol is kept at every
      // place it sits, so one keysym may have several places.
      for (int level = 0; level < levels && level < XkbKeyGroupsWidth(xkb_, kc); ++level) {
        const KeySym sym = XkbKeySymEntry(xkb_, kc, level, g);
        if (sym != NoSymbol) places_[sym].push_back({kc, g, level});
      }
    }
  }
}

void OwnKeys::clear() {
  if (xkb_ != nullptr) XkbFreeKeyboard(xkb_, 0, True);
  xkb_ = nullptr;
  places_.clear();
}

std::optional<OwnKey> OwnKeys::find(KeySym sym, int group, unsigned fixed) const {
  const auto found = places_.find(sym);
  if (found == places_.end()) return std::nullopt;
  for (const Place& place : found->second) {
    if (key_group(xkb_, place.keycode, group) != place.group) continue;
    const XkbKeyTypeRec& type = *XkbKeyKeyType(xkb_, place.keycode, place.group);
    const unsigned mask = type.mods.mask;
    const unsigned held = fixed & mask;
    // held are modifiers already present and kept; open are the type's other modifiers, the only
    // ones that may be added.
    const unsigned open = mask & ~held;
    // Every set of lockable modifiers, the smallest that reaches the level.
    std::optional<unsigned> best;
    // Steps through every subset of open in increasing order: open 0x5 gives 0, 1, 4, 5, and the
    // loop ends after the subset equal to open.
    for (unsigned add = 0;; add = (add - open) & open) {
      if (level_of(type, held | add) == place.level && (!best || std::popcount(add) < std::popcount(*best)))
        best = add;
      if (add == open) break;
    }
    // The first place that can be reached wins, in the order load stored them: keycode, then
    // group, then level.
    if (best) return OwnKey{place.keycode, mask, held | *best};
  }
  return std::nullopt;
}

}  // namespace vxm_linux
