/*
 * Maps macOS key codes to X keycodes and back through fixed XKB key names, and converts between
 * Unicode code points and keysyms. resolve_keymap reads the core keyboard's map and names, then
 * resolves each table entry with keycode_named, which compares fixed-width names through
 * same_name. character_keysym accepts only keysyms that keysym_for_code_point would produce.
 */
#include "native/linux/input_keymap.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XKBstr.h>

#include <cstring>
#include <string_view>

namespace vxm_linux {
namespace {

struct Named {
  uint8_t mac;
  std::string_view names[2];  // the name, and another a keymap may use instead
};

// In key-code order. Order matters for the reverse map: a later entry on the
// same X key wins, so Control (59, 62) is what a Control key reports.
constexpr Named kNames[] = {
    {0, {"AC01"}},   {1, {"AC02"}},   {2, {"AC03"}},   {3, {"AC04"}},   {4, {"AC06"}},   {5, {"AC05"}},
    {6, {"AB01"}},   {7, {"AB02"}},   {8, {"AB03"}},   {9, {"AB04"}},   {10, {"LSGT"}},  {11, {"AB05"}},
    {12, {"AD01"}},  {13, {"AD02"}},  {14, {"AD03"}},  {15, {"AD04"}},  {16, {"AD06"}},  {17, {"AD05"}},
    {18, {"AE01"}},  {19, {"AE02"}},  {20, {"AE03"}},  {21, {"AE04"}},  {22, {"AE06"}},  {23, {"AE05"}},
    {24, {"AE12"}},  {25, {"AE09"}},  {26, {"AE07"}},  {27, {"AE11"}},  {28, {"AE08"}},  {29, {"AE10"}},
    {30, {"AD12"}},  {31, {"AD09"}},  {32, {"AD07"}},  {33, {"AD11"}},  {34, {"AD08"}},  {35, {"AD10"}},
    {36, {"RTRN"}},  {37, {"AC09"}},  {38, {"AC07"}},  {39, {"AC11"}},  {40, {"AC08"}},  {41, {"AC10"}},
    {42, {"BKSL", "AC12"}}, {43, {"AB08"}}, {44, {"AB10"}}, {45, {"AB06"}}, {46, {"AB07"}}, {47, {"AB09"}},
    {48, {"TAB"}},   {49, {"SPCE"}},  {50, {"TLDE"}},  {51, {"BKSP"}},  {53, {"ESC"}},
    // Command becomes Control: the viewer speaks in macOS shortcuts.
    {54, {"RCTL"}},  {55, {"LCTL"}},  {56, {"LFSH"}},  {57, {"CAPS"}},  {58, {"LALT"}},  {59, {"LCTL"}},
    {60, {"RTSH"}},  {61, {"RALT"}},  {62, {"RCTL"}},  {64, {"FK17"}},  {65, {"KPDL"}},  {67, {"KPMU"}},
    {69, {"KPAD"}},  {71, {"NMLK"}},  {72, {"VOL+"}},  {73, {"VOL-"}},  {74, {"MUTE"}},  {75, {"KPDV"}},
    {76, {"KPEN"}},  {78, {"KPSU"}},  {79, {"FK18"}},  {80, {"FK19"}},  {81, {"KPEQ"}},  {82, {"KP0"}},
    {83, {"KP1"}},   {84, {"KP2"}},   {85, {"KP3"}},   {86, {"KP4"}},   {87, {"KP5"}},   {88, {"KP6"}},
    {89, {"KP7"}},   {90, {"FK20"}},  {91, {"KP8"}},   {92, {"KP9"}},   {93, {"AE13"}},  {94, {"AB11"}},
    {95, {"KPCO", "I129"}}, {96, {"FK05"}}, {97, {"FK06"}}, {98, {"FK07"}}, {99, {"FK03"}}, {100, {"FK08"}},
    {101, {"FK09"}}, {102, {"HJCV"}}, {103, {"FK11"}}, {104, {"HNGL"}}, {105, {"FK13"}}, {106, {"FK16"}},
    {107, {"FK14"}}, {109, {"FK10"}}, {111, {"FK12"}}, {113, {"FK15"}}, {114, {"INS"}},  {115, {"HOME"}},
    {116, {"PGUP"}}, {117, {"DELE"}}, {118, {"FK04"}}, {119, {"END"}},  {120, {"FK02"}}, {121, {"PGDN"}},
    {122, {"FK01"}}, {123, {"LEFT"}}, {124, {"RGHT"}}, {125, {"DOWN"}}, {126, {"UP"}},
};

// A four-letter name fills the buffer with no NUL, so a shorter name is padded with NULs to that
// width: "TAB" matches T,A,B,\0, but "TABX" does not.
bool same_name(const char (&stored)[XkbKeyNameLength], std::string_view name) {
  for (size_t i = 0; i < XkbKeyNameLength; ++i) {
    const char want = i < name.size() ? name[i] : '\0';
    if (stored[i] != want) return false;
  }
  return true;
}

// The keycode of a key name or alias; 0 when the keymap has none.
int keycode_named(const XkbDescRec* xkb, std::string_view name) {
  const XkbNamesRec* names = xkb->names;
  for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc)
    if (same_name(names->keys[kc].name, name)) return kc;
  // Aliases are tried only when no real key has the name; an alias's real name is looked up again
  // and may itself be an alias.
  for (int i = 0; i < names->num_key_aliases; ++i) {
    const XkbKeyAliasRec& alias = names->key_aliases[i];
    if (!same_name(alias.alias, name)) continue;
    // alias.real may fill all four bytes with no NUL, so it is copied and measured with strnlen
    // capped at the width.
    char real[XkbKeyNameLength];
    std::memcpy(real, alias.real, XkbKeyNameLength);
    return keycode_named(xkb, std::string_view(real, strnlen(real, XkbKeyNameLength)));
  }
  return 0;
}

}  // namespace

