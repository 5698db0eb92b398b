#!/usr/bin/python3
"""Glass-to-glass latency at 1920x1080: vexlor-host against a reference host
built from GStreamer's webrtcbin, with the same viewer (aiortc, or headless
Chromium with --viewer chromium).

A painter fills a screen region of a private Xvfb with a new colour at
recorded CLOCK_MONOTONIC instants; the aiortc viewer (bench/g2g_viewer.py) in
its own network namespace decodes every frame and notes the monotonic instant
each one came out of its decoder, with the colour of a pixel inside the
region. The latency of one change is the time from the paint to the first
decoded frame that shows the new colour. Both hosts run in the same
namespace arrangement (tests/e2e/netns.py), one after the other.

With --viewer chromium the viewer is headless Chromium (bench/g2g_chromium.mjs)
playing the video in a <video> element; it reports every frame the compositor
presents (requestVideoFrameCallback) with its times, read on the page's clock
(performance.timeOrigin plus the page's monotonic time, in Unix time), its
media timestamp and the probe pixel read from the frame's planes. The painter
then compares against time.time(); round trips to the page check the two
clocks before the measurement. A Chromium trace recorded meanwhile tells when
the compositor drew each frame (TraceDraws): that is the glass-to-glass
instant; requestVideoFrameCallback's expected display time is an estimate
that Chromium makes differently for a stream it renders on arrival (playout
delay 0) and one it schedules.

Run as root with Debian's python (aiortc imports only there):

  sudo /usr/bin/python3 bench/glass_to_glass.py [--bin build/vexlor-host]
"""
import argparse
import bisect
import ctypes
import json
import os
import queue
import random
import re
import statistics
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import engine as engine_mod  # noqa: E402
import netns  # noqa: E402
import xvfb as xvfb_mod  # noqa: E402
from peers import Viewer  # noqa: E402

# The viewer's start-up until its offer: Chromium on a loaded two-core machine took over 20 s.
OFFER_WITHIN = 40

WIDTH, HEIGHT = 1920, 1080
REGION = (0, 0, 320, 240)  # x, y, w, h of the painted region
PROBE = (160, 120)  # the pixel the viewer reports, inside the region
# Colours in turn; one colour comes back only after all the others, so a
# decoded frame is never mistaken for an older change.
COLOURS = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (255, 255, 0), (255, 0, 255)]
TOLERANCE = 40


class Painter:
    """Fills the region on the root window through Xlib (ctypes) and returns
    the instant just before the fill request went out, as (monotonic, Unix
    time); XSync returns once the server has drawn it."""

    def __init__(self, display):
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XDefaultScreen.argtypes = [ctypes.c_void_p]
        x.XDefaultGC.restype = ctypes.c_void_p
        x.XDefaultGC.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
        x.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x = x
        self.d = x.XOpenDisplay(display.encode())
        if not self.d:
            raise RuntimeError(f"cannot open display {display}")
        self.root = x.XDefaultRootWindow(self.d)
        self.gc = x.XDefaultGC(self.d, x.XDefaultScreen(self.d))

    def fill(self, rgb, rect=REGION):
        r, g, b = rgb
        t, wall = time.monotonic(), time.time()
        self.x.XSetForeground(self.d, self.gc, (r << 16) | (g << 8) | b)
        self.x.XFillRectangle(self.d, self.root, self.gc, *rect)
        self.x.XSync(self.d, 0)
        return t, wall

    def close(self):
        self.x.XCloseDisplay(self.d)


def keep_busy(stop, fps):
    """Toggles a small square far from the region once per frame interval,
    so that every host has a new image to send all the time."""
    painter = Painter(os.environ["DISPLAY"])
    try:
        n = 0
        while not stop.wait(1 / fps):
            n += 1
            painter.fill((128, 128, 128) if n % 2 else (64, 64, 64), (WIDTH - 64, HEIGHT - 64, 32, 32))
    finally:
        painter.close()


def _ok(cmd, env=None):
    return subprocess.run(cmd, capture_output=True, env=env).returncode == 0


def close_to(pixel, rgb):
    return all(abs(a - b) <= TOLERANCE for a, b in zip(pixel, rgb))


def offer_cmd(channels, trickle, audio=False):
    return dict(op="offer", video=True, audio=audio, channels=channels, trickle=trickle,
                probe=list(PROBE), fast_probe=True)


