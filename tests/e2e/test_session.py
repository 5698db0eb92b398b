"""A viewer session end to end: offer and answer through the application
link, an aiortc viewer in its own network namespace, trickled candidates,
the "ctl" channel, close reasons and replacement."""
import json
import subprocess
import time

import pytest

from engine import Engine
from peers import Viewer, ctl_messages


def connect(engine, viewer, sid="s1", trickle=True, channels=(("ctl", True), ("beat", False)), app_offer=None,
            **offer):
    """`app_offer`: further members of the application's offer command;
    `offer`: further options of the viewer's offer (viewer.py)."""
    viewer.do(op="offer", trickle=trickle, channels=[list(c) for c in channels], **offer)
    offer = viewer.wait("offer")
    engine.send({"cmd": "offer", "sid": sid, "sdp": offer["sdp"], **(app_offer or {})})
    answer = engine.wait_event("answer", where=lambda e: e["sid"] == sid)
    if trickle:
        for c in offer["candidates"]:
            engine.send({"cmd": "candidate", "sid": sid, "candidate": c})
    viewer.do(op="answer", sdp=answer["sdp"])
    return answer


@pytest.fixture
def peers(link):
    engine = Engine("--bind", link["host_ip"], netns=link["host_ns"])
    viewer = Viewer(link["viewer_ns"])
    engine.wait_event("ready")
    yield engine, viewer
    viewer.stop()
    engine.stop()


def test_connects_and_talks_on_ctl(peers):
    engine, viewer = peers
    answer = connect(engine, viewer)
    sdp = answer["sdp"]
    assert sdp.count("a=ice-ufrag:") == 1 or len(set(l for l in sdp.split("\r\n") if l.startswith("a=ice-ufrag:"))) == 1
    assert "DTLS/SCTP 5000" in sdp or "webrtc-datachannel" in sdp

    engine.wait_event("session", where=lambda e: e["state"] == "connected")
    viewer.wait("open", where=lambda r: r["label"] == "ctl")

    engine.send({"cmd": "status"})
    status = engine.wait_event("status")
    assert status["session"] == {"connected": True, "sid": "s1"}

    for ping_id in [7, {"a": 1}, None]:
        msg = {"t": "ping"} if ping_id is None else {"t": "ping", "id": ping_id}
        viewer.do(op="send", label="ctl", text=json.dumps(msg))
        pong = ctl_messages(viewer, "pong")
        assert pong["id"] == ping_id
        assert abs(pong["host"] / 1e6 - time.time()) < 2.0

    # A pong that would exceed the viewer's message limit is dropped and does
    # not block the messages after it.
    viewer.do(op="send", label="ctl", text=json.dumps({"t": "ping", "id": "x" * 70000}))
    viewer.do(op="send", label="ctl", text=json.dumps({"t": "ping", "id": "next"}))
    assert ctl_messages(viewer, "pong")["id"] == "next"

    viewer.do(op="send", label="ctl", text=json.dumps({"t": "sas"}))
    assert ctl_messages(viewer, "sas") == {"t": "sas", "ok": False, "error": "unsupported"}

    engine.send({"cmd": "close", "sid": "s1"})
    closed = engine.wait_event("session", where=lambda e: e["state"] == "closed")
    assert closed == {"ev": "session", "sid": "s1", "state": "closed", "reason": "closed"}

    engine.send({"cmd": "close", "sid": "nobody"})
    assert engine.wait_event("session", where=lambda e: e["sid"] == "nobody")["reason"] == "closed"


def test_new_offer_replaces_and_viewer_close_disconnects(peers, link):
    engine, viewer = peers
    connect(engine, viewer, sid="first")
    engine.wait_event("session", where=lambda e: e["state"] == "connected")

    second = Viewer(link["viewer_ns"])
    try:
        second.do(op="offer", trickle=False, channels=[["ctl", True]])
        offer = second.wait("offer")
        engine.send({"cmd": "offer", "sid": "second", "sdp": offer["sdp"]})
        order = []
        while len(order) < 2:
            e = engine.events.get(timeout=10)
            if e["ev"] in ("session", "answer"):
                order.append(e)
        assert order[0] == {"ev": "session", "sid": "first", "state": "closed", "reason": "replaced"}
        assert order[1]["ev"] == "answer" and order[1]["sid"] == "second"
        second.do(op="answer", sdp=order[1]["sdp"])
        engine.wait_event("session", where=lambda e: e["sid"] == "second" and e["state"] == "connected")

        started = time.monotonic()
        second.do(op="close")
        closed = engine.wait_event("session", timeout=15, where=lambda e: e["sid"] == "second")
        assert closed["reason"] == "disconnected"
        assert time.monotonic() - started < 5
    finally:
        second.stop()


