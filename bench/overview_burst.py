#!/usr/bin/python3
"""A burst of monitor overview requests: what the engine holds while a viewer
sends many "monitor-overview" spread requests at once, and whether the
session keeps answering.

A private Xvfb is split into two monitors, 640x480 each (--monitor). The aiortc
viewer of the end-to-end tests negotiates two video lines and the session
has the multi-monitor feature. Once the main stream has started, the viewer
sends --requests spread overviews of both displays, each with other view
sizes, all at once, and one "ping" on "ctl" every 100 ms until the burst has
drained (the last request's reply and a frame of its view came) or
--seconds passed. Sampled every 50 ms: the engine's threads (all, and those
named "capture-{n}", which include each view's grab and encoder threads:
they take the name of the thread that starts them), its RSS, and the X
server's clients (its connected sockets past those it had before the
engine). Printed: the peaks, whether the last request's reply and view
frames came, the ping round trips (median, max, unanswered) and how long
the burst took to drain.

Run as root with Debian's python (aiortc imports only there):

  sudo /usr/bin/python3 bench/overview_burst.py [--bin build/vexlor-host] [--requests 800] [--seconds 60]
      [--kind spread|plain|layout|other] [--monitor 640x480]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import engine as engine_mod  # noqa: E402
import netns  # noqa: E402
import xvfb as xvfb_mod  # noqa: E402
from peers import Viewer  # noqa: E402
from test_session import connect  # noqa: E402


def start_xvfb(w, h):
    proc, display = xvfb_mod.start(f"{2 * w}x{h}")
    env = dict(os.environ, DISPLAY=display)
    for i in range(2):
        name = ("*" if i == 0 else "") + f"VX-{i}"
        subprocess.run(["xrandr", "--setmonitor", name, f"{w}/{w * 254 // 960}x{h}/{h * 254 // 960}+{w * i}+0",
                        "screen" if i == 0 else "none"], env=env, check=True, capture_output=True)
    return proc, display


def sockets_of(pid):
    n = 0
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                    n += 1
            except OSError:
                pass
    except FileNotFoundError:
        pass
    return n


def sample(pid, xvfb_pid, x_idle):
    threads = views = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
        except (FileNotFoundError, ProcessLookupError):
            continue
        threads += 1
        views += name.startswith("capture-")
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) / 1024
    return threads, views, rss, sockets_of(xvfb_pid) - x_idle


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "vexlor-host"))
    ap.add_argument("--requests", type=int, default=800)
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--kind", choices=("spread", "plain", "layout", "other"), default="spread",
                    help="plain: plain overviews of both displays; layout: spread requests naming a display that "
                         "is not there (each refused); other: messages of the same size that the engine ignores "
                         "(the cost of the burst's transport alone)")
    ap.add_argument("--monitor", default="640x480", help="the size of each of the two monitors")
    args = ap.parse_args()
    engine_mod.BIN = args.bin

    mw, mh = (int(v) for v in args.monitor.split("x"))
    xvfb, display = start_xvfb(mw, mh)
    x_idle = sockets_of(xvfb.pid)
    try:
        with netns.pair("10.79.0") as link:
            engine = engine_mod.Engine("--bind", link["host_ip"], "--fps", "30", "--kbps", "2000",
                                       env={"DISPLAY": display}, netns=link["host_ns"])
            viewer = Viewer(link["viewer_ns"])
            try:
                engine.wait_event("ready")
                connect(engine, viewer, videos=2, audio=False, app_offer={"features": ["multiMonitor"]})
                engine.wait_event("session", where=lambda e: e["state"] == "connected")
                # The main stream runs; its view size stays 640x480 throughout.
                end = time.monotonic() + 20
                while time.monotonic() < end:
                    r = viewer.reports.get(timeout=20)
                    if r.get("ev") == "message" and r.get("label") == "ctl" and '"started"' in r["text"]:
                        break
                pid = engine.proc.pid
                before = sample(pid, xvfb.pid, x_idle)
                last_size = None
                t0 = time.monotonic()
                for i in range(1, args.requests + 1):
                    last_size = (640 + 2 * (i % 300), 360 + 2 * (i % 200))
                    request = {"t": "monitor-overview" if args.kind != "other" else "monitor-overview-other",
                               "active": True, "requestId": i, "monitors": [1, 2] if args.kind != "layout" else [1, 3]}
                    if args.kind != "plain":
                        request.update(mode="spread", views={"1": {"w": mw, "h": mh},
                                                             "2": {"w": last_size[0], "h": last_size[1]}})
                    viewer.do(op="send", label="ctl", text=json.dumps(request))
                sent_in = time.monotonic() - t0
                peaks = list(before)
                pings, rtts, answered = {}, [], set()
                reply, last_view_frame = None, None
                next_ping, seq, drained_at = time.monotonic(), 0, None
                next_sample = time.monotonic()
                while time.monotonic() - t0 < args.seconds:
                    now = time.monotonic()
                    if now >= next_sample:
                        s = sample(pid, xvfb.pid, x_idle)
                        peaks = [max(a, b) for a, b in zip(peaks, s)]
                        next_sample = now + 0.05
                        if (args.kind in ("layout", "other") or (reply and last_view_frame)) and drained_at is None \
                                and len(answered) == seq and seq > 1 and rtts and rtts[-1] < 50:
                            drained_at = now - t0
                        if drained_at is not None and now - t0 > drained_at + 1 and len(answered) == seq:
                            break
                    if now >= next_ping:
                        seq += 1
                        pings[seq] = now
                        viewer.do(op="send", label="ctl", text=json.dumps({"t": "ping", "id": seq}))
                        next_ping = now + 0.1
                    try:
                        r = viewer.reports.get(timeout=0.02)
                    except Exception:
                        continue
                    if r.get("ev") != "message" or r.get("label") != "ctl":
                        continue
                    m = json.loads(r["text"])
                    if m.get("t") == "pong" and m.get("id") in pings:
                        rtts.append((time.monotonic() - pings[m["id"]]) * 1000)
                        answered.add(m["id"])
                    elif m.get("t", "").startswith("monitor-overview") and m.get("requestId") == args.requests:
                        reply = m
                    elif m.get("t") == "frame" and m.get("requestId") == args.requests and m.get("monitor") == 2:
                        last_view_frame = m
                    if args.kind == "plain" and reply and not last_view_frame:
                        last_view_frame = reply  # a plain overview sends no frame records; its reply follows them
                after = sample(pid, xvfb.pid, x_idle)
                if os.environ.get("BURST_DEBUG"):
                    print("".join(engine.stderr_lines[-40:]))
            finally:
                viewer.stop()
                engine.stop()
    finally:
        xvfb.terminate()
        xvfb.wait()

    print(f"{args.requests} {args.kind} overview requests sent in {sent_in:.2f} s on two {args.monitor} monitors")
    print(f"engine before: {before[0]} threads, {before[2]:.0f} MiB RSS, {before[3]} X clients of the engine")
    print(f"peak: {peaks[0]} threads, {peaks[1]} capture-n threads (with their grab and encoder threads), "
          f"{peaks[2]:.0f} MiB RSS, {peaks[3]} X clients")
    print(f"after: {after[0]} threads, {after[1]} capture-n threads, {after[2]:.0f} MiB RSS, {after[3]} X clients")
    print(f"last request's reply: {reply['t'] if reply else 'none'}; its frames on the view: "
          f"{'yes' if last_view_frame else 'no'}; drained after "
          f"{f'{drained_at:.1f} s' if drained_at is not None else f'more than {args.seconds:.0f} s'}")
    if rtts:
        print(f"pings: {len(rtts)} of {seq} answered, median {statistics.median(rtts):.1f} ms, max {max(rtts):.1f} ms")
    else:
        print(f"pings: none of {seq} answered")


if __name__ == "__main__":
    main()
