// What text typing has changed in the shared keyboard state (keycodes lent a
// character, locked modifiers switched for a key), written down on the X
// server itself as a property of the root window, so that it outlives the
// process: an engine that is killed leaves the record behind, and the next
// one gives back what it names.
//
// Each engine's record is named after a token of its own, 128 random bits
// in hex, _VEXLOR_TEXT_LENT_<token>, and the engine owns the selection
// _VEXLOR_TEXT_OWNER_<token> with a window of its connection. The server
// drops a selection's owner when the owner's client goes, and no later
// client comes by the token (resource ids and client slots are reused, a
// token is not), so a record whose selection has no owner belongs to an
// engine that has ended, whoever holds the ids that engine had.
//
// Any client can write a root window property: a record is given back only
// when everything it names is what text typing could have changed (a
// keycode it lends, a character's keysym, a lock it switches); any other
// record is dropped without touching the keyboard.
#pragma once

#include <X11/Xlib.h>

#include <array>
#include <optional>
#include <string>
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

// What text typing could have changed on this keyboard: the keycodes it may
// lend (none of the keys a viewer names, as lending picks them) and the
// locked modifiers it may switch.
struct LendRules {
  std::array<bool, 256> lendable{};
  unsigned lock_mask = 0;
};

// The record's property format (32-bit items): lock mask, original locks,
// then keycode and keysym pairs. Reading checks the length and the ranges:
// nullopt for anything an engine does not write.
std::vector<long> record_items(const TextRecord& record);
std::optional<TextRecord> record_from_items(const long* items, unsigned long count);

// Whether every keycode, keysym and lock the record names is one text
// typing could have lent or switched.
bool could_have_lent(const TextRecord& record, const LendRules& rules);

// A new token: 32 hex digits of 128 random bits.
std::string new_record_token();

// The record's atom for a token; a window of the connection is made the
// owner of the token's selection first (before any record is written).
// None when the window cannot be made.
Atom claim_record(Display* display, const std::string& token);

// Writes the record (deletes it when empty). No round trip: the server takes
// it before any later request of the connection.
void write_text_record(Display* display, Window root, Atom atom, const TextRecord& record);

// Gives back what the records of ended engines name (their selections have
// no owner; `self` is this engine's token): a keycode only while it still
// carries the keysym the record says on every level, a locked modifier only
// while it still has the value the engine set. A record that names anything
// text typing could not have changed is not given back. Either way the
// records are deleted.
struct LeftRecords {
  int records = 0;  // records deleted
  int given = 0;    // keycodes given back
  int refused = 0;  // records dropped without touching the keyboard
};
LeftRecords give_back_left_records(Display* display, const std::string& self, const LendRules& rules);

}  // namespace vxm_linux
