"""One engine, sessions one after another with traffic, and the figures of
the engine's process after each.

A session with traffic: the viewer connects with "ctl", "beat", "input",
"mouse", "clipboard" and "file"; while it lasts the pointer moves at 60 Hz
and a ping goes out every 250 ms; keys and a Hangul "text" are typed into the
logging window (host/tests/fixtures/input_log.cpp), clipboard text goes both
ways, one file is uploaded and one downloaded, each checked by its SHA-256.
At the end the viewer holds Shift and the left button down, the session is
closed, and the X server must show nothing held and its original keymap."""
import base64
import collections
import hashlib
import json
import math
import os
import subprocess
import threading
import time

from desktop import wait_until
from engine import Engine
from peers import Viewer
from test_chromium import OFFER_WITHIN, Chromium
from test_input import INPUT_LOG, Window, screen_point

MiB = 1 << 20
PART = ".vexlor-part"
HANGUL = "한글 soak"
KEYS = [("KeyS", "s"), ("KeyO", "o"), ("KeyA", "a"), ("KeyK", "k")]
LABELS = [("ctl", True), ("beat", False), ("input", True), ("mouse", False), ("clipboard", True), ("file", True)]
# How long, after a session closed, its threads and descriptors may take to go.
SETTLE_SECONDS = 10
# How long each session's traffic runs.
SECONDS = float(os.environ.get("SOAK_SESSION_SECONDS", "4"))


def log(*parts):
    print("soak:", *parts, flush=True)


class Inbox:
    """Every line a child reported, in order, each with the instant it came
    ("at", time.monotonic()); a wait looks at the lines from a mark on."""

    def __init__(self, lines, who):
        self.items, self.who, self.ended = [], who, False
        self.cond = threading.Condition()
        threading.Thread(target=self._drain, args=(lines,), daemon=True).start()

    def _drain(self, lines):
        while True:
            item = lines.get()
            with self.cond:
                if item is None:
                    self.ended = True
                else:
                    item["at"] = time.monotonic()
                    self.items.append(item)
                self.cond.notify_all()
            if item is None:
                return

    def mark(self):
        with self.cond:
            return len(self.items)

    def since(self, mark, pred=lambda r: True):
        with self.cond:
            return [r for r in self.items[mark:] if pred(r)]

    def wait(self, pred, timeout, what, since=0):
        deadline = time.monotonic() + timeout
        i = since
        with self.cond:
            while True:
                while i < len(self.items):
                    if pred(self.items[i]):
                        return self.items[i]
                    i += 1
                if self.ended:
                    raise EOFError(f"{self.who} ended before {what}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{self.who}: no {what} within {timeout} s")
                self.cond.wait(left)


# --- the engine's process -------------------------------------------------------------------------

def sample(pid):
    """RSS in KiB, open descriptors and threads of a process."""
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    return {"rss": rss, "fds": len(os.listdir(f"/proc/{pid}/fd")), "threads": len(os.listdir(f"/proc/{pid}/task"))}


def inventory(pid):
    """What the descriptors point at (sockets and pipes by kind) and the threads' names."""
    fds = collections.Counter()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        fds[target.split(":[")[0] if ":[" in target else target] += 1
    threads = collections.Counter()
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                threads[f.read().strip()] += 1
        except OSError:
            pass
    return fds, threads


def steady(pid, seconds=1.0):
    """Descriptors and threads once they stayed the same for `seconds`."""
    last, since = None, time.monotonic()
    deadline = since + SETTLE_SECONDS
    while time.monotonic() < deadline:
        s = sample(pid)
        now = (s["fds"], s["threads"])
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= seconds:
            break
        time.sleep(0.1)
    return last




def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# --- the viewers -------------------------------------------------------------------------------------

