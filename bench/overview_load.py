#!/usr/bin/python3
"""Monitor overview load: how many further displays this machine streams
beside the main one, and at what CPU cost.

A private Xvfb of 7680x1080 is split into four 1920x1080 monitors; a painter
changes a square on every monitor each frame interval, so every capture has
a new image all the time. The aiortc viewer of the end-to-end tests
negotiates four video lines (the main one and three for an overview). The
engine runs with the given fps and bitrate; the overview's views run at the
plain overview's caps (20 fps, 4 Mbit/s). For 0 to 3 views the script asks
for an overview of the first n+1 displays, waits for its reply, then measures
over a window: the engine's CPU time per second (all threads, and by thread
name: "capture" for the main stream, "capture-{n}" for the views, each with
its grab thread), and the frames per second the viewer decoded on each video
line. The reference is the main stream alone (0 views), measured in the same
run; ratios are against it.

Run as root with Debian's python (aiortc imports only there):

  sudo /usr/bin/python3 bench/overview_load.py [--bin build/vexlor-host] [--seconds 10]
"""
import argparse
import collections
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, HERE)

import engine as engine_mod  # noqa: E402
import netns  # noqa: E402
import xvfb as xvfb_mod  # noqa: E402
from glass_to_glass import Painter  # noqa: E402
from peers import Viewer  # noqa: E402
from test_session import connect  # noqa: E402

MONITORS = 4
SQUARE = (480, 270)
TICK = os.sysconf("SC_CLK_TCK")


def start_xvfb():
    proc, display = xvfb_mod.start(f"{1920 * MONITORS}x1080")
    env = dict(os.environ, DISPLAY=display)
    for i in range(MONITORS):
        name = ("*" if i == 0 else "") + f"VX-{i}"
        out = "screen" if i == 0 else "none"
        subprocess.run(["xrandr", "--setmonitor", name, f"1920/508x1080/286+{1920 * i}+0", out], env=env, check=True,
                       capture_output=True)
    return proc, display


def keep_busy(stop, display, fps):
    painter = Painter(display)
    try:
        n = 0
        while not stop.wait(1 / fps):
            n += 1
            for i in range(MONITORS):
                shade = (40 * n + 60 * i) % 256
                painter.fill((shade, 255 - shade, (shade * 3) % 256), (1920 * i + 200, 200, *SQUARE))
    finally:
        painter.close()


def cpu_by_thread(pid):
    """CPU seconds so far of each thread name of the process."""
    out = collections.Counter()
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except FileNotFoundError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        out[name] += (int(fields[11]) + int(fields[12])) / TICK
    return out


def frames_by_mid(viewer, seconds):
    """Decoded frames per video line during the next `seconds`."""
    counts = collections.Counter()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            r = viewer.reports.get(timeout=0.2)
        except Exception:
            continue
        if r and r.get("ev") == "frame":
            counts[r["mid"]] += 1
    return counts


def drain_ctl(viewer, t, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            r = viewer.reports.get(timeout=0.2)
        except Exception:
            continue
        if r and r.get("ev") == "message" and r.get("label") == "ctl":
            m = json.loads(r["text"])
            if m.get("t") in (t, "monitor-overview-error"):
                return m
    raise RuntimeError(f"no {t} on ctl")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "vexlor-host"))
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--fps", type=int, default=30)
    ap.add_argument("--kbps", type=int, default=8000)
    args = ap.parse_args()
    engine_mod.BIN = args.bin

    xvfb, display = start_xvfb()
    stop = threading.Event()
    painter = threading.Thread(target=keep_busy, args=(stop, display, args.fps), daemon=True)
    painter.start()
    rows = []
    try:
        with netns.pair("10.78.0") as link:
            engine = engine_mod.Engine("--bind", link["host_ip"], "--fps", str(args.fps), "--kbps", str(args.kbps),
                                       env={"DISPLAY": display}, netns=link["host_ns"])
            viewer = Viewer(link["viewer_ns"])
            try:
                engine.wait_event("ready")
                connect(engine, viewer, videos=MONITORS, audio=False, fast_probe=True, probe=[300, 300])
                engine.wait_event("session", where=lambda e: e["state"] == "connected")
                started = drain_ctl(viewer, "started", 15)
                encoder = started["encoder"]
                for views in range(MONITORS):
                    if views > 0:
                        ctl = {"t": "monitor-overview", "active": True, "requestId": views,
                               "monitors": list(range(1, views + 2))}
                        viewer.do(op="send", label="ctl", text=json.dumps(ctl))
                        reply = drain_ctl(viewer, "monitor-overview", 15)
                        if reply["t"] != "monitor-overview":
                            raise RuntimeError(f"overview refused: {reply}")
                    frames_by_mid(viewer, 2.0)  # settle
                    before, t0 = cpu_by_thread(engine.proc.pid), time.monotonic()
                    frames = frames_by_mid(viewer, args.seconds)
                    after, t1 = cpu_by_thread(engine.proc.pid), time.monotonic()
                    span = t1 - t0
                    cpu = {k: (after[k] - before[k]) / span for k in after}
                    rows.append((views, sum(cpu.values()), cpu, {m: n / span for m, n in frames.items()}))
            finally:
                viewer.stop()
                engine.stop()
    finally:
        stop.set()
        painter.join()
        xvfb.terminate()
        xvfb.wait()

    print(f"main stream: {encoder['width']}x{encoder['height']} {encoder['fps']} fps {encoder['backend']}, "
          f"views 20 fps 4 Mbit/s; a {SQUARE[0]}x{SQUARE[1]} square changes on every monitor "
          f"{args.fps} times a second; {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
    print("views  engine CPU (cores)  ratio  capture  capture-n (each)            decoded fps per line")
    base = rows[0][1]
    for views, total, cpu, fps in rows:
        each = " ".join(f"{cpu.get(f'capture-{n}', 0):.2f}" for n in range(2, views + 2))
        lines = " ".join(f"{mid}:{fps.get(mid, 0):.1f}" for mid in sorted(fps))
        print(f"{views:5d}  {total:18.2f}  {total / base:5.2f}  {cpu.get('capture', 0):7.2f}  {each:27s} {lines}")


if __name__ == "__main__":
    main()
