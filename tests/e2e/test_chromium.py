"""Headless Chromium as the viewer: the browser's own offer (H.264 among
many codecs, Opus, "ctl" and "beat"), video that decodes, audio that plays
in an <audio> element, "started" on "ctl", absolute capture timestamps when
the page negotiates them, and a connection when the browser hides or has no
host addresses (peer-reflexive candidates only)."""
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

from engine import Engine
from jsonlines import keep_stderr
from peers import OFFER_WITHIN

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER_DIR = os.path.join(HERE, "chromium")
CHROMIUM = "/usr/bin/chromium"
ABS_CAPTURE_TIME = "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time"
PLAYOUT_DELAY = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"
# Seconds from the NTP epoch (1900) to the Unix epoch (1970).
NTP_UNIX_OFFSET = 2208988800


@pytest.fixture(scope="module")
def driver():
    """The node driver with its playwright-core, installed here when missing."""
    node = shutil.which("node")
    if not node:
        pytest.skip("node is not installed")
    if not os.access(CHROMIUM, os.X_OK):
        pytest.skip(f"{CHROMIUM} is not installed (Debian package chromium)")
    if not os.path.isdir(os.path.join(DRIVER_DIR, "node_modules", "playwright-core")):
        npm = shutil.which("npm")
        if not npm:
            pytest.skip("npm is missing and playwright-core is not installed")
        r = subprocess.run([npm, "ci", "--no-audit", "--no-fund", "--prefix", DRIVER_DIR],
                           capture_output=True, text=True, timeout=180)
        if r.returncode != 0:
            pytest.skip("npm ci for playwright-core failed: " + r.stderr[-500:])
    return node


