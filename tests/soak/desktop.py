"""The soak's own desktop: an Xvfb and a PulseAudio null sink, each of which
a run may kill and start again at the same display and socket, and what the X
server says about held keys, held buttons and its keymap."""
import ctypes
import os
import signal
import subprocess
import time

import xvfb


def wait_until(check, seconds, what):
    """Polls check until it returns a true value; that value, or an AssertionError."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {seconds} s waiting for {what}")
        time.sleep(0.05)


def _ok(cmd, env):
    return subprocess.run(cmd, capture_output=True, env=env, timeout=10).returncode == 0


class Desktop:
    def __init__(self, tmp):
        self.tmp = tmp
        self.held_number = None
        self.sound = None
        # Each start waits until the server says itself that it accepts
        # clients, or fails with what it said when it ended.
        self.xvfb, self.display = xvfb.start()
        self.start_sound()
        os.environ["DISPLAY"] = self.display
        os.environ["PULSE_SERVER"] = self.pulse_server
        self.original_keymap = self.keymap()

    # --- X server -------------------------------------------------------------------------------
    def kill_x(self):
        """Ends the X server as a crash would, keeping its display number."""
        self.xvfb.send_signal(signal.SIGKILL)
        self.xvfb.wait()
        self.held_number = xvfb.hold_number(self.display)

    def _release_number(self):
        if self.held_number:
            self.held_number.close()
            self.held_number = None

    def restart_x(self):
        held, self.held_number = self.held_number, None
        self.xvfb = xvfb.restart(self.display, held)

    # --- sound server ---------------------------------------------------------------------------
    @property
    def pulse_server(self):
        return f"unix:{self.tmp}/native"

    def start_sound(self):
        env = dict(os.environ, HOME=self.tmp, XDG_RUNTIME_DIR=self.tmp)
        self.sound = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "-L", f"module-native-protocol-unix socket={self.tmp}/native auth-anonymous=1",
             "-L", "module-null-sink sink_name=soak rate=48000 channels=2", "-L", "module-always-sink"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env = dict(os.environ, PULSE_SERVER=self.pulse_server)
        # A loaded machine starts it late: the wait ends when it answers or ends, with a long outer bound.
        wait_until(lambda: self.sound.poll() is not None or _ok(["pactl", "info"], env), 60, "PulseAudio")
        if self.sound.poll() is not None:
            raise AssertionError(f"PulseAudio ended with status {self.sound.returncode}")

    def kill_sound(self):
        self.sound.send_signal(signal.SIGKILL)
        self.sound.wait()

    def tone(self, seconds):
        """A 1 kHz tone at half scale into the null sink; the player process."""
        path = os.path.join(self.tmp, f"tone-{seconds}.wav")
        if not os.path.exists(path):
            subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", path, "synth", str(seconds), "sine", "1000",
                            "vol", "0.5"], check=True)
        return subprocess.Popen(["paplay", path], env=dict(os.environ, PULSE_SERVER=self.pulse_server),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # --- what the X server holds ----------------------------------------------------------------
    def keymap(self):
        return subprocess.run(["xmodmap", "-display", self.display, "-pke"], capture_output=True, text=True,
                              check=True, timeout=10).stdout

    def held(self):
        """(keycodes down, pointer buttons down) on the core devices."""
        x = _xlib()
        d = x.XOpenDisplay(self.display.encode())
        assert d, f"cannot open {self.display}"
        try:
            keys = ctypes.create_string_buffer(32)
            x.XQueryKeymap(d, keys)
            down = [i * 8 + b for i, byte in enumerate(keys.raw) for b in range(8) if byte & (1 << b)]
            root = x.XDefaultRootWindow(d)
            w = ctypes.c_ulong()
            n = ctypes.c_int()
            mask = ctypes.c_uint()
            x.XQueryPointer(d, root, ctypes.byref(w), ctypes.byref(w), ctypes.byref(n), ctypes.byref(n),
                            ctypes.byref(n), ctypes.byref(n), ctypes.byref(mask))
            # Button1Mask .. Button5Mask
            buttons = [b for b in range(1, 6) if mask.value & (1 << (7 + b))]
            return down, buttons
        finally:
            x.XCloseDisplay(d)

    def close(self):
        self._release_number()
        for p in (self.sound, self.xvfb):
            if p and p.poll() is None:
                p.kill()
                p.wait()


_lib = None


def _xlib():
    global _lib
    if _lib is None:
        _lib = ctypes.cdll.LoadLibrary("libX11.so.6")
        _lib.XOpenDisplay.restype = ctypes.c_void_p
        _lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        _lib.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        _lib.XDefaultRootWindow.restype = ctypes.c_ulong
        _lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        _lib.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
        _lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return _lib
