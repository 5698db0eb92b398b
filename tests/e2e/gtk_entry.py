"""A GTK window with one text entry, for the remote-input tests. Prints
{"ev":"ready"} once the entry has the keyboard focus and
{"ev":"text","text":...} after every change of its text, {"ev":"focus-out"}
when the window loses the keyboard focus. With --view the window holds a
multi-line text view instead, which takes Tab and Enter as text."""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def say(obj):
    print(json.dumps(obj, ensure_ascii=False), flush=True)


window = Gtk.Window(title="vexlor-entry")
window.set_default_size(600, 80)
if "--view" in sys.argv[1:]:
    entry = Gtk.TextView()
    buffer = entry.get_buffer()
    buffer.connect("changed", lambda b: say({"ev": "text", "text": b.get_text(b.get_start_iter(), b.get_end_iter(), True)}))
else:
    entry = Gtk.Entry()
    entry.connect("changed", lambda e: say({"ev": "text", "text": e.get_text()}))
window.add(entry)
# Shown in a failing test's output: the keys went elsewhere.
window.connect("focus-out-event", lambda *_: say({"ev": "focus-out"}))
window.show_all()


def until_focused():
    # No window manager on the test display: take the X focus ourselves.
    if window.is_active() and entry.has_focus():
        say({"ev": "ready"})
        return False
    window.get_window().focus(Gdk.CURRENT_TIME)
    entry.grab_focus()
    return True


GLib.timeout_add(50, until_focused)
window.connect("destroy", Gtk.main_quit)
Gtk.main()
