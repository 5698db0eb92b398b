"""Downloads from a file system that is slow or stops answering (a FUSE file
system, fuse_fs.py), beside a live session: pings and the application's
"status" are answered whatever the disk does, a download whose disk stops
answering ends within the idle limit, and the threads it held come back once
the disk answers again."""
import base64
import json
import os
import shutil
import struct
import tempfile
import time

import pytest

from peers import ctl_messages
from test_files import Files, wait_until

# How long the engine waits for a file-read thread that gives nothing (its idle limit), and what
# a loaded machine may add before the viewer hears of it.
IDLE_LIMIT = 30
SLACK = 15


@pytest.fixture
def share(fuse, link):
    """A session with a "file" channel, and the FUSE file system the application picks from
    (mounted before the engine starts)."""
    tmp = tempfile.mkdtemp(prefix="vexlor-files-")
    f = Files(link, tmp, os.path.join(tmp, "in"))
    try:
        yield f, fuse
    finally:
        # A process inside a request that is never answered cannot even be killed.
        try:
            fuse.clear()
        except RuntimeError:
            fuse.close()
        f.stop()
        print("engine stderr (last lines):\n" + "".join(f.engine.stderr_lines[-30:]))
        shutil.rmtree(tmp, ignore_errors=True)


def backing_files(fuse, names, size=10):
    for name in names:
        with open(os.path.join(fuse.backing, name), "wb") as f:
            f.write(os.urandom(size))
    return [os.path.join(fuse.root, name) for name in names]


def ask(files, req, paths):
    files.viewer.do(op="pull", req=req)
    files.engine.wait_event("file-pull", where=lambda e: e["req"] == req)
    files.engine.send({"cmd": "file-send", "sid": "f1", "req": req, "paths": paths})


def pong_wait(viewer, n, keep):
    t0 = time.monotonic()
    viewer.do(op="send", label="ctl", text=json.dumps({"t": "ping", "id": n}))
    assert ctl_messages(viewer, "pong", timeout=60, keep=keep)["id"] == n
    return time.monotonic() - t0


def pings_until(viewer, done):
    """Pings one after another until a viewer report satisfies `done`; returns that report and
    the longest pong wait in seconds."""
    seen, longest, n = [], 0.0, 0
    while True:
        for r in seen:
            if done(r):
                return r, longest
        seen.clear()
        n += 1
        longest = max(longest, pong_wait(viewer, 1000 + n, seen))


def engine_threads(engine):
    return len(os.listdir(f"/proc/{engine.proc.pid}/task"))


def engine_descriptors(engine):
    return len(os.listdir(f"/proc/{engine.proc.pid}/fd"))


def test_picking_files_on_a_slow_share_leaves_the_session_answering(share):
    files, fuse = share
    paths = backing_files(fuse, [f"f{i:03}" for i in range(100)])
    fuse.set("lookup", delay=0.08, path="/f*")
    t0 = time.monotonic()
    ask(files, 1, paths)
    reply, longest = pings_until(files.viewer, lambda r: r["ev"] == "batch-reply" and r["req"] == 1)
    pick = time.monotonic() - t0
    print(f"longest pong wait while 100 paths were picked in {pick:.1f} s: {longest * 1000:.0f} ms")
    assert (reply["status"], reply["count"]) == (0, 100)
    # Each path was looked up on the slow share before the answer.
    assert fuse.counts()["getattr"] >= 100
    # A session held by the pick holds a pong about as long as the pick, which takes at least
    # 100 x 80 ms; a viewer that a busy machine starves waits a second or so. Pongs a quarter of
    # the pick apart at most also show that several came while it ran.
    assert longest < pick / 4, f"a pong waited {longest:.1f} s while the files were picked in {pick:.1f} s"
    fuse.set("lookup", path="/f*")
    assert files.viewer.wait("batch-done", timeout=60)["sent"] == 100


