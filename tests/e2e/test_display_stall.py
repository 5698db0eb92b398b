"""An X server that stops answering (SIGSTOP, as a hung driver or a stuck
compositor would) holds up the screen and the input, never the session, the
application link, the HTTP endpoint or a one-shot mode."""
import contextlib
import json
import os
import queue
import signal
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request

import pytest

from engine import BIN
from peers import ctl_messages
from test_http import read_endpoint_line
from test_monitors import ctl_send, screen, start  # noqa: F401 (screen is a fixture)
import xvfb

STALL_S = 10
# A pong's bound while the X server is stopped: the rtc thread waits on nothing
# there, so this is a hang's bound on a loaded machine.
PONG_WITHIN_S = 2
# A one-shot mode's bound: connection set-up gives up after a few seconds.
ONE_SHOT_WITHIN_S = 20


def _status(engine, viewer):
    engine.send({"cmd": "status"})


def _switch(engine, viewer):
    ctl_send(viewer, t="monitor-switch", monitor=2, requestId=5)


def _overview(engine, viewer):
    """Nothing more: the overview started before the stop polls the layout by itself."""


@pytest.mark.parametrize("during", [_status, _switch, _overview], ids=["status", "monitor-switch", "overview"])
def test_a_stopped_x_server_leaves_the_session_answering(link, screen, during):
    engine, viewer = start(link, screen, videos=2)
    server = screen["server"]
    try:
        ctl_messages(viewer, "started", timeout=15)
        if during is _overview:
            ctl_send(viewer, t="monitor-overview", active=True, requestId=7, monitors=[1, 2])
            ctl_messages(viewer, "monitor-overview", timeout=15)
        server.send_signal(signal.SIGSTOP)
        try:
            during(engine, viewer)
            stopped_at = time.monotonic()
            n = 0
            seen = []  # what the viewer got meanwhile
            while time.monotonic() - stopped_at < STALL_S:
                n += 1
                ctl_send(viewer, t="ping", id=n)
                pong = ctl_messages(viewer, "pong", timeout=PONG_WITHIN_S, keep=seen)
                assert pong["id"] == n
                time.sleep(0.5)
            if during is _status:
                # Answered with what is known, not when X answers again.
                status = engine.wait_event("status", timeout=1)
                assert status["session"]["connected"] is True
                assert len(status["monitors"]) == 2 and status["permissions"]["screen"] is True
        finally:
            server.send_signal(signal.SIGCONT)
        if during is _switch:
            # Refused meanwhile, or done once X answers; never left without an answer.
            def answers_the_switch(r):
                m = json.loads(r["text"]) if r.get("label") == "ctl" and "text" in r else {}
                return m.get("t") in ("started", "monitor-switch-error") and m.get("requestId") == 5
            if not any(answers_the_switch(r) for r in seen):
                viewer.wait("message", timeout=15, where=answers_the_switch)
        ctl_send(viewer, t="ping", id="after")
        assert ctl_messages(viewer, "pong", timeout=10)["id"] == "after"
        closed = [e for e in list(engine.events.queue) if e and e.get("ev") == "session" and e.get("state") == "closed"]
        assert closed == []
    finally:
        viewer.stop()
        engine.stop()


def _get(url, timeout):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def test_a_status_request_with_x_stopped_holds_no_other_request():
    server, display = xvfb.start()
    env = dict(os.environ, VEXLOR_TEST_QUIET="1", VEXLOR_NO_IPV6="1", DISPLAY=display)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen([BIN, "--http", f"127.0.0.1:{port}", "--bind", "127.0.0.1", "--stun", ""],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            env=env)
    lines, found = read_endpoint_line(proc)
    try:
        base, token = found.get(timeout=20)
        assert _get(f"{base}/status?token={token}", 10)[0] == 200  # the list is known before the stop
        server.send_signal(signal.SIGSTOP)
        status = queue.Queue()
        threading.Thread(target=lambda: status.put(_get(f"{base}/status?token={token}", 30)), daemon=True).start()
        time.sleep(0.5)
        assert _get(f"{base}/health", 2) == (200, "ok")
        assert _get(f"{base}/status", 2)[0] == 403
        code, body = status.get(timeout=5)
        assert code == 200 and len(json.loads(body)["monitors"]) == 1
    finally:
        server.send_signal(signal.SIGCONT)
        proc.kill()
        proc.wait()
        server.terminate()
        server.wait()
        print("engine stderr (last lines):\n" + "".join(lines[-30:]))


@contextlib.contextmanager
def _silent_socket():
    """A display whose socket takes connections and never answers them."""
    for number in range(300, 400):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
            try:
                listener.bind(f"\0/tmp/.X11-unix/X{number}")
            except OSError:
                continue
            listener.listen(16)
            yield f":{number}"
            return
    raise RuntimeError("no free display number")


@pytest.mark.parametrize("display", [xvfb.stopped, _silent_socket], ids=["stopped", "silent-socket"])
@pytest.mark.parametrize("mode", ["--list", "--probe", "--permissions", "--diag", "--bench"])
def test_a_one_shot_mode_ends_with_an_error_when_x_does_not_answer(display, mode):
    with display() as name:
        env = dict(os.environ, VEXLOR_TEST_QUIET="1", DISPLAY=name)
        r = subprocess.run([BIN, mode], capture_output=True, text=True, timeout=ONE_SHOT_WITHIN_S, env=env)
        assert r.returncode == 1
        assert "X 디스플레이가 연결에 답하지 않습니다" in r.stderr
