"""The clipboards in step end to end: real X clipboard clients (xclip, xsel,
always under a time-out) on this machine, an aiortc viewer on the
"clipboard" and "clipboard-image" channels, and the application's
clipboard commands. The clipboard worker does not run under
VEXLOR_TEST_QUIET=1, so these engines run without it."""
import base64
import hashlib
import json
import os
import random
import shutil
import struct
import subprocess
import threading
import time
import zlib

import pytest

from engine import Engine
from peers import Viewer, ctl_messages

pytestmark = pytest.mark.skipif(not shutil.which("xclip") or not shutil.which("xsel"), reason="needs xclip and xsel")

CLIP_ENV = {"VEXLOR_TEST_QUIET": "0"}
HERE = os.path.dirname(os.path.abspath(__file__))
SLOW_OWNER = os.environ.get("VEXLOR_SLOW_OWNER", os.path.join(HERE, "../../build/tests/e2e/slow_owner"))


def png_of(width, height, seed):
    """An RGBA PNG of noise (filter 0 rows), and its pixels."""
    rnd = random.Random(seed)
    pixels = bytes(rnd.getrandbits(8) if i % 4 != 3 else 255 for i in range(width * height * 4))
    raw = b"".join(b"\0" + pixels[y * width * 4:(y + 1) * width * 4] for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))
    return png, pixels