def test_a_hung_lookup_holds_only_its_own_request(share):
    files, fuse = share
    hung, other = backing_files(fuse, ["hung", "other"])
    threads = engine_threads(files.engine)
    fuse.set("lookup", hang=True, path="/hung")
    ask(files, 1, [hung, other])
    assert fuse.wait_hung("lookup")
    seen = []
    assert pong_wait(files.viewer, 1, seen) < 1.0
    files.engine.send({"cmd": "status"})
    assert files.engine.wait_event("status", timeout=5)["session"]["connected"] is True
    # The request waits for the disk: another one is busy meanwhile.
    files.viewer.do(op="pull", req=2)
    assert files.viewer.wait("batch-reply", where=lambda r: r["req"] == 2)["status"] == 4
    # It fails once the disk has given nothing for the idle limit.
    t0 = time.monotonic()
    reply = files.viewer.wait("batch-reply", timeout=IDLE_LIMIT + SLACK, where=lambda r: r["req"] == 1)
    print(f"the hung pick failed after {time.monotonic() - t0:.1f} s more")
    assert reply["status"] == 6
    fuse.release()
    assert wait_until(lambda: engine_threads(files.engine) <= threads), (engine_threads(files.engine), threads)
    ask(files, 3, [other])
    assert files.viewer.wait("batch-reply", where=lambda r: r["req"] == 3)["count"] == 1
    assert files.viewer.wait("batch-done", timeout=30) == {"ev": "batch-done", "req": 3, "sent": 1, "skipped": 0}


def test_a_download_whose_reads_hang_ends_and_gives_its_thread_back(share):
    files, fuse = share
    stalled, = backing_files(fuse, ["stalled.bin"], size=1 << 20)
    threads, descriptors = engine_threads(files.engine), engine_descriptors(files.engine)
    fuse.set("read", hang=True, path="/stalled.bin")
    ask(files, 1, [stalled])
    assert files.viewer.wait("batch-reply", where=lambda r: r["req"] == 1)["count"] == 1
    assert fuse.wait_hung("read")
    t0 = time.monotonic()
    seen = []
    done = files.viewer.wait("batch-done", timeout=IDLE_LIMIT + SLACK, keep=seen)
    print(f"the stalled download ended {time.monotonic() - t0:.1f} s after its read hung; "
          f"threads {threads} -> {engine_threads(files.engine)}, "
          f"descriptors {descriptors} -> {engine_descriptors(files.engine)}")
    assert done == {"ev": "batch-done", "req": 1, "sent": 0, "skipped": 1}
    assert [r["ev"] for r in seen if r["ev"].startswith("download")] == ["download-cancelled"]
    assert pong_wait(files.viewer, 1, seen) < 1.0
    fuse.release()
    assert wait_until(lambda: engine_threads(files.engine) <= threads and engine_descriptors(files.engine) <= descriptors), \
        (engine_threads(files.engine), engine_descriptors(files.engine), threads, descriptors)
    print(f"after the disk answered: threads {engine_threads(files.engine)}, "
          f"descriptors {engine_descriptors(files.engine)}")


def test_downloads_cancelled_while_their_reads_hang_hold_a_bounded_number_of_threads(share):
    """Each cancelled download whose read hangs keeps its file-read thread until the disk
    answers (a thread inside such a call cannot be ended): at most four of them, and a request
    beyond that is answered "failed" at once."""
    files, fuse = share
    # A file each: reads of one file would wait for each other inside the kernel.
    stalled = backing_files(fuse, [f"stalled-{n}.bin" for n in range(1, 7)], size=1 << 20)
    threads, descriptors = engine_threads(files.engine), engine_descriptors(files.engine)
    fuse.set("read", hang=True, path="/stalled-*")
    statuses = []
    for req in range(1, 6):
        ask(files, req, [stalled[req - 1]])
        reply = files.viewer.wait("batch-reply", where=lambda r: r["req"] == req)
        statuses.append(reply["status"])
        if reply["status"] == 0:
            assert fuse.wait_hung("read", count=req)
            # The viewer cancels the download (its ids count up from bit 31 plus 1).
            cancel = bytes([5]) + struct.pack(">I", 0x80000000 + req)
            files.viewer.do(op="file-raw", b64=base64.b64encode(cancel).decode())
    held = engine_threads(files.engine) - threads, engine_descriptors(files.engine) - descriptors
    print(f"5 downloads cancelled while their reads hang: threads {threads} -> {threads + held[0]}, "
          f"descriptors {descriptors} -> {descriptors + held[1]}")
    assert statuses == [0, 0, 0, 0, 6]
    assert held[0] <= 4 and held[1] <= 4, held
    assert pong_wait(files.viewer, 1, []) < 1.0
    fuse.release()
    assert wait_until(lambda: engine_threads(files.engine) <= threads and engine_descriptors(files.engine) <= descriptors)
    ask(files, 6, [stalled[5]])
    assert files.viewer.wait("batch-done", timeout=30) == {"ev": "batch-done", "req": 6, "sent": 1, "skipped": 0}
