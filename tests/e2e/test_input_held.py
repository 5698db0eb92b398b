"""The viewer's input when something between it and the desktop goes away:
a viewer that vanishes (its link cut, or the viewer killed) while it holds
Shift, a letter and the left button, with key auto-repeat on as on every real
desktop; and a desktop (the X server) that stops answering for a while as the
viewer moves the mouse. Each test has an X server of its own, so that
auto-repeat and the stopped server touch no other test."""
import json
import os
import queue
import signal
import subprocess
import threading
import time

import pytest

import xvfb
from engine import Engine
from peers import Viewer, ctl_messages
from test_input import INPUT_LOG, screen_point
from test_process import _pointer
from test_session import connect

CHANNELS = (("ctl", True), ("beat", False), ("input", True), ("mouse", True))


class Desktop:
    """A private X server with the logging window over it (keys, buttons)."""

    def __init__(self):
        self.server, self.display = xvfb.start()
        self.env = {"DISPLAY": self.display}
        self.lines = queue.Queue()
        self.window = None

    def open_window(self):
        env = dict(os.environ, **self.env)
        self.window = subprocess.Popen([INPUT_LOG], stdout=subprocess.PIPE, text=True, bufsize=1, env=env)
        threading.Thread(target=lambda: [self.lines.put(json.loads(l)) for l in self.window.stdout],
                         daemon=True).start()
        self.until(lambda e: e["ev"] == "ready", 10)

    def until(self, done, timeout):
        """The window's events until one satisfies done (that one included); TimeoutError after timeout."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            try:
                e = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise TimeoutError(f"window: nothing awaited within {timeout} s; seen {seen[-8:]}") from None
            seen.append(e)
            if done(e):
                return seen

    def close(self):
        self.server.send_signal(signal.SIGCONT)
        if self.window:
            self.window.terminate()
            self.window.wait()
        self.server.terminate()
        self.server.wait()


# The viewer's standard input takes whole lines: the tests' threads write one at a time.
_writing = threading.Lock()


def send(viewer, label, message):
    with _writing:
        viewer.do(op="send", label=label, text=json.dumps(message))


class Beats:
    """Heartbeats on "beat" every 250 ms, as a viewer sends them, until stopped."""

    def __init__(self, viewer):
        self.viewer, self.stopped = viewer, threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped.wait(0.25):
            try:
                send(self.viewer, "beat", {})
            except (BrokenPipeError, ValueError):
                return

    def stop(self):
        self.stopped.set()
        self.thread.join()


@pytest.fixture
def session(link):
    """(desktop, engine, viewer) connected with "input", "mouse" and "beat", video flowing."""
    desktop = Desktop()
    engine = viewer = None
    try:
        engine = Engine("--bind", link["host_ip"], "--fps", "15", "--kbps", "1000", env=desktop.env,
                        netns=link["host_ns"])
        viewer = Viewer(link["viewer_ns"])
        engine.wait_event("ready")
        connect(engine, viewer, channels=CHANNELS)
        engine.wait_event("session", timeout=15, where=lambda e: e["state"] == "connected")
        for label in ("input", "mouse"):
            viewer.wait("open", where=lambda r: r["label"] == label)
        # Input is taken once video runs.
        viewer.wait("frame", timeout=20)
        yield desktop, engine, viewer
    finally:
        desktop.server.send_signal(signal.SIGCONT)
        for p in (viewer, engine):
            if p:
                p.stop()
        if engine:
            print("engine stderr (last lines):\n" + "".join(engine.stderr_lines[-30:]))
        desktop.close()


def key(code, down, k):
    return {"t": "k", "c": code, "d": down, "k": k}


SHIFT_L, LETTER_A = 0xFFE1, 0x41  # keysyms: Shift, and A as typed with Shift


def held(events, keysym):
    """Whether the last event of that key among `events` left it down, and how many presses it had."""
    mine = [e for e in events if e["ev"] == "key" and e["keysym"] == keysym]
    return bool(mine) and mine[-1]["down"], sum(e["down"] for e in mine)


def settle(desktop, before, timeout):
    """The window's events after `before` until the letter, Shift and the
    left button are up and nothing more came for 1.5 s, or until `timeout`."""
    out = []
    deadline = time.monotonic() + timeout
    while (left := deadline - time.monotonic()) > 0:
        try:
            out.append(desktop.lines.get(timeout=min(1.5, left)))
        except queue.Empty:
            buttons = [e for e in out if e["ev"] == "button" and e["button"] == 1]
            if not held(before + out, LETTER_A)[0] and not held(before + out, SHIFT_L)[0] and buttons and \
                    not buttons[-1]["down"]:
                break
    return out


@pytest.mark.parametrize("how", ["link cut", "viewer killed"])
def test_what_a_vanished_viewer_holds_comes_up(session, link, how):
    desktop, engine, viewer = session
    desktop.open_window()
    subprocess.run(["xset", "-display", desktop.display, "r", "on"], check=True)
    beats = Beats(viewer)
    time.sleep(0.5)  # the engine has seen heartbeats
    send(viewer, "input", key("ShiftLeft", True, "Shift"))
    send(viewer, "input", key("KeyA", True, "A"))
    send(viewer, "mouse", {"t": "mb", "b": 0, "d": True, "x": 0.5, "y": 0.5})
    seen = []
    desktop.until(lambda e: seen.append(e) or (held(seen, LETTER_A)[0] and held(seen, SHIFT_L)[0] and any(
        x["ev"] == "button" and x["down"] for x in seen)), 10)

    beats.stop()
    gone = time.monotonic()
    if how == "link cut":
        subprocess.run(["ip", "-n", link["viewer_ns"], "link", "set", link["viewer_dev"], "down"], check=True)
    else:
        viewer.proc.kill()
    # Long enough for the session's own time-out, which alone gave the keys
    # back before: the figures printed show how long they stayed down.
    after = settle(desktop, seen, 35)
    repeats = held(after, LETTER_A)[1]
    letter_down, shift_down = held(seen + after, LETTER_A)[0], held(seen + after, SHIFT_L)[0]
    letter_up = [e["t"] / 1e9 - gone for e in after if e["ev"] == "key" and e["keysym"] == LETTER_A]
    buttons = [e for e in after if e["ev"] == "button" and e["button"] == 1]
    print(f"{how}: the letter came up {letter_up[-1] if letter_up else None} s after the viewer went, "
          f"with {repeats} repeats; Shift down: {shift_down}; button: {buttons[-1:]}")
    assert not letter_down and letter_up and letter_up[-1] < 6, f"the letter was down too long ({repeats} repeats)"
    assert not shift_down, "Shift is still down"
    assert buttons and not buttons[-1]["down"], "the left button is still down"
    # Auto-repeat begins after 660 ms at 25 a second: what comes before the
    # release, not a stream until the session times out.
    assert repeats < 150

    if how == "link cut":
        # The viewer comes back: its late key-ups for what was given back do
        # no harm, and keys pressed now are typed as usual.
        subprocess.run(["ip", "-n", link["viewer_ns"], "link", "set", link["viewer_dev"], "up"], check=True)
        beats = Beats(viewer)
        try:
            for code, k in (("KeyA", "A"), ("ShiftLeft", "Shift")):
                send(viewer, "input", key(code, False, k))
            send(viewer, "mouse", {"t": "mb", "b": 0, "d": False, "x": 0.5, "y": 0.5})
            send(viewer, "input", key("KeyB", True, "b"))
            send(viewer, "input", key("KeyB", False, "b"))
            back = desktop.until(lambda e: e["ev"] == "key" and not e["down"] and e["keysym"] == ord("b"), 20)
        finally:
            beats.stop()
        print(f"after the link came back: {back}")
        assert [e["text"] for e in back if e["ev"] == "key" and e["down"]] == ["b"], back
        assert not [e for e in back if e["ev"] == "button" and e["down"]], back


def test_mouse_flood_while_the_desktop_is_stopped(session):
    """X stopped for 15 s while the viewer moves the mouse 100 times a second:
    the moves waiting for the desktop merge, pings are answered, the session
    stays, and the pointer ends where the viewer left it."""
    desktop, engine, viewer = session
    beats = Beats(viewer)
    stop_flood = threading.Event()
    last = (0.25, 0.75)

    def flood():
        i = 0
        while not stop_flood.wait(0.01):
            i += 1
            send(viewer, "mouse", {"t": "mm", "x": (i % 100) / 100, "y": 0.5})
        send(viewer, "mouse", {"t": "mm", "x": last[0], "y": last[1]})

    flooding = threading.Thread(target=flood, daemon=True)
    slowest = 0.0
    try:
        flooding.start()
        time.sleep(1)
        desktop.server.send_signal(signal.SIGSTOP)
        stopped = time.monotonic()
        n = 0
        while time.monotonic() - stopped < 15:
            n += 1
            sent = time.monotonic()
            send(viewer, "ctl", {"t": "ping", "id": n})
            try:
                pong = ctl_messages(viewer, "pong", timeout=2)
            except TimeoutError:
                raise AssertionError(f"ping {n} not answered, {sent - stopped:.1f} s into the stop") from None
            assert pong["id"] == n
            slowest = max(slowest, time.monotonic() - sent)
            time.sleep(max(0.0, 1 - (time.monotonic() - sent)))
        stop_flood.set()
        flooding.join()
        time.sleep(0.5)  # the last move reached the engine
    finally:
        stop_flood.set()
        desktop.server.send_signal(signal.SIGCONT)
        beats.stop()
    print(f"{n} pings answered during the stop, the slowest in {slowest:.2f} s")
    closed = []
    while True:
        try:
            e = engine.events.get_nowait()
        except queue.Empty:
            break
        if e and e.get("ev") == "session" and e.get("state") == "closed":
            closed.append(e)
    assert not closed, closed
    send(viewer, "ctl", {"t": "ping", "id": "after"})
    assert ctl_messages(viewer, "pong", timeout=10)["id"] == "after"
    want = screen_point(*last)
    deadline = time.monotonic() + 10
    while _pointer(desktop.display) != want and time.monotonic() < deadline:
        time.sleep(0.1)
    assert _pointer(desktop.display) == want
