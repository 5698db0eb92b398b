"""Drives a vexlor-host process the way the desktop application does: JSON
command lines on its standard input, JSON event lines from its standard
output."""
import json
import os
import queue
import re
import subprocess
import threading

from jsonlines import keep_stderr, wait_for

BIN = os.environ.get("VEXLOR_HOST_BIN", os.path.join(os.path.dirname(__file__), "../../build/vexlor-host"))


def screen_size():
    """The X screen's size in pixels (the environment's Xvfb may be wider than one monitor)."""
    out = subprocess.run(["xdpyinfo"], capture_output=True, text=True, check=True).stdout
    w, h = re.search(r"dimensions:\s+(\d+)x(\d+) pixels", out).groups()
    return int(w), int(h)


def run(args, timeout=10, env=None):
    return subprocess.run([BIN, *args], capture_output=True, text=True, timeout=timeout, env=env)


class Engine:
    def __init__(self, *args, env=None, netns=None, preexec_fn=None):
        """`preexec_fn`: run in the child before the engine starts (process settings it keeps)."""
        full_env = dict(os.environ)
        full_env.update({"VEXLOR_TEST_QUIET": "1"})
        full_env.update(env or {})
        cmd = [BIN, "--stdio", "--stun", "", *args]
        if netns:
            cmd = ["ip", "netns", "exec", netns, *cmd]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=full_env, text=True, bufsize=1, preexec_fn=preexec_fn)
        self.events = queue.Queue()
        self.raw_lines = []
        self.stderr_lines = []
        keep_stderr("the engine", self.stderr_lines)
        threading.Thread(target=self._read_events, daemon=True).start()
        threading.Thread(target=self._read_stderr, daemon=True).start()

    def _read_events(self):
        for line in self.proc.stdout:
            self.raw_lines.append(line)
            self.events.put(json.loads(line))
        self.events.put(None)

    def _read_stderr(self):
        for line in self.proc.stderr:
            self.stderr_lines.append(line)

    def send(self, obj):
        self.send_line(json.dumps(obj))

    def send_line(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait_event(self, ev, timeout=10, where=lambda e: True, keep=None):
        return wait_for(self.events, ev, timeout, where, "engine", self.stderr_lines, keep)

    def thread_names(self):
        """The names of the engine's threads now."""
        names = []
        for task in os.listdir(f"/proc/{self.proc.pid}/task"):
            try:
                names.append(open(f"/proc/{self.proc.pid}/task/{task}/comm").read().strip())
            except OSError:
                pass  # ended meanwhile
        return names

    def wait_exit(self, timeout=5):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
