"""Sessions one after another against one engine, each with traffic (soak.py);
after each, the engine's descriptors and threads are back at their level and
its RSS is sampled. One session in ten, the third first, is a headless
Chromium viewer (no clipboard channel there); the rest are aiortc viewers.

SOAK_SESSIONS (default 6) sessions, or as many as SOAK_MINUTES allows;
SOAK_SESSION_SECONDS (default 4) is how long each one's traffic runs. A run
by minutes (the long run) makes one session in five a fault session, the
faults of faults.py in turn, so that one engine goes through all of them
again and again."""
import itertools
import os
import time

import faults
from soak import SECONDS, Host, aiortc, chromium, log, run_session, stop_host

SESSIONS = int(os.environ.get("SOAK_SESSIONS", "6"))
MINUTES = float(os.environ.get("SOAK_MINUTES", "0"))
CHROMIUM_EVERY = 10
FAULT_EVERY = 5
# glibc keeps freed memory in its arenas, so the RSS after a session climbs
# for the first tens of sessions and then swings by a fifth from one session
# to the next (118-150 MiB over 40 sessions). Flat means: in a run of at
# least FLAT_RUN sessions, no session in the last third is above the peak of
# the first third by more than RSS_GROWTH. Every run, the CI-sized one too,
# stays under RSS_CEILING, twice that swing's top.
FLAT_RUN = 30
RSS_GROWTH = 0.10
RSS_CEILING_MIB = 300


def test_churn(desktop, link, driver, tmp_path):
    tmp = str(tmp_path)
    host = Host(desktop, link["host_ns"], tmp, "--bind", link["host_ip"], "--fps", "30", "--kbps", "2000")
    started = time.monotonic()
    try:
        n = 0
        fault = itertools.cycle(faults.ON_A_LINK)
        while n < SESSIONS if not MINUTES else time.monotonic() - started < MINUTES * 60:
            if MINUTES and n % FAULT_EVERY == FAULT_EVERY - 1:
                next(fault)(host, link)
            elif n % CHROMIUM_EVERY == 2:
                run_session(host, chromium(driver, link["viewer_ns"], tmp), SECONDS)
            else:
                run_session(host, aiortc(link["viewer_ns"]), SECONDS)
            n += 1
        stop_host(host)
    finally:
        host.engine.stop()
        if host.figures:
            rss = [f["rss"] / 1024 for f in host.figures]
            log(f"{len(rss)} sessions in {time.monotonic() - started:.0f} s; RSS MiB min {min(rss):.1f} "
                f"max {max(rss):.1f} last {rss[-1]:.1f}; descriptors {host.figures[-1]['fds']}, "
                f"threads {host.figures[-1]['threads']}")
            for key in sorted({k for f in host.figures for k in f if k.endswith("_s")}):
                values = sorted(f[key] for f in host.figures if key in f)
                log(f"{key}: {len(values)} times, min {values[0]} median {values[len(values) // 2]} max {values[-1]}")
    rss = [f["rss"] / 1024 for f in host.figures]
    assert max(rss) <= RSS_CEILING_MIB, f"RSS {max(rss):.1f} MiB after a session"
    if len(rss) >= FLAT_RUN:
        third = len(rss) // 3
        early, late = max(rss[:third]), max(rss[-third:])
        assert late <= early * (1 + RSS_GROWTH), \
            f"RSS grew: peak {late:.1f} MiB in the last {third} sessions, {early:.1f} MiB in the first {third}"
