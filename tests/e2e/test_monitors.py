"""Monitor switch and monitor overview on a private Xvfb with two monitors
side by side: the viewer moves the main stream to the other monitor and sees
both at once on the extra video line it negotiated, until a monitor goes."""
import json
import os
import signal
import subprocess

import pytest

from engine import Engine
from peers import Viewer, ctl_messages
from test_chromium import OFFER_WITHIN, Chromium, driver, wait_started  # noqa: F401 (driver is a fixture)
from test_session import connect
import xvfb

RED, BLUE, GREEN = (255, 0, 0), (0, 0, 255), (0, 255, 0)


def hex_colour(rgb):
    return "#%02x%02x%02x" % rgb


@pytest.fixture
def screen(tmp_path):
    """An Xvfb of 3840x1080 split into monitors VX-A (primary, left) and VX-B."""
    server, display = xvfb.start("3840x1080")
    env = dict(os.environ, DISPLAY=display)

    def x(*cmd):
        subprocess.run(cmd, env=env, check=True, capture_output=True)

    x("xrandr", "--setmonitor", "*VX-A", "1920/508x1080/286+0+0", "screen")
    x("xrandr", "--setmonitor", "VX-B", "1920/508x1080/286+1920+0", "none")
    tile = tmp_path / "halves.xbm"

    def paint(left, right):
        """Left monitor in one colour, right monitor in another: a one-row
        tile as wide as the screen, left half set."""
        bits = ["0xff"] * 240 + ["0x00"] * 240
        rows = ",\n".join(", ".join(bits[i:i + 12]) for i in range(0, len(bits), 12))  # short lines for Xlib
        tile.write_text(f"#define t_width 3840\n#define t_height 1\nstatic unsigned char t_bits[] = {{\n{rows}}};\n")
        x("xsetroot", "-bitmap", str(tile), "-fg", hex_colour(left), "-bg", hex_colour(right))

    paint(RED, BLUE)
    yield {"env": {"DISPLAY": display}, "x": x, "paint": paint, "server": server}
    server.send_signal(signal.SIGCONT)  # a test that stopped it may have failed before going on
    server.terminate()
    server.wait()


def close_to(pixel, rgb, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, rgb))


def start(link, screen, videos, app_offer=None):
    engine = Engine("--bind", link["host_ip"], "--fps", "30", "--kbps", "4000", env=screen["env"],
                    netns=link["host_ns"])
    viewer = Viewer(link["viewer_ns"])
    engine.wait_event("ready")
    connect(engine, viewer, videos=videos, app_offer=app_offer)
    engine.wait_event("session", where=lambda e: e["state"] == "connected")
    return engine, viewer


def ctl_send(viewer, **message):
    viewer.do(op="send", label="ctl", text=json.dumps(message))


def wait_picture(viewer, mid, rgb, timeout=10):
    return viewer.wait("frame", timeout=timeout, where=lambda r: r["mid"] == mid and close_to(r["pixel"], rgb))


def test_switch_moves_the_main_stream(link, screen):
    engine, viewer = start(link, screen, videos=1)
    try:
        started = ctl_messages(viewer, "started", timeout=15)
        assert started["monitor"]["number"] == 1 and started["monitorSwitch"] is True
        assert [m["number"] for m in started["monitors"]] == [1, 2]
        assert "monitorOverview" not in started  # no extra video line to show the second monitor on
        wait_picture(viewer, "0", RED)

        ctl_send(viewer, t="monitor-switch", monitor=3, requestId=40)
        error = ctl_messages(viewer, "monitor-switch-error")
        assert error == {"t": "monitor-switch-error", "requestId": 40, "monitor": 1, "activeRequestId": None}

        ctl_send(viewer, t="monitor-switch", monitor=2, requestId=41)
        switched = ctl_messages(viewer, "started", timeout=10)
        assert switched["requestId"] == 41 and switched["monitor"]["number"] == 2
        wait_picture(viewer, "0", BLUE)
        screen["paint"](RED, GREEN)  # what the painter draws there now shows
        wait_picture(viewer, "0", GREEN)
    finally:
        viewer.stop()
        engine.stop()


