"""Faults in the middle of a session with traffic (soak.py). Each function
runs one such session on a host that had a session before (the level of its
descriptors and threads) and returns its figures; the session ends like any
other, with nothing held, the original keymap, no part file and every landed
file whole (soak.Session.end)."""
import os
import subprocess
import time

from desktop import wait_until
from soak import SECONDS, MiB, PART, aiortc, is_ctl


def loud(r):
    return r["ev"] == "audio" and r["loud_at"] is not None


def sound_server(host, link):
    """PulseAudio killed mid-session and started again."""
    desktop = host.desktop
    s = host.open(aiortc(link["viewer_ns"]))
    s.exchange(1)
    player = desktop.tone(30)
    s.peer.inbox.wait(loud, 15, "the tone before the fault", s.peer.inbox.mark())
    desktop.kill_sound()
    player.wait()
    gone = s.peer.inbox.mark()
    s.keys()
    # A still screen is sent as one refinement a second.
    wait_until(lambda: s.peer.video_since(gone) >= 3, 10, "video while the sound server is gone")
    time.sleep(2)  # the sound server stays away a little longer
    desktop.start_sound()
    restarted, mark = time.monotonic(), s.peer.inbox.mark()
    player = desktop.tone(30)
    try:
        back = s.peer.inbox.wait(loud, 30, "the tone after the restart", mark)["at"] - restarted
    finally:
        player.kill()
        player.wait()
    s.exchange(2)
    s.finish(SECONDS)
    return s.end(sound_back_s=round(back, 2))


def x_server(host, link):
    """Xvfb killed mid-session and started again at its display."""
    desktop = host.desktop
    s = host.open(aiortc(link["viewer_ns"]))
    s.exchange(1)
    mark = s.peer.inbox.mark()
    killed = time.monotonic()
    desktop.kill_x()
    paused = s.peer.inbox.wait(lambda r: is_ctl(r, "paused"), 20, '"paused"', mark)["at"] - killed
    after_pause = s.peer.inbox.mark()
    desktop.restart_x()
    restarted = time.monotonic()
    back = s.peer.inbox.wait(lambda r: is_ctl(r, "started"), 30, '"started" again', after_pause)["at"] - restarted
    host.restart_window()
    wait_until(lambda: s.peer.video_since(after_pause) >= 3, 15, "video from the new X server")
    s.exchange(2)
    s.finish(SECONDS)
    return s.end(paused_after_s=round(paused, 2), x_back_s=round(back, 2))


def link_state(link, state):
    subprocess.run(["ip", "-n", link["viewer_ns"], "link", "set", link["viewer_dev"], state], check=True)


def held_upload(s, size=2 * MiB):
    """An upload whose data went out and whose end waits for release; (id, name, source)."""
    fid = s.host.file_id()
    name = f"held-{s.sid}-{fid}.bin"
    src = s.host.source(size)
    s.peer.upload(fid, src, name, hold_end=True, timeout=90)
    s.peer.inbox.wait(lambda r: r["ev"] == "upload-held" and r["id"] == fid, 30, "upload-held")
    # Every byte is the writer's once the engine acknowledges it; the last
    # of it may still wait in the writer's buffer, not in the part file.
    s.peer.inbox.wait(lambda r: r["ev"] == "file-ack" and r["id"] == fid and r["bytes"] == size, 30,
                      f"{name} all acknowledged")
    part = os.path.join(s.host.inbox_dir, name + PART)
    wait_until(lambda: os.path.exists(part), 30, f"{name}'s part file")
    return fid, name, src


def link_down_10_s(host, link):
    """The viewer's link down for 10 s while an upload's end is in flight."""
    s = host.open(aiortc(link["viewer_ns"]))
    s.exchange(1)
    fid, name, src = held_upload(s)
    link_state(link, "down")
    time.sleep(5)
    s.peer.do(op="release", id=fid)  # the file's end goes out while the link is down
    time.sleep(5)
    link_state(link, "up")
    up, mark = time.monotonic(), s.peer.inbox.mark()
    # "ctl" comes back with the engine's SCTP retransmissions (at most 10 s
    # apart). The pictures sent during the outage are lost: the viewer asks
    # for a keyframe at once, as a browser's decoder does; the engine answers
    # at once, but aiortc's jitter buffer holds every frame behind the gap
    # until 128 packets came after it (some 10 s of a still screen). The
    # viewer's ping waits for aiortc's own SCTP retransmission, which backs
    # off up to 60 s.
    s.peer.do(op="pli")
    ctl = s.peer.inbox.wait(lambda r: r["ev"] == "message" and r["label"] == "ctl", 30, '"ctl" after the outage',
                            mark)["at"] - up
    video = s.peer.inbox.wait(lambda r: r["ev"] == "frame", 60, "video after the outage", mark)["at"] - up
    back = s.ping("after-the-outage", 90) - up
    assert not host.events.since(s.mark, lambda e: e["ev"] == "session" and e["sid"] == s.sid
                                 and e["state"] == "closed"), "the session closed during the outage"
    s.settle_upload(name, s.peer.upload_status(fid, 90), src)
    s.exchange(2)
    s.finish(SECONDS)
    return s.end(video_after_s=round(video, 2), ctl_after_s=round(ctl, 2), pong_after_s=round(back, 2))


def link_down_for_good(host, link):
    """The viewer's link gone with an upload in flight and input held."""
    s = host.open(aiortc(link["viewer_ns"]))
    s.exchange(1)
    s.check_pings(s.traffic.stop_pings())
    fid, name, src = held_upload(s)
    s.hold()
    link_state(link, "down")  # the pointer keeps moving into the void
    down = time.monotonic()
    closed = host.events.wait(lambda e: e["ev"] == "session" and e["sid"] == s.sid and e["state"] == "closed", 90,
                              f"{s.sid} closed", s.mark)
    closed_after = closed["at"] - down
    s.traffic.stop()
    assert closed["reason"] == "disconnected", closed
    s.settle_upload(name, None, src)
    assert not host.events.since(s.mark, lambda e: e["ev"] == "file" and e.get("name") == name)
    link_state(link, "up")
    return s.end(closed_after_s=round(closed_after, 2))


# The faults that a host on the namespace pair of tests/e2e can go through.
ON_A_LINK = [sound_server, x_server, link_down_10_s, link_down_for_good]
