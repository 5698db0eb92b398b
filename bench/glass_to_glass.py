#!/usr/bin/python3
"""Glass-to-glass latency at 1920x1080: vexlor-host against a reference host
built from GStreamer's webrtcbin, with the same aiortc viewer.

A painter fills a screen region of a private Xvfb with a new colour at
recorded CLOCK_MONOTONIC instants; the aiortc viewer (bench/g2g_viewer.py) in
its own network namespace decodes every frame and notes the monotonic instant
each one came out of its decoder, with the colour of a pixel inside the
region. The latency of one change is the time from the paint to the first
decoded frame that shows the new colour. Both hosts run in the same
namespace arrangement (tests/e2e/netns.py), one after the other.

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
from peers import Viewer  # noqa: E402

WIDTH, HEIGHT = 1920, 1080
REGION = (0, 0, 320, 240)  # x, y, w, h of the painted region
PROBE = (160, 120)  # the pixel the viewer reports, inside the region
# Colours in turn; one colour comes back only after all the others, so a
# decoded frame is never mistaken for an older change.
COLOURS = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (255, 255, 0), (255, 0, 255)]
TOLERANCE = 40


class Painter:
    """Fills the region on the root window through Xlib (ctypes) and returns
    the monotonic instant just before the fill request went out; XSync
    returns once the server has drawn it."""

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
        t = time.monotonic()
        self.x.XSetForeground(self.d, self.gc, (r << 16) | (g << 8) | b)
        self.x.XFillRectangle(self.d, self.root, self.gc, *rect)
        self.x.XSync(self.d, 0)
        return t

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


def start_xvfb():
    n = 140
    while os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
        n += 1
    proc = subprocess.Popen(["Xvfb", f":{n}", "-noreset", "-screen", "0", f"{WIDTH}x{HEIGHT}x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = dict(os.environ, DISPLAY=f":{n}")
    deadline = time.monotonic() + 10
    while not _ok(["xdpyinfo"], env=env):
        if time.monotonic() > deadline or proc.poll() is not None:
            proc.kill()
            raise RuntimeError("Xvfb did not start")
        time.sleep(0.1)
    return proc, f":{n}"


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
        offer = viewer.wait("offer")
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
        offer = viewer.wait("offer")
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


class Sniffer:
    """bench/rtp_sniff.py on the host's side of the veth: when each frame's
    last RTP packet left the host."""

    def __init__(self, link):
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
        the last marked packet that left before it arrived."""
        kinds = [m["pt"] for m in self.marks]
        video = max(set(kinds), key=kinds.count) if kinds else None
        marks = [m for m in self.marks if m["pt"] == video]
        times = [m["t"] for m in marks]
        offsets = {}
        for _, t_rx, _, pts in frames:
            if t_rx is None or pts is None:
                continue
            i = bisect.bisect_right(times, t_rx)
            if i > 0:
                off = (marks[i - 1]["ts"] - pts) % 2**32
                offsets[off] = offsets.get(off, 0) + 1
        if not offsets:
            return {}
        origin = max(offsets, key=offsets.get)
        by_ts = {m["ts"]: m["t"] for m in marks}
        return {pts: by_ts[(pts + origin) % 2**32] for _, _, _, pts in frames
                if pts is not None and (pts + origin) % 2**32 in by_ts}


