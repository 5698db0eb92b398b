"""Faults in the middle of a session with traffic (soak.py), each against an
engine that already had one session (the level of its descriptors and
threads) and followed by one more session that must work:

- the sound server killed and started again: video and input go on while it
  is gone, sound comes back;
- the X server killed and started again: "paused", then "started" again,
  input and clipboard come back;
- the viewer's link down for 10 s: the session survives, an upload whose end
  was in flight lands whole;
- the viewer's link down for good: the session closes as "disconnected", the
  upload in flight is reported failed and its part file goes, the key and
  button the viewer held are let go;
- the router's daemon restarted (its mappings lost) while the session holds
  one: the mapping comes back.

Every session ends with nothing held, the original keymap, no part file and
every landed file whole (soak.Session.end)."""
import contextlib
import os
import subprocess
import time

import pytest

import netns
import router_net
from desktop import wait_until
from router_net import LAN_HOST, WAN_HOST
from soak import MiB, PART, Host, aiortc, is_ctl, log, run_session, stop_host

SECONDS = float(os.environ.get("SOAK_SESSION_SECONDS", "4"))


@pytest.fixture
def host(desktop, link, tmp_path):
    """An engine after its first session."""
    h = Host(desktop, link["host_ns"], str(tmp_path), "--bind", link["host_ip"], "--fps", "30", "--kbps", "2000")
    try:
        run_session(h, aiortc(link["viewer_ns"]), SECONDS)
        yield h
    finally:
        h.engine.stop()


def next_session(host, ns):
    """The session after a fault works like any other; then the engine quits cleanly."""
    run_session(host, aiortc(ns), SECONDS)
    stop_host(host)


def loud(r):
    return r["ev"] == "audio" and r["loud_at"] is not None


def test_sound_server_killed_and_restarted(host, desktop, link):
    s = host.open(aiortc(link["viewer_ns"]))
    s.exchange(1)
    player = desktop.tone(30)
    s.peer.inbox.wait(loud, 15, "the tone before the fault", s.peer.inbox.mark())
    desktop.kill_sound()
    player.wait()
    gone = s.peer.inbox.mark()
    s.keys()
    wait_until(lambda: s.peer.video_since(gone) >= 10, 10, "video while the sound server is gone")
    time.sleep(2)  # the engine's sound thread meets the dead server and retries
    desktop.start_sound()
    restarted, mark = time.monotonic(), s.peer.inbox.mark()
    player = desktop.tone(30)
    try:
        s.peer.inbox.wait(loud, 30, "the tone after the restart", mark)
        back = time.monotonic() - restarted
    finally:
        player.kill()
        player.wait()
    s.exchange(2)
    s.finish(SECONDS)
    s.end(sound_back_s=round(back, 2))
    next_session(host, link["viewer_ns"])


def test_x_server_killed_and_restarted(host, desktop, link):
    s = host.open(aiortc(link["viewer_ns"]))
    s.exchange(1)
    mark = s.peer.inbox.mark()
    desktop.kill_x()
    killed = time.monotonic()
    s.peer.inbox.wait(lambda r: is_ctl(r, "paused"), 20, '"paused"', mark)
    paused = time.monotonic() - killed
    after_pause = s.peer.inbox.mark()
    desktop.restart_x()
    restarted = time.monotonic()
    s.peer.inbox.wait(lambda r: is_ctl(r, "started"), 30, '"started" again', after_pause)
    back = time.monotonic() - restarted
    host.restart_window()
    wait_until(lambda: s.peer.video_since(after_pause) >= 10, 15, "video from the new X server")
    s.exchange(2)
    s.finish(SECONDS)
    s.end(paused_after_s=round(paused, 2), x_back_s=round(back, 2))
    next_session(host, link["viewer_ns"])


def link_state(link, state):
    subprocess.run(["ip", "-n", link["viewer_ns"], "link", "set", link["viewer_dev"], state], check=True)