class VexlorHost:
    key, name = "vexlor", "vexlor-host"

    def __init__(self, link, args, audio=False):
        self.link, self.args, self.engine, self.encoder, self.audio = link, args, None, {}, audio

    def connect(self, viewer):
        self.engine = engine_mod.Engine("--bind", self.link["host_ip"], "--fps", str(self.args.fps),
                                        "--kbps", str(self.args.kbps), netns=self.link["host_ns"])
        self.engine.wait_event("ready", timeout=15)
        viewer.do(**offer_cmd([["ctl", True]], trickle=True, audio=self.audio))
        offer = viewer.wait("offer", timeout=OFFER_WITHIN)
        self.engine.send({"cmd": "offer", "sid": "g2g", "sdp": offer["sdp"]})
        answer = self.engine.wait_event("answer", where=lambda e: e["sid"] == "g2g")
        for c in offer["candidates"]:
            self.engine.send({"cmd": "candidate", "sid": "g2g", "candidate": c})
        viewer.do(op="answer", sdp=answer["sdp"])
        self.engine.wait_event("session", timeout=15, where=lambda e: e["state"] == "connected")
        started = viewer.wait("message", timeout=15, where=lambda r: r["label"] == "ctl" and '"started"' in r.get("text", ""))
        # The engine may encode at a lower rate than asked (the software encoder stops at 30 fps).
        self.encoder = json.loads(started["text"]).get("encoder", {})

    def diagnostics(self):
        return "".join(self.engine.stderr_lines[-20:]) if self.engine else ""

    def stop(self):
        if self.engine:
            self.engine.stop()


class GstHost:
    key, name = "gst", "gstreamer-webrtcbin"

    def __init__(self, link, args):
        self.link, self.args, self.proc = link, args, None
        self.stderr_lines = []

    def connect(self, viewer):
        viewer.do(**offer_cmd([], trickle=False))
        offer = viewer.wait("offer", timeout=OFFER_WITHIN)
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.link["host_ns"], "/usr/bin/python3", os.path.join(HERE, "gst_webrtc_host.py"),
             "--display", os.environ["DISPLAY"], "--fps", str(self.args.gst_fps), "--kbps", str(self.args.kbps)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        threading.Thread(target=lambda: self.stderr_lines.extend(self.proc.stderr), daemon=True).start()
        lines = queue.Queue()
        threading.Thread(target=lambda: lines.put(self.proc.stdout.readline()), daemon=True).start()
        self.proc.stdin.write(json.dumps({"offer": offer["sdp"]}) + "\n")
        self.proc.stdin.flush()
        try:
            line = lines.get(timeout=15)
        except queue.Empty:
            line = ""
        if not line:
            raise RuntimeError("webrtcbin gave no answer:\n" + self.diagnostics())
        viewer.do(op="answer", sdp=json.loads(line)["answer"])

    def diagnostics(self):
        return "".join(self.stderr_lines[-20:])

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class ChromiumViewer(Viewer):
    """bench/g2g_chromium.mjs in the viewer's namespace. A default route lets
    Chromium gather host candidates (with their real addresses)."""

    # node closes the browser on "quit"; killed, it would leave Chromium running.
    quit_wait = 15

    def __init__(self, link):
        subprocess.run(["ip", "-n", link["viewer_ns"], "route", "add", "default", "via", link["host_ip"]], check=True)
        self.tmp = tempfile.mkdtemp(prefix="g2g-chromium-")
        super().__init__(link["viewer_ns"], command=["node", os.path.join(HERE, "g2g_chromium.mjs")],
                         env=dict(os.environ, TMPDIR=self.tmp, HOME=self.tmp))

    def clock_offset(self, rounds=30):
        """The page's clock minus time.time(), in ms, from the round trip
        with the shortest time (NTP style): (offset, half that round trip)."""
        best = None
        for _ in range(rounds):
            t1 = time.time()
            self.do(op="clock")
            r = self.wait("clock", timeout=5)
            t2 = time.time()
            if best is None or t2 - t1 < best[1]:
                best = (r["t"] - (t1 + t2) / 2, t2 - t1)
        return best[0] * 1000, best[1] * 1000 / 2

    def stop(self):
        super().stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


