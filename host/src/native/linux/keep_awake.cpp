// Keeps the display awake while the main stream runs: the screen saver (and
// with it the display power saving) is suspended for as long as the
// connection that asked for it stays open.
#include "native/linux/x11_conn.h"
#include "native/vxm.h"

#include <X11/extensions/scrnsaver.h>

#include <mutex>
#include <string>

namespace {
std::mutex g_mutex;
vxm_linux::XConn g_conn;
}  // namespace

extern "C" void vxm_keep_awake(int on) {
  std::lock_guard lock(g_mutex);
  const bool held = g_conn.is_open() && !g_conn.dead();
  if (on != 0 && !held) {
    std::string ignored;
    if (!g_conn.open(ignored)) return;
    int event_base = 0, error_base = 0;
    if (!XScreenSaverQueryExtension(g_conn.get(), &event_base, &error_base)) {
      g_conn.close();
      return;
    }
    XScreenSaverSuspend(g_conn.get(), True);
    if (!g_conn.sync()) g_conn.close();
  } else if (on == 0 && g_conn.is_open()) {
    if (!g_conn.dead()) {
      XScreenSaverSuspend(g_conn.get(), False);
      g_conn.sync();
    }
    g_conn.close();
  }
}
