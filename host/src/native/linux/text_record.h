// What text typing has changed in the shared keyboard state (keycodes lent a
// character, locked modifiers switched for a key), written down on the X
// server itself as a property of the root window, so that it outlives the
// process: an engine that is killed leaves the record behind, and the next
// one gives back what it names.
//
// Each engine's record is named after a window of its own connection (an
// unmapped input-only child of the root), _VEXLOR_TEXT_LENT_<window in hex>:
// the server destroys that window when the connection ends, so a record whose
// window is gone belongs to an engine that has ended.
#pragma once

#include <X11/Xlib.h>

#include <vector>

namespace vxm_linux {

struct LentKey {
  int keycode = 0;
  unsigned long sym = 0;  // the keysym it carries on every level

  bool operator==(const LentKey&) const = default;
};

struct TextRecord {
  std::vector<LentKey> keys;
  unsigned lock_mask = 0;      // locked modifiers switched for a key
  unsigned lock_original = 0;  // and their value before

  bool empty() const { return keys.empty() && lock_mask == 0; }
  bool operator==(const TextRecord&) const = default;
};

// Whether a keycode's symbols (`per` levels) are `sym` as lent: on the
// first level, and on every other one unless that level is empty (a keymap
// loaded since may have more levels than were lent). NoSymbol: all empty.
bool carries(const unsigned long* syms, int per, unsigned long sym);

// The record's property format (32-bit items): lock mask, original locks,
// then keycode and keysym pairs. Reading checks the length and bounds.
std::vector<long> record_items(const TextRecord& record);
TextRecord record_from_items(const long* items, unsigned long count);

// Creates the window that names this connection's record; None on failure.
Window create_record_owner(Display* display);

// The property atom of the owner's record.
Atom record_atom(Display* display, Window owner);

// Writes the record (deletes it when empty). No round trip: the server takes
// it before any later request of the connection.
void write_text_record(Display* display, Window root, Atom atom, const TextRecord& record);

// Gives back what the records of ended engines name: a keycode only while it
// still carries the keysym the record says on every level, a locked modifier
// only while it still has the value the engine set. The records are deleted.
// Returns how many keycodes were given back.
int give_back_left_records(Display* display, Window self);

}  // namespace vxm_linux
