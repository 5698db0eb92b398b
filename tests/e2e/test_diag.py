"""Diagnostic bundles end to end: the aiortc viewer asks on "diag", the
application gets the report, the timeline and the session description,
writes a bundle file and names it; the viewer receives the file with its
size and a SHA-256 digest equal to sha256sum's. Paths that are no regular
file or are too large are refused without stalling the session."""
import json
import os
import queue
import subprocess
import tempfile
import time

import pytest

from engine import Engine
from peers import Viewer, ctl_messages
from test_files import wait_until

LIMIT = 33_554_432


@pytest.fixture
def session(link):
    engine = Engine("--bind", link["host_ip"], netns=link["host_ns"])
    viewer = Viewer(link["viewer_ns"])
    engine.wait_event("ready")
    viewer.do(op="offer", channels=[["ctl", True], ["diag", True]])
    sdp = viewer.wait("offer")["sdp"]
    engine.send({"cmd": "offer", "sid": "d1", "sdp": sdp})
    viewer.do(op="answer", sdp=engine.wait_event("answer")["sdp"])
    engine.wait_event("session", where=lambda e: e["state"] == "connected")
    viewer.wait("open", where=lambda r: r["label"] == "diag")
    with tempfile.TemporaryDirectory(prefix="vexlor-diag-") as folder:
        yield engine, viewer, folder
    viewer.stop()
    engine.stop()


def diag_reply(viewer, id, timeout=20, seen=None):
    """The next "diag" text of request `id`: first from `seen` (reports kept
    while waiting for something else; the one taken leaves it)."""
    def mine(r):
        return r.get("ev") == "message" and r["label"] == "diag" and json.loads(r["text"]).get("id") == id
    for i, r in enumerate(seen or []):
        if mine(r):
            del seen[i]
            return json.loads(r["text"]), r
    r = viewer.wait("message", timeout=timeout, where=mine)
    return json.loads(r["text"]), r


def request(engine, viewer, id):
    viewer.do(op="send", label="diag", text=json.dumps({"t": "request", "id": id}))
    return engine.wait_event("diag", where=lambda e: e["req"] == id)


def ping_ms(viewer, n, keep=None):
    """A ping's round trip; what else arrives meanwhile goes to `keep`."""
    t0 = time.monotonic()
    viewer.do(op="send", label="ctl", text=json.dumps({"t": "ping", "id": n}))
    assert ctl_messages(viewer, "pong", keep=keep)["id"] == n
    return (time.monotonic() - t0) * 1000