def held_upload(s, size=2 * MiB):
    """An upload whose data went out and whose end waits for release; (id, name, source)."""
    fid = s.host.file_id()
    name = f"held-{s.sid}-{fid}.bin"
    src = s.host.source(size)
    s.peer.upload(fid, src, name, hold_end=True, timeout=90)
    s.peer.inbox.wait(lambda r: r["ev"] == "upload-held" and r["id"] == fid, 30, "upload-held")
    part = os.path.join(s.host.inbox_dir, name + PART)
    wait_until(lambda: os.path.exists(part) and os.path.getsize(part) == size, 30, f"{name} all in its part file")
    return fid, name, src


def test_viewer_link_down_for_10_seconds(host, link):
    s = host.open(aiortc(link["viewer_ns"]))
    s.exchange(1)
    fid, name, src = held_upload(s)
    link_state(link, "down")
    time.sleep(5)
    s.peer.do(op="release", id=fid)  # the file's end goes out while the link is down
    time.sleep(5)
    link_state(link, "up")
    up = time.monotonic()
    s.ping("after-the-outage", 60)
    back = time.monotonic() - up
    s.settle_upload(name, s.peer.upload_status(fid, 90), src)
    s.exchange(2)
    s.finish(SECONDS)
    assert not host.events.since(s.mark, lambda e: e["ev"] == "session" and e["state"] == "closed"
                                 and e["sid"] == s.sid)
    s.end(pong_after_s=round(back, 2))
    next_session(host, link["viewer_ns"])


def test_viewer_link_down_for_good(host, link):
    s = host.open(aiortc(link["viewer_ns"]))
    s.exchange(1)
    s.check_pings(s.traffic.stop_pings())
    fid, name, src = held_upload(s)
    s.hold()
    link_state(link, "down")  # the pointer keeps moving into the void
    down = time.monotonic()
    closed = host.events.wait(lambda e: e["ev"] == "session" and e["sid"] == s.sid and e["state"] == "closed", 90,
                              f"{s.sid} closed", s.mark)
    closed_after = time.monotonic() - down
    s.traffic.stop()
    assert closed["reason"] == "disconnected", closed
    s.settle_upload(name, None, src)
    link_state(link, "up")
    s.end(closed_after_s=round(closed_after, 2))
    next_session(host, link["viewer_ns"])


def test_router_daemon_restarted_while_a_mapping_is_held(desktop, tmp_path):
    if not netns.available():
        pytest.skip("network namespaces need root")
    with router_net.home_network() as net:
        net.start_stun(3478)
        daemon = net.start_miniupnpd(natpmp=True, upnp=False)
        h = Host(desktop, net.lan, str(tmp_path), "--bind", LAN_HOST, "--udp-port", "40000",
                 "--stun", f"{WAN_HOST}:3478", env={"VEXLOR_PORT_MAPPING": "1"})
        mapped = lambda: "dport 40000" in net.nat_rules()  # noqa: E731
        try:
            run_session(h, aiortc(net.wan), SECONDS)
            s = h.open(aiortc(net.wan))
            wait_until(mapped, 10, "the mapping")
            s.exchange(1)
            # A router that restarts forgets its mappings: no goodbye, no lease file.
            daemon.kill()
            net.stop_miniupnpd(daemon)
            with contextlib.suppress(FileNotFoundError):
                os.remove(os.path.join(net.tmp, "leases"))
            assert not mapped()
            daemon = net.start_miniupnpd(natpmp=True, upnp=False)
            restarted = time.monotonic()
            wait_until(mapped, 60, "the mapping back")
            back = time.monotonic() - restarted
            s.exchange(2)
            s.finish(SECONDS)
            s.end(mapping_back_s=round(back, 2))
            wait_until(lambda: not mapped(), 10, "the mapping removed after the session")
            next_session(h, net.wan)
        finally:
            h.engine.stop()
            log("miniupnpd:", net.log("miniupnpd")[-400:])
