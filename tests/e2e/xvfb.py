"""A private Xvfb on a display number the server picks itself (-displayfd),
so that tests started side by side never race for one, and started again at
that number after it was ended."""
import contextlib
import os
import select
import signal
import socket
import subprocess
import tempfile

# How long a server may take to start: a loaded machine has taken over 10 s.
START_S = 60


def start(size="1920x1080"):
    """Starts Xvfb with one screen of `size` pixels; returns (process, ":N")
    once it accepts clients."""
    return _start([], size)


@contextlib.contextmanager
def stopped():
    """An Xvfb stopped (SIGSTOP) before the block, as a hung display server;
    yields its display, and continues and ends the server afterwards."""
    server, display = start()
    server.send_signal(signal.SIGSTOP)
    try:
        yield display
    finally:
        server.send_signal(signal.SIGCONT)
        server.terminate()
        server.wait()


def restart(display, held, size="1920x1080"):
    """Starts Xvfb again at the `display` of a server that was ended, whose
    number `held` (from hold_number) kept until now; returns the process once
    it accepts clients."""
    # While the number is held no server has it, so its lock file is one that
    # an ended server left behind (a killed server removes none; one that
    # picked its number writes none, so the file may be from a run long ago).
    # The process id in it may by now be another process's, which Xvfb takes
    # for a live server on this number: it would end at once.
    try:
        os.unlink(f"/tmp/.X{display[1:]}-lock")
    except FileNotFoundError:
        pass
    held.close()
    return _start([display], size)[0]


def _start(at, size):
    r, w = os.pipe()
    # Its messages go to a file, which a server that talks much cannot fill
    # up as it would a pipe that is not read.
    with tempfile.TemporaryFile() as log:
        # Without auto-repeat (-r) a key is down exactly as long as a viewer
        # holds it: the server would add presses whenever a loaded machine
        # stalls a release past the repeat delay (660 ms).
        proc = subprocess.Popen(["Xvfb", *at, "-displayfd", str(w), "-noreset", "-r", "-screen", "0",
                                 f"{size}x24", "-nolisten", "tcp"],
                                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=log)
        os.close(w)
        # The server writes its number once it accepts clients, also one it
        # was given, and then a line end; closing the pipe before the line end
        # has arrived makes its second write fail, and a server that cannot
        # write its display number ends itself. The pipe's end without a
        # number is the server's end.
        with os.fdopen(r) as f:
            started = select.select([f], [], [], START_S)[0]
            number = f.readline().strip() if started else ""
        if number:
            return proc, f":{number}"
        proc.kill()
        status = proc.wait()
        log.seek(0)
        messages = log.read().decode(errors="replace").strip()
    what = " ".join(["Xvfb", *at])
    if not started:
        raise RuntimeError(f"{what} did not start within {START_S} s: {messages}")
    raise RuntimeError(f"{what} ended with status {status}: {messages}")


def hold_number(display):
    """Keeps the number of a server that was ended, until the returned socket
    is closed (restart does): a server that another test starts meanwhile
    (-displayfd, the lowest free number) would take it, the engine would reach
    that server, and the restart would find its number taken. A server takes a
    number by binding its abstract socket name, which this binds in its
    place."""
    held = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    held.bind(f"\0/tmp/.X11-unix/X{display[1:]}")
    return held