def test_bad_offers(peers):
    engine, viewer = peers
    engine.send({"cmd": "offer", "sid": "bad", "sdp": "v=0\r\nnonsense"})
    err = engine.wait_event("error")
    assert err["sid"] == "bad" and err["msg"].startswith("SDP offer 해석 실패: ")

    viewer.do(op="offer", trickle=False, channels=[["ctl", True]])
    offer = viewer.wait("offer")
    lines = offer["sdp"].split("\r\n")
    tampered = []
    for l in lines:
        if l.startswith("a=fingerprint:sha-256 "):
            head, hexes = l.split(" ", 1)
            first = "00" if not hexes.startswith("00") else "11"
            l = head + " " + first + hexes[2:]
        tampered.append(l)
    engine.send({"cmd": "offer", "sid": "fp", "sdp": "\r\n".join(tampered)})
    answer = engine.wait_event("answer", where=lambda e: e["sid"] == "fp")
    viewer.do(op="answer", sdp=answer["sdp"])
    closed = engine.wait_event("session", timeout=20, where=lambda e: e["sid"] == "fp" and e["state"] == "closed")
    assert closed["reason"] == "error"


def test_quit_during_session(peers):
    engine, viewer = peers
    connect(engine, viewer)
    engine.wait_event("session", where=lambda e: e["state"] == "connected")
    started = time.monotonic()
    engine.send({"cmd": "quit"})
    assert engine.wait_exit(timeout=3) == 0
    assert time.monotonic() - started < 1.0


FLOOD = r"""
import os, socket, sys
host, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
kinds = [b"\x00\x01", b"\x16\xfe", b"\x80\x60", b"\x80\xc8", b"\xff\xff"]
for i in range(100000):
    s.sendto(kinds[i % len(kinds)] + os.urandom(100 + i % 1200), (host, port))
"""


def test_junk_flood_leaves_session_connected(peers, link):
    engine, viewer = peers
    answer = connect(engine, viewer)
    engine.wait_event("session", where=lambda e: e["state"] == "connected")
    viewer.wait("open", where=lambda r: r["label"] == "ctl")
    port = int([l for l in answer["sdp"].split("\r\n") if l.startswith("a=candidate:")][0].split()[5])
    # The capture and the encoder take their memory for the first picture
    # (a still screen sends no more): the figure before is taken after it.
    viewer.wait("frame", timeout=20)
    before = memory_kib(engine.proc.pid)
    with open(f"/proc/{engine.proc.pid}/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from here
    subprocess.run(["ip", "netns", "exec", link["viewer_ns"], "/usr/bin/python3", "-c", FLOOD, link["host_ip"], str(port)],
                   check=True, timeout=120)
    viewer.do(op="send", label="ctl", text=json.dumps({"t": "ping", "id": "after-flood"}))
    assert ctl_messages(viewer, "pong", timeout=10)["id"] == "after-flood"
    after = memory_kib(engine.proc.pid)
    print("engine RSS before 100000 junk datagrams %d KiB, after %d KiB, peak during them %d KiB"
          % (before["VmRSS"], after["VmRSS"], after["VmHWM"]))
    # Each datagram is dropped where it is read: 100000 of them (about 67 MiB)
    # leave no more than a session's buffers swing by anyway (measured: under
    # 1 MiB).
    assert after["VmRSS"] - before["VmRSS"] < 4 * 1024, (before, after)
    assert after["VmHWM"] - before["VmRSS"] < 4 * 1024, (before, after)


def memory_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return {k: int(v.split()[0]) for k, v in (l.split(":", 1) for l in f) if k in ("VmRSS", "VmHWM")}