class AiortcPeer:
    kind = "aiortc"

    def __init__(self, ns, downloads):
        self.viewer = Viewer(ns)
        self.inbox = Inbox(self.viewer.reports, "aiortc viewer")
        self.lock = threading.Lock()
        self.downloads = downloads

    def do(self, **cmd):
        with self.lock:
            self.viewer.do(**cmd)

    def connect(self, host, sid):
        self.do(op="offer", trickle=False, channels=[list(c) for c in LABELS], fast_probe=True)
        offer = self.inbox.wait(lambda r: r["ev"] == "offer", OFFER_WITHIN, "offer")
        answer = host.offer(sid, offer["sdp"])
        self.do(op="answer", sdp=answer)
        self.do(op="download-dir", dir=self.downloads)

    def send(self, label, message):
        self.do(op="send", label=label, text=json.dumps(message, ensure_ascii=False))

    def video_since(self, mark):
        return len(self.inbox.since(mark, lambda r: r["ev"] == "frame"))

    def upload(self, fid, path, name, **options):
        self.do(op="upload", id=fid, path=path, name=name, mtime=1_700_000_000_000, **options)

    def upload_status(self, fid, timeout):
        try:
            return self.inbox.wait(lambda r: r["ev"] == "upload-done" and r["id"] == fid, timeout,
                                   f"upload {fid}")["status"]
        except TimeoutError as e:
            acked = [r["bytes"] for r in self.inbox.since(0, lambda r: r["ev"] == "file-ack" and r["id"] == fid)]
            raise TimeoutError(f"{e}; the engine acknowledged {acked}") from None

    def stop(self):
        self.viewer.stop()
        return self.viewer.stderr_lines


class ChromiumPeer:
    kind = "chromium"

    def __init__(self, node, ns, tmp):
        self.chromium = Chromium(node, ns, tmp, "--file", "--input")
        self.inbox = Inbox(self.chromium.reports, "chromium")
        self.lock = threading.Lock()

    def do(self, **cmd):
        with self.lock:
            self.chromium.do(**cmd)

    def connect(self, host, sid):
        offer = self.inbox.wait(lambda r: r["ev"] == "offer", OFFER_WITHIN, "offer")
        answer = host.offer(sid, offer["sdp"])
        self.chromium.forward(lambda c: host.send({"cmd": "candidate", "sid": sid, "candidate": c}))
        self.do(op="answer", sdp=answer)

    def send(self, label, message):
        self.do(op="send", label=label, text=json.dumps(message, ensure_ascii=False))

    def video_since(self, mark):
        stats = self.inbox.since(mark, lambda r: r["ev"] == "stats")
        return stats[-1]["framesDecoded"] - stats[0]["framesDecoded"] if len(stats) > 1 else 0

    def upload(self, fid, path, name):
        with open(path, "rb") as f:
            data = f.read()
        self.do(op="upload", id=fid, name=name, b64=base64.b64encode(data).decode(), mtime=1_700_000_000_000)

    def upload_status(self, fid, timeout):
        return self.inbox.wait(lambda r: r["ev"] == "file-status" and r["id"] == fid, timeout, f"upload {fid}")["status"]

    def stop(self):
        self.chromium.stop()
        errors = self.inbox.since(0, lambda r: r["ev"] in ("error", "fatal"))
        assert not errors, f"chromium reported errors: {errors}"
        return self.chromium.stderr_lines


# --- traffic while a session lasts -----------------------------------------------------------------

class Traffic:
    """The pointer at 60 Hz and a ping every 250 ms, on threads of their own."""

    def __init__(self, peer, tag):
        self.peer, self.tag = peer, tag
        self.moves = 0
        self.pings = []
        self.mover = self._spawn(self._move)
        self.pinger = self._spawn(self._ping)

    @staticmethod
    def _spawn(body):
        stop = threading.Event()
        t = threading.Thread(target=body, args=(stop,), daemon=True)
        t.start()
        return t, stop

    def _move(self, stop):
        started = next_at = time.monotonic()
        while not stop.is_set():
            a = (time.monotonic() - started) * 2.0
            self.peer.send("mouse", {"t": "mm", "x": 0.5 + 0.3 * math.cos(a), "y": 0.5 + 0.3 * math.sin(a)})
            self.moves += 1
            next_at += 1 / 60
            stop.wait(max(0.0, next_at - time.monotonic()))

    def _ping(self, stop):
        while not stop.is_set():
            ping_id = f"{self.tag}-{len(self.pings)}"
            self.pings.append(ping_id)
            self.peer.send("ctl", {"t": "ping", "id": ping_id})
            stop.wait(0.25)

    @staticmethod
    def _end(pair):
        t, stop = pair
        stop.set()
        t.join()

    def stop_pings(self):
        """Stops the pings alone; the ids sent."""
        self._end(self.pinger)
        return list(self.pings)

    def stop(self):
        self._end(self.mover)
        self._end(self.pinger)


