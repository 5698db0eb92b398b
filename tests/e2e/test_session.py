"""A viewer session end to end: offer and answer through the application
link, an aiortc viewer in its own network namespace, trickled candidates,
the "ctl" channel, close reasons and replacement."""
import ctypes
import json
import subprocess
import time

import pytest

import netns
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
        sent = time.time()
        viewer.do(op="send", label="ctl", text=json.dumps(msg))
        pong = ctl_messages(viewer, "pong")
        assert pong["id"] == ping_id
        # The host's time lies between the ping and the pong's arrival (which
        # a loaded machine may stretch to seconds), within the calibration's error.
        assert sent - 0.5 < pong["host"] / 1e6 < time.time() + 0.5, (sent, pong["host"])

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
    # The session does not hold the way out (at most ~0.6 s of waits, for held input and the
    # port mapping); the bound is for a hang, not a speed, as a loaded machine takes longer.
    engine.send({"cmd": "quit"})
    assert engine.wait_exit(timeout=3) == 0


FLOOD = r"""
import os, socket, sys
host, port, count, least, most = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
kinds = [b"\x00\x01", b"\x16\xfe", b"\x80\x60", b"\x80\xc8", b"\xff\xff"]
for i in range(count):
    s.sendto(kinds[i % len(kinds)] + os.urandom(least + i % (most - least)), (host, port))
"""
# Datagrams wait for the rtc thread in a bounded queue (net::kDatagramQueueLimit) of records of
# about 300 bytes plus the datagram's bytes, allocated by the receive thread. How full it gets
# depends on how far the rtc thread falls behind, that is on the load; after a flood, glibc
# keeps the queue's peak in the receive thread's arena.
QUEUE_LIMIT = 4096


def full_queue_kib(longest):
    return QUEUE_LIMIT * (320 + longest + 16) // 1024


def udp_read(ns):
    """Datagrams that the sockets of a network namespace have read (the kernel's InDatagrams;
    a datagram dropped for a full receive buffer is not among them)."""
    return netns.udp_counter(ns, "InDatagrams")


def without_huge_pages():
    """x264 asks for transparent huge pages for its frame buffers, and the kernel's khugepaged
    fills them out 2 MiB at a time whenever its scan comes by (every 10 s, later under load):
    the engine's RSS then climbs by megabytes with no allocation of its own. Turned off for the
    engine (PR_SET_THP_DISABLE, kept across exec), RSS follows what the engine allocates."""
    if ctypes.CDLL(None, use_errno=True).prctl(41, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "PR_SET_THP_DISABLE")


def test_junk_flood_leaves_session_connected(link, capsys):
    engine = Engine("--bind", link["host_ip"], netns=link["host_ns"], preexec_fn=without_huge_pages)
    viewer = Viewer(link["viewer_ns"])
    try:
        engine.wait_event("ready")
        answer = connect(engine, viewer)
        engine.wait_event("session", where=lambda e: e["state"] == "connected")
        viewer.wait("open", where=lambda r: r["label"] == "ctl")
        port = int([l for l in answer["sdp"].split("\r\n") if l.startswith("a=candidate:")][0].split()[5])
        # The capture and the encoder take their memory for the first picture.
        viewer.wait("frame", timeout=20)
        pid = engine.proc.pid

        def flood(n, least, most, ping):
            """Junk until the engine has read n datagrams: a loaded machine drops more of them
            at the socket, and only those read can cost memory."""
            before = memory_kib(pid)
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")  # the peak starts again from here
            start, sent = udp_read(link["host_ns"]), 0
            while udp_read(link["host_ns"]) - start < n:
                assert sent < 20 * n, f"the engine read only {udp_read(link['host_ns']) - start} of {sent}"
                subprocess.run(["ip", "netns", "exec", link["viewer_ns"], "/usr/bin/python3", "-c", FLOOD,
                                link["host_ip"], str(port), str(n // 5), str(least), str(most)],
                               check=True, timeout=120)
                sent += n // 5
            viewer.do(op="send", label="ctl", text=json.dumps({"t": "ping", "id": ping}))
            assert ctl_messages(viewer, "pong", timeout=10)["id"] == ping
            after, read = memory_kib(pid), udp_read(link["host_ns"]) - start
            with capsys.disabled():  # the figures go to the run's log, also when the test passes
                print(f"\n{sent} junk datagrams of {least + 2}-{most + 1} bytes, {read} read: "
                      f"engine RSS before {before['VmRSS']} KiB, after {after['VmRSS']} KiB "
                      f"(+{after['VmRSS'] - before['VmRSS']}), peak during them {after['VmHWM']} KiB "
                      f"(+{after['VmHWM'] - before['VmRSS']})")
            return before, after

        # 100000 datagrams of every length up to a full one (about 67 MiB): each is dropped
        # where it is read or handled, so the engine holds at most the full queue of them.
        before, after = flood(100000, 100, 1300, "after-flood")
        assert after["VmHWM"] - before["VmRSS"] < full_queue_kib(1301) + 2048, (before, after)
        # 200000 short ones: the engine keeps at most the room of a full queue of them (under
        # 2 MiB), while a leak of even the smallest heap block (32 bytes) per datagram is 6 MiB.
        before, after = flood(200000, 100, 130, "after-short-flood")
        assert after["VmRSS"] - before["VmRSS"] < full_queue_kib(131) + 2048, (before, after)
    finally:
        viewer.stop()
        engine.stop()


def memory_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return {k: int(v.split()[0]) for k, v in (l.split(":", 1) for l in f) if k in ("VmRSS", "VmHWM")}
