"""The viewer's mouse and keyboard end to end with a real browser: headless
Chromium sends "mm", "mb", "k" and "text" on "input" and "mouse"; a logging
window on the X display (host/tests/fixtures/input_log.cpp) sees the moves at
their screen points, the clicks, the keys and the text; a GTK text entry is
typed into, has its text cut with Cmd+A/Cmd+X and receives the viewer's
clipboard through a remote paste (Cmd+V carrying "clipboard"; the input held
behind it and its order are shown by the engine's unit tests). Input that
the session refuses reaches nothing: a view-only session, messages for an
older layout, and input queued before the application's hold raised the
input generation."""
import ctypes
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from engine import BIN, Engine, screen_size
from jsonlines import wait_for
from test_chromium import OFFER_WITHIN, Chromium, driver, wait_started  # noqa: F401 (driver is a fixture)

HERE = os.path.dirname(os.path.abspath(__file__))
INPUT_LOG = os.path.join(os.path.dirname(BIN), "input_log")
# The clipboard worker, needed by the remote paste, does not start under
# VEXLOR_TEST_QUIET=1.
CLIP_ENV = {"VEXLOR_TEST_QUIET": "0"}

pytestmark = pytest.mark.skipif(not os.access(INPUT_LOG, os.X_OK), reason="input_log fixture not built")


class Window:
    """A child on the X display that prints one JSON line per event."""

    def __init__(self, *cmd):
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.stderr_lines = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self.stderr_lines.extend(self.proc.stderr), daemon=True).start()
        self.wait("ready")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def wait(self, ev, timeout=10, where=lambda e: True):
        seen = []
        try:
            return wait_for(self.lines, ev, timeout, where, self.proc.args[0], self.stderr_lines, keep=seen)
        except TimeoutError as e:
            raise TimeoutError(f"{e}\nseen: {seen[-10:]}") from None

    def quiet(self, seconds):
        """Everything logged until `seconds` pass without a line."""
        out = []
        while True:
            try:
                item = self.lines.get(timeout=seconds)
            except queue.Empty:
                return out
            if item is None:
                return out
            out.append(item)

    def keys_until(self, keys, done, timeout=10):
        """`keys` with the key events that follow until done(keys) holds (or
        the time is up); a loaded machine may pause between keys."""
        deadline = time.monotonic() + timeout
        while not done(keys) and time.monotonic() < deadline:
            try:
                item = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            if item is None:
                break
            if item["ev"] == "key":
                keys.append(item)
        return keys

    def typed(self, expected, timeout=10):
        """The key events until the text they typed is `expected` (or the
        time is up), and that text."""
        keys = self.keys_until([], lambda k: typed(k) == expected, timeout)
        return typed(keys), keys

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


@pytest.fixture
def viewer(driver, link):  # noqa: F811
    """open(env=..., **offer) starts an engine and Chromium with "input" and
    "mouse", connects them and waits for "started"; returns (engine,
    chromium)."""
    tmp = tempfile.mkdtemp(prefix="vexlor-input-")
    subprocess.run(["ip", "-n", link["viewer_ns"], "route", "add", "default", "via", link["host_ip"]], check=True)
    started = []

    def open_session(env=CLIP_ENV, **offer):
        engine = Engine("--bind", link["host_ip"], "--fps", "30", "--kbps", "2000", env=env, netns=link["host_ns"])
        started.append(engine)
        engine.wait_event("ready")
        chromium = Chromium(driver, link["viewer_ns"], tmp, "--input")
        started.append(chromium)
        lock = threading.Lock()

        def send(obj):
            with lock:
                engine.send(obj)
        send({"cmd": "offer", "sid": "i1", "sdp": chromium.wait("offer", timeout=OFFER_WITHIN)["sdp"], **offer})
        answer = engine.wait_event("answer", where=lambda e: e["sid"] == "i1")["sdp"]
        chromium.forward(lambda c: send({"cmd": "candidate", "sid": "i1", "candidate": c}))
        chromium.do(op="answer", sdp=answer)
        engine.wait_event("session", timeout=15, where=lambda e: e["state"] == "connected")
        for label in ("input", "mouse"):
            chromium.wait("open", where=lambda r: r["label"] == label)
        wait_started(chromium)
        return engine, chromium

    try:
        yield open_session
    finally:
        hung = False
        for p in reversed(started):
            if isinstance(p, Engine) and p.proc.poll() is None:
                # Quit, as the application does: the engine gives back the
                # keycodes it still lends (its last ones go back only once
                # the window has read their keys). A killed engine leaves them
                # to the next one, which gives them back when it first types,
                # in the middle of the next test's comparison.
                try:
                    p.send({"cmd": "quit"})
                    p.wait_exit(timeout=10)
                except BrokenPipeError:
                    pass  # it ended meanwhile
                except subprocess.TimeoutExpired:
                    hung = True
            p.stop()
        for p in started:
            if isinstance(p, Engine):
                print("engine stderr (last lines):\n" + "".join(p.stderr_lines[-30:]))
        shutil.rmtree(tmp, ignore_errors=True)
        assert not hung, "an engine did not end within 10 s of quit"