class Sniffer:
    """bench/rtp_sniff.py on the host's side of the veth: when each frame's
    last RTP packet left the host, on the clock named by `clock` ("t" for
    monotonic, "wall" for Unix time)."""

    def __init__(self, link, clock="t"):
        self.clock = clock
        self.marks = []
        self.proc = subprocess.Popen(["ip", "netns", "exec", link["host_ns"], "/usr/bin/python3",
                                      os.path.join(HERE, "rtp_sniff.py"), link["host_dev"]],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        threading.Thread(target=lambda: self.marks.extend(json.loads(line) for line in self.proc.stdout),
                         daemon=True).start()

    def stop(self):
        self.proc.kill()
        self.proc.wait()

    def departures(self, frames):
        """A map from the viewer's frame pts to when that frame's last packet
        left the host. The viewer counts RTP timestamps from its first frame;
        the offset is the one most frames agree on when each is paired with
        the last marked packet that left before it arrived (kept as
        self.origin: pts + origin is the RTP timestamp on the wire)."""
        self.origin = None
        kinds = [m["pt"] for m in self.marks]
        video = max(set(kinds), key=kinds.count) if kinds else None
        marks = [m for m in self.marks if m["pt"] == video]
        times = [m[self.clock] for m in marks]
        offsets = {}
        for f in frames:
            t_rx, pts = f.get("t_rx"), f.get("pts")
            if t_rx is None or pts is None:
                continue
            i = bisect.bisect_right(times, t_rx)
            if i > 0:
                off = (marks[i - 1]["ts"] - pts) % 2**32
                offsets[off] = offsets.get(off, 0) + 1
        if not offsets:
            return {}
        origin = self.origin = max(offsets, key=offsets.get)
        by_ts = {m["ts"]: m[self.clock] for m in marks}
        pts_all = [f["pts"] for f in frames if f.get("pts") is not None]
        return {pts: by_ts[(pts + origin) % 2**32] for pts in pts_all if (pts + origin) % 2**32 in by_ts}


class TraceDraws:
    """When Chromium's compositor drew each video frame, from a trace with the
    "media" and "viz" categories. The page's video submits a frame
    (VideoFrameSubmitter::SubmitFrame, naming the frame's media timestamp),
    viz commits it to the video's surface (Surface::CommitFrame) and the next
    Display::DrawAndSwap composites it: its end is the moment the frame is
    on the (headless) screen. Trace times are base::TimeTicks, that is
    CLOCK_MONOTONIC, in microseconds; the maps give seconds on
    time.monotonic() by media timestamp (us): "drawn", and "presented" (when
    the frame became the video's current frame, rVFC's presentationTime)."""

    def __init__(self, path):
        with open(path) as f:
            data = json.load(f)
        events = data["traceEvents"] if isinstance(data, dict) else data
        events.sort(key=lambda e: e.get("ts", 0))
        submits, commits, draws = [], [], []
        self.presented = {}
        current = {}  # thread -> media timestamp of its last SetCurrentFrame
        for e in events:
            name, args = e.get("name"), e.get("args") or {}
            if name == "VideoFrameSubmitter::SubmitFrame" and e.get("ph") == "X":
                m = re.search(r"timestamp:(\d+)", args.get("frame", ""))
                if m:
                    submits.append((e["ts"], int(m.group(1))))
            elif name == "Surface::CommitFrame":
                m = re.search(r"FrameSinkId\((\d+), (\d+)\)", args.get("SurfaceId", ""))
                if m:
                    commits.append((e["ts"], m.groups()))
            elif name == "Display::DrawAndSwap" and e.get("ph") == "X":
                draws.append(e["ts"] + e.get("dur", 0))
            elif name == "WebMediaPlayerMSCompositor::SetCurrentFrame" and "Timestamp" in args:
                current[e["tid"]] = int(args["Timestamp"])
            elif name == "SetCurrentFrame Timestamps" and e["tid"] in current:
                self.presented[current.pop(e["tid"])] = int(args["presentation_time"]) / 1e6
        # The video's surface is the one most often committed right after a submit.
        commit_times = [t for t, _ in commits]
        after = [commits[i][1] for t, _ in submits
                 if (i := bisect.bisect_left(commit_times, t)) < len(commits)]
        sink = max(set(after), key=after.count) if after else None
        video_commits = [t for t, s in commits if s == sink]
        self.drawn = {}
        for t, media_us in submits:
            i = bisect.bisect_left(video_commits, t)
            if i == len(video_commits):
                continue
            j = bisect.bisect_left(draws, video_commits[i])
            if j < len(draws) and media_us not in self.drawn:
                self.drawn[media_us] = draws[j] / 1e6


def wall_minus_monotonic():
    """time.time() - time.monotonic() now, from the closest of a few reads."""
    reads = []
    for _ in range(20):
        a = time.monotonic()
        w = time.time()
        b = time.monotonic()
        reads.append((b - a, w - (a + b) / 2))
    return min(reads)[1]


# vexlor-host's frame record times, in the order they happen.
HOST_STAGES = {"present": "grab started", "acquire": "picture converted", "enc1": "encoded",
               "sent": "packets sent"}

# The series each viewer gives: (title, key); a key names the frame report's
# time (the first is glass to glass), "sent" the frame's last packet leaving
# the host.
ROWS = {
    "aiortc": [("paint -> decoded frame showing it (glass to glass)", "t"),
               ("paint -> its last packet in the viewer", "t_rx"),
               ("paint -> its last packet leaving the host (host part)", "sent")],
    "chromium": [("paint -> Chromium's compositor drew the first frame showing it (glass to glass)", "t_drawn"),
                 ("paint -> that frame's expected display time (requestVideoFrameCallback)", "t"),
                 ("paint -> that frame became the video's current frame (presentationTime)", "t_present"),
                 ("paint -> its last packet in Chromium (receiveTime)", "t_rx"),
                 ("paint -> its last packet leaving the host (host part)", "sent")],
}


def measure(host_cls, painter, args):
    """Paints args.warmup + args.changes changes; returns a dict with the
    latencies in ms of the measured ones ("series", keyed as in ROWS, and
    "decode_ms", the viewer's decode time of the frames that showed them when
    it tells), the count of changes never seen ("missed"), the viewer's frame
    rate while painting ("fps") and, for Chromium, its clock against ours
    ("clock": offset and uncertainty in ms by round trips, then the median of
    the page's presentationTime minus the trace's, in ms, and how many
    frames that compares)."""
    chromium = args.viewer == "chromium"
    painter.fill((0, 0, 0), (0, 0, WIDTH, HEIGHT))
    with netns.pair() as link:
        host = host_cls(link, args)
        sniffer = Sniffer(link, "wall" if chromium else "t")
        viewer = ChromiumViewer(link) if chromium else Viewer(link["viewer_ns"], os.path.join(HERE, "g2g_viewer.py"))
        frames = []
        clock = draws = None
        traced = threading.Event()
        host_frames = []  # vexlor-host's "frame" records on "ctl"
        try:
            host.connect(viewer)
            first = viewer.wait("frame", timeout=20)
            if (first["w"], first["h"]) != (WIDTH, HEIGHT):
                raise RuntimeError(f"{host.name}: decoded {first['w']}x{first['h']}, not {WIDTH}x{HEIGHT}")
            if chromium:
                # Frame reports keep coming meanwhile; the drain below starts
                # after the check and the first changes come a second later.
                clock = viewer.clock_offset()

            def drain():
                while True:
                    r = viewer.reports.get()
                    if r is None:
                        return
                    if r.get("ev") == "frame":
                        frames.append(r)
                    elif r.get("ev") == "traced":
                        traced.set()
                    elif r.get("ev") == "message" and '"frame"' in r.get("text", ""):
                        record = json.loads(r["text"])
                        if record.get("t") == "frame":
                            host_frames.append(record)
                    elif r.get("ev") == "error":
                        sys.stderr.write(f"viewer: {r}\n")
            threading.Thread(target=drain, daemon=True).start()
            busy = threading.Event()
            if args.busy:
                threading.Thread(target=keep_busy, args=(busy, args.fps), daemon=True).start()
            if chromium:
                viewer.do(op="trace-start", categories=["media", "viz"])
            time.sleep(1.0)

            changes = []
            rng = random.Random(7)
            for i in range(args.warmup + args.changes):
                rgb = COLOURS[i % len(COLOURS)]
                mono, wall = painter.fill(rgb)
                changes.append((wall if chromium else mono, rgb))
                # A random gap keeps the paints out of step with the capture clock.
                time.sleep(rng.uniform(args.gap_ms[0], args.gap_ms[1]) / 1000)
            time.sleep(0.5)
            busy.set()
            if chromium:
                trace_path = os.path.join(viewer.tmp, "trace.json")
                viewer.do(op="trace-stop", path=trace_path)
                if not traced.wait(60):
                    raise RuntimeError("Chromium wrote no trace")
                draws = TraceDraws(trace_path)
        except Exception:
            sys.stderr.write(f"{host.name} failed; host log:\n{host.diagnostics()}\nviewer log:\n"
                             + "".join(viewer.stderr_lines[-20:]))
            raise
        finally:
            viewer.stop()
            host.stop()
            sniffer.stop()

    if host_cls is VexlorHost and args.gst_fps is None:
        # The reference captures at the rate vexlor-host really encodes at.
        args.gst_fps = int(host.encoder.get("fps") or args.fps)
    args.rates[host_cls.key] = host.encoder.get("fps", args.fps) if host_cls is VexlorHost else args.gst_fps
    if draws is not None:
        # Trace times to Unix time; the page's presentationTime against the
        # trace's tells how well the page's clock keeps to the machine's.
        offset = wall_minus_monotonic()
        page = []
        for f in frames:
            if f["pixel_us"] != f["media_us"]:
                # The pixel came from a newer frame than the metadata: only
                # the trace's times of that frame are its own.
                f.update(media_us=f["pixel_us"], t=None, t_rx=None, pts=None, decode_ms=None,
                         t_present=draws.presented[f["pixel_us"]] + offset if f["pixel_us"] in draws.presented else None)
            elif f["media_us"] in draws.presented and f["t_present"] is not None:
                page.append((f["t_present"] - draws.presented[f["media_us"]] - offset) * 1000)
            if f["media_us"] in draws.drawn:
                f["t_drawn"] = draws.drawn[f["media_us"]] + offset
        clock = clock + (statistics.median(page) if page else None, len(page))
    # Frames in the order the viewer had them: Chromium reports a frame once
    # its probe pixel is read, not always in order, and its expected display
    # time may come before the frame was there.
    order = "t_present" if chromium else "t"
    seen = sorted((f for f in frames if f.get(order) is not None), key=lambda f: f[order])
    if args.dump:
        with open(f"{args.dump}.{host_cls.key}.json", "w") as f:
            json.dump({"changes": changes, "frames": seen, "clock": clock, "host_frames": host_frames}, f)
    left_host = sniffer.departures(seen)
    series = {key: [] for _, key in ROWS[args.viewer]}
    decode_ms, missed, hits = [], 0, 0
    # vexlor-host's own record of each frame ("frame" on "ctl", Unix
    # microseconds) by RTP timestamp on the wire, its times on the paints' clock.
    records = {r["rtp"]: r for r in host_frames}
    to_paint_clock = 0.0 if chromium else wall_minus_monotonic()
    stages = {key: [] for key in HOST_STAGES}
    for i in range(args.warmup, len(changes)):
        t0, rgb = changes[i]
        until = changes[i + len(COLOURS)][0] if i + len(COLOURS) < len(changes) else float("inf")
        hit = next((f for f in seen if t0 < f[order] < until and close_to(f["pixel"], rgb)), None)
        if hit is None:
            missed += 1
            continue
        hits += 1
        for key, values in series.items():
            if key == "t_drawn":
                # A frame Chromium replaced before drawing it was never on screen.
                drawn = next((f for f in seen if t0 < f[order] < until and close_to(f["pixel"], rgb)
                              and f.get("t_drawn") is not None), None)
                at = drawn and drawn["t_drawn"]
            else:
                at = left_host.get(hit.get("pts")) if key == "sent" else hit.get(key)
            if at is not None:
                values.append((at - t0) * 1000)
        if hit.get("decode_ms") is not None:
            decode_ms.append(hit["decode_ms"])
        if hit.get("pts") is not None and sniffer.origin is not None:
            record = records.get((hit["pts"] + sniffer.origin) % 2**32)
            for key, values in stages.items():
                if record and key in record:
                    values.append((record[key] / 1e6 - to_paint_clock - t0) * 1000)
    span = [f[order] for f in seen if changes[args.warmup][0] <= f[order] <= changes[-1][0]]
    fps = (len(span) - 1) / (span[-1] - span[0]) if len(span) > 1 else 0.0
    return {"series": series, "decode_ms": decode_ms, "stages": stages, "hits": hits, "missed": missed, "fps": fps,
            "clock": clock}


class SoundServer:
    """A private PulseAudio daemon with a null sink, and a recorder of the
    sink's monitor (the reference instant of a tone: when the server has it)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="g2g-sound-")
        self.env = dict(os.environ, HOME=self.dir, XDG_RUNTIME_DIR=self.dir, PULSE_SERVER=f"unix:{self.dir}/native")
        self.proc = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "-L", f"module-native-protocol-unix socket={self.dir}/native auth-anonymous=1",
             "-L", "module-null-sink sink_name=g2g rate=48000 channels=2", "-L", "module-always-sink"],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not _ok(["pactl", "info"], env=self.env):
            if time.monotonic() > deadline:
                raise RuntimeError("PulseAudio did not start")
            time.sleep(0.1)
        subprocess.run(["pactl", "set-default-sink", "g2g"], env=self.env, check=True)
        self.onsets = []  # monotonic instants of tone onsets in the sink's monitor
        self.recorder = subprocess.Popen(["parec", "--latency-msec=5", "-d", "g2g.monitor", "--format=s16le",
                                          "--rate=48000", "--channels=2", "--raw"],
                                         env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        threading.Thread(target=self._record, daemon=True).start()

    def _record(self):
        import numpy as np
        quiet = True
        while True:
            chunk = self.recorder.stdout.read(1920)  # 10 ms
            t = time.monotonic()
            if not chunk:
                return
            samples = np.frombuffer(chunk, dtype=np.int16)
            loud = np.abs(samples.astype(np.int32)) > 3000
            if quiet and loud.any():
                first = int(loud.argmax()) // 2
                self.onsets.append(t - (len(samples) // 2 - first) / 48000)
            quiet = not loud.any()

    def stop(self):
        for p in (self.recorder, self.proc):
            p.terminate()
            p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def measure_sound(args):
    """Tone bursts played into the sound server; returns the latencies in ms
    from each onset in the sink's monitor to the first decoded tone sample at
    the viewer."""
    sound = SoundServer()
    tone = os.path.join(sound.dir, "tone.wav")
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", tone, "synth", "0.15", "sine", "1000", "vol", "0.5"],
                   check=True)
    os.environ["PULSE_SERVER"] = sound.env["PULSE_SERVER"]
    heard, load_window = [], []
    try:
        with netns.pair() as link:
            host = VexlorHost(link, args, audio=True)
            viewer = Viewer(link["viewer_ns"], os.path.join(HERE, "g2g_viewer.py"))
            try:
                host.connect(viewer)
                viewer.wait("audio", timeout=15)

                def drain():
                    quiet = True
                    while True:
                        r = viewer.reports.get()
                        if r is None:
                            return
                        if r.get("ev") != "audio":
                            continue
                        if quiet and r["loud_at"] is not None:
                            heard.append(r["t"] + r["loud_at"] / 48000)
                        quiet = r["loud_at"] is None
                threading.Thread(target=drain, daemon=True).start()
                time.sleep(1.0)
                start = time.monotonic()
                spinners = []
                for i in range(args.tones):
                    # Every core busy for --load-for seconds from --load-at on.
                    now = time.monotonic() - start
                    if args.load_for and not spinners and args.load_at <= now < args.load_at + args.load_for:
                        spinners = [subprocess.Popen(["sh", "-c", "while :; do :; done"])
                                    for _ in range(os.cpu_count())]
                        load_window.append(time.monotonic())
                    elif spinners and now >= args.load_at + args.load_for:
                        stop_all(spinners)
                        spinners = []
                        load_window.append(time.monotonic())
                    subprocess.run(["paplay", tone], env=sound.env, check=True)
                    time.sleep(max(0.0, start + (i + 1) * args.tone_every - time.monotonic()))
                stop_all(spinners)
                time.sleep(0.5)
            finally:
                viewer.stop()
                host.stop()
    finally:
        sound.stop()
        os.environ.pop("PULSE_SERVER", None)
    latencies = []  # (onset, latency in ms) of every tone heard
    for onset in sound.onsets:
        after = [t for t in heard if onset < t < onset + 0.5]
        if after:
            latencies.append((onset, (after[0] - onset) * 1000))
    return latencies, len(sound.onsets), load_window


def stop_all(procs):
    for p in procs:
        p.kill()
    for p in procs:
        p.wait()


def summary(latencies):
    q = statistics.quantiles(latencies, n=20, method="inclusive")
    return statistics.median(latencies), q[18]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.environ.get("VEXLOR_HOST_BIN", os.path.join(ROOT, "build", "vexlor-host")),
                    help="vexlor-host executable (default build/vexlor-host or $VEXLOR_HOST_BIN)")
    ap.add_argument("--fps", type=int, default=60, help="vexlor-host --fps (default 60)")
    ap.add_argument("--gst-fps", type=int, default=None,
                    help="ximagesrc frame rate (default: the rate vexlor-host encodes at, else --fps)")
    ap.add_argument("--kbps", type=int, default=8000, help="bit rate of both encoders (default 8000)")
    ap.add_argument("--changes", type=int, default=80, help="measured colour changes per host (default 80)")
    ap.add_argument("--warmup", type=int, default=6, help="changes painted first and not counted (default 6)")
    ap.add_argument("--gap-ms", type=float, nargs=2, default=(120, 220), metavar=("MIN", "MAX"),
                    help="random pause between changes in ms (default 120 220)")
    ap.add_argument("--only", choices=["vexlor", "gst"], help="measure one host only")
    ap.add_argument("--busy", action="store_true",
                    help="also change a small square every frame interval, so frames flow all the time")
    ap.add_argument("--tones", type=int, default=10,
                    help="tone bursts for vexlor-host's sound onset latency (default 10; 0 skips)")
    ap.add_argument("--tone-every", type=float, default=1.0, help="seconds from one tone to the next (default 1)")
    ap.add_argument("--load-at", type=float, default=0.0,
                    help="seconds into the tones when every core gets a spinning process (with --load-for)")
    ap.add_argument("--load-for", type=float, default=0.0, help="seconds the cores spin (default 0: no load)")
    ap.add_argument("--sound-only", action="store_true", help="measure the sound onset only")
    ap.add_argument("--dump", metavar="PREFIX", help="write paints and decoded frames to PREFIX.<host>.json")
    ap.add_argument("--viewer", choices=["aiortc", "chromium"], default="aiortc",
                    help="the viewer of both hosts (default aiortc; chromium: headless Chromium through node)")
    args = ap.parse_args()
    args.rates = {}
    if args.only == "gst":
        args.gst_fps = args.gst_fps or args.fps
    why = netns.unavailable()
    if why:
        sys.exit(f"the hosts and the viewer run in network namespaces: {why}")
    if not os.access(args.bin, os.X_OK):
        sys.exit(f"no vexlor-host at {args.bin} (use --bin)")
    engine_mod.BIN = args.bin
    if args.viewer == "chromium" and not os.path.isdir(os.path.join(ROOT, "tests", "e2e", "chromium", "node_modules",
                                                                    "playwright-core")):
        sys.exit("no playwright-core: run npm ci --prefix tests/e2e/chromium")

    xvfb, display = xvfb_mod.start(f"{WIDTH}x{HEIGHT}")
    os.environ["DISPLAY"] = display
    painter = Painter(display)
    results = {}
    try:
        for cls in (VexlorHost, GstHost):
            key = cls.key
            if args.sound_only or (args.only and args.only != key):
                continue
            for attempt in (1, 2):
                try:
                    result = measure(cls, painter, args)
                    break
                except RuntimeError as e:
                    # webrtcbin now and then makes no answer; the reference gets a second try.
                    if cls is not GstHost or attempt == 2:
                        raise
                    print(f"{cls.name}: {e}; trying once more", file=sys.stderr)
            if not result["hits"]:
                raise RuntimeError(f"{cls.name}: no change reached the viewer")
            results[key] = dict(result, name=cls.name)
        sound = measure_sound(args) if args.tones > 0 and args.only != "gst" else None
    finally:
        painter.close()
        xvfb.terminate()
        xvfb.wait()

    how = ("the viewer decodes a frame at its marker bit" if args.viewer == "aiortc" else
           "headless Chromium, frames as its compositor draws them")
    print(f"glass-to-glass latency at {WIDTH}x{HEIGHT} ({args.changes} changes per host, {args.kbps} kbit/s"
          f"{', busy screen' if args.busy else ''}; {how})")
    for key, r in results.items():
        if r["clock"] is not None:
            offset, within, traced, compared = r["clock"]
            print(f"  {r['name']}: Chromium's page clock - time.time() = {offset:+.2f} ms (+-{within:.2f} ms, "
                  f"shortest of 30 round trips); page presentationTime - trace's = "
                  + (f"{traced:+.3f} ms (median of {compared} frames)" if compared else "-"))
    for n, (title, field) in enumerate(ROWS[args.viewer]):
        print(f"  {title}:")
        for key, r in results.items():
            series = r["series"][field]
            if len(series) < 2:
                print(f"    {r['name']:<20} -")
                continue
            p50, p95 = summary(series)
            line = f"    {r['name']:<20} p50 {p50:6.1f} ms  p95 {p95:6.1f} ms  min {min(series):5.1f}  max {max(series):6.1f}"
            if n == 0:
                line += (f"  seen {r['hits']}/{r['hits'] + r['missed']}  encodes at {args.rates[key]} fps, "
                         f"viewer {'decoded' if args.viewer == 'aiortc' else 'presented'} {r['fps']:4.1f} fps")
            print(line)
        if len(results) == 2 and all(len(r["series"][field]) >= 2 for r in results.values()):
            v50, v95 = summary(results["vexlor"]["series"][field])
            g50, g95 = summary(results["gst"]["series"][field])
            print(f"    ratio vexlor-host / webrtcbin: p50 {v50 / g50:.2f}  p95 {v95 / g95:.2f}")
    stages = results.get("vexlor", {}).get("stages", {})
    if all(len(v) >= 2 for v in stages.values()) and stages:
        print("  inside vexlor-host, from its own frame records (p50 / p95 from the paint):")
        print("    " + ", ".join(f"{HOST_STAGES[k]} {summary(v)[0]:.1f} / {summary(v)[1]:.1f}" for k, v in stages.items())
              + " ms")
    if any(len(r["decode_ms"]) >= 2 for r in results.values()):
        print("  Chromium's decode time of those frames (processingDuration):")
        for r in results.values():
            if len(r["decode_ms"]) >= 2:
                p50, p95 = summary(r["decode_ms"])
                print(f"    {r['name']:<20} p50 {p50:6.1f} ms  p95 {p95:6.1f} ms")
    if sound is not None:
        tones, played, load_window = sound
        heard = [ms for _, ms in tones]
        if len(heard) >= 2:
            p50, p95 = summary(heard)
            print(f"  sound onset (tone into the sound server -> first decoded tone sample in the viewer):")
            print(f"    vexlor-host          p50 {p50:6.1f} ms  p95 {p95:6.1f} ms  min {min(heard):5.1f}  "
                  f"max {max(heard):6.1f}  first {heard[0]:5.1f}  last {heard[-1]:5.1f}  heard {len(heard)}/{played}")
            if load_window:
                # Each tone's latency, marked by when it was played: before,
                # during and after the spinning cores.
                def phase(t):
                    if t < load_window[0]:
                        return "before"
                    return "load" if len(load_window) == 1 or t < load_window[1] else "after"
                for name in ("before", "load", "after"):
                    part = [ms for t, ms in tones if phase(t) == name]
                    if part:
                        print(f"    {name + ' the load' if name != 'load' else 'under load':<20} "
                              f"median {statistics.median(part):6.1f} ms  max {max(part):6.1f}  "
                              f"tones {len(part)}: {' '.join(f'{ms:.0f}' for ms in part)}")
                print(f"    last tone - first tone: {heard[-1] - heard[0]:+.1f} ms")
        else:
            print(f"  sound onset: {len(heard)} of {played} tones heard")
    print(f"  machine load (1, 5, 15 min): {' '.join(f'{v:.1f}' for v in os.getloadavg())} on {os.cpu_count()} cores")

if __name__ == "__main__":
    main()
