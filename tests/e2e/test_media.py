"""The viewer sees and hears the desktop: "started" on "ctl", decoded video
that shows what was painted, "frame" records, pause and resume, egress
statistics and sound from the null sink."""
import base64
import json
import os
import subprocess
import tempfile
import time

import numpy as np
import pytest

from engine import Engine
from peers import Viewer, ctl_messages
from test_session import connect
import xvfb


def paint(colour):
    subprocess.run(["xsetroot", "-solid", colour], check=True)


def close_to(pixel, rgb, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, rgb))


@pytest.fixture
def session(link):
    paint("#000000")
    engine = Engine("--bind", link["host_ip"], "--fps", "30", "--kbps", "4000", netns=link["host_ns"])
    viewer = Viewer(link["viewer_ns"])
    engine.wait_event("ready")
    connect(engine, viewer, channels=(("ctl", True), ("beat", False), ("input", True), ("mouse", False)))
    engine.wait_event("session", where=lambda e: e["state"] == "connected")
    yield engine, viewer
    viewer.stop()
    engine.stop()


def test_video_follows_the_screen(session):
    engine, viewer = session
    started = ctl_messages(viewer, "started", timeout=15)
    for key in ["monitor", "monitors", "encoder", "textInput", "platform", "why", "privacy", "file", "restart"]:
        assert key in started
    assert started["why"]["multiMonitor"] == "os"

    records = []
    for colour, rgb in [("#ff0000", (255, 0, 0)), ("#0000ff", (0, 0, 255)), ("#00ff00", (0, 255, 0))]:
        paint(colour)
        frame = viewer.wait("frame", timeout=10, where=lambda r: close_to(r["pixel"], rgb), keep=records)
        assert frame["w"] > 0

    viewer.wait("message", timeout=5, keep=records,
                where=lambda r: r["label"] == "ctl" and '"egress"' in r.get("text", ""))
    frames = [json.loads(r["text"]) for r in records if r.get("label") == "ctl" and '"frame"' in r.get("text", "")]
    assert frames, "no frame records"
    seqs = [f["n"] for f in frames]
    assert seqs == sorted(seqs)


def test_picture_loss_brings_a_keyframe(session):
    engine, viewer = session
    ctl_messages(viewer, "started", timeout=15)
    viewer.wait("frame", timeout=10)
    time.sleep(1.0)  # past the first keyframe; a still screen sends only refinements now
    viewer.do(op="pli")
    viewer.wait("pli-sent")
    record = viewer.wait("message", timeout=5,
                         where=lambda r: r["label"] == "ctl" and '"frame"' in r.get("text", "")
                         and json.loads(r["text"])["key"])
    assert json.loads(record["text"])["key"] is True


def test_pause_and_resume(session):
    engine, viewer = session
    ctl_messages(viewer, "started", timeout=15)
    viewer.wait("frame", timeout=10)
    viewer.do(op="send", label="ctl", text=json.dumps({"t": "pause", "on": True}))
    # "ctl" is handled in order: once the ping sent after the pause is answered, the engine has
    # paused, and no frame captured from then on goes out.
    viewer.do(op="send", label="ctl", text=json.dumps({"t": "ping", "id": 1}))
    ctl_messages(viewer, "pong")
    paint("#ff00ff")
    with pytest.raises(TimeoutError):
        viewer.wait("frame", timeout=1.5, where=lambda r: close_to(r["pixel"], (255, 0, 255)))
    viewer.do(op="send", label="ctl", text=json.dumps({"t": "pause", "on": False}))
    viewer.wait("frame", timeout=10, where=lambda r: close_to(r["pixel"], (255, 0, 255)))


def test_sound_reaches_the_viewer(session):
    engine, viewer = session
    ctl_messages(viewer, "started", timeout=15)
    with tempfile.TemporaryDirectory() as tmp:
        tone = os.path.join(tmp, "tone.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", tone, "synth", "4", "sine", "1000", "vol", "0.5"], check=True)
        player = subprocess.Popen(["paplay", tone])
        try:
            def loud(r):
                if r["data"] is None:
                    return False
                samples = np.frombuffer(base64.b64decode(r["data"]), dtype=np.int16).astype(np.float64)
                return (samples ** 2).mean() ** 0.5 > 1000
            viewer.wait("audio", timeout=10, where=loud)
        finally:
            player.wait()


def test_lost_display_pauses_and_comes_back(link):
    server, display = xvfb.start("1280x720")
    engine = Engine("--bind", link["host_ip"], "--fps", "30", netns=link["host_ns"], env={"DISPLAY": display})
    viewer = Viewer(link["viewer_ns"])
    try:
        engine.wait_event("ready")
        connect(engine, viewer)
        engine.wait_event("session", where=lambda e: e["state"] == "connected")
        ctl_messages(viewer, "started", timeout=15)

        server.kill()
        server.wait()
        held = xvfb.hold_number(display)
        paused = ctl_messages(viewer, "paused", timeout=15)
        assert paused["reason"] in ("capture", "monitor") and paused["platform"] == "linux"

        server = xvfb.restart(display, held, "1280x720")
        ctl_messages(viewer, "started", timeout=20)
        engine.send({"cmd": "status"})
        assert engine.wait_event("status")["session"]["connected"] is True
    finally:
        viewer.stop()
        engine.stop()
        server.kill()
        server.wait()
