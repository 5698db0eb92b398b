"""Waiting for one JSON line of a child process (engine events, viewer reports),
and the standard error of the children a test started, for its failure report."""
import queue
import time

# (who, stderr lines) of every engine and viewer started since the last test
# ended: a failed test shows what each wrote last (failure_logs.py).
CHILDREN = []


def keep_stderr(who, lines):
    CHILDREN.append((who, lines))


def wait_for(lines, ev, timeout, where, who, stderr_lines, keep=None):
    """Takes lines from the queue until one has "ev" == ev and satisfies where.
    A None in the queue means the child's output ended."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"{who}: no {ev!r}; stderr:\n" + "".join(stderr_lines[-30:]))
        try:
            item = lines.get(timeout=left)
        except queue.Empty:
            continue
        if item is None:
            raise EOFError(f"{who} ended before {ev!r}; stderr:\n" + "".join(stderr_lines[-30:]))
        if keep is not None:
            keep.append(item)
        if item.get("ev") == ev and where(item):
            return item
