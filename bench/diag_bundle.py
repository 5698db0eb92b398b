"""Ping round trips on "ctl" while the engine reads and hashes a 32 MiB
diagnostic bundle, against the same pings on an idle session in the same run.

The aiortc viewer of the end-to-end tests runs in its own network namespace
joined to the host's by a veth pair; the application side names a bundle file
of random bytes. Prints the round trips idle, while the file is read and
hashed (from the "diag" command to the "begin" message) and while it streams,
as median and maximum in milliseconds, and the ratios against idle.

    sudo /usr/bin/python3 bench/diag_bundle.py [--bin build/vexlor-host] [--mib 32] [--pings 40]
"""
import argparse
import json
import os
import queue
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../tests/e2e"))

import netns  # noqa: E402
from peers import Viewer  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(HERE, "../build/vexlor-host"))
    ap.add_argument("--mib", type=int, default=32)
    ap.add_argument("--pings", type=int, default=40)
    args = ap.parse_args()
    os.environ["VEXLOR_HOST_BIN"] = os.path.abspath(args.bin)
    from engine import Engine

    started = time.monotonic()
    idle, reading, streaming = [], [], []
    with netns.pair(prefix="10.78.0") as link, tempfile.TemporaryDirectory(prefix="vexlor-diag-bench-") as folder:
        engine = Engine("--bind", link["host_ip"], netns=link["host_ns"])
        viewer = Viewer(link["viewer_ns"])
        try:
            engine.wait_event("ready")
            viewer.do(op="offer", video=False, audio=False, channels=[["ctl", True], ["diag", True]])
            engine.send({"cmd": "offer", "sid": "b1", "sdp": viewer.wait("offer")["sdp"]})
            viewer.do(op="answer", sdp=engine.wait_event("answer")["sdp"])
            opened = set()
            while opened != {"ctl", "diag"}:
                opened.add(viewer.wait("open", timeout=30)["label"])

            seq = [0]

            def ping_until(stop, limit, rtts):
                """Round trips, into rtts, of pings sent one after another until stop(report) or limit pings."""
                done = False
                while not done and len(rtts) < limit:
                    seq[0] += 1
                    t0 = time.monotonic()
                    viewer.do(op="send", label="ctl", text=json.dumps({"t": "ping", "id": seq[0]}))
                    while True:
                        r = viewer.reports.get(timeout=30)
                        if r is None:
                            raise SystemExit("viewer ended")
                        if r.get("ev") != "message":
                            continue
                        if stop(r):
                            done = True
                        m = json.loads(r["text"]) if "text" in r else {}
                        if r["label"] == "ctl" and m.get("t") == "pong" and m.get("id") == seq[0]:
                            rtts.append((time.monotonic() - t0) * 1000)
                            break
                return done

            ping_until(lambda r: False, args.pings, idle)

            path = os.path.join(folder, "bundle")
            with open(path, "wb") as f:
                f.write(os.urandom(args.mib << 20))
            viewer.do(op="send", label="diag", text=json.dumps({"t": "request", "id": 1}))
            engine.wait_event("diag", timeout=30)
            engine.send({"cmd": "diag", "sid": "b1", "req": 1, "path": path})

            def is_diag(t):
                return lambda r: r["label"] == "diag" and json.loads(r["text"]).get("t") == t

            begun = ping_until(is_diag("begin"), 10_000, reading)
            ended = ping_until(is_diag("end"), 100_000, streaming) if begun else False
            if not ended:
                viewer.wait("message", timeout=300, where=is_diag("end"))
        except BaseException:
            # What each side saw, for a run that stopped short.
            print(f"stopped after {time.monotonic() - started:.1f} s: pings idle {len(idle)}, while read "
                  f"{len(reading)}, while streaming {len(streaming)}")
            print("engine stderr (last lines):\n" + "".join(engine.stderr_lines[-20:]))
            print("viewer stderr (last lines):\n" + "".join(viewer.stderr_lines[-20:]))
            raise
        finally:
            viewer.stop()
            engine.stop()
            # Counted while the namespaces still stand, after the peers are gone.
            drops = [netns.udp_counter(link[ns], "RcvbufErrors") for ns in ("host_ns", "viewer_ns")]
            print(f"UDP datagrams dropped by a full receive buffer: engine {drops[0]}, viewer {drops[1]}")

    def line(name, rtts):
        if not rtts:
            return f"{name:>22}: no ping completed"
        med, mx = statistics.median(rtts), max(rtts)
        return (f"{name:>22}: {len(rtts):4d} pings, median {med:6.2f} ms, max {mx:6.2f} ms"
                f"  (x{med / statistics.median(idle):.2f} / x{mx / max(idle):.2f} of idle)")

    print(f"ping round trips on ctl, {args.mib} MiB bundle")
    print(line("idle", idle))
    print(line("bundle read and hashed", reading))
    print(line("bundle streaming", streaming))


if __name__ == "__main__":
    main()