@pytest.fixture
def window():
    """The logging window over the whole screen, with the keyboard focus."""
    w = Window(INPUT_LOG)
    yield w
    w.stop()


def send(chromium, label, message):
    chromium.do(op="send", label=label, text=json.dumps(message, ensure_ascii=False))


def key(code, down, k):
    return {"t": "k", "c": code, "d": down, "k": k}


def press(chromium, code, k):
    send(chromium, "input", key(code, True, k))
    send(chromium, "input", key(code, False, k))


def command(chromium, code, k):
    """Cmd+<key> as a Mac viewer sends it."""
    send(chromium, "input", key("MetaLeft", True, "Meta"))
    press(chromium, code, k)
    send(chromium, "input", key("MetaLeft", False, "Meta"))


def typed(events):
    return "".join(e["text"] for e in events if e["ev"] == "key" and e["down"])


def released(keys, pressed_before=0):
    """Whether every key pressed (in `keys`, or before them) came up again."""
    return pressed_before + sum(e["down"] for e in keys) == sum(not e["down"] for e in keys)


def screen_point(x, y):
    # The display has one monitor over the whole screen. Half away from zero, as the engine rounds.
    width, height = screen_size()
    return int(x * (width - 1) + 0.5), int(y * (height - 1) + 0.5)


def test_moves_clicks_keys_and_text_reach_the_window(viewer, window):
    engine, chromium = viewer()
    for x, y in [(0.25, 0.75), (0.0, 0.0), (1.0, 1.0), (0.5, 0.5)]:
        send(chromium, "mouse", {"t": "mm", "x": x, "y": y})
        px, py = screen_point(x, y)
        window.wait("motion", where=lambda e: (e["x"], e["y"]) == (px, py))
    # Viewer buttons 0, 1 and 2 are X buttons 1, 2 and 3, at the given point.
    for b, x_button in [(0, 1), (2, 3), (1, 2)]:
        for down in (True, False):
            send(chromium, "mouse", {"t": "mb", "b": b, "d": down, "x": 0.1, "y": 0.2})
            e = window.wait("button", where=lambda e: e["button"] == x_button)
            assert (e["down"], e["x"], e["y"]) == (int(down), *screen_point(0.1, 0.2))

    press(chromium, "KeyA", "a")
    send(chromium, "input", key("ShiftLeft", True, "Shift"))
    press(chromium, "KeyA", "A")
    send(chromium, "input", key("ShiftLeft", False, "Shift"))
    press(chromium, "Enter", "Enter")
    text, keys = window.typed("aA\r")
    assert text == "aA\r", keys
    # Every key comes up again (the last release may come late on a loaded
    # machine), and nothing follows.
    keys = window.keys_until(keys, released)
    keys += [e for e in window.quiet(0.5) if e["ev"] == "key"]
    assert released(keys), keys

    # Text arrives whole the first time, every key with its symbol.
    text = "Hello, 안녕하세요 ✓ 🙂"
    send(chromium, "input", {"t": "text", "s": text})
    got, keys = window.typed(text)
    assert got == text, keys


