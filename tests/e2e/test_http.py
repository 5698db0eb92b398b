"""The measurement endpoint end to end: the engine with --http in one
namespace; aiortc, and headless Chromium opening the test page, post their
offers to /offer from the other and decode the desktop."""
import os
import queue
import re
import subprocess
import threading
import time
import urllib.request

import pytest

from engine import BIN
from peers import Viewer
from test_chromium import driver  # noqa: F401  (the node driver fixture)

HERE = os.path.dirname(os.path.abspath(__file__))
PORT = 18080


def read_endpoint_line(proc):
    """Keeps the engine's standard error lines; the queue gets (base URL,
    token) from the line that announces the endpoint."""
    lines, found = [], queue.Queue()

    def read():
        for l in proc.stderr:
            lines.append(l)
            m = re.search(r"연결 창구 (http://\S+)/offer\?token=([0-9a-f]+) \(UDP ", l)
            if m:
                found.put(m.groups())
    threading.Thread(target=read, daemon=True).start()
    return lines, found


def wait_start_line(found, lines):
    try:
        return found.get(timeout=10)
    except queue.Empty:
        raise AssertionError("no endpoint line; stderr:\n" + "".join(lines[-20:]))


@pytest.fixture
def endpoint(link):
    """The engine in measurement mode; yields (base URL, token)."""
    env = dict(os.environ, VEXLOR_TEST_QUIET="1")
    proc = subprocess.Popen(["ip", "netns", "exec", link["host_ns"], BIN, "--http", f"{link['host_ip']}:{PORT}",
                             "--bind", link["host_ip"], "--stun", "", "--fps", "30", "--kbps", "2000"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env)
    lines, found = read_endpoint_line(proc)
    painter = subprocess.Popen(["/bin/sh", "-c", "while true; do xsetroot -solid '#ff0000'; sleep 0.1; "
                                "xsetroot -solid '#0000ff'; sleep 0.1; done"])
    try:
        base, token = wait_start_line(found, lines)
        assert base == f"http://{link['host_ip']}:{PORT}"
        assert len(token) == 64
        yield base, token
    finally:
        painter.kill()
        painter.wait()
        proc.kill()
        proc.wait()
        print("engine stderr (last lines):\n" + "".join(lines[-30:]))


def test_aiortc_posts_its_offer(link, endpoint):
    base, token = endpoint
    viewer = Viewer(link["viewer_ns"])
    try:
        viewer.do(op="offer", video=True, audio=True, channels=[["ctl", True]])
        viewer.wait("offer")
        # Without the token the endpoint refuses the offer.
        viewer.do(op="post-offer", url=f"{base}/offer?fps=30")
        refused = viewer.wait("post-failed")
        assert refused["status"] == 403
        viewer.do(op="post-offer", url=f"{base}/offer?token={token}&fps=30")
        viewer.wait("answered")
        frames = [viewer.wait("frame", timeout=20) for _ in range(10)]
        assert frames[-1]["w"] > 0 and frames[-1]["h"] > 0
    finally:
        viewer.stop()
        print("viewer stderr:\n" + "".join(viewer.stderr_lines[-20:]))


def test_chromium_opens_the_test_page(link, endpoint, driver):  # noqa: F811
    base, token = endpoint
    tmp = f"/tmp/vexlor-http-page-{os.getpid()}"
    os.makedirs(tmp, exist_ok=True)
    env = dict(os.environ, TMPDIR=tmp, HOME=tmp)
    proc = subprocess.Popen(["ip", "netns", "exec", link["viewer_ns"], driver,
                             os.path.join(HERE, "chromium", "page.mjs"), f"endpoint={base}&token={token}"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env, cwd=os.path.join(HERE, "chromium"))
    import json
    reports = []
    try:
        # 40 s to connect and play, counted from the page's first report: the
        # browser's own start took over 40 s on a loaded machine.
        deadline = None
        playing = None
        for line in proc.stdout:
            r = json.loads(line)
            reports.append(r)
            deadline = deadline or time.monotonic() + 40
            assert r.get("phase") not in ("failed", "fatal"), r
            if r.get("framesDecoded", 0) >= 10 and r.get("currentTime", 0) > 0:
                playing = r
                break
            if time.monotonic() > deadline:
                break
        assert playing, reports[-3:]
        assert playing["width"] > 0 and playing["connection"] == "connected"
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        print("chromium stderr:\n" + proc.stderr.read()[-3000:])
        subprocess.run(["rm", "-rf", tmp])


def test_port_zero_names_the_port_the_kernel_chose():
    """With port 0 the kernel picks the port; the start line names that one,
    and it answers."""
    proc = subprocess.Popen([BIN, "--http", "127.0.0.1:0", "--bind", "127.0.0.1", "--stun", ""],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, VEXLOR_TEST_QUIET="1"))
    lines, found = read_endpoint_line(proc)
    try:
        base, token = wait_start_line(found, lines)
        host, port = base.rsplit(":", 1)
        assert host == "http://127.0.0.1" and int(port) != 0 and len(token) == 64
        direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with direct.open(f"{base}/health", timeout=5) as answer:
            assert answer.status == 200
    finally:
        proc.kill()
        proc.wait()
