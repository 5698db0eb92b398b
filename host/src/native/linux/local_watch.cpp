// The local user's keyboard and mouse, watched through XInput 2.2 raw events
// on a connection of its own. Our own injected events come from XTest, whose
// events carry the source device of an "XTEST" slave device: those are left
// out, everything else is the local user.
#include "native/vxm.h"
#include "native/linux/input_keymap.h"
#include "native/linux/x11_conn.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <atomic>
#include <set>
#include <string>

namespace {

// The kind of report passed as the callback's second argument.
enum Report { kKey = 0, kButton = 1, kActivity = 2 };

struct Watch {
  vxm_local_callback callback = nullptr;
  void* context = nullptr;
  vxm_linux::XConn conn;
  // The XInput major opcode, used to tell XI2 generic events from others.
  int xi_opcode = 0;
  // Xkb's event base; Xkb events arrive with this type and carry their own subtype.
  int xkb_event = 0;
  vxm_linux::KeyMap keys;
  // Device ids whose events are dropped as our own injection; reread whenever the device hierarchy
  // changes.
  std::set<int> xtest_devices;
  // Set from another thread by vxm_local_watch_stop and read by the run loop.
  std::atomic<bool> stop{false};
};

// The slave devices that XTest posts through (they carry "XTEST Device").
std::set<int> find_xtest_devices(Display* d) {
  std::set<int> found;
  // Passing True looks up the atom without creating it; if it does not exist, no device can carry
  // the property.
  const Atom marker = XInternAtom(d, "XTEST Device", True);
  if (marker == None) return found;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads one item of any type; a device carries the marker when the returned type is not None.
    if (XIGetProperty(d, devices[i].deviceid, marker, 0, 1, False, AnyPropertyType, &type, &format, &items, &after,
                      &data) == Success &&
        type != None)
      found.insert(devices[i].deviceid);
    if (data != nullptr) XFree(data);
  }
  XIFreeDeviceInfo(devices);
  return found;
}

bool moved(const XIRawEvent* raw) {
  int value = 0;
  // Raw values are packed, with one entry only for each set mask bit, so value advances only on
  // set bits.
  for (int bit = 0; bit < raw->valuators.mask_len * 8; ++bit) {
    if (!XIMaskIsSet(raw->valuators.mask, bit)) continue;
    // Any nonzero delta counts as movement; a motion event with all deltas zero reports nothing.
    if (raw->raw_values[value] != 0.0) return true;
    ++value;
  }
  return false;
}

void handle_raw(Watch& w, const XIRawEvent* raw) {
  if (w.xtest_devices.contains(raw->sourceid)) return;  // our own injection
  switch (raw->evtype) {
    case XI_RawKeyPress:
    case XI_RawKeyRelease: {
      const bool down = raw->evtype == XI_RawKeyPress;
      const int keycode = raw->detail;
      // Keycodes outside 0 to 255 cannot index the table and are treated as unmapped.
      const int mac = keycode >= 0 && keycode < 256 ? w.keys.mac_for_x[static_cast<size_t>(keycode)] : -1;
      if (mac == 57) {
        w.callback(w.context, kActivity, 0, 0);  // caps lock is never held
      } else {
        // A key outside our table still counts as held: it is reported by
        // its X keycode, negated.
        w.callback(w.context, kKey, mac >= 0 ? mac : -keycode, down ? 1 : 0);
      }
      break;
    }
    case XI_RawButtonPress:
    case XI_RawButtonRelease: {
      const bool down = raw->evtype == XI_RawButtonPress;
      static constexpr int kViewerButton[] = {-1, 0, 1, 2, -1, -1, -1, -1, 3, 4};
      // A detail outside 0 to 9, or one the table maps to -1, gives no button report.
      const int button = raw->detail >= 0 && raw->detail <= 9 ? kViewerButton[raw->detail] : -1;
      if (button >= 0) {
        w.callback(w.context, kButton, button, down ? 1 : 0);
      } else if (down) {
        // Releases of such buttons are not reported.
        w.callback(w.context, kActivity, 0, 0);  // wheel notches and other buttons
      }
      break;
    }
    case XI_RawMotion:
      if (moved(raw)) w.callback(w.context, kActivity, 0, 0);
      break;
    default:
      break;
  }
}

