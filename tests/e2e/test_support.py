"""A support session end to end: the aiortc viewer controls this machine
only while the person at it (keys and moves from the X server's own devices)
is not active, every change of the control state reaches the viewer and the
application with its generation, and the application's "support-policy" and
"assist-input-hold" take effect. The clipboard worker runs (not under
VEXLOR_TEST_QUIET=1) so that the hold's fence is served."""
import json
import math
import os
import queue
import shutil
import subprocess
import time

import pytest

from engine import Engine, screen_size
from peers import Viewer

LOCAL_USER = os.environ.get("VEXLOR_LOCAL_USER", os.path.join(os.path.dirname(__file__), "../../build/tests/e2e/local_user"))

pytestmark = pytest.mark.skipif(not os.path.exists(LOCAL_USER) or not shutil.which("xclip"),
                                reason="needs the local_user driver and xclip")

POLICY = {"input": True, "clipboard": True, "audio": True, "monitor": {"all": None}}
CHANNELS = [["ctl", True], ["beat", False], ["input", True], ["mouse", True], ["clipboard", True]]


class LocalUser:
    def __init__(self):
        self.proc = subprocess.Popen([LOCAL_USER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        assert self.proc.stdout.readline().strip() == "ready"

    def do(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def where(self):
        return tuple(int(v) for v in self.do("where").split())

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=5)


def drain(q, seconds):
    """Everything a child reports within the next seconds."""
    out, end = [], time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0:
        try:
            item = q.get(timeout=left)
        except queue.Empty:
            break
        if item is not None:
            out.append(item)
    return out


def control_messages(reports):
    return [json.loads(r["text"]) for r in reports if r.get("ev") == "message" and r["label"] == "ctl"
            and json.loads(r["text"]).get("t") == "support-control"]


def clipboard_text():
    r = subprocess.run(["timeout", "5", "xclip", "-selection", "clipboard", "-o"], capture_output=True)
    return r.stdout.decode(errors="replace") if r.returncode == 0 else None


@pytest.fixture
def support(link):
    engine = Engine("--bind", link["host_ip"], netns=link["host_ns"], env={"VEXLOR_TEST_QUIET": "0"})
    viewer = Viewer(link["viewer_ns"])
    local = LocalUser()
    engine.wait_event("ready")
    yield engine, viewer, local, link
    local.stop()
    viewer.stop()
    engine.stop()


def offer(engine, viewer, sid, before_answer=()):
    viewer.do(op="offer", channels=CHANNELS)
    sdp = viewer.wait("offer")["sdp"]
    engine.send({"cmd": "offer", "sid": sid, "sdp": sdp, "support": POLICY})
    first = engine.wait_event("support-control", where=lambda e: e["sid"] == sid)
    answer = engine.wait_event("answer", where=lambda e: e["sid"] == sid)
    for command in before_answer:
        engine.send(dict(command, sid=sid))
    viewer.do(op="answer", sdp=answer["sdp"])
    return first


def test_local_user_wins_and_the_application_steers(support):
    engine, viewer, local, _ = support
    first = offer(engine, viewer, "a1")
    assert first == {"ev": "support-control", "sid": "a1", "state": "paused", "generation": 1,
                     "input": True, "clipboard": True, "audio": True}
    remote = engine.wait_event("support-control", timeout=20, where=lambda e: e["state"] == "remote")
    g = remote["generation"]
    assert g == 2
    seen = []
    viewer.wait("message", keep=seen, where=lambda r: r["label"] == "ctl" and
                json.loads(r["text"]).get("t") == "support-control" and json.loads(r["text"])["generation"] == g)
    assert control_messages(seen)[-1] == {"t": "support-control", "state": "remote", "generation": 2,
                                          "input": True, "clipboard": True, "audio": True}

    def move(x, y, gen):
        viewer.do(op="send", label="mouse", text=json.dumps({"t": "mm", "x": x, "y": y, "g": gen}))

    width, height = screen_size()

    def at(x, y):
        """Where a normalised viewer position lands on the screen."""
        return (math.floor(x * (width - 1) + 0.5), math.floor(y * (height - 1) + 0.5))

    def pointer_becomes(pos, seconds=5):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if local.where() == pos:
                return True
            time.sleep(0.05)
        return False

    def stays(pos):
        time.sleep(0.6)
        return local.where() == pos

    # The right generation moves the pointer; an older one does not.
    move(0.25, 0.5, g)
    assert pointer_becomes(at(0.25, 0.5))
    move(0.75, 0.5, g - 1)
    assert stays(at(0.25, 0.5))

    # The local user presses a key: "local", and the viewer is refused while
    # the key is held and for the hold after its release.
    assert local.do("key Shift_L down") == "ok"
    state = engine.wait_event("support-control", where=lambda e: e["state"] == "local")
    assert state["generation"] == g + 1
    move(0.75, 0.5, g + 1)
    assert stays(at(0.25, 0.5))
    assert local.do("key Shift_L up") == "ok"
    move(0.75, 0.5, g + 1)
    state = engine.wait_event("support-control", where=lambda e: e["state"] == "remote")
    assert state["generation"] == g + 2
    assert local.where() == at(0.25, 0.5)
    g += 2
    move(0.75, 0.5, g - 1)  # stamped "local": refused
    assert stays(at(0.25, 0.5))
    move(0.75, 0.5, g)
    assert pointer_becomes(at(0.75, 0.5))

    # A local pointer move counts as the local user too.
    assert local.do("move 5 0") == "ok"
    assert engine.wait_event("support-control", where=lambda e: e["state"] == "local")["generation"] == g + 1
    assert engine.wait_event("support-control", where=lambda e: e["state"] == "remote")["generation"] == g + 2
    g += 2

    # The assist hold: answered after the clipboard worker's fence, it pauses
    # input and clipboard until released.
    engine.send({"cmd": "assist-input-hold", "sid": "a1", "id": "h1", "hold": True})
    seen = []
    assert engine.wait_event("assist-input-hold", keep=seen) == {"ev": "assist-input-hold", "sid": "a1", "id": "h1",
                                                                 "hold": True, "ok": True}
    assert [(e["state"], e["generation"]) for e in seen if e["ev"] == "support-control"] == [("paused", g + 1)]
    g += 1
    before = local.where()
    move(0.5, 0.25, g)
    viewer.do(op="send", label="clipboard", text=json.dumps({"g": g, "text": "while held"}))
    assert stays(before)
    assert clipboard_text() != "while held"
    engine.send({"cmd": "assist-input-hold", "sid": "a1", "id": "h2", "hold": False})
    seen = []
    assert engine.wait_event("assist-input-hold", keep=seen)["ok"] is True
    assert [(e["state"], e["generation"]) for e in seen if e["ev"] == "support-control"] == [("remote", g + 1)]
    g += 1
    viewer.do(op="send", label="clipboard", text=json.dumps({"g": g - 1, "text": "old generation"}))
    viewer.do(op="send", label="clipboard", text=json.dumps({"g": g, "text": "released"}))
    end = time.monotonic() + 5
    while clipboard_text() != "released" and time.monotonic() < end:
        time.sleep(0.1)
    assert clipboard_text() == "released"
    move(0.5, 0.25, g)
    assert pointer_becomes(at(0.5, 0.25))

    # "support-policy": sound off stops the Opus stream (same generation).
    viewer.wait("audio", timeout=10)
    engine.send({"cmd": "support-policy", "sid": "a1", "audio": False})
    state = engine.wait_event("support-control", where=lambda e: not e["audio"])
    assert (state["state"], state["generation"]) == ("remote", g)
    drain(viewer.reports, 0.5)
    assert not [r for r in drain(viewer.reports, 1.5) if r.get("ev") == "audio"]

    # Paused by the application, then resumed.
    engine.send({"cmd": "support-policy", "sid": "a1", "paused": True})
    assert engine.wait_event("support-control", where=lambda e: e["state"] == "paused")["generation"] == g + 1
    move(0.1, 0.1, g + 1)
    assert stays(at(0.5, 0.25))
    engine.send({"cmd": "support-policy", "sid": "a1", "paused": False})
    assert engine.wait_event("support-control", where=lambda e: e["state"] == "remote")["generation"] == g + 2
    g += 2
    move(0.1, 0.1, g)
    assert pointer_becomes(at(0.1, 0.1))

    # Input off gives "view" for good: input true does not bring it back.
    engine.send({"cmd": "support-policy", "sid": "a1", "input": False})
    assert engine.wait_event("support-control", where=lambda e: e["state"] == "view")["generation"] == g + 1
    engine.send({"cmd": "support-policy", "sid": "a1", "input": True})
    engine.send({"cmd": "status"})
    seen = []
    engine.wait_event("status", keep=seen)
    seen += drain(engine.events, 0.5)
    assert not [e for e in seen if e.get("ev") == "support-control"], seen
    move(0.3, 0.3, g + 1)
    assert stays(at(0.1, 0.1))
    # The input worker's timing is part of the statistics line.
    assert any("입력 " in line and "훅 거침" in line for line in engine.stderr_lines)


def test_viewer_gets_only_the_newest_control_state(support):
    engine, viewer, _, _ = support
    # Changes before "ctl" opens replace each other: the viewer never sees
    # generation 1.
    offer(engine, viewer, "a2", before_answer=[{"cmd": "support-policy", "clipboard": False}])
    assert engine.wait_event("support-control", where=lambda e: e["generation"] == 2)["state"] == "paused"
    seen = []
    viewer.wait("message", timeout=20, keep=seen, where=lambda r: r["label"] == "ctl" and
                json.loads(r["text"]).get("t") == "support-control" and json.loads(r["text"])["state"] == "remote")
    generations = [m["generation"] for m in control_messages(seen)]
    assert generations[0] == 2 and 1 not in generations, generations