def test_gtk_entry_types_cuts_and_pastes(viewer):
    entry = Window(sys.executable, os.path.join(HERE, "gtk_entry.py"))
    try:
        engine, chromium = viewer()
        for code, k in [("KeyT", "t"), ("KeyY", "y"), ("KeyP", "p"), ("KeyE", "e"), ("KeyD", "d")]:
            press(chromium, code, k)
        entry.wait("text", where=lambda e: e["text"] == "typed")

        # Command is Control on X: Cmd+A selects all, Cmd+X cuts it.
        command(chromium, "KeyA", "a")
        command(chromium, "KeyX", "x")
        entry.wait("text", where=lambda e: e["text"] == "")
        cut = subprocess.run(["timeout", "10", "xclip", "-selection", "clipboard", "-o"], capture_output=True, text=True)
        assert cut.stdout == "typed"

        # Cmd+V with the viewer's clipboard: written here first, then the
        # key. (GTK fetches the clipboard after the key at its own pace, so
        # the typing that follows waits for the pasted text.)
        send(chromium, "input", key("MetaLeft", True, "Meta"))
        send(chromium, "input", {**key("KeyV", True, "v"), "clipboard": "붙여넣기 from the viewer"})
        send(chromium, "input", key("KeyV", False, "v"))
        send(chromium, "input", key("MetaLeft", False, "Meta"))
        entry.wait("text", where=lambda e: e["text"] == "붙여넣기 from the viewer")
        press(chromium, "Period", ".")
        entry.wait("text", where=lambda e: e["text"] == "붙여넣기 from the viewer.")
    finally:
        entry.stop()


@pytest.mark.parametrize("case", ["view-only", "overview-generation", "overview-id"])
def test_refused_input_reaches_nothing(viewer, window, case):
    engine, chromium = viewer(**({"viewOnly": True} if case == "view-only" else {}))
    extra = {"overview-generation": {"overviewGeneration": 1}, "overview-id": {"overviewId": 0}}.get(case, {})
    send(chromium, "mouse", {"t": "mm", "x": 0.3, "y": 0.3, **extra})
    send(chromium, "mouse", {"t": "mb", "b": 0, "d": True, "x": 0.3, "y": 0.3, **extra})
    send(chromium, "mouse", {"t": "mb", "b": 0, "d": False, "x": 0.3, "y": 0.3, **extra})
    for down in (True, False):
        send(chromium, "input", {**key("KeyQ", down, "q"), **extra})
    send(chromium, "input", {"t": "text", "s": "nothing", **extra})
    assert window.quiet(1.0) == []
    if case != "view-only":
        # The channel itself works: the same key without the stale field arrives.
        press(chromium, "KeyW", "w")
        assert window.typed("w")[0] == "w"


def test_input_of_an_older_generation_is_dropped(viewer, window):
    """Keys queued before the application's hold raised the input generation
    are not injected, and nothing stays held."""
    engine, chromium = viewer(env={**CLIP_ENV, "VEXLOR_INPUT_TEST": "slow"})
    for _ in range(30):
        press(chromium, "KeyA", "a")
    # Wait until the first keys arrive, then hold while most are queued.
    window.wait("key")
    engine.send({"cmd": "assist-input-hold", "sid": "i1", "id": "h1", "hold": True})
    engine.wait_event("assist-input-hold", where=lambda e: e["id"] == "h1" and e["ok"])
    keys = [e for e in window.quiet(2.0) if e["ev"] == "key"]
    # The first press was taken by wait() above; a release may come late.
    keys = window.keys_until(keys, lambda k: released(k, 1))
    assert 1 + sum(e["down"] for e in keys) < 30, keys
    assert released(keys, 1), keys


def hangul(n, step=1):
    """n different Hangul syllables: each needs a keycode lent to it."""
    return "".join(chr(0xAC00 + i * step) for i in range(n))


def keymap():
    return subprocess.run(["timeout", "10", "xmodmap", "-pke"], capture_output=True, text=True, check=True).stdout


def keymap_change(before, now):
    """The keycodes whose symbols differ between two keymaps, before -> now."""
    return "; ".join(f"{b!r} -> {n!r}" for b, n in zip(before.splitlines(), now.splitlines()) if b != n)


def test_gtk_entry_takes_syllables_at_typing_speed(viewer):
    """A fast typist's viewer sends one syllable per message, ten a second."""
    entry = Window(sys.executable, os.path.join(HERE, "gtk_entry.py"))
    try:
        engine, chromium = viewer()
        text = hangul(100, step=37)
        for syllable in text:
            send(chromium, "input", {"t": "text", "s": syllable})
            time.sleep(0.1)  # the typist's pace, not a wait for the engine
        entry.wait("text", timeout=30, where=lambda e: e["text"] == text)
    finally:
        entry.stop()