def test_bundle_reaches_the_viewer_with_its_digest(session):
    engine, viewer, folder = session
    asked = request(engine, viewer, 1)
    assert asked["sid"] == "d1" and asked["snapshot"] and asked["timeline"]
    described = asked["session"]
    assert described["sid"] == "d1" and described["connected"] is True
    assert described["settings"].startswith("StreamSettings {") and described["features"].startswith("Features {")
    assert set(described) == {"sid", "settings", "features", "connected", "frames", "megabytes", "captureDisplay", "egress"}

    # A second request while the first is open is busy; a malformed one gets nothing.
    viewer.do(op="send", label="diag", text=json.dumps({"t": "request", "id": -1}))
    viewer.do(op="send", label="diag", text=json.dumps({"t": "request", "id": 2}))
    assert diag_reply(viewer, 2)[0] == {"t": "error", "id": 2, "code": "busy"}

    # Exactly the limit is sent; the session answers pings meanwhile.
    path = os.path.join(folder, "bundle.zip")
    with open(path, "wb") as f:
        f.write(os.urandom(LIMIT))
    digest = subprocess.run(["sha256sum", path], capture_output=True, text=True, check=True).stdout.split()[0]
    engine.send({"cmd": "diag", "sid": "d1", "req": 1, "path": path})
    # The bundle may begin (and end) before the last pong.
    seen = []
    rtts = [ping_ms(viewer, n, keep=seen) for n in range(5)]
    begin, _ = diag_reply(viewer, 1, seen=seen)
    assert begin == {"t": "begin", "id": 1, "size": LIMIT, "sha256": digest}
    end, report = diag_reply(viewer, 1, timeout=180, seen=seen)
    assert end == {"t": "end", "id": 1}
    assert (report["body_size"], report["body_sha256"]) == (LIMIT, digest)
    print(f"ping round trips while a 32 MiB bundle was read and hashed: {max(rtts):.1f} ms at most")

    # Refusals, each without stalling the session.
    fifo = os.path.join(folder, "fifo")
    os.mkfifo(fifo)
    too_big = os.path.join(folder, "big")
    with open(too_big, "wb") as f:
        f.truncate(LIMIT + 1)
    empty = os.path.join(folder, "empty")
    open(empty, "wb").close()
    one_chunk = os.path.join(folder, "one-chunk")
    with open(one_chunk, "wb") as f:
        f.write(b"x" * 16384)
    cases = [
        ({"path": fifo}, {"code": "failed"}),
        ({"path": folder}, {"code": "failed"}),
        ({"path": too_big}, {"code": "too_large"}),
        ({"path": os.path.join(folder, "missing")}, {"code": "failed"}),
        ({"error": "too_large"}, {"code": "too_large"}),
        ({"error": "disk full"}, {"code": "failed"}),
        ({"path": "/dev/zero"}, {"code": "failed"}),
        ({"path": empty}, {"size": 0, "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}),
        ({"path": one_chunk}, {"size": 16384}),
    ]
    for n, (answer, expected) in enumerate(cases, start=10):
        request(engine, viewer, n)
        engine.send(dict({"cmd": "diag", "sid": "d1", "req": n}, **answer))
        reply, _ = diag_reply(viewer, n)
        assert {k: reply[k] for k in expected} == expected, (answer, reply)
        if "size" in expected:
            end, report = diag_reply(viewer, n)
            assert end == {"t": "end", "id": n} and report["body_size"] == expected["size"]
        ping_ms(viewer, 100 + n)
    engine.send({"cmd": "close", "sid": "d1"})
    engine.wait_event("session", where=lambda e: e["state"] == "closed")


def test_requests_on_channels_that_replace_each_other(session):
    """Ten groups of five requests, each on a new "diag" channel that replaces
    the last, half a second apart: one diag thread runs at a time, so every
    request is answered either by the application's "diag" event or by
    "busy", and the engine lives on and answers a ping and "status"."""
    engine, viewer, _ = session
    total = 0
    reports = []
    for group in range(10):
        for _ in range(5):
            total += 1
            viewer.do(op="channel", label="diag", text=json.dumps({"t": "request", "id": total}))
            # The request leaves on the open channel before the next one opens.
            viewer.wait("open", where=lambda r: r["label"] == "diag", keep=reports)
        time.sleep(0.5)

    def busy_id(r):
        return (r.get("ev") == "message" and r["label"] == "diag" and json.loads(r["text"]).get("code") == "busy"
                and json.loads(r["text"])["id"])
    asked, busy = set(), {busy_id(r) for r in reports if busy_id(r)}
    deadline = time.monotonic() + 60
    while len(asked | busy) < total and time.monotonic() < deadline:
        for source, into, pick in ((engine.events, asked, lambda e: e.get("ev") == "diag" and e["req"]),
                                   (viewer.reports, busy, busy_id)):
            try:
                item = source.get(timeout=0.1)
            except queue.Empty:
                continue
            assert item is not None, "".join(engine.stderr_lines[-30:])
            if pick(item):
                into.add(pick(item))
    print(f"{len(asked)} requests asked of the application, {len(busy)} busy")
    assert asked | busy == set(range(1, total + 1)) and not asked & busy, (sorted(asked), sorted(busy))
    assert busy, "requests on new channels while a diag thread ran were not busy"
    ping_ms(viewer, 1)
    engine.send({"cmd": "status"})
    assert engine.wait_event("status")["session"]["connected"] is True
    assert engine.proc.poll() is None


def asked_or_busy(engine, viewer, id, timeout=20):
    """Whether request `id` was asked of the application or answered "busy"
    (the viewer's media reports in between are dropped)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for source, kind in ((engine.events, "asked"), (viewer.reports, "busy")):
            while not source.empty():
                item = source.get()
                assert item is not None, "".join(engine.stderr_lines[-30:])
                if kind == "asked" and item.get("ev") == "diag" and item["req"] == id:
                    return kind
                if (kind == "busy" and item.get("ev") == "message" and item["label"] == "diag"
                        and json.loads(item["text"]) == {"t": "error", "id": id, "code": "busy"}):
                    return kind
        time.sleep(0.02)
    raise AssertionError(f"request {id} was neither asked of the application nor busy")


# How long a bundle read may take nothing from its disk, and what a loaded machine may add.
IDLE_LIMIT = 30
SLACK = 15


def test_bundles_on_a_share_that_does_not_answer(fuse, session):
    """A bundle whose read hangs is answered "failed" once its disk has given
    nothing for the idle limit, and the channel takes the next request. The
    reads that the disk holds are few whatever the viewer asks: past them a
    request is "busy"."""
    engine, viewer, folder = session
    try:
        for n in range(1, 14):
            with open(os.path.join(fuse.backing, f"b{n}.zip"), "wb") as f:
                f.write(os.urandom(65536))
        fuse.set("read", hang=True)
        request(engine, viewer, 1)
        engine.send({"cmd": "diag", "sid": "d1", "req": 1, "path": os.path.join(fuse.root, "b1.zip")})
        assert fuse.wait_hung("read")
        t0 = time.monotonic()
        reply, _ = diag_reply(viewer, 1, timeout=IDLE_LIMIT + SLACK)
        print(f"the hung bundle read was answered {reply} after {time.monotonic() - t0:.1f} s")
        assert reply == {"t": "error", "id": 1, "code": "failed"}
        # The channel is free again: the next request is served.
        fine = os.path.join(folder, "fine.zip")
        with open(fine, "wb") as f:
            f.write(b"x" * 1000)
        request(engine, viewer, 2)
        engine.send({"cmd": "diag", "sid": "d1", "req": 2, "path": fine})
        assert diag_reply(viewer, 2)[0]["t"] == "begin"
        assert diag_reply(viewer, 2)[0] == {"t": "end", "id": 2}

        # Twelve requests, each on a new channel that replaces the last, every one read from the hung share.
        threads = len(engine.thread_names())
        outcomes = []
        for n in range(3, 15):
            viewer.do(op="channel", label="diag", text=json.dumps({"t": "request", "id": n}))
            outcomes.append(asked_or_busy(engine, viewer, n))
            if outcomes[-1] == "asked":
                engine.send({"cmd": "diag", "sid": "d1", "req": n, "path": os.path.join(fuse.root, f"b{n - 1}.zip")})
                assert fuse.wait_hung("read", count=1 + outcomes.count("asked"))
        after = engine.thread_names()
        readers = after.count("diag-read")
        print(f"12 bundle requests on a hung share: {outcomes.count('asked')} read, "
              f"{outcomes.count('busy')} busy; threads {threads} -> {len(after)}, {readers} reading")
        assert readers <= 2 and len(after) <= threads + 1, (readers, threads, after)
        assert outcomes[-1] == "busy"
        assert ping_ms(viewer, 1) < 1000
    finally:
        fuse.clear()
    assert wait_until(lambda: engine.thread_names().count("diag-read") == 0)

