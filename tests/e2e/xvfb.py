"""A private Xvfb on a display number the server picks itself (-displayfd),
so that tests started side by side never race for one."""
import os
import socket
import subprocess


def start(size="1920x1080"):
    """Starts Xvfb with one screen of `size` pixels; returns (process, ":N")."""
    r, w = os.pipe()
    # Without auto-repeat (-r) a key is down exactly as long as a viewer holds
    # it: the server would add presses whenever a loaded machine stalls a
    # release past the repeat delay (660 ms).
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-noreset", "-r", "-screen", "0", f"{size}x24",
                             "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    # The server writes the number and then a line end; closing the pipe
    # before the line end has arrived makes its second write fail, and a
    # server that cannot write its display number ends itself.
    with os.fdopen(r) as f:
        number = f.readline().strip()
    if not number:
        proc.kill()
        proc.wait()
        raise RuntimeError("Xvfb did not start")
    return proc, f":{number}"


def hold_number(display):
    """Keeps the number of a server that was ended, until the returned socket
    is closed: a server that another test starts meanwhile (-displayfd, the
    lowest free number) would take it, the engine would reach that server,
    and the restart would find its number taken. A server takes a number by
    binding its abstract socket name, which this binds in its place."""
    held = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    held.bind(f"\0/tmp/.X11-unix/X{display[1:]}")
    return held