class Chromium:
    """viewer.mjs as a child process in the viewer's namespace."""

    def __init__(self, node, netns, tmp, *options):
        env = dict(os.environ, TMPDIR=tmp, HOME=tmp)
        self.proc = subprocess.Popen(["ip", "netns", "exec", netns, node, os.path.join(DRIVER_DIR, "viewer.mjs"), *options],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, bufsize=1, env=env, cwd=DRIVER_DIR)
        self.reports = queue.Queue()
        self.stderr_lines = []
        keep_stderr("Chromium", self.stderr_lines)
        # Trickled candidates; once the engine has the offer they go straight
        # on through forward().
        self.candidates = []
        self.gathered = threading.Event()
        self._forward = None
        self._lock = threading.Lock()
        self.last_line = None  # when the driver last wrote a line (time.monotonic())
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self.stderr_lines.extend(self.proc.stderr), daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.last_line = time.monotonic()
            r = json.loads(line)
            if r.get("ev") == "candidate":
                with self._lock:
                    self.candidates.append(r["candidate"])
                    if self._forward:
                        self._forward(r["candidate"])
            elif r.get("ev") == "gathered":
                self.gathered.set()
            else:
                self.reports.put(r)
        self.reports.put(None)

    def forward(self, send):
        """Hands every candidate so far, and every later one, to send."""
        with self._lock:
            for c in self.candidates:
                send(c)
            self._forward = send

    def do(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def wait(self, ev, timeout=15, where=lambda r: True):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                # From its offer on the page reports statistics every 0.5 s: a long
                # silence means Chromium itself stood still.
                last = "never" if self.last_line is None else f"{time.monotonic() - self.last_line:.1f} s ago"
                raise TimeoutError(f"chromium: no {ev!r} (its last line: {last}); stderr:\n"
                                   + "".join(self.stderr_lines[-20:]))
            try:
                r = self.reports.get(timeout=left)
            except queue.Empty:
                continue
            if r is None:
                raise EOFError("chromium ended; stderr:\n" + "".join(self.stderr_lines[-20:]))
            if r.get("ev") in ("error", "fatal"):
                raise AssertionError(f"chromium: {r}")
            if r.get("ev") == ev and where(r):
                return r

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.do(op="quit")
                self.proc.wait(timeout=5)
            except Exception:
                self.proc.kill()
                self.proc.wait()


def section(sdp, kind):
    """The lines of the first m= section of the given kind."""
    lines, inside = [], False
    for l in sdp.split("\r\n"):
        if l.startswith("m="):
            if inside:
                break
            inside = l.startswith(f"m={kind} ")
        if inside:
            lines.append(l)
    return lines


def extmap(lines, uri):
    """The extension id that a section gives to uri, or None."""
    for l in lines:
        if l.startswith("a=extmap:") and l.split()[1] == uri:
            return int(l.split()[0].split(":")[1].split("/")[0])
    return None


def candidates(sdp):
    return [l[2:] for l in sdp.split("\r\n") if l.startswith("a=candidate:")]


@pytest.fixture
def session(driver, link):
    """Starts the engine and Chromium; `connect(*options, route=...)` runs the
    offer, answer and trickled candidates and returns (offer sdp, answer sdp,
    chromium)."""
    tmp = tempfile.mkdtemp(prefix="vexlor-chromium-")
    engine = Engine("--bind", link["host_ip"], "--fps", "30", "--kbps", "2000", netns=link["host_ns"])
    viewers = []
    painter = None
    lock = threading.Lock()

    def send(obj):
        with lock:
            engine.send(obj)

    def connect(*options, route=True):
        nonlocal painter
        if route:
            # With a default route Chromium gathers host candidates (hidden
            # behind .local names unless told otherwise); without one, none.
            subprocess.run(["ip", "-n", link["viewer_ns"], "route", "add", "default", "via", link["host_ip"]], check=True)
        engine.wait_event("ready")
        chromium = Chromium(driver, link["viewer_ns"], tmp, *options)
        viewers.append(chromium)
        offer = chromium.wait("offer", timeout=OFFER_WITHIN)["sdp"]
        send({"cmd": "offer", "sid": "c1", "sdp": offer})
        answer = engine.wait_event("answer", where=lambda e: e["sid"] == "c1")["sdp"]
        chromium.forward(lambda c: send({"cmd": "candidate", "sid": "c1", "candidate": c}))
        chromium.do(op="answer", sdp=answer)
        chromium.wait("answered")
        # A changing screen keeps the encoder sending frames.
        painter = subprocess.Popen(["/bin/sh", "-c", "while true; do xsetroot -solid '#ff0000'; sleep 0.1; "
                                    "xsetroot -solid '#0000ff'; sleep 0.1; done"])
        return offer, answer, chromium

    try:
        yield engine, connect
    finally:
        if painter:
            painter.kill()
            painter.wait()
        for v in viewers:
            v.stop()
        engine.stop()
        # Shown by pytest when the test failed.
        print("engine events:\n" + "".join(engine.raw_lines[-30:]))
        print("engine stderr (last lines):\n" + "".join(engine.stderr_lines[-30:]))
        for v in viewers:
            print("chromium stderr (last lines):\n" + "".join(v.stderr_lines[-30:]))
        shutil.rmtree(tmp, ignore_errors=True)


@pytest.fixture
def tone():
    """A tone into the sound server for as long as the test runs, so that the
    audio carries sound however long the browser took to start (a fixed 30 s
    tone had ended before a starved browser's audio was looked at)."""
    sox = subprocess.Popen(["sox", "-V1", "-n", "-r", "48000", "-c", "2", "-t", "wav", "-", "synth", "3600", "sine", "1000",
                            "vol", "0.5"], stdout=subprocess.PIPE)
    player = subprocess.Popen(["paplay"], stdin=sox.stdout)
    sox.stdout.close()
    try:
        yield
    finally:
        for p in (player, sox):
            p.kill()
            p.wait()


def wait_growing(chromium, key, timeout=15, at_least=1):
    """Waits until two statistics reports show key above at_least and
    growing; returns the last report."""
    first = chromium.wait("stats", timeout=timeout, where=lambda r: r.get(key, 0) >= at_least)
    return chromium.wait("stats", timeout=5, where=lambda r: r.get(key, 0) > first[key])


def engine_errors(engine):
    return [e for e in map(json.loads, engine.raw_lines) if e.get("ev") == "error"]


def wait_started(chromium, timeout=OFFER_WITHIN):
    """The engine's "started" on "ctl": the connection's set-up in the browser
    belongs to its start-up (on two loaded cores it took over 15 s)."""
    r = chromium.wait("message", timeout=timeout,
                      where=lambda r: r["label"] == "ctl" and json.loads(r.get("text", "{}")).get("t") == "started")
    return json.loads(r["text"])


def test_video_audio_and_started(session, tone):
    engine, connect = session
    offer, answer, chromium = connect("--real-addresses")

    video = section(answer, "video")
    assert any(l.startswith("a=rtpmap:") and "H264/90000" in l for l in video)
    # Ids come from the offer (playout-delay 5 there, not the engine's own 6);
    # absolute-capture-time only when the page asked for it.
    assert extmap(video, PLAYOUT_DELAY) == extmap(section(offer, "video"), PLAYOUT_DELAY) == 5
    assert extmap(video, ABS_CAPTURE_TIME) is None

    engine.wait_event("session", timeout=15, where=lambda e: e["sid"] == "c1" and e["state"] == "connected")
    started = wait_started(chromium)
    assert "encoder" in started and "monitor" in started

    stats = wait_growing(chromium, "framesDecoded", at_least=10)
    assert stats["codec"] == "video/H264" and stats["width"] > 0
    assert not stats["captureTimestamps"]
    audio = wait_growing(chromium, "audioSamples", at_least=4800)
    assert audio["audioCodec"] == "audio/opus"
    # The tone (half scale) is heard, not silence, within 5 s of sound
    # received (48 kHz): counted in samples, since a starved browser stands
    # still for seconds but receives no less.
    until = audio["audioSamples"] + 5 * 48000
    heard = chromium.wait("stats", timeout=60,
                          where=lambda r: r.get("audioLevel", 0) > 0.1 or r.get("audioSamples", 0) >= until)
    assert heard.get("audioLevel", 0) > 0.1, heard
    assert chromium.gathered.wait(5)
    assert any(" typ host " in c and ".local " not in c for c in chromium.candidates), chromium.candidates
    assert not engine_errors(engine)
    print("SRTP profile:", stats.get("srtpCipher"), "DTLS:", stats.get("dtlsCipher"),
          "pair:", stats.get("localCandidate"), "->", stats.get("remoteCandidate"))


def test_absolute_capture_time(session):
    engine, connect = session
    offer, answer, chromium = connect("--abs-capture-time")
    offered = extmap(section(offer, "video"), ABS_CAPTURE_TIME)
    assert offered == 13
    assert extmap(section(answer, "video"), ABS_CAPTURE_TIME) == offered

    wait_growing(chromium, "framesDecoded", at_least=5)
    first = chromium.wait("stats", timeout=5, where=lambda r: r["captureTimestamps"])
    later = chromium.wait("stats", timeout=5,
                          where=lambda r: r["captureTimestamps"] and r["captureTimestamps"][0] > first["captureTimestamps"][0])
    # Chromium reports the extension's value as it came, in milliseconds on
    # the NTP time scale; the engine runs on this machine's clock.
    now_ntp_ms = (time.time() + NTP_UNIX_OFFSET) * 1000
    assert abs(later["captureTimestamps"][0] - now_ntp_ms) < 5_000, (first, later)


@pytest.mark.parametrize("route", [True, False], ids=["mdns-names", "no-candidates"])
def test_connects_without_host_addresses(session, route):
    engine, connect = session
    offer, answer, chromium = connect(route=route)
    engine.wait_event("session", timeout=15, where=lambda e: e["sid"] == "c1" and e["state"] == "connected")
    wait_started(chromium)
    stats = wait_growing(chromium, "framesDecoded", at_least=5)
    # Chromium reached the engine's own host candidate; the engine learnt
    # Chromium's address from its checks (peer-reflexive).
    ports = {c.split()[5] for c in candidates(answer)}
    assert stats["remoteCandidate"].rsplit(":", 1)[1] in ports, (stats, ports)
    assert chromium.gathered.wait(5)
    cands = chromium.candidates + candidates(offer)
    if route:
        assert cands and all(".local " in c for c in cands), cands
    else:
        assert not cands, cands
    # Trickled .local candidates are passed over quietly.
    assert not engine_errors(engine)