def pixels_of(png):
    """RGBA pixels of an 8-bit RGBA or RGB PNG without interlace."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, width, height, channels = 8, b"", 0, 0, 4
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        data = png[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", data)
            assert depth == 8 and colour in (2, 6) and interlace == 0
            channels = 4 if colour == 6 else 3
        elif kind == b"IDAT":
            idat += data
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    out, prev = bytearray(), bytearray(stride)
    for y in range(height):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = line
        if channels == 4:
            out += line
        else:
            for x in range(width):
                out += line[x * 3:x * 3 + 3] + b"\xff"
    return bytes(out)


def copy(data, target="UTF8_STRING"):
    subprocess.run(["timeout", "10", "xclip", "-selection", "clipboard", "-t", target, "-i"], input=data,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def paste(target="UTF8_STRING"):
    return subprocess.run(["timeout", "10", "xclip", "-selection", "clipboard", "-t", target, "-o"],
                          capture_output=True).stdout


def wait_until(check, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    return check()


def version(engine, id):
    engine.send({"cmd": "clipboard-version", "id": id})
    return engine.wait_event("clipboard-version", where=lambda e: e["id"] == id)["version"]


def test_application_commands_without_a_viewer():
    engine = Engine(env=CLIP_ENV)
    try:
        engine.wait_event("ready")
        v1 = version(engine, 1)
        assert v1.isdigit()
        copy(b"from another application")
        v2 = wait_until(lambda: (lambda v: v if int(v) > int(v1) else None)(version(engine, 2)))
        assert v2 and int(v2) > int(v1)

        png, _ = png_of(7, 5, 1)
        engine.send({"cmd": "clipboard-write-image", "id": 3, "expected": v2, "png": base64.b64encode(png).decode()})
        written = engine.wait_event("clipboard-write-image", where=lambda e: e["id"] == 3)
        assert written["version"] is not None and int(written["version"]) > int(v2)
        assert paste("image/png") == png
        assert version(engine, 4) == written["version"]

        other, _ = png_of(3, 3, 2)
        engine.send({"cmd": "clipboard-write-image", "id": 5, "expected": v2, "png": base64.b64encode(other).decode()})
        stale = engine.wait_event("clipboard-write-image", where=lambda e: e["id"] == 5)
        assert stale["version"] is None
        assert paste("image/png") == png

        engine.send({"cmd": "clipboard-write-image", "id": 6, "expected": written["version"], "png": "Zh=="})
        assert engine.wait_event("clipboard-write-image", where=lambda e: e["id"] == 6)["version"] is None
        line = [l for l in engine.raw_lines if '"id":3' in l and "clipboard-write-image" in l][0]
        assert line.startswith('{"ev":"clipboard-write-image","id":3,"version":"')
    finally:
        engine.stop()


def connect(engine, viewer, channels):
    viewer.do(op="offer", trickle=False, channels=[[c, True] for c in channels])
    offer = viewer.wait("offer")
    engine.send({"cmd": "offer", "sid": "c1", "sdp": offer["sdp"]})
    answer = engine.wait_event("answer", where=lambda e: e["sid"] == "c1")
    viewer.do(op="answer", sdp=answer["sdp"])
    engine.wait_event("session", where=lambda e: e["state"] == "connected")
    for c in channels:
        viewer.wait("open", where=lambda r, c=c: r["label"] == c)


class ViewerClipboard:
    """What the viewer received on the clipboard channels."""

    def __init__(self, viewer):
        self.viewer = viewer

    def message(self, label, timeout=10):
        return self.viewer.wait("message", timeout=timeout, where=lambda r: r["label"] == label)

    def image_message(self, timeout=10):
        return base64.b64decode(self.message("clipboard-image", timeout)["b64"])

    def send_image(self, data):
        self.viewer.do(op="send", label="clipboard-image", b64=base64.b64encode(data).decode())

    def receive_image(self):
        """A Begin and its chunks: the PNG."""
        m = self.image_message()
        while m[0] == 3:  # results of earlier images
            m = self.image_message()
        assert m[0] == 1 and len(m) == 9
        _, image_id, total = struct.unpack(">BII", m)
        data = b""
        while len(data) < total:
            c = self.image_message()
            assert c[0] == 2 and 2 <= len(c) <= 16385
            data += c[1:]
        assert len(data) == total
        return image_id, data


def connected(link, channels):
    """An engine with the clipboard worker and a viewer with these channels open."""
    engine = Engine("--bind", link["host_ip"], netns=link["host_ns"], env=CLIP_ENV)
    viewer = Viewer(link["viewer_ns"])
    try:
        engine.wait_event("ready")
        connect(engine, viewer, channels)
        yield engine, viewer
    finally:
        viewer.stop()
        engine.stop()


@pytest.fixture
def session(link):
    for engine, viewer in connected(link, ["ctl", "clipboard", "clipboard-image"]):
        yield engine, ViewerClipboard(viewer)


def test_text_and_images_both_ways(session):
    engine, clip = session
    # Local text reaches the viewer on "clipboard" while the image channel is not ready.
    copy("로컬 텍스트 local".encode())
    assert clip.message("clipboard")["text"] == "로컬 텍스트 local"
    # The viewer's text lands in this machine's clipboard.
    clip.viewer.do(op="send", label="clipboard", text="뷰어 viewer text")
    assert wait_until(lambda: paste() == "뷰어 viewer text".encode())
    assert subprocess.run(["timeout", "10", "xsel", "--clipboard", "--output"], capture_output=True).stdout == \
        "뷰어 viewer text".encode()
    assert b"UTF8_STRING" in paste("TARGETS")
    # Too long a local text sends nothing; the next one goes.
    copy(b"x" * 40000)
    time.sleep(0.5)
    copy(b"short again")
    assert clip.message("clipboard")["text"] == "short again"

    # Ready on the image channel; local images go there as Begin and chunks.
    clip.send_image(b"\x06")
    # What is on the clipboard when the engine takes the Ready is not sent: the
    # copies below wait until it has, shown by a text sent behind it landing.
    clip.send_image(b"\x04" + "ready".encode())
    assert wait_until(lambda: paste() == b"ready")
    for width, height, seed in [(3, 3, 11), (1300, 1000, 12)]:  # 81-byte scale and a 5 MB INCR one
        png, pixels = png_of(width, height, seed)
        copy(png, "image/png")
        _, data = clip.receive_image()
        assert pixels_of(data) == pixels, (width, height)
    # Local text now travels on the image channel as a Text message.
    copy("text on the image channel".encode())
    m = clip.image_message()
    assert m == b"\x04" + "text on the image channel".encode()

    # Viewer images land byte for byte and are answered with a Result.
    for image_id, (width, height, seed) in [(41, (4, 4, 21)), (42, (1300, 1000, 22))]:
        png, _ = png_of(width, height, seed)
        clip.send_image(struct.pack(">BII", 1, image_id, len(png)))
        for at in range(0, len(png), 16384):
            clip.send_image(b"\x02" + png[at:at + 16384])
        result = clip.image_message(timeout=20)
        assert result == struct.pack(">BIB", 3, image_id, 1)
        got = paste("image/png")
        assert hashlib.sha256(got).hexdigest() == hashlib.sha256(png).hexdigest()
    # A Begin with a bad total is an abort: no result for a transfer that was not running.
    clip.send_image(struct.pack(">BII", 1, 50, 32))
    clip.send_image(struct.pack(">BII", 1, 51, 100))
    clip.send_image(b"\x02" + b"\0" * 101)
    assert clip.image_message() == struct.pack(">BIB", 3, 51, 0)
    assert engine.proc.poll() is None


def test_assist_hold_holds_the_viewer_clipboard(session):
    engine, clip = session
    clip.send_image(b"\x06")  # the image channel is ready
    time.sleep(0.3)
    copy(b"before the hold")
    engine.send({"cmd": "assist-input-hold", "sid": "c1", "id": "h", "hold": True})
    assert engine.wait_event("assist-input-hold") == {"ev": "assist-input-hold", "sid": "c1", "id": "h",
                                                      "hold": True, "ok": True}
    # Neither the viewer's text nor its image reaches this machine while held.
    png, _ = png_of(4, 4, 31)
    clip.send_image(b"\x04" + "held text".encode())
    clip.send_image(struct.pack(">BII", 1, 61, len(png)))
    clip.send_image(b"\x02" + png)
    with pytest.raises(TimeoutError):
        clip.viewer.wait("message", timeout=1.5,
                         where=lambda r: r["label"] == "clipboard-image" and base64.b64decode(r["b64"])[0] == 3)
    assert paste() == b"before the hold"
    engine.send({"cmd": "assist-input-hold", "sid": "c1", "id": "r", "hold": False})
    assert engine.wait_event("assist-input-hold")["ok"] is True
    clip.send_image(b"\x04" + "after the hold".encode())
    assert wait_until(lambda: paste() == b"after the hold")


class SlowOwner:
    """Another application that owns the clipboard and hands its text over by
    INCR, one byte every 0.9 s, without end (tests/e2e/slow_owner.cpp)."""

    def __init__(self):
        self.proc = subprocess.Popen([SLOW_OWNER], stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "owner"
        self.lost = threading.Event()
        threading.Thread(target=self._watch, daemon=True).start()

    def _watch(self):
        for line in self.proc.stdout:
            if line.strip() == "lost":
                self.lost.set()

    def paste(self):
        """What the clipboard holds once another client took it from this
        owner, None before: a paste from this owner never ends (xclip waits
        for the rest of the INCR until its time-out), so it is not asked."""
        return paste() if self.lost.is_set() else None

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def key(code, down, k):
    return {"t": "k", "c": code, "d": down, "k": k}


@pytest.fixture
def typing_session(link):
    for engine, viewer in connected(link, ["ctl", "input", "clipboard"]):
        ctl_messages(viewer, "started", timeout=40)
        yield engine, viewer


def test_slow_local_owner_holds_neither_the_viewer_nor_the_application(typing_session):
    """While the worker reads from an owner that never finishes, the
    application's version is answered, the viewer's text reaches this
    machine's clipboard, and a remote paste followed by typing keeps the
    session. The bounds are well below what a held worker took (5 to 10 s,
    and a paste that closed the session); the figures are printed."""
    engine, viewer = typing_session
    figures = {}
    owner = SlowOwner()
    try:
        time.sleep(0.5)  # the worker has begun to read from it
        figures["versions"], figures["version_s"] = [], 0.0
        for n in range(4):
            t0 = time.monotonic()
            figures["versions"].append(version(engine, n))
            figures["version_s"] = max(figures["version_s"], time.monotonic() - t0)
            time.sleep(0.5)
        t0 = time.monotonic()
        viewer.do(op="send", label="clipboard", text="뷰어 text past a slow owner")
        if wait_until(lambda: owner.paste() == "뷰어 text past a slow owner".encode(), seconds=15):
            figures["viewer_text_s"] = time.monotonic() - t0
    finally:
        owner.stop()
    owner = SlowOwner()
    try:
        time.sleep(0.5)
        t0 = time.monotonic()
        viewer.do(op="send", label="input", text=json.dumps(key("MetaLeft", True, "Meta")))
        viewer.do(op="send", label="input",
                  text=json.dumps({**key("KeyV", True, "v"), "clipboard": "붙여넣기 past a slow owner"}))
        viewer.do(op="send", label="input", text=json.dumps(key("KeyV", False, "v")))
        viewer.do(op="send", label="input", text=json.dumps(key("MetaLeft", False, "Meta")))
        for _ in range(40):
            for down in (True, False):
                viewer.do(op="send", label="input", text=json.dumps(key("KeyA", down, "a")))
            time.sleep(0.06)
        if wait_until(lambda: owner.paste() == "붙여넣기 past a slow owner".encode(), seconds=15):
            figures["paste_text_s"] = time.monotonic() - t0
        try:
            figures["closed"] = engine.wait_event("session", timeout=1, where=lambda e: e["state"] == "closed")["reason"]
        except TimeoutError:
            viewer.do(op="send", label="ctl", text=json.dumps({"t": "ping", "id": 7}))
            figures["pong"] = ctl_messages(viewer, "pong")["id"] == 7
    finally:
        owner.stop()
        print("figures", json.dumps({k: round(v, 3) if isinstance(v, float) else v for k, v in figures.items()}))
    assert all(v is not None and v.isdigit() for v in figures["versions"]), figures
    assert figures["version_s"] < 2 and figures.get("viewer_text_s", 99) < 2, figures
    assert "closed" not in figures and figures["pong"], figures
    assert "paste_text_s" in figures, figures
