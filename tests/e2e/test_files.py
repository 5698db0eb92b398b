"""Files both ways over the "file" channel with an aiortc viewer: uploads land
in the session's folder verified, marked and dated, under a safe and free name,
never over another file; downloads of the files the application picks arrive
whole, with the digest the viewer computes itself."""
import errno
import hashlib
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from engine import Engine
from peers import Viewer
from test_chromium import driver  # noqa: F401 (the Chromium driver fixture)

MiB = 1 << 20
QUARANTINE = re.compile(r"^0081;[0-9a-f]{8};Vexlor;$")


def sha256sum(path):
    return subprocess.run(["sha256sum", path], check=True, capture_output=True, text=True).stdout.split()[0]


def quarantine_mark(path):
    r = subprocess.run(["getfattr", "--only-values", "-n", "user.com.apple.quarantine", path],
                       capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else None


def wait_until(check, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.05)
    return check()


class Files:
    """An engine and a viewer with a "file" channel; uploads go into `inbox`."""

    def __init__(self, link, tmp, inbox, *engine_args):
        self.tmp, self.inbox = tmp, inbox
        self.engine = Engine("--bind", link["host_ip"], *engine_args, netns=link["host_ns"])
        self.viewer = Viewer(link["viewer_ns"])
        self.next_id = 1
        self.ready = self.engine.wait_event("ready")
        self.viewer.do(op="offer", video=False, audio=False, channels=[["ctl", True], ["file", True]])
        offer = self.viewer.wait("offer")
        self.engine.send({"cmd": "offer", "sid": "f1", "sdp": offer["sdp"], "features": ["file"], "fileDir": inbox})
        answer = self.engine.wait_event("answer", where=lambda e: e["sid"] == "f1")
        self.viewer.do(op="answer", sdp=answer["sdp"])
        self.engine.wait_event("session", where=lambda e: e["state"] == "connected")
        self.viewer.wait("open", where=lambda r: r["label"] == "file")
        self.downloads = os.path.join(tmp, "downloads")
        os.makedirs(self.downloads)
        self.viewer.do(op="download-dir", dir=self.downloads)

    def source(self, size, name=None):
        path = os.path.join(self.tmp, name or f"src-{size}")
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return path

    def upload(self, path, name, wait_event=True, keep=None, **options):
        fid = self.next_id
        self.next_id += 1
        self.viewer.do(op="upload", id=fid, path=path, name=name, **options)
        if options.get("cancel_after") is not None:
            self.viewer.wait("upload-cancelled", where=lambda r: r["id"] == fid)
            return None, None
        if options.get("hold_end"):
            return fid, None
        done = self.viewer.wait("upload-done", timeout=90, where=lambda r: r["id"] == fid, keep=keep)
        event = self.engine.wait_event("file", timeout=10) if wait_event else None
        return done, event

    def stop(self):
        self.viewer.stop()
        self.engine.stop()


@pytest.fixture
def files(link):
    tmp = tempfile.mkdtemp(prefix="vexlor-files-")
    f = Files(link, tmp, os.path.join(tmp, "in", "box"))
    try:
        yield f
    finally:
        f.stop()
        print("engine stderr (last lines):\n" + "".join(f.engine.stderr_lines[-30:]))
        shutil.rmtree(tmp, ignore_errors=True)


def test_uploads_land_verified_marked_and_dated(files):
    for size in (0, 1, 16384, 16385, 5 * MiB):
        src = files.source(size)
        mtime = 1_600_000_000_123 + size
        seen = []
        done, event = files.upload(src, f"up-{size}.bin", keep=seen, mtime=mtime)
        assert done["status"] == 0, done
        # The receiver acknowledges every 256 KiB written and the last byte.
        acks = [r["bytes"] for r in seen if r["ev"] == "file-ack" and r["id"] == done["id"]]
        assert acks == sorted({*range(256 * 1024, size + 1, 256 * 1024), size} - {0}), acks
        assert event == {"ev": "file", "sid": "f1", "ok": True, "name": f"up-{size}.bin", "size": size}
        landed = os.path.join(files.inbox, f"up-{size}.bin")
        assert sha256sum(landed) == sha256sum(src)
        assert QUARANTINE.match(quarantine_mark(landed) or ""), quarantine_mark(landed)
        assert os.stat(landed).st_mtime_ns == mtime * 1_000_000
    assert sorted(os.listdir(files.inbox)) == sorted(f"up-{s}.bin" for s in (0, 1, 16384, 16385, 5 * MiB))


def test_upload_names_and_failures(files):
    small = files.source(1000)
    # A path in the offered name lands as its last part, inside the folder.
    done, event = files.upload(small, "../etc/passwd")
    assert done["status"] == 0 and event["name"] == "passwd"
    assert os.path.exists(os.path.join(files.inbox, "passwd"))
    # A second a.txt takes the next free name.
    assert files.upload(small, "a.txt")[1]["name"] == "a.txt"
    assert files.upload(small, "a.txt")[1]["name"] == "a (2).txt"

    # A wrong End digest leaves neither the file nor a part file.
    done, event = files.upload(small, "wrong.bin", wrong_digest=True)
    assert done["status"] == 2
    assert event == {"ev": "file", "sid": "f1", "ok": False, "code": "mismatch"}
    assert not any(n.startswith("wrong.bin") for n in os.listdir(files.inbox))

    # A cancel in the middle removes the part file. The engine takes the
    # next Offer (not "busy") only once the cancelled receive has ended: the
    # next upload's part file is its sign that the Cancel arrived.
    big = files.source(8 * MiB)
    files.upload(big, "cancelled.bin", cancel_after=2 * MiB)

    # A file created at the chosen name while the upload was under way is not replaced.
    fid, _ = files.upload(small, "held.txt", hold_end=True)
    files.viewer.wait("upload-held", where=lambda r: r["id"] == fid)
    assert wait_until(lambda: os.path.exists(os.path.join(files.inbox, "held.txt.vexlor-part")))
    assert wait_until(lambda: not any(n.startswith("cancelled.bin") for n in os.listdir(files.inbox)))
    with open(os.path.join(files.inbox, "held.txt"), "w") as f:
        f.write("theirs")
    files.viewer.do(op="release", id=fid)
    assert files.viewer.wait("upload-done", where=lambda r: r["id"] == fid)["status"] == 0
    assert files.engine.wait_event("file")["name"] == "held (2).txt"
    assert open(os.path.join(files.inbox, "held.txt")).read() == "theirs"
    assert sha256sum(os.path.join(files.inbox, "held (2).txt")) == sha256sum(small)

    # Part files left behind more than 24 hours ago go at the next upload; younger ones stay.
    now = time.time()
    for name, hours in (("old.bin.vexlor-part", 25), ("young.bin.vexlor-part", 23)):
        path = os.path.join(files.inbox, name)
        open(path, "w").close()
        os.utime(path, (now - hours * 3600, now - hours * 3600))
    files.upload(small, "trigger.bin")
    names = os.listdir(files.inbox)
    assert "old.bin.vexlor-part" not in names and "young.bin.vexlor-part" in names


@pytest.mark.parametrize("folder,size,saved", [
    ("1m", 4 * MiB, False),  # larger than the folder: refused at once
    ("8m", 8 * MiB, False),  # all that is free: a floor of free space stays
    ("8m", 1 * MiB, True),   # a small folder still takes a small upload
])
def test_uploads_leave_a_floor_of_free_space(link, folder, size, saved):
    tmp = tempfile.mkdtemp(prefix="vexlor-files-")
    small = os.path.join(tmp, "small")
    os.makedirs(small)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={folder}", "tmpfs", small], check=True)
    f = None
    try:
        f = Files(link, tmp, small)
        src = f.source(size)
        done, event = f.upload(src, "big.bin")
        if saved:
            assert done["status"] == 0
            assert event == {"ev": "file", "sid": "f1", "ok": True, "name": "big.bin", "size": size}
            assert os.listdir(small) == ["big.bin"]
        else:
            assert done["status"] == 3
            assert event == {"ev": "file", "sid": "f1", "ok": False, "code": "write"}
            assert os.listdir(small) == []
    finally:
        if f:
            f.stop()
        subprocess.run(["umount", small], check=False)
        shutil.rmtree(tmp, ignore_errors=True)


def test_downloads_of_picked_files(files):
    big = files.source(3 * MiB + 5, "report.pdf")
    empty = files.source(0, "empty.txt")
    os.utime(big, ns=(1_500_000_000_000_000_000, 1_500_000_000_250_000_000))
    fifo = os.path.join(files.tmp, "pipe")
    os.mkfifo(fifo)
    folder = os.path.join(files.tmp, "a-folder")
    os.makedirs(folder)

    files.viewer.do(op="pull", req=5)
    assert files.engine.wait_event("file-pull") == {"ev": "file-pull", "sid": "f1", "req": 5}
    # Another request while the first waits for the application: busy.
    files.viewer.do(op="pull", req=6)
    assert files.viewer.wait("batch-reply", where=lambda r: r["req"] == 6)["status"] == 4
    files.engine.send({"cmd": "file-send", "sid": "f1", "req": 5,
                       "paths": [big, folder, fifo, os.path.join(files.tmp, "missing"), "relative.txt", empty]})
    reply = files.viewer.wait("batch-reply", where=lambda r: r["req"] == 5)
    assert reply == {"ev": "batch-reply", "req": 5, "status": 0, "count": 2, "total": 3 * MiB + 5}
    got = {}
    for _ in range(2):
        d = files.viewer.wait("download", timeout=60)
        got[d["name"]] = d
    assert files.viewer.wait("batch-done", timeout=10) == {"ev": "batch-done", "req": 5, "sent": 2, "skipped": 0}
    for name, src in (("report.pdf", big), ("empty.txt", empty)):
        d = got[name]
        assert d["sha256"] == sha256sum(src) == d["end"]
        assert sha256sum(d["path"]) == d["sha256"]
        assert d["size"] == os.path.getsize(src)
    assert got["report.pdf"]["mtime"] == 1_500_000_000_250
    assert got["report.pdf"]["id"] >= 0x80000001

    # The application's error word, and a new request once the batch is done.
    files.viewer.do(op="pull", req=7)
    files.engine.wait_event("file-pull", where=lambda e: e["req"] == 7)
    files.engine.send({"cmd": "file-send", "sid": "f1", "req": 7, "error": "folder"})
    assert files.viewer.wait("batch-reply", where=lambda r: r["req"] == 7)["status"] == 2


def test_a_path_that_turns_into_a_fifo_does_not_hang_the_batch(files):
    """The FIFO is picked as a regular file and replaced before it is opened:
    the reader skips it without blocking and the batch ends."""
    victim = files.source(10, "soon-a-fifo")
    after = files.source(2 * MiB, "after.bin")
    # A first file large enough that the reader is still busy with it when the swap happens.
    first = files.source(6 * MiB, "first.bin")
    files.viewer.do(op="pull", req=9)
    files.engine.wait_event("file-pull")
    files.engine.send({"cmd": "file-send", "sid": "f1", "req": 9, "paths": [first, victim, after]})
    assert files.viewer.wait("batch-reply", where=lambda r: r["req"] == 9)["count"] == 3
    os.unlink(victim)
    os.mkfifo(victim)
    done = files.viewer.wait("batch-done", timeout=60)
    assert (done["sent"], done["skipped"]) == (2, 1)


def test_chromium_uploads_and_downloads(driver, link):
    """Headless Chromium as the viewer: one upload and one download, each
    checked with a digest the other side did not compute."""
    import base64
    import threading

    from test_chromium import OFFER_WITHIN, Chromium

    tmp = tempfile.mkdtemp(prefix="vexlor-files-chromium-")
    inbox = os.path.join(tmp, "in")
    engine = Engine("--bind", link["host_ip"], netns=link["host_ns"])
    chromium = None
    lock = threading.Lock()

    def send(obj):
        with lock:
            engine.send(obj)

    try:
        engine.wait_event("ready")
        chromium = Chromium(driver, link["viewer_ns"], tmp, "--file")
        offer = chromium.wait("offer", timeout=OFFER_WITHIN)["sdp"]
        send({"cmd": "offer", "sid": "c1", "sdp": offer, "features": ["file"], "fileDir": inbox})
        answer = engine.wait_event("answer", where=lambda e: e["sid"] == "c1")["sdp"]
        chromium.forward(lambda c: send({"cmd": "candidate", "sid": "c1", "candidate": c}))
        chromium.do(op="answer", sdp=answer)
        chromium.wait("open", timeout=20, where=lambda r: r["label"] == "file")

        data = os.urandom(100_000)
        chromium.do(op="upload", id=3, name="from-chromium.bin", b64=base64.b64encode(data).decode(),
                    mtime=1_650_000_000_000)
        assert chromium.wait("file-status", timeout=30, where=lambda r: r["id"] == 3)["status"] == 0
        landed = os.path.join(inbox, "from-chromium.bin")
        assert sha256sum(landed) == hashlib.sha256(data).hexdigest()
        assert os.stat(landed).st_mtime_ns == 1_650_000_000_000 * 1_000_000

        src = os.path.join(tmp, "to-chromium.bin")
        with open(src, "wb") as f:
            f.write(os.urandom(300_000))
        chromium.do(op="pull", req=11)
        engine.wait_event("file-pull", where=lambda e: e["req"] == 11)
        send({"cmd": "file-send", "sid": "c1", "req": 11, "paths": [src]})
        assert chromium.wait("batch-reply", timeout=10)["count"] == 1
        got = chromium.wait("download", timeout=30)
        assert got["name"] == "to-chromium.bin" and got["size"] == 300_000
        assert got["sha256"] == got["end"] == sha256sum(src)
        assert chromium.wait("batch-done", timeout=10)["sent"] == 1
    finally:
        if chromium:
            chromium.stop()
        engine.stop()
        print("engine stderr (last lines):\n" + "".join(engine.stderr_lines[-30:]))
        shutil.rmtree(tmp, ignore_errors=True)


def test_the_aiortc_peer_delivers_a_stream_whose_gap_was_repaired():
    """The viewer's SCTP (aiortc_fixes) hands out a stream's messages once a
    lost chunk is repaired, although another stream's chunk came between them."""
    from aiortc import rtcsctptransport as sctp
    import aiortc_fixes  # noqa: F401

    def chunk(tsn, ssn, data):
        c = sctp.DataChunk(flags=sctp.SCTP_DATA_FIRST_FRAG | sctp.SCTP_DATA_LAST_FRAG)
        c.tsn, c.stream_id, c.stream_seq, c.protocol, c.user_data = tsn, 11, ssn, 53, data
        return c

    stream = sctp.InboundStream()
    # The stream's message 0 (TSN 10) is lost; TSN 12 is another stream's.
    stream.add_chunk(chunk(11, 1, b"ack"))
    stream.add_chunk(chunk(13, 2, b"status"))
    assert list(stream.pop_messages()) == []
    stream.add_chunk(chunk(10, 0, b"data"))
    assert [m[2] for m in stream.pop_messages()] == [b"data", b"ack", b"status"]
    assert stream.reassembly == []


# ---- A folder whose file system is slow, hung or failing (fuse_fs.py) ----

def engine_figures(engine):
    """The engine's resident memory (MiB), threads, "file-write" threads and descriptors."""
    pid = engine.proc.pid
    status = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status"))
    comms = engine.thread_names()
    return {"rss_mib": int(status["VmRSS"].split()[0]) // 1024, "threads": len(comms),
            "writers": comms.count("file-write"), "fds": len(os.listdir(f"/proc/{pid}/fd"))}


@pytest.fixture
def fuse_files(link, fuse):
    """`files` with its uploads going into a FUSE file system's root."""
    tmp = tempfile.mkdtemp(prefix="vexlor-files-")
    f = Files(link, tmp, fuse.root)
    try:
        yield f, fuse
    finally:
        fuse.clear()  # held requests go on, so that the engine can end
        f.stop()
        print("engine stderr (last lines):\n" + "".join(f.engine.stderr_lines[-30:]))
        shutil.rmtree(tmp, ignore_errors=True)


def test_uploads_into_a_folder_whose_writes_hang_end_and_give_back(fuse_files):
    """Each upload whose writes hang ends as a write failure to both sides
    within the idle limit and a margin; what the engine held for it comes back
    but for the writer thread the disk holds, and the next upload is taken."""
    files, fs = fuse_files
    fs.set("write", hang=True, path="/stuck-*")
    src = files.source(40 * MiB)
    before = engine_figures(files.engine)
    for i in range(3):
        done, event = files.upload(src, f"stuck-{i}.bin")
        assert done["status"] == 3 and done["seconds"] < 30 + 15, done
        assert event == {"ev": "file", "sid": "f1", "ok": False, "code": "write"}
    after = engine_figures(files.engine)
    print("hung uploads: before", before, "after", after)
    assert after["writers"] == 3
    assert after["rss_mib"] < before["rss_mib"] + 8, (before, after)  # a write buffer per held writer
    fine = files.source(MiB, "fine-src")
    done, event = files.upload(fine, "fine.bin")
    assert done["status"] == 0 and event["ok"] is True
    assert sha256sum(os.path.join(fs.backing, "fine.bin")) == sha256sum(fine)


@pytest.mark.parametrize("op,error,saved", [
    ("flush", errno.EIO, False),
    ("fsync", errno.EIO, False),
    ("fsync", errno.EINVAL, True),
    ("fsyncdir", errno.EIO, False),
    ("fsyncdir", errno.EINVAL, True),
    ("fsyncdir", errno.EOPNOTSUPP, True),
])
def test_an_upload_is_saved_only_when_its_close_and_syncs_succeed_or_are_not_supported(fuse_files, op, error, saved):
    """A late write error (NFS and SMB report them at close) or a failing
    flush of the file or of its folder to the disk: not saved, no file and no
    part file left. A file system that has no such flush (the folders of some
    virtual machines' shared folders answer EINVAL) keeps the file."""
    files, fs = fuse_files
    fs.set(op, fail=error, path=None if op == "fsyncdir" else "/late.bin.vexlor-part")
    src = files.source(2 * MiB)
    done, event = files.upload(src, "late.bin")
    left = sorted(n for n in os.listdir(fs.backing) if n.startswith("late.bin"))
    if saved:
        assert done["status"] == 0, done
        assert event == {"ev": "file", "sid": "f1", "ok": True, "name": "late.bin", "size": 2 * MiB}
        assert left == ["late.bin"] and sha256sum(os.path.join(fs.backing, "late.bin")) == sha256sum(src)
    else:
        assert done["status"] == 3, done
        assert event == {"ev": "file", "sid": "f1", "ok": False, "code": "write"}
        assert left == []
    assert fs.counts().get(op, 0) >= 1


def test_a_disk_that_writes_the_zeros_of_a_longer_file_slowly_takes_a_large_upload(fuse_files):
    """A file system without sparse files (FAT, exFAT) writes the zeros of a
    lengthened file before it answers: reserving the size that way would look
    like a disk that takes nothing for longer than the idle limit (48 s here).
    The upload is saved."""
    files, fs = fuse_files
    fs.set("truncate", grow=MiB)
    src = files.source(48 * MiB)
    done, event = files.upload(src, "large.bin")
    print(f"48 MiB upload to a disk that writes 1 MiB of zeros a second: {done}")
    assert done["status"] == 0, done
    assert event["ok"] is True, event
    assert sha256sum(os.path.join(fs.backing, "large.bin")) == sha256sum(src)


@pytest.mark.parametrize("error", [errno.EPERM, errno.EOPNOTSUPP])
def test_a_share_without_links_or_rename_flags_saves_under_a_free_name(fuse_files, error):
    """Neither a rename that refuses to replace (this file system has no
    rename flags) nor a hard link: the file takes a plain rename to a name
    that was free just before, never one that a file took meanwhile."""
    files, fs = fuse_files
    fs.set("link", fail=error)
    backing = fs.backing
    with open(os.path.join(backing, "a.txt"), "wb") as f:
        f.write(b"first")
    src = files.source(MiB)
    fid, _ = files.upload(src, "a.txt", hold_end=True)
    files.viewer.wait("upload-held", where=lambda r: r["id"] == fid)
    assert wait_until(lambda: os.path.exists(os.path.join(backing, "a (2).txt.vexlor-part")))
    # Another writer takes the name chosen for the upload while it runs.
    with open(os.path.join(backing, "a (2).txt"), "wb") as f:
        f.write(b"second")
    files.viewer.do(op="release", id=fid)
    done = files.viewer.wait("upload-done", where=lambda r: r["id"] == fid)
    event = files.engine.wait_event("file")
    assert done["status"] == 0, done
    assert event == {"ev": "file", "sid": "f1", "ok": True, "name": "a (3).txt", "size": MiB}
    assert sorted(os.listdir(backing)) == ["a (2).txt", "a (3).txt", "a.txt"]
    assert open(os.path.join(backing, "a.txt"), "rb").read() == b"first"
    assert open(os.path.join(backing, "a (2).txt"), "rb").read() == b"second"
    assert sha256sum(os.path.join(backing, "a (3).txt")) == sha256sum(src)
    assert fs.counts().get("link", 0) >= 1


def test_an_upload_is_synced_before_it_takes_its_name(fuse_files):
    files, fs = fuse_files
    # The name comes by a rename, or by a link where the file system cannot rename without
    # replacing (this one).
    for op in ("rename", "link"):
        fs.set(op, hang=True)
    fid, _ = files.upload(files.source(MiB), "synced.bin", hold_end=True)
    files.viewer.wait("upload-held", where=lambda r: r["id"] == fid)
    files.viewer.do(op="release", id=fid)
    assert wait_until(lambda: fs.held())
    assert fs.counts().get("fsync", 0) >= 1  # the data, before the name
    fs.release()
    assert files.viewer.wait("upload-done", where=lambda r: r["id"] == fid)["status"] == 0
    assert files.engine.wait_event("file")["ok"] is True
    assert fs.counts().get("fsyncdir", 0) >= 1  # the name, after the rename


def hold_an_upload(files, folder):
    """An upload under way (its End held back) with its part file in `folder`."""
    fid, _ = files.upload(files.source(MiB), "doc.bin", hold_end=True)
    files.viewer.wait("upload-held", where=lambda r: r["id"] == fid)
    assert wait_until(lambda: os.path.exists(os.path.join(folder, "doc.bin.vexlor-part")))


def end_engine(engine, how):
    if how == "SIGTERM":
        engine.proc.send_signal(signal.SIGTERM)
        return engine.wait_exit(timeout=10) == -signal.SIGTERM
    if how == "quit":
        engine.send({"cmd": "quit"})
    else:
        engine.proc.stdin.close()
    return engine.wait_exit(timeout=10) == 0


@pytest.mark.parametrize("how", ["quit", "end of input", "SIGTERM"])
def test_every_way_out_removes_the_part_files_of_uploads_under_way(files, how):
    hold_an_upload(files, files.inbox)
    assert end_engine(files.engine, how)
    assert os.listdir(files.inbox) == []


def udp_port_free(netns, address):
    """True when a socket can bind the engine's UDP address (in its network namespace)."""
    host, port = address.rsplit(":", 1)
    probe = f"import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).bind(({host!r}, {port}))"
    return subprocess.run(["ip", "netns", "exec", netns, sys.executable, "-c", probe],
                          capture_output=True).returncode == 0


def standard_output_ended(engine, seconds):
    """True when the engine's standard output reaches its end within `seconds`."""
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        try:
            if engine.events.get(timeout=left) is None:
                return True
        except queue.Empty:
            break
    return False


# Each call the way out could wait for, held where an engine thread is inside it; what the
# upload leaves to reach it (the lookup comes first, the write once 1 MiB is buffered, the
# rest after the End).
HUNG_CALLS = {
    "lookup": ("/held.bin", True),
    "write": ("/held.bin.vexlor-part", True),
    "fsync": ("/held.bin.vexlor-part", False),
    "link": (None, False),
    "fsyncdir": (None, False),
}


@pytest.mark.parametrize("how", ["quit", "SIGTERM"])
@pytest.mark.parametrize("op", list(HUNG_CALLS))
def test_a_disk_that_does_not_answer_does_not_hold_the_way_out(fuse_files, link, op, how):
    """A thread inside a FUSE request that is never answered cannot be ended,
    and the process ends only when it is let go. The application still reads
    the end of the engine's standard output within the stop bound, and the
    engine's UDP port is free; the process ends once the disk answers."""
    files, fs = fuse_files
    path, hold_end = HUNG_CALLS[op]
    fs.set(op, hang=True, path=path)
    files.viewer.do(op="upload", id=1, path=files.source(2 * MiB), name="held.bin", hold_end=hold_end)
    assert fs.wait_hung(op, timeout=30)
    udp = files.ready["udp"]
    t0 = time.monotonic()
    if how == "quit":
        files.engine.send({"cmd": "quit"})
    else:
        files.engine.proc.send_signal(signal.SIGTERM)
    ended = standard_output_ended(files.engine, 1 + 4)
    print(f"{how} with a {op} hung: standard output ended: {ended} after {time.monotonic() - t0:.1f} s")
    try:
        assert ended
        assert udp_port_free(link["host_ns"], udp)
        # The kernel holds the process until the request is answered.
        assert files.engine.proc.poll() is None
    finally:
        fs.clear()
    assert files.engine.wait_exit(timeout=10) == (0 if how == "quit" else -signal.SIGTERM)
