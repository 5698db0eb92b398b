#include "native/linux/text_record.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace vxm_linux {
namespace {

constexpr std::string_view kPrefix = "_VEXLOR_TEXT_LENT_";
// A record names at most one keycode per keycode there is.
constexpr unsigned long kMaxItems = 2 + 2 * 256;
// Records looked at in one start; more are left for the next.
constexpr int kMaxRecords = 64;

// The owner window a record's name holds, None when the name is not one.
Window owner_of(const char* name) {
  if (name == nullptr || std::strncmp(name, kPrefix.data(), kPrefix.size()) != 0) return None;
  const char* digits = name + kPrefix.size();
  char* end = nullptr;
  const unsigned long value = std::strtoul(digits, &end, 16);
  if (end == digits || *end != '\0') return None;
  return static_cast<Window>(value);
}

std::vector<Window> root_children(Display* d, Window root) {
  Window up_root = None, parent = None, *children = nullptr;
  unsigned n = 0;
  std::vector<Window> out;
  if (XQueryTree(d, root, &up_root, &parent, &children, &n) == 0) return out;
  out.assign(children, children + n);
  if (children != nullptr) XFree(children);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<long> read_items(Display* d, Window root, Atom atom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> items;
  if (XGetWindowProperty(d, root, atom, 0, static_cast<long>(kMaxItems), False, XA_INTEGER, &type, &format, &count,
                         &after, &data) == Success &&
      type == XA_INTEGER && format == 32 && data != nullptr) {
    const auto* values = reinterpret_cast<const long*>(data);
    items.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return items;
}

// Puts back what one record names, where it is still as the record says.
int give_back(Display* d, const TextRecord& record) {
  int min_kc = 0, max_kc = 0, per = 0;
  XDisplayKeycodes(d, &min_kc, &max_kc);
  int given = 0;
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
  if (map != nullptr && per > 0) {
    const std::vector<KeySym> none(static_cast<size_t>(per), NoSymbol);
    for (const LentKey& key : record.keys) {
      if (key.keycode < min_kc || key.keycode > max_kc || key.sym == NoSymbol) continue;
      if (!carries(map + static_cast<ptrdiff_t>(key.keycode - min_kc) * per, per, key.sym)) continue;
      XChangeKeyboardMapping(d, key.keycode, per, const_cast<KeySym*>(none.data()), 1);
      ++given;
    }
  }
  if (map != nullptr) XFree(map);
  XkbStateRec state{};
  if (record.lock_mask != 0 && XkbGetState(d, XkbUseCoreKbd, &state) == Success) {
    // Only the bits that still hold what the engine set (the opposite of the original).
    const unsigned still = (state.locked_mods ^ record.lock_original) & record.lock_mask;
    if (still != 0) XkbLockModifiers(d, XkbUseCoreKbd, still, record.lock_original & still);
  }
  return given;
}

}  // namespace

bool carries(const unsigned long* syms, int per, unsigned long sym) {
  if (per <= 0 || syms[0] != sym) return false;
  return std::all_of(syms + 1, syms + per, [&](unsigned long s) { return s == sym || s == NoSymbol; });
}

std::vector<long> record_items(const TextRecord& record) {
  std::vector<long> items = {static_cast<long>(record.lock_mask), static_cast<long>(record.lock_original)};
  for (const LentKey& key : record.keys) {
    items.push_back(key.keycode);
    items.push_back(static_cast<long>(key.sym));
  }
  return items;
}

TextRecord record_from_items(const long* items, unsigned long count) {
  TextRecord record;
  if (items == nullptr || count < 2 || count > kMaxItems) return record;
  record.lock_mask = static_cast<unsigned>(items[0]) & 0xff;
  record.lock_original = static_cast<unsigned>(items[1]) & record.lock_mask;
  for (unsigned long i = 2; i + 1 < count; i += 2) {
    const long keycode = items[i];
    if (keycode < 8 || keycode > 255) continue;
    record.keys.push_back({static_cast<int>(keycode), static_cast<unsigned long>(items[i + 1]) & 0xffffffffUL});
  }
  return record;
}

Window create_record_owner(Display* display) {
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  return XCreateWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                       CWOverrideRedirect, &attrs);
}

Atom record_atom(Display* display, Window owner) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%lx", kPrefix.data(), static_cast<unsigned long>(owner));
  return XInternAtom(display, name, False);
}

void write_text_record(Display* display, Window root, Atom atom, const TextRecord& record) {
  if (atom == None) return;
  if (record.empty()) {
    XDeleteProperty(display, root, atom);
    return;
  }
  const std::vector<long> items = record_items(record);
  XChangeProperty(display, root, atom, XA_INTEGER, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
}

int give_back_left_records(Display* display, Window self) {
  const Window root = DefaultRootWindow(display);
  int count = 0;
  Atom* properties = XListProperties(display, root, &count);
  if (properties == nullptr) return 0;
  std::vector<char*> names(static_cast<size_t>(count), nullptr);
  const bool named = count > 0 && XGetAtomNames(display, properties, count, names.data()) != 0;
  int given = 0;
  if (named) {
    const std::vector<Window> alive = root_children(display, root);
    int looked_at = 0;
    for (int i = 0; i < count && looked_at < kMaxRecords; ++i) {
      const Window owner = owner_of(names[static_cast<size_t>(i)]);
      if (owner == None || owner == self || std::binary_search(alive.begin(), alive.end(), owner)) continue;
      ++looked_at;
      const std::vector<long> items = read_items(display, root, properties[i]);
      given += give_back(display, record_from_items(items.data(), items.size()));
      XDeleteProperty(display, root, properties[i]);
    }
  }
  for (char* name : names)
    if (name != nullptr) XFree(name);
  XFree(properties);
  return given;
}

}  // namespace vxm_linux
