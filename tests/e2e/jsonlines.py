"""Waiting for one JSON line of a child process (engine events, viewer reports)."""
import queue
import time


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
