"""Two network namespaces joined by a veth pair: the engine in one, the viewer
in the other. aiortc ignores loopback candidates, so the peers need a real
link; the namespaces keep every packet on this machine. Always removed."""
import contextlib
import os
import subprocess
import uuid


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def udp_counter(ns, name):
    """One of the kernel's UDP counters (/proc/net/snmp) in a network namespace:
    InDatagrams, RcvbufErrors, ..."""
    out = _ip("netns", "exec", ns, "cat", "/proc/net/snmp").stdout
    names, values = [line.split() for line in out.splitlines() if line.startswith("Udp:")][:2]
    return int(values[names.index(name)])


def unavailable():
    """Why network namespaces cannot be made here, or "" when they can."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    name = "vxprobe" + uuid.uuid4().hex[:6]
    try:
        r = _ip("netns", "add", name, check=False)
    except FileNotFoundError:
        return "the ip command is missing (Debian package iproute2)"
    if r.returncode != 0:
        return "ip netns add failed: " + r.stderr.strip()
    _ip("netns", "del", name, check=False)
    return ""


@contextlib.contextmanager
def pair(prefix="10.77.0"):
    tag = uuid.uuid4().hex[:6]
    host_ns, viewer_ns = f"vxh{tag}", f"vxv{tag}"
    try:
        _ip("netns", "add", host_ns)
        _ip("netns", "add", viewer_ns)
        _ip("link", "add", f"vh{tag}", "netns", host_ns, "type", "veth", "peer", "name", f"vv{tag}", "netns", viewer_ns)
        for ns, dev, addr in ((host_ns, f"vh{tag}", f"{prefix}.1"), (viewer_ns, f"vv{tag}", f"{prefix}.2")):
            _ip("-n", ns, "link", "set", "lo", "up")
            _ip("-n", ns, "addr", "add", f"{addr}/24", "dev", dev)
            _ip("-n", ns, "link", "set", dev, "up")
            # aioice resolves mDNS names through a multicast route.
            _ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", dev, check=False)
        yield {"host_ns": host_ns, "viewer_ns": viewer_ns, "host_ip": f"{prefix}.1", "viewer_ip": f"{prefix}.2",
               "host_dev": f"vh{tag}", "viewer_dev": f"vv{tag}"}
    finally:
        _ip("netns", "del", host_ns, check=False)
        _ip("netns", "del", viewer_ns, check=False)