def test_gtk_text_view_takes_a_long_mixed_text(viewer):
    """2,000 characters in one message: Hangul (more syllables than spare
    keycodes), ASCII in both cases with punctuation, Tab and Enter."""
    entry = Window(sys.executable, os.path.join(HERE, "gtk_entry.py"), "--view")
    try:
        engine, chromium = viewer()
        words = ["안녕하세요", "Hello,", "한국어", "입력기로", "World!", "시험합니다", "typing", "42", "빠르게", "(OK)",
                 "쓰기", "Zebra?"]
        gaps = [" ", "\t", " ", "\n"]
        text = ""
        for i in range(1000):
            text += words[i % len(words)] + gaps[i % len(gaps)]
            if len(text) >= 2000:
                break
        text = text[:2000]
        send(chromium, "input", {"t": "text", "s": text})
        entry.wait("text", timeout=120, where=lambda e: e["text"] == text)
    finally:
        entry.stop()


@pytest.mark.parametrize("stop", ["generation", "reset", "close", "quit"])
def test_long_text_stops_and_the_keymap_is_restored(viewer, window, stop):
    """A text typed through lent keycodes (seconds long) stops within a piece
    (20 characters) of the stop, and no keycode stays lent afterwards, not
    even when the engine quits while it types."""
    before = keymap()
    engine, chromium = viewer()
    text = hangul(1000)
    send(chromium, "input", {"t": "text", "s": text})
    keys = [window.wait("key")]
    if stop == "generation":
        engine.send({"cmd": "assist-input-hold", "sid": "i1", "id": "h1", "hold": True})
        engine.wait_event("assist-input-hold", where=lambda e: e["id"] == "h1" and e["ok"])
    elif stop == "reset":
        send(chromium, "input", {"t": "reset"})
    elif stop == "close":
        engine.send({"cmd": "close", "sid": "i1"})
        engine.wait_event("session", where=lambda e: e["state"] == "closed")
    else:
        engine.send({"cmd": "quit"})
        assert engine.wait_exit(timeout=10) == 0
        assert keymap() == before  # given back before the process ended
    stopped = time.monotonic()
    keys += [e for e in window.quiet(1.0) if e["ev"] == "key"]
    # A keycode goes back once its last key is the hold old and the window
    # read past it (2 s at most): the wait counts from the last key. The piece
    # that was typing at the stop may still come meanwhile, as it can itself
    # wait for keycodes to be read; those keys count with the others.
    late = []
    deadline = time.monotonic() + 5
    while keymap() != before and time.monotonic() < min(deadline, stopped + 30):
        came = [e for e in window.quiet(0.2) if e["ev"] == "key"]
        if came:
            late.append((round(time.monotonic() - stopped, 1), len(came)))
            keys += came
            deadline = time.monotonic() + 5
    got = typed(keys)
    assert text.startswith(got), got
    # What was typing when the stop arrived, and the piece after it at most.
    assert len(got) <= 60, len(got)
    now = keymap()
    assert now == before, (f"{time.monotonic() - stopped:.1f} s after the stop: {keymap_change(before, now)}; "
                           f"keys after the first quiet second (s after the stop, count): {late}")


def locked_modifiers():
    """The keyboard's locked modifiers now (XkbGetState's locked_mods)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XkbGetState.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    assert display
    state = (ctypes.c_ubyte * 32)()  # XkbStateRec: locked_mods is its tenth byte
    try:
        assert x11.XkbGetState(display, 0x100, state) == 0
        return state[9]
    finally:
        x11.XCloseDisplay(display)


@pytest.mark.parametrize("how", ["quit", "SIGTERM"])
def test_engine_ending_while_it_types_gives_the_keyboard_back(viewer, how):
    """The engine ends while it types into a window that reads nothing (and
    so answers no ping), with Shift locked for capitals and more syllables
    than spare keycodes: before the process ends, the keymap is as it was
    and no lock is left on."""
    before, locks = keymap(), locked_modifiers()
    never = Window(INPUT_LOG, "--late", "600000")
    try:
        engine, chromium = viewer()
        send(chromium, "input", {"t": "text", "s": "A" + hangul(20) + "A" + hangul(19, step=3)})
        deadline = time.monotonic() + 10
        while keymap() == before and time.monotonic() < deadline:
            time.sleep(0.05)
        assert keymap() != before  # keycodes are lent, and the window reads none of them
        if how == "quit":
            engine.send({"cmd": "quit"})
            assert engine.wait_exit(timeout=10) == 0
        else:
            engine.proc.send_signal(signal.SIGTERM)
            assert engine.wait_exit(timeout=10) == -signal.SIGTERM
        assert keymap() == before
        assert locked_modifiers() == locks
    finally:
        never.stop()
