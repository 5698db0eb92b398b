// An application that owns CLIPBOARD and is very slow to hand its text over
// (a stuck program): it answers UTF8_STRING by INCR and then sends one byte
// every 0.9 s, each after the reader asked for more, and never ends. It
// prints "owner" once it owns the clipboard, "lost" when the server tells it
// that another client took it, and runs until it is killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "x11_test_display.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
  Window requestor;
  Atom property;
  Clock::time_point next;  // when the next byte goes; max while the reader has not asked
};

}  // namespace

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 1;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom targets = XInternAtom(d, "TARGETS", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom incr = XInternAtom(d, "INCR", False);
  XSetSelectionOwner(d, clipboard, w, CurrentTime);
  XSync(d, False);
  if (XGetSelectionOwner(d, clipboard) != w) return 1;
  std::puts("owner");
  std::fflush(stdout);
  std::vector<Transfer> transfers;
  for (;;) {
    while (XPending(d) > 0) {
      XEvent ev{};
      XNextEvent(d, &ev);
      if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
        for (auto& t : transfers) {
          if (t.requestor == ev.xproperty.window && t.property == ev.xproperty.atom) {
            t.next = Clock::now() + std::chrono::milliseconds(900);
          }
        }
        continue;
      }
      if (ev.type == SelectionClear && !ev.xselectionclear.send_event && ev.xselectionclear.selection == clipboard) {
        std::puts("lost");
        std::fflush(stdout);
        continue;
      }
      if (ev.type != SelectionRequest) continue;
      const XSelectionRequestEvent& req = ev.xselectionrequest;
      XSelectionEvent note = test_x11::selection_answer(req);
      if (req.target == targets) {
        const Atom list[] = {targets, utf8};
        XChangeProperty(d, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), 2);
      } else if (req.target == utf8) {
        XSelectInput(d, req.requestor, PropertyChangeMask);
        const long size = 1000;
        XChangeProperty(d, req.requestor, req.property, incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers.push_back(Transfer{req.requestor, req.property, Clock::time_point::max()});
      } else {
        note.property = None;
      }
      XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&note));
      XFlush(d);
    }
    const auto now = Clock::now();
    for (auto& t : transfers) {
      if (t.next > now) continue;
      XChangeProperty(d, t.requestor, t.property, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>("x"),
                      1);
      t.next = Clock::time_point::max();
    }
    XFlush(d);
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, 50);
  }
}