def test_overview_shows_both_monitors_until_one_goes(link, screen):
    engine, viewer = start(link, screen, videos=2)
    try:
        started = ctl_messages(viewer, "started", timeout=15)
        assert started["monitorOverview"] is True and started["monitorOverviewLimit"] == 2
        wait_picture(viewer, "0", RED)

        ctl_send(viewer, t="monitor-overview", active=True, requestId=7, monitors=[1, 2])
        reply = ctl_messages(viewer, "monitor-overview", timeout=15)
        assert reply["requestId"] == 7 and "mode" not in reply
        main, view = reply["tracks"]
        assert main == {"monitor": 1, "mid": "0"}
        assert view["monitor"] == 2 and view["mid"] == "1"
        assert isinstance(view["rtp"], int) and isinstance(view["capture"], int)
        wait_picture(viewer, "1", BLUE)
        screen["paint"](GREEN, RED)
        wait_picture(viewer, "0", GREEN)
        wait_picture(viewer, "1", RED)

        screen["x"]("xrandr", "--delmonitor", "VX-B")
        error = ctl_messages(viewer, "monitor-overview-error", timeout=10)
        assert error == {"t": "monitor-overview-error", "requestId": 7, "code": "layout"}
    finally:
        viewer.stop()
        engine.stop()



def test_spread_overview_sizes_each_display(link, screen):
    engine, viewer = start(link, screen, videos=2, app_offer={"features": ["multiMonitor"]})
    try:
        started = ctl_messages(viewer, "started", timeout=15)
        assert started["monitorSpread"] is True
        wait_picture(viewer, "0", RED)
        ctl_send(viewer, t="monitor-overview", active=True, requestId=11, mode="spread", monitors=[1, 2],
                 views={"1": {"w": 1280, "h": 720}, "2": {"w": 960, "h": 540}})
        reply = ctl_messages(viewer, "monitor-overview", timeout=15)
        assert reply["mode"] == "spread" and [t["monitor"] for t in reply["tracks"]] == [1, 2]
        # The main stream came back at its own size first; each line has its size.
        viewer.wait("frame", timeout=10, where=lambda r: r["mid"] == "0" and (r["w"], r["h"]) == (1280, 720))
        viewer.wait("frame", timeout=10, where=lambda r: r["mid"] == "1" and (r["w"], r["h"]) == (960, 540)
                    and close_to(r["pixel"], BLUE))
        record = viewer.wait("message", timeout=5, where=lambda r: r["label"] == "ctl" and '"mid":"1"' in r["text"])
        assert json.loads(record["text"])["requestId"] == 11

        ctl_send(viewer, t="view", w=1280, h=720, monitor=2, requestId=11)
        again = ctl_messages(viewer, "monitor-overview", timeout=15)
        assert again["tracks"][1]["capture"] != reply["tracks"][1]["capture"]
        viewer.wait("frame", timeout=10, where=lambda r: r["mid"] == "1" and (r["w"], r["h"]) == (1280, 720))
    finally:
        viewer.stop()
        engine.stop()

def test_overview_in_chromium(driver, link, screen, tmp_path):
    """Headless Chromium negotiates two further video lines and decodes the
    second monitor on one of them."""
    subprocess.run(["ip", "-n", link["viewer_ns"], "route", "add", "default", "via", link["host_ip"]], check=True)
    engine = Engine("--bind", link["host_ip"], "--fps", "30", "--kbps", "2000", env=screen["env"],
                    netns=link["host_ns"])
    chromium = None
    try:
        engine.wait_event("ready")
        chromium = Chromium(driver, link["viewer_ns"], str(tmp_path), "--overview", "--real-addresses")
        offer = chromium.wait("offer", timeout=OFFER_WITHIN)["sdp"]
        engine.send({"cmd": "offer", "sid": "c1", "sdp": offer})
        answer = engine.wait_event("answer")["sdp"]
        chromium.forward(lambda c: engine.send({"cmd": "candidate", "sid": "c1", "candidate": c}))
        chromium.do(op="answer", sdp=answer)
        started = wait_started(chromium)
        assert started["monitorOverview"] is True and started["monitorOverviewLimit"] == 3

        chromium.do(op="send", label="ctl",
                    text=json.dumps({"t": "monitor-overview", "active": True, "requestId": 3}))
        reply = chromium.wait("message", timeout=15, where=lambda r: r["label"] == "ctl" and
                              json.loads(r.get("text", "{}")).get("t", "").startswith("monitor-overview"))
        tracks = json.loads(reply["text"])["tracks"]
        assert [t["monitor"] for t in tracks] == [1, 2]
        main_mid, view_mid = tracks[0]["mid"], tracks[1]["mid"]
        first = chromium.wait("stats", timeout=15,
                              where=lambda r: r["framesByMid"].get(view_mid, 0) >= 5)
        chromium.wait("stats", timeout=10, where=lambda r: r["framesByMid"][view_mid] > first["framesByMid"][view_mid]
                      and r["framesByMid"][main_mid] > 0)
    finally:
        if chromium:
            chromium.stop()
        engine.stop()