def pongs(peer, mark):
    return {json.loads(r["text"]).get("id") for r in peer.inbox.since(mark, lambda r: is_ctl(r, "pong"))}


def is_ctl(r, t):
    return r["ev"] == "message" and r["label"] == "ctl" and '"t":"' + t + '"' in r.get("text", "").replace(" ", "")


# --- the host under test ----------------------------------------------------------------------------

class Host:
    """An engine in `ns`, the logging window on the display, a folder for
    uploads, and the figures of every session."""

    def __init__(self, desktop, ns, tmp, *args, env=None):
        self.desktop, self.ns, self.tmp = desktop, ns, tmp
        self.inbox_dir = os.path.join(tmp, "inbox")
        self.engine = Engine(*args, env={"VEXLOR_TEST_QUIET": "0", **(env or {})}, netns=ns)
        self.events = Inbox(self.engine.events, "engine")
        self.lock = threading.Lock()
        self.events.wait(lambda e: e["ev"] == "ready", 15, "ready")
        self.pid = self.engine.proc.pid
        # `ip netns exec` runs the engine in its own process: its figures are the child's.
        assert os.readlink(f"/proc/{self.pid}/exe").endswith("vexlor-host")
        self.window = Window(INPUT_LOG)
        self.sessions = 0
        self.figures = []
        self.level = None  # descriptors and threads between sessions, after the first
        self.landed = {}  # uploaded name -> SHA-256 it must have
        self.sources = {}
        self.next_file = 1

    def send(self, obj):
        with self.lock:
            self.engine.send(obj)

    def offer(self, sid, sdp):
        mark = self.events.mark()
        self.send({"cmd": "offer", "sid": sid, "sdp": sdp, "features": ["file"], "fileDir": self.inbox_dir})
        return self.events.wait(lambda e: e["ev"] == "answer" and e["sid"] == sid, 15, "answer", mark)["sdp"]

    def source(self, size):
        if size not in self.sources:
            path = os.path.join(self.tmp, f"source-{size}")
            with open(path, "wb") as f:
                f.write(os.urandom(size))
            self.sources[size] = path
        return self.sources[size]

    def file_id(self):
        self.next_file += 1
        return self.next_file

    def restart_window(self):
        self.window.proc.kill()
        self.window.proc.wait()
        self.window = Window(INPUT_LOG)

    def drain_window(self):
        while not self.window.lines.empty():
            self.window.lines.get_nowait()

    def settle(self, figures):
        """After a session: descriptors and threads back at their level (the one
        after the first session), and the figures."""
        if self.level is None:
            self.level = (*steady(self.pid), inventory(self.pid))
        want_fds, want_threads, (fds0, threads0) = self.level

        def back():
            s = sample(self.pid)
            return s if (s["fds"], s["threads"]) == (want_fds, want_threads) else None
        try:
            s = wait_until(back, SETTLE_SECONDS, "descriptors and threads back at their level")
        except AssertionError:
            s = sample(self.pid)
            fds, threads = inventory(self.pid)
            figures.update(s)
            self.figures.append(figures)
            raise AssertionError(
                f"after {figures['sid']}: {s['fds']} descriptors (level {want_fds}), {s['threads']} threads "
                f"(level {want_threads}); descriptors more {dict(fds - fds0)} fewer {dict(fds0 - fds)}; "
                f"threads more {dict(threads - threads0)} fewer {dict(threads0 - threads)}") from None
        figures.update(s)
        self.figures.append(figures)
        log(f"{figures['sid']:>4} {figures['viewer']:8} rss {s['rss'] / 1024:6.1f} MiB  fds {s['fds']:3}  "
            f"threads {s['threads']:3}  {figures['seconds']:5.1f} s  moves {figures['moves']:4}  "
            f"pings {figures['pings']:3}  frames {figures['frames']:4}"
            + "".join(f"  {k} {v}" for k, v in figures.items() if k not in
                      ("sid", "viewer", "seconds", "moves", "pings", "frames", "rss", "fds", "threads")))

    # --- one session ---------------------------------------------------------------------------
    def open(self, peer_factory):
        """Connects a new viewer and waits for its channels, "started" and video."""
        self.sessions += 1
        sid = f"s{self.sessions}"
        downloads = os.path.join(self.tmp, f"downloads-{sid}")
        os.makedirs(downloads)
        peer = peer_factory(downloads)
        mark = self.events.mark()
        peer.connect(self, sid)
        self.events.wait(lambda e: e["ev"] == "session" and e["sid"] == sid and e["state"] == "connected", 20,
                         f"{sid} connected", mark)
        for label in ("ctl", "input", "mouse", "file") + (("clipboard",) if peer.kind == "aiortc" else ()):
            peer.inbox.wait(lambda r: r["ev"] == "open" and r["label"] == label, 15, f"{label} open")
        # The capture's start belongs to the session's start-up, as long as a browser's.
        peer.inbox.wait(lambda r: is_ctl(r, "started"), OFFER_WITHIN, '"started"')
        wait_until(lambda: peer.video_since(0) > 0, 15, "decoded video")
        return Session(self, peer, sid, mark)