void drain(Watch& w) {
  Display* d = w.conn.get();
  // Handles only events already queued, so drain never blocks waiting for the server.
  while (!w.conn.dead() && XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == w.xkb_event) {
      const int kind = reinterpret_cast<XkbEvent*>(&event)->any.xkb_type;
      // The keymap is reread when the keyboard is replaced or its names change, so key codes keep
      // mapping correctly.
      if (kind == XkbNewKeyboardNotify || kind == XkbNamesNotify) w.keys = vxm_linux::resolve_keymap(d);
      continue;
    }
    XGenericEventCookie* cookie = &event.xcookie;
    // The cookie's data exists only after XGetEventData succeeds, and it must be freed with
    // XFreeEventData.
    if (cookie->type != GenericEvent || cookie->extension != w.xi_opcode || !XGetEventData(d, cookie)) continue;
    if (cookie->evtype == XI_HierarchyChanged) {
      // Devices can be added or removed, so the XTEST set is rebuilt on every hierarchy change.
      w.xtest_devices = find_xtest_devices(d);
    } else {
      handle_raw(w, static_cast<const XIRawEvent*>(cookie->data));
    }
    XFreeEventData(d, cookie);
  }
}

}  // namespace

extern "C" {

int vxm_request_local_input(void) { return vxm_local_input_allowed(); }

// X has no secure-input state that a client can read.
int vxm_local_input_secure(void) { return 0; }

void* vxm_local_watch_create(vxm_local_callback callback, void* context) {
  if (callback == nullptr) return nullptr;
  auto* w = new Watch;
  w->callback = callback;
  w->context = context;
  std::string why;
  int event = 0, error = 0, major = 2, minor = 2;
  int xkb_opcode = 0, xkb_error = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
  // XInput 2.2 is required, checked as major*10+minor: version 2.2 gives 22. Xkb is needed for the
  // keymap notifications.
  if (!w->conn.open(why) || !XQueryExtension(w->conn.get(), "XInputExtension", &w->xi_opcode, &event, &error) ||
      XIQueryVersion(w->conn.get(), &major, &minor) != Success || major * 10 + minor < 22 ||
      !XkbQueryExtension(w->conn.get(), &xkb_opcode, &w->xkb_event, &xkb_error, &xkb_major, &xkb_minor)) {
    delete w;
    return nullptr;
  }
  Display* d = w->conn.get();
  unsigned char raw_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(raw_bits, XI_RawKeyPress);
  XISetMask(raw_bits, XI_RawKeyRelease);
  XISetMask(raw_bits, XI_RawButtonPress);
  XISetMask(raw_bits, XI_RawButtonRelease);
  XISetMask(raw_bits, XI_RawMotion);
  unsigned char hierarchy_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(hierarchy_bits, XI_HierarchyChanged);
  // Raw input is selected on the master devices; hierarchy changes on all devices so new slave
  // devices are seen.
  XIEventMask masks[2] = {{XIAllMasterDevices, sizeof(raw_bits), raw_bits},
                          {XIAllDevices, sizeof(hierarchy_bits), hierarchy_bits}};
  XISelectEvents(d, DefaultRootWindow(d), masks, 2);
  XkbSelectEvents(d, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbNamesNotifyMask,
                  XkbNewKeyboardNotifyMask | XkbNamesNotifyMask);
  w->keys = vxm_linux::resolve_keymap(d);
  w->xtest_devices = find_xtest_devices(d);
  int failed = 0;
  // The sync surfaces any X error from the selections or queries above; failure discards the
  // watch.
  if (!w->conn.sync(&failed) || failed != 0) {
    delete w;
    return nullptr;
  }
  return w;
}

void vxm_local_watch_run(void* watch) {
  auto* w = static_cast<Watch*>(watch);
  if (w == nullptr) return;
  struct pollfd fd{ConnectionNumber(w->conn.get()), POLLIN, 0};
  while (!w->stop.load() && !w->conn.dead()) {
    // Draining before polling handles events Xlib has already read into its queue, which poll on
    // the socket would not show.
    drain(*w);
    if (w->stop.load() || w->conn.dead()) break;
    fd.revents = 0;
    // The 50 ms timeout bounds how long a stop request waits; an error or hangup ends the loop
    // only once no events remain queued.
    if (poll(&fd, 1, 50) > 0 && (fd.revents & (POLLERR | POLLHUP)) != 0 && XPending(w->conn.get()) == 0) break;
  }
}

void vxm_local_watch_stop(void* watch) {
  // Only raises the flag; vxm_local_watch_run returns on its next check, and the watch may be
  // freed only after that.
  if (watch != nullptr) static_cast<Watch*>(watch)->stop.store(true);
}

void vxm_local_watch_free(void* watch) { delete static_cast<Watch*>(watch); }

}  // extern "C"
