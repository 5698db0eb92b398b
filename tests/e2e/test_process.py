"""The engine as a process: modes, exit statuses, the ready event, the
application link's line handling and its orderly stop."""
import ctypes
import fcntl
import json
import os
import select
import signal
import struct
import subprocess
import termios
import time
import types

import pytest

import xvfb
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


def _wait_until_full(pipe, deadline):
    """Waits for the pipe to fill (the writer then blocks) and to settle."""
    while _unread_bytes(pipe) <= 48 * 1024 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert _unread_bytes(pipe) > 48 * 1024
    last = -1
    while (unread := _unread_bytes(pipe)) != last and time.monotonic() < deadline:
        last = unread
        time.sleep(0.3)


@pytest.mark.parametrize("way_out", ["quit", "end of input"])
def test_exit_does_not_wait_on_an_application_that_stopped_reading(way_out):
    proc = _start_unread_engine()
    try:
        proc.stdin.write(b'{"cmd":"status"}\n' * 2000)
        proc.stdin.flush()
        # The answers (far more than the pipe's 64 KiB) fill the pipe and the
        # events thread blocks in its write; the way out is taken only then.
        _wait_until_full(proc.stdout, time.monotonic() + 20)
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


def _pointer(display):
    """The pointer's position on the root window of `display`."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = x11.XOpenDisplay(display.encode())
    assert d
    try:
        windows = [ctypes.c_ulong() for _ in range(2)]
        ints = [ctypes.c_int() for _ in range(4)]
        mask = ctypes.c_uint()
        x11.XQueryPointer(d, x11.XDefaultRootWindow(d), *[ctypes.byref(v) for v in windows + ints], ctypes.byref(mask))
        return ints[0].value, ints[1].value
    finally:
        x11.XCloseDisplay(d)


def _stderr_full(proc, display, server, stderr):
    """The application reads neither output: the junk lines' warnings fill
    standard error. The link itself then waits in that write: only a signal
    can end the engine."""
    proc.stdin.write(b'{"cmd":"nope"}\n' * 3000)
    proc.stdin.flush()
    _wait_until_full(stderr.read, time.monotonic() + 20)


def _wait_ready(proc, deadline):
    seen = b""
    while b'"ev":"ready"' not in seen:
        assert select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))[0], "no ready"
        seen += os.read(proc.stdout.fileno(), 65536)


def _stderr_full_beside_the_link(proc, display, server, stderr):
    """Standard error is full to the last byte (an application that stopped
    reading it) while the link waits for its next line."""
    _wait_ready(proc, time.monotonic() + 20)
    # A write end of its own: non-blocking on the engine's would be shared
    # with it (one open file), and its lines would then be dropped, not held.
    top_up = os.open(f"/proc/self/fd/{stderr.write}", os.O_WRONLY | os.O_NONBLOCK)
    try:
        # Whole pages first, then single bytes into the last page's room.
        for size in (4096, 1):
            try:
                while True:
                    os.write(top_up, b"x" * size)
            except BlockingIOError:
                pass
    finally:
        os.close(top_up)


def _server_stopped(proc, display, server, stderr):
    """The pointer confined, then the X server stops answering (a hung or frozen display)."""
    proc.stdin.write(b'{"cmd":"clip","rect":[10,10,500,500]}\n')
    proc.stdin.flush()
    deadline = time.monotonic() + 10
    while _pointer(display) != (499, 499) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert _pointer(display) == (499, 499)  # pulled inside: the barriers are up
    server.send_signal(signal.SIGSTOP)


def _catches(pid, number):
    """Whether the process has a handler for the signal (False once it ended)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            caught = next(int(l.split()[1], 16) for l in f if l.startswith("SigCgt:"))
    except (OSError, StopIteration):
        return False
    return bool(caught >> (number - 1) & 1)


def _signals(*numbers):
    def send(proc):
        for s in numbers:
            proc.send_signal(s)
            # The next one goes as soon as the engine has taken this one (its
            # handler gives every stop signal its default action back), well
            # inside the 1 s its giving back may take: a fixed pause between
            # the two outran that second on a loaded machine.
            deadline = time.monotonic() + 5
            while _catches(proc.pid, s) and time.monotonic() < deadline:
                time.sleep(0.001)
    return send