class Session:
    def __init__(self, host, peer, sid, mark):
        self.host, self.peer, self.sid, self.mark = host, peer, sid, mark
        self.started = time.monotonic()
        self.peer_mark = peer.inbox.mark()
        self.traffic = Traffic(peer, sid)

    # --- what goes through while traffic runs ---------------------------------------------------------
    def keys(self):
        w = self.host.window
        for code, k in KEYS:
            for down in (True, False):
                self.peer.send("input", {"t": "k", "c": code, "d": down, "k": k})
        got, keys = w.typed("soak", timeout=15)
        assert got == "soak", keys

    def text(self):
        self.peer.send("input", {"t": "text", "s": HANGUL})
        # As long as keys() waits: a starved browser holds its messages for seconds.
        got, keys = self.host.window.typed(HANGUL, timeout=15)
        assert got == HANGUL, keys

    def clipboard(self, round_):
        mark = self.peer.inbox.mark()
        local = f"호스트 {self.sid} {round_}"
        subprocess.run(["timeout", "10", "xclip", "-selection", "clipboard", "-i"], input=local.encode(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.peer.inbox.wait(lambda r: r["ev"] == "message" and r["label"] == "clipboard" and r.get("text") == local,
                             15, "the local clipboard at the viewer", mark)
        remote = f"뷰어 {self.sid} {round_}"
        self.peer.do(op="send", label="clipboard", text=remote)

        def pasted():
            return subprocess.run(["timeout", "10", "xclip", "-selection", "clipboard", "-o"],
                                  capture_output=True).stdout == remote.encode()
        wait_until(pasted, 15, "the viewer's clipboard on the X display")

    def upload(self, size=MiB):
        fid = self.host.file_id()
        name = f"up-{self.sid}-{fid}.bin"
        src = self.host.source(size)
        self.peer.upload(fid, src, name)
        status = self.peer.upload_status(fid, 60)
        self.settle_upload(name, status, src)

    def settle_upload(self, name, status, src):
        """An upload ends landed whole under its name, or failed and gone:
        reported to the viewer with its status and to the application with a
        "file" event, or, when the session went first, silently."""
        path = os.path.join(self.host.inbox_dir, name)
        if status == 0:
            assert sha256_of(path) == sha256_of(src), name
            self.host.landed[name] = sha256_of(src)
            return
        if status is not None:
            self.host.events.wait(lambda e: e["ev"] == "file" and e["sid"] == self.sid and not e["ok"], 10,
                                  f"the failure of {name}", self.mark)
        wait_until(lambda: not os.path.exists(path + PART), 10, f"{name}{PART} removed")
        assert not os.path.exists(path), name

    def download(self, size=MiB + 7):
        req = self.host.file_id()
        src = self.host.source(size)
        mark = self.peer.inbox.mark()
        self.peer.do(op="pull", req=req)
        self.host.events.wait(lambda e: e["ev"] == "file-pull" and e["req"] == req, 10, "file-pull", self.mark)
        self.host.send({"cmd": "file-send", "sid": self.sid, "req": req, "paths": [src]})
        got = self.peer.inbox.wait(lambda r: r["ev"] == "download", 60, "the download", mark)
        assert got["size"] == size and got["sha256"] == got["end"] == sha256_of(src), got
        self.peer.inbox.wait(lambda r: r["ev"] == "batch-done" and r["req"] == req, 10, "batch-done", mark)

    def exchange(self, round_):
        self.keys()
        self.text()
        if self.peer.kind == "aiortc":
            self.clipboard(round_)
        self.upload()
        self.download()

    def ping(self, ping_id, timeout):
        """Sends one ping; the instant its pong came."""
        mark = self.peer.inbox.mark()
        self.peer.send("ctl", {"t": "ping", "id": ping_id})
        return self.peer.inbox.wait(lambda r: is_ctl(r, "pong") and json.loads(r["text"]).get("id") == ping_id,
                                    timeout, f"pong {ping_id}", mark)["at"]

    def check_pings(self, sent):
        wait_until(lambda: set(sent) <= pongs(self.peer, self.peer_mark), 15,
                   f"pongs for all {len(sent)} pings")

    # --- the end --------------------------------------------------------------------------------------
    def hold(self):
        """The viewer leaves Shift and the left button down."""
        w = self.host.window
        self.peer.send("input", {"t": "k", "c": "ShiftLeft", "d": True, "k": "Shift"})
        self.peer.send("mouse", {"t": "mb", "b": 0, "d": True, "x": 0.25, "y": 0.25})
        w.wait("key", where=lambda e: e["down"] and e["keysym"] == 0xffe1, timeout=10)
        w.wait("button", where=lambda e: e["down"] and e["button"] == 1, timeout=10)

    def finish(self, seconds):
        """Lets the traffic run for `seconds` in all, checks it, leaves
        input held and closes."""
        left = seconds - (time.monotonic() - self.started)
        if left > 0:
            time.sleep(left)  # the traffic runs meanwhile
        self.traffic.stop()
        self.check_pings(self.traffic.pings)
        self.peer.send("mouse", {"t": "mm", "x": 0.75, "y": 0.75})
        point = screen_point(0.75, 0.75)
        self.host.window.wait("motion", where=lambda e: (e["x"], e["y"]) == point, timeout=10)
        self.hold()
        self.close("closed")

    def close(self, want):
        h = self.host
        h.send({"cmd": "close", "sid": self.sid})
        closed = h.events.wait(lambda e: e["ev"] == "session" and e["sid"] == self.sid and e["state"] == "closed", 15,
                               f"{self.sid} closed", self.mark)
        assert closed["reason"] == want, closed

    def end(self, **notes):
        """Stops the viewer, checks that nothing stayed behind and samples the engine."""
        h = self.host
        frames = self.peer.video_since(self.peer_mark)
        self.peer.stop()
        wait_until(lambda: h.desktop.held() == ([], []), 5, "no key or button held")
        assert h.desktop.keymap() == h.desktop.original_keymap, "a keycode stayed lent"
        names = os.listdir(h.inbox_dir) if os.path.isdir(h.inbox_dir) else []
        assert not [n for n in names if n.endswith(PART)], names
        for name, digest in h.landed.items():
            assert sha256_of(os.path.join(h.inbox_dir, name)) == digest, name
        h.drain_window()
        figures = {"sid": self.sid, "viewer": self.peer.kind, "seconds": round(time.monotonic() - self.started, 1),
                   "moves": self.traffic.moves, "pings": len(self.traffic.pings), "frames": frames, **notes}
        h.settle(figures)
        return figures


def stop_host(host):
    """Quits the engine: it must end by itself with status 0."""
    host.window.stop()
    if host.engine.proc.poll() is None:
        host.send({"cmd": "quit"})
        status = host.engine.wait_exit(10)
        assert status == 0, f"engine ended with {status}"


def aiortc(ns):
    return lambda downloads: AiortcPeer(ns, downloads)


def chromium(node, ns, tmp):
    return lambda downloads: ChromiumPeer(node, ns, tmp)


def run_session(host, factory, seconds):
    """A session with traffic and nothing else."""
    s = host.open(factory)
    s.exchange(1)
    s.finish(seconds)
    return s.end()
