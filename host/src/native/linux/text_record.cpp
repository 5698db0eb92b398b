/*
 * Keeps, as root-window properties, a record of what text typing lent or locked, and gives back
 * the records of engines that have ended. record_items and record_from_items convert between a
 * TextRecord and the 32-bit property items, and reading rejects anything an engine would not
 * write. new_record_token and claim_record set up this engine's record name and its owned
 * selection; write_text_record then replaces or deletes the property. give_back_left_records lists
 * the root properties, skips this engine's record and any whose selection still has an owner, and
 * gives back only records that could_have_lent accepts. Every record it looks at is deleted.
 */
#include "native/linux/text_record.h"

#include "native/linux/input_keymap.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vxm_linux {
namespace {

constexpr std::string_view kPrefix = "_VEXLOR_TEXT_LENT_";
constexpr std::string_view kOwnerPrefix = "_VEXLOR_TEXT_OWNER_";
// Hex digits of a token (an older engine named its record after a window id,
// with fewer: such a record has no selection, and is an ended engine's).
constexpr size_t kTokenDigits = 32;
// A record names at most one keycode per keycode there is.
constexpr unsigned long kMaxItems = 2 + 2 * 256;
// Records looked at in one start; more are left for the next.
constexpr int kMaxRecords = 64;

// The token a record's name holds, empty when the name is not a record's.
std::string_view token_of(const char* name) {
  // Also rejects null names, which XGetAtomNames may leave for an atom it could not name.
  if (name == nullptr || std::strncmp(name, kPrefix.data(), kPrefix.size()) != 0) return {};
  const std::string_view token(name + kPrefix.size());
  const bool hex = std::all_of(token.begin(), token.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  if (token.empty() || token.size() > kTokenDigits || !hex) return {};
  return token;
}

// Whether the engine of a token still runs: its selection has an owner.
// An atom nobody made cannot name one.
bool alive(Display* d, std::string_view token) {
  const std::string name = std::string(kOwnerPrefix) + std::string(token);
  // Passing True asks only for an existing atom, so this check never creates the selection atom.
  const Atom selection = XInternAtom(d, name.c_str(), True);
  return selection != None && XGetSelectionOwner(d, selection) != None;
}

std::vector<long> read_items(Display* d, Window root, Atom atom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> items;
  // One item more than a record can hold: a longer property is no record.
  if (XGetWindowProperty(d, root, atom, 0, static_cast<long>(kMaxItems + 1), False, XA_INTEGER, &type, &format, &count,
                         &after, &data) == Success &&
      type == XA_INTEGER && format == 32 && data != nullptr) {
    // Xlib hands format-32 property data back as an array of long.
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
  // One request reads the whole keyboard map; each keycode's row is per symbols long, starting at
  // min_kc.
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
  if (map != nullptr && per > 0) {
    const std::vector<KeySym> none(static_cast<size_t>(per), NoSymbol);
    for (const LentKey& key : record.keys) {
      if (key.keycode < min_kc || key.keycode > max_kc || key.sym == NoSymbol) continue;
      // Skipped unless the keycode still carries the lent keysym, so a key remapped since then is
      // left alone.
      if (!carries(map + static_cast<ptrdiff_t>(key.keycode - min_kc) * per, per, key.sym)) continue;
      // Clears all per levels of the one keycode, leaving it with no symbols.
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
  // Layout: lock mask, original locks, then one keycode and keysym pair per lent key; two keys
  // give six items.
  std::vector<long> items = {static_cast<long>(record.lock_mask), static_cast<long>(record.lock_original)};
  for (const LentKey& key : record.keys) {
    items.push_back(key.keycode);
    items.push_back(static_cast<long>(key.sym));
  }
  return items;
}

std::optional<TextRecord> record_from_items(const long* items, unsigned long count) {
  if (items == nullptr || count < 2 || count > kMaxItems || count % 2 != 0) return std::nullopt;
  // The original lock bits must lie within the mask, and the mask within the eight core modifier
  // bits.
  if (items[0] < 0 || items[0] > 0xff || items[1] < 0 || (items[1] & ~items[0]) != 0) return std::nullopt;
  TextRecord record;
  record.lock_mask = static_cast<unsigned>(items[0]);
  record.lock_original = static_cast<unsigned>(items[1]);
  for (unsigned long i = 2; i < count; i += 2) {
    const long keycode = items[i];
    const long sym = items[i + 1];
    // Any pair out of range rejects the whole record, not just that key.
    if (keycode < 8 || keycode > 255 || sym <= 0 || sym > 0x1fffffff) return std::nullopt;
    record.keys.push_back({static_cast<int>(keycode), static_cast<unsigned long>(sym)});
  }
  return record;
}

bool could_have_lent(const TextRecord& record, const LendRules& rules) {
  // A lock the rules would never switch makes the record unacceptable.
  if ((record.lock_mask & ~rules.lock_mask) != 0) return false;
  return std::all_of(record.keys.begin(), record.keys.end(), [&](const LentKey& key) {
    return key.keycode >= 0 && static_cast<size_t>(key.keycode) < rules.lendable.size() &&
           rules.lendable[static_cast<size_t>(key.keycode)] && character_keysym(key.sym);
  });
}

std::string new_record_token() {
  unsigned char bytes[kTokenDigits / 2] = {};
  size_t got = 0;
  // Retries on EINTR and on short reads; any other failure leaves got short and falls back.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < sizeof bytes) {
    // No kernel randomness: the boot-time clock and the process id, still
    // never another engine's on this machine.
    struct timespec t{};
    clock_gettime(CLOCK_BOOTTIME, &t);
    const uint64_t parts[2] = {static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec),
                               static_cast<uint64_t>(getpid())};
    // The two 64-bit values fill exactly the 16 token bytes.
    std::memcpy(bytes, parts, sizeof bytes);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  // Each byte becomes two hex digits, high nibble first: 0x3a gives "3a", so 16 bytes give
  // kTokenDigits digits.
  for (const unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0xf];
  }
  return token;
}

Atom claim_record(Display* display, const std::string& token) {
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  // An input-only 1x1 override-redirect window at -1,-1 exists only to own the selection, and it
  // lives as long as the connection.
  const Window owner = XCreateWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                        CWOverrideRedirect, &attrs);
  if (owner == None) return None;
  const std::string selection = std::string(kOwnerPrefix) + token;
  // The selection is owned before the record atom is handed out, so an engine scanning later never
  // finds this record without an owner.
  XSetSelectionOwner(display, XInternAtom(display, selection.c_str(), False), owner, CurrentTime);
  const std::string record = std::string(kPrefix) + token;
  return XInternAtom(display, record.c_str(), False);
}

void write_text_record(Display* display, Window root, Atom atom, const TextRecord& record) {
  if (atom == None) return;
  if (record.empty()) {
    // An empty record is removed rather than written, so an ended engine with nothing lent leaves
    // no property behind.
    XDeleteProperty(display, root, atom);
    return;
  }
  const std::vector<long> items = record_items(record);
  XChangeProperty(display, root, atom, XA_INTEGER, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
}

LeftRecords give_back_left_records(Display* display, const std::string& self, const LendRules& rules) {
  const Window root = DefaultRootWindow(display);
  LeftRecords left;
  int count = 0;
  Atom* properties = XListProperties(display, root, &count);
  if (properties == nullptr) return left;
  // Starts as null pointers, so the freeing loop below frees only the names XGetAtomNames filled.
  std::vector<char*> names(static_cast<size_t>(count), nullptr);
  const bool named = count > 0 && XGetAtomNames(display, properties, count, names.data()) != 0;
  if (named) {
    // At most kMaxRecords records are handled per call; the rest stay for a later start.
    for (int i = 0; i < count && left.records < kMaxRecords; ++i) {
      const std::string_view token = token_of(names[static_cast<size_t>(i)]);
      if (token.empty() || token == self || alive(display, token)) continue;
      ++left.records;
      const std::vector<long> items = read_items(display, root, properties[i]);
      const auto record = record_from_items(items.data(), items.size());
      if (record && could_have_lent(*record, rules)) {
        left.given += give_back(display, *record);
      } else {
        ++left.refused;
      }
      // Deleted whether it was given back or refused, so each left record is handled at most once.
      XDeleteProperty(display, root, properties[i]);
    }
  }
  for (char* name : names)
    if (name != nullptr) XFree(name);
  XFree(properties);
  return left;
}

}  // namespace vxm_linux
