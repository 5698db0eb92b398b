// Remote input on X11: every injected key, pointer move, button and scroll
// goes through XTest on one connection of its own, guarded by one mutex (the
// input thread is the only regular caller). The connection opens on first use
// and again after the server went away.
#include "native/vxm.h"
#include "native/linux/x11_conn.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <mutex>
#include <string>

namespace {

struct Injector {
  std::mutex mutex;
  vxm_linux::XConn conn;
};

Injector& injector() {
  static Injector instance;
  return instance;
}

// The live connection, opened when needed; null without a display.
Display* ready(Injector& in) {
  if (in.conn.is_open() && in.conn.dead()) in.conn.close();
  if (!in.conn.is_open()) {
    std::string why;
    if (!in.conn.open(why)) return nullptr;
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(in.conn.get(), &opcode, &event, &error, &major, &minor)) {
      in.conn.close();
      return nullptr;
    }
  }
  return in.conn.get();
}

}  // namespace

extern "C" {

uint64_t vxm_current_flags(void) {
  Injector& in = injector();
  std::lock_guard lock(in.mutex);
  Display* d = ready(in);
  if (d == nullptr) return 0;
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return 0;
  uint64_t flags = 0;
  if (state.mods & LockMask) flags |= 0x10000;
  if (state.mods & ShiftMask) flags |= 0x20000;
  if (state.mods & ControlMask) flags |= 0x40000;
  if (state.mods & Mod1Mask) flags |= 0x80000;
  if (state.mods & Mod4Mask) flags |= 0x100000;
  return flags;
}

}  // extern "C"