def _quit(proc):
    proc.stdin.write(b'{"cmd":"quit"}\n')
    proc.stdin.flush()


def _end_of_input(proc):
    proc.stdin.close()


# A stop signal ends the process by that signal (a second one at once, by its
# own); the link's ends ("quit", end of input) end it with status 0.
_SIGNALS = [("a stop signal", _signals(signal.SIGTERM), -signal.SIGTERM),
            ("then another", _signals(signal.SIGTERM, signal.SIGINT), -signal.SIGINT)]
_LINK_ENDS = [("quit", _quit, 0), ("end of input", _end_of_input, 0)]
_STUCK_WAYS_OUT = [
    pytest.param(stuck, way_out, status, id=f"{stuck.__name__[1:]}-{name}")
    for stucks, ways in [((_stderr_full, _stderr_full_beside_the_link, _server_stopped), _SIGNALS),
                         ((_stderr_full_beside_the_link, _server_stopped), _LINK_ENDS)]
    for stuck in stucks for name, way_out, status in ways]


@pytest.mark.parametrize("stuck,way_out,status", _STUCK_WAYS_OUT)
def test_every_way_out_ends_the_engine_whatever_is_stuck(stuck, way_out, status):
    """What the engine gives back on its way out has a deadline (1 s): the
    process ends with its usual status even when giving back is stuck on the
    X server or on standard error."""
    server, display = xvfb.start()
    env = dict(os.environ, VEXLOR_TEST_QUIET="1", VEXLOR_NO_IPV6="1", DISPLAY=display)
    read_end, write_end = os.pipe()
    stderr = types.SimpleNamespace(read=os.fdopen(read_end, "rb", buffering=0), write=write_end)
    proc = subprocess.Popen([BIN, "--stdio", "--stun", ""], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=write_end, env=env)
    try:
        stuck(proc, display, server, stderr)
        way_out(proc)
        # Bound for a hang: giving back gives up after 1 s; without the
        # deadline the engine never ends.
        assert proc.wait(timeout=5) == status
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        stderr.read.close()
        os.close(write_end)
        server.send_signal(signal.SIGCONT)
        server.terminate()
        server.wait()


@pytest.mark.parametrize("way_out", ["quit", "end of input"])
def test_grab_toggles_with_the_server_stopped_leave_the_link_answering(way_out):
    """With the X server stopped every grab's thread waits on it; more grabs
    than may be finishing at once must not make the link wait with them."""
    server, display = xvfb.start()
    e = Engine(env={"VEXLOR_NO_IPV6": "1", "DISPLAY": display})
    try:
        e.wait_event("ready")
        server.send_signal(signal.SIGSTOP)
        for _ in range(12):
            e.send(dict(GRAB, id="k"))
            e.send({"cmd": "viewer-keyboard", "id": "k", "enabled": False})
        # Answered by the link itself ("status" asks the X server for the monitors).
        e.send({"cmd": "viewer-keyboard", "id": "probe", "enabled": False})
        e.wait_event("viewer-keyboard", where=lambda ev: ev["id"] == "probe")
        _leave_by_the_link(e, way_out)
    finally:
        e.stop()
        server.send_signal(signal.SIGCONT)
        server.terminate()
        server.wait()


def _leave_by_the_link(e, way_out):
    if way_out == "quit":
        e.send({"cmd": "quit"})
    else:
        e.proc.stdin.close()
    # Bound for a hang: giving back gives up after 1 s.
    assert e.wait_exit(timeout=5) == 0


@pytest.mark.parametrize("way_out", ["quit", "end of input"])
def test_an_engine_started_with_the_server_stopped_reads_its_input(way_out):
    """Start-up gives back what an earlier engine left lent of the keymap,
    which waits on the X server: it waits only so long, then "ready" goes out
    and the link reads."""
    with xvfb.stopped() as display:
        e = Engine(env={"VEXLOR_NO_IPV6": "1", "DISPLAY": display})
        try:
            e.wait_event("ready", timeout=10)
            _leave_by_the_link(e, way_out)
        finally:
            e.stop()
