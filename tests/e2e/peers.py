"""The aiortc viewer as a child process in the viewer's namespace."""
import json
import os
import queue
import subprocess
import threading

from jsonlines import keep_stderr, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
# A viewer's start-up until its offer (Python with aiortc and PyAV, or
# Chromium): on a loaded machine it took over 15 s, Chromium's over 20 s.
OFFER_WITHIN = 40


class Viewer:
    # How long a viewer may take to end after "quit" before it is killed.
    quit_wait = 3

    def __init__(self, netns, script=os.path.join(HERE, "viewer.py"), command=None, env=None):
        """Runs `script` with Debian's python, or `command` (a list) when given."""
        command = command or ["/usr/bin/python3", script]
        self.proc = subprocess.Popen(["ip", "netns", "exec", netns, *command],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, bufsize=1, env=env)
        self.reports = queue.Queue()
        self.stderr_lines = []
        keep_stderr("the viewer", self.stderr_lines)
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self.stderr_lines.extend(self.proc.stderr), daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.reports.put(json.loads(line))
        self.reports.put(None)

    def do(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def wait(self, ev, timeout=None, where=lambda r: True, keep=None):
        if timeout is None:
            timeout = OFFER_WITHIN if ev == "offer" else 15
        return wait_for(self.reports, ev, timeout, where, "viewer", self.stderr_lines, keep)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.do(op="quit")
                self.proc.wait(timeout=self.quit_wait)
            except Exception:
                self.proc.kill()
                self.proc.wait()


def ctl_messages(viewer, t, timeout=10, keep=None):
    """Waits for a "ctl" message of type t and returns it parsed (the reports
    before it, and it, go to `keep` when given)."""
    r = viewer.wait("message", timeout=timeout, keep=keep,
                    where=lambda r: r["label"] == "ctl" and "text" in r and json.loads(r["text"]).get("t") == t)
    return json.loads(r["text"])