def measure(host_cls, painter, args):
    """Paints args.warmup + args.changes changes; returns the latencies in ms
    of the measured ones (decoded, its last packet in the viewer, its last
    packet leaving the host), the count of changes never seen, and the
    viewer's decoded frame rate while painting."""
    painter.fill((0, 0, 0), (0, 0, WIDTH, HEIGHT))
    with netns.pair() as link:
        host = host_cls(link, args)
        sniffer = Sniffer(link)
        viewer = Viewer(link["viewer_ns"], os.path.join(HERE, "g2g_viewer.py"))
        frames = []
        try:
            host.connect(viewer)
            first = viewer.wait("frame", timeout=20)
            if (first["w"], first["h"]) != (WIDTH, HEIGHT):
                raise RuntimeError(f"{host.name}: decoded {first['w']}x{first['h']}, not {WIDTH}x{HEIGHT}")

            def drain():
                while True:
                    r = viewer.reports.get()
                    if r is None:
                        return
                    if r.get("ev") == "frame":
                        frames.append((r["t"], r.get("t_rx"), r["pixel"], r.get("pts")))
            threading.Thread(target=drain, daemon=True).start()
            busy = threading.Event()
            if args.busy:
                threading.Thread(target=keep_busy, args=(busy, args.fps), daemon=True).start()
            time.sleep(1.0)

            changes = []
            rng = random.Random(7)
            for i in range(args.warmup + args.changes):
                rgb = COLOURS[i % len(COLOURS)]
                changes.append((painter.fill(rgb), rgb))
                # A random gap keeps the paints out of step with the capture clock.
                time.sleep(rng.uniform(args.gap_ms[0], args.gap_ms[1]) / 1000)
            time.sleep(0.5)
            busy.set()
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
    seen = list(frames)
    if args.dump:
        with open(f"{args.dump}.{host_cls.key}.json", "w") as f:
            json.dump({"changes": changes, "frames": seen}, f)
    left_host = sniffer.departures(seen)
    decoded, received, sent, missed = [], [], [], 0
    for i in range(args.warmup, len(changes)):
        t0, rgb = changes[i]
        until = changes[i + len(COLOURS)][0] if i + len(COLOURS) < len(changes) else float("inf")
        hit = next(((t, t_rx, pts) for t, t_rx, pixel, pts in seen if t0 < t < until and close_to(pixel, rgb)), None)
        if hit is None:
            missed += 1
            continue
        decoded.append((hit[0] - t0) * 1000)
        if hit[1] is not None:
            received.append((hit[1] - t0) * 1000)
        if hit[2] in left_host:
            sent.append((left_host[hit[2]] - t0) * 1000)
    span = [t for t, _, _, _ in seen if changes[args.warmup][0] <= t <= changes[-1][0]]
    fps = (len(span) - 1) / (span[-1] - span[0]) if len(span) > 1 else 0.0
    return decoded, received, sent, missed, fps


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
    heard = []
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
                for _ in range(args.tones):
                    subprocess.run(["paplay", tone], env=sound.env, check=True)
                    time.sleep(0.85)
                time.sleep(0.5)
            finally:
                viewer.stop()
                host.stop()
    finally:
        sound.stop()
        os.environ.pop("PULSE_SERVER", None)
    latencies = []
    for onset in sound.onsets:
        after = [t for t in heard if onset < t < onset + 0.5]
        if after:
            latencies.append((after[0] - onset) * 1000)
    return latencies, len(sound.onsets)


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
                    help="tone bursts for vexlor-host's sound onset latency, one a second (default 10; 0 skips)")
    ap.add_argument("--dump", metavar="PREFIX", help="write paints and decoded frames to PREFIX.<host>.json")
    args = ap.parse_args()
    args.rates = {}
    if args.only == "gst":
        args.gst_fps = args.gst_fps or args.fps
    if os.geteuid() != 0 or not netns.available():
        sys.exit("needs root: the hosts and the viewer run in network namespaces")
    if not os.access(args.bin, os.X_OK):
        sys.exit(f"no vexlor-host at {args.bin} (use --bin)")
    engine_mod.BIN = args.bin

    xvfb, display = start_xvfb()
    os.environ["DISPLAY"] = display
    painter = Painter(display)
    results = {}
    try:
        for cls in (VexlorHost, GstHost):
            key = cls.key
            if args.only and args.only != key:
                continue
            for attempt in (1, 2):
                try:
                    decoded, received, sent, missed, fps = measure(cls, painter, args)
                    break
                except RuntimeError as e:
                    # webrtcbin now and then makes no answer; the reference gets a second try.
                    if cls is not GstHost or attempt == 2:
                        raise
                    print(f"{cls.name}: {e}; trying once more", file=sys.stderr)
            if not decoded:
                raise RuntimeError(f"{cls.name}: no change reached the viewer")
            results[key] = (cls.name, decoded, received, sent, missed, fps)
        sound = measure_sound(args) if args.tones > 0 and args.only != "gst" else None
    finally:
        painter.close()
        xvfb.terminate()
        xvfb.wait()

    print(f"glass-to-glass latency at {WIDTH}x{HEIGHT} ({args.changes} changes per host, {args.kbps} kbit/s"
          f"{', busy screen' if args.busy else ''}; the viewer decodes a frame at its marker bit)")
    rows = [("paint -> decoded frame showing it (glass to glass)", 1),
            ("paint -> its last packet in the viewer", 2),
            ("paint -> its last packet leaving the host (host part)", 3)]
    for title, i in rows:
        print(f"  {title}:")
        for key, r in results.items():
            name, series = r[0], r[i]
            if len(series) < 2:
                print(f"    {name:<20} -")
                continue
            p50, p95 = summary(series)
            line = f"    {name:<20} p50 {p50:6.1f} ms  p95 {p95:6.1f} ms  min {min(series):5.1f}  max {max(series):6.1f}"
            if i == 1:
                missed, fps = r[4], r[5]
                line += (f"  seen {len(series)}/{len(series) + missed}  encodes at {args.rates[key]} fps, "
                         f"viewer decoded {fps:4.1f} fps")
            print(line)
        if len(results) == 2 and len(results["vexlor"][i]) >= 2 and len(results["gst"][i]) >= 2:
            v50, v95 = summary(results["vexlor"][i])
            g50, g95 = summary(results["gst"][i])
            print(f"    ratio vexlor-host / webrtcbin: p50 {v50 / g50:.2f}  p95 {v95 / g95:.2f}")
    if sound is not None:
        heard, played = sound
        if len(heard) >= 2:
            p50, p95 = summary(heard)
            print(f"  sound onset (tone into the sound server -> first decoded tone sample in the viewer):")
            print(f"    vexlor-host          p50 {p50:6.1f} ms  p95 {p95:6.1f} ms  min {min(heard):5.1f}  "
                  f"max {max(heard):6.1f}  first {heard[0]:5.1f}  last {heard[-1]:5.1f}  heard {len(heard)}/{played}")
        else:
            print(f"  sound onset: {len(heard)} of {played} tones heard")
    print(f"  machine load (1, 5, 15 min): {' '.join(f'{v:.1f}' for v in os.getloadavg())} on {os.cpu_count()} cores")

if __name__ == "__main__":
    main()
