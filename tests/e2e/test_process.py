"""The engine as a process: modes, exit statuses, the ready event, the
application link's line handling and its orderly stop."""
import fcntl
import json
import os
import struct
import subprocess
import termios
import time

import pytest

from engine import BIN, Engine, run


@pytest.mark.parametrize("args,status,stream,text", [
    ([], 0, "stdout", "사용법: vexlor-host [옵션]"),
    (["-h", "--bogus"], 0, "stdout", "--udp-port <N>"),
    (["--bogus"], 1, "stderr", "Error: 모르는 옵션 --bogus\n사용법"),
    (["--kbps", "5000"], 1, "stderr", "Error: --stdio(앱 모드)나 --http"),
    (["--permissions", "--bogus"], 0, "stdout", '"accessibility":'),
])
def test_modes_and_statuses(args, status, stream, text):
    r = run(args)
    assert r.returncode == status
    assert text in getattr(r, stream)


def test_ready_status_and_quit():
    e = Engine(env={"VEXLOR_NO_IPV6": "1"})
    try:
        ready = e.wait_event("ready")
        line = e.raw_lines[0]
        keys = list(json.loads(line).keys())
        assert keys == sorted(keys)
        assert ready["version"] == "0.1.24" and ready["nat"] == "none" and ready["srflx"] is None
        host, port = ready["udp"].rsplit(":", 1)
        assert int(port) > 0

        names = set()
        for task in os.listdir(f"/proc/{e.proc.pid}/task"):
            with open(f"/proc/{e.proc.pid}/task/{task}/comm") as f:
                names.add(f.read().strip())
        assert {"main", "vexlor-runtime", "events"} <= names

        # Lines the link must survive, then a command that still works.
        for line in ["not json", "[1,2]", "   ", '{"cmd":"nope"}', '{"cmd":"netcheck","id":"x"}']:
            e.send_line(line)
        e.send({"cmd": "service", "id": 9})
        reply = e.wait_event("service")
        assert reply == {"error": "unsupported", "ev": "service", "id": 9, "ok": False}

        # The way out waits at most ~0.6 s (held input, port mapping); on two loaded
        # cores it took 1.1 s, so the bound is for a hang, not a speed.
        e.send({"cmd": "quit"})
        assert e.wait_exit(timeout=3) == 0
        assert any("앱 연결이 끊겨 엔진을 끝낸다" in l for l in e.stderr_lines)
        assert any("모르는 명령 nope" in l for l in e.stderr_lines)
        assert any("명령을 읽지 못했다: not json" in l for l in e.stderr_lines)
    finally:
        e.stop()


def test_end_of_input_stops_with_status_zero():
    e = Engine(env={"VEXLOR_NO_IPV6": "1"})
    try:
        e.wait_event("ready")
        e.proc.stdin.close()
        assert e.wait_exit(timeout=2) == 0
    finally:
        e.stop()


def test_bind_ipv6_loopback():
    e = Engine("--bind", "::1")
    try:
        ready = e.wait_event("ready")
        assert ready["udp"].startswith("[::1]:")
        e.send({"cmd": "quit"})
        assert e.wait_exit() == 0
    finally:
        e.stop()


def _start_unread_engine():
    """An engine whose standard output nobody reads, as an application that
    stopped reading leaves it."""
    env = dict(os.environ, VEXLOR_TEST_QUIET="1", VEXLOR_NO_IPV6="1")
    return subprocess.Popen([BIN, "--stdio", "--stun", ""], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env)


def _unread_bytes(pipe):
    return struct.unpack("i", fcntl.ioctl(pipe.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]


@pytest.mark.parametrize("way_out", ["quit", "end of input"])
def test_exit_does_not_wait_on_an_application_that_stopped_reading(way_out):
    proc = _start_unread_engine()
    try:
        proc.stdin.write(b'{"cmd":"status"}\n' * 2000)
        proc.stdin.flush()
        # The answers (far more than the pipe's 64 KiB) fill the pipe and the
        # events thread blocks in its write; the way out is taken only then.
        deadline = time.monotonic() + 20
        while _unread_bytes(proc.stdout) <= 48 * 1024 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert _unread_bytes(proc.stdout) > 48 * 1024
        last = -1
        while (unread := _unread_bytes(proc.stdout)) != last and time.monotonic() < deadline:
            last = unread
            time.sleep(0.3)
        if way_out == "quit":
            proc.stdin.write(b'{"cmd":"quit"}\n')
            proc.stdin.flush()
        else:
            proc.stdin.close()
        # Bound for a hang: the way out itself takes well under a second.
        assert proc.wait(timeout=3) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


GRAB = {"cmd": "viewer-keyboard", "enabled": True, "window": "1", "pid": 1}


@pytest.mark.parametrize("name,lines", [
    ("a grab, then status at once", [dict(GRAB, id="k")] + [{"cmd": "status"}] * 30),
    ("three grabs back to back", [dict(GRAB, id=f"k{i}") for i in range(3)] + [{"cmd": "status"}] * 10),
    ("a grab beside permissions", [dict(GRAB, id="k")] + [{"cmd": "permissions"}, {"cmd": "status"}] * 15),
])
def test_grabs_beside_reports_keep_the_engine_alive(name, lines):
    # Each side opens X connections of its own on its own thread; the mix
    # once corrupted the heap in most runs.
    for _ in range(5):
        e = Engine(env={"VEXLOR_NO_IPV6": "1"})
        try:
            e.wait_event("ready")
            for line in lines:
                e.send(line)
            # Every report answered: the engine lived through the mix.
            for _ in range(sum(line["cmd"] == "status" for line in lines)):
                e.wait_event("status")
            e.send({"cmd": "quit"})
            assert e.wait_exit(timeout=5) == 0, name
        finally:
            e.stop()