KeyMap resolve_keymap(Display* display) {
  KeyMap map;
  // x_for_mac starts at zero and mac_for_x at -1, so X keycodes outside the table report no key.
  map.mac_for_x.fill(-1);
  XkbDescPtr xkb = XkbGetMap(display, 0, XkbUseCoreKbd);
  // Without a map, both arrays keep their defaults and resolved stays false.
  if (xkb == nullptr) return map;
  if (XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, xkb) == Success && xkb->names != nullptr &&
      xkb->names->keys != nullptr) {
    for (const Named& entry : kNames) {
      // The first name that resolves wins; AC12 is tried for key 42 only when BKSL is absent.
      for (std::string_view name : entry.names) {
        if (name.empty()) continue;
        const int kc = keycode_named(xkb, name);
        // 0 means not found; the upper bound keeps kc inside the 256-entry mac_for_x.
        if (kc <= 0 || kc > 255) continue;
        map.x_for_mac[entry.mac] = static_cast<uint8_t>(kc);
        map.mac_for_x[kc] = entry.mac;
        break;
      }
    }
    map.resolved = true;
  }
  // Reached whether or not XkbGetNames succeeded.
  XkbFreeKeyboard(xkb, 0, True);
  return map;
}

unsigned long keysym_for_code_point(uint32_t cp) {
  // é (0xe9) stays 0xe9, while € (0x20ac) becomes 0x010020ac.
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
  return 0x01000000ul + cp;
}

bool character_keysym(unsigned long sym) {
  uint32_t cp = 0;
  if (sym < 0x100) {
    cp = static_cast<uint32_t>(sym);
  } else if (sym >= 0x01000000ul && sym <= 0x0110fffful) {
    cp = static_cast<uint32_t>(sym - 0x01000000ul);
  } else {
    return false;
  }
  if (cp < 0x20 || cp == 0x7f || (cp >= 0xd800 && cp <= 0xdfff)) return false;
  // The round trip rejects forms the encoder never makes: 0x01000041 decodes to 'A', but 'A'
  // encodes as 0x41; 0x85 encodes as 0x01000085.
  return keysym_for_code_point(cp) == sym;
}

}  // namespace vxm_linux
