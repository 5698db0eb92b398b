"""Faults in the middle of a session with traffic (soak.py), each against an
engine that already had one session (the level of its descriptors and
threads) and followed by one more session that must work:

- the sound server killed and started again: video and input go on while it
  is gone, sound comes back;
- the X server killed and started again: "paused", then "started" again,
  input and clipboard come back;
- the viewer's link down for 10 s: the session survives, an upload whose end
  was in flight lands whole;
- the viewer's link down for good: the session closes as "disconnected", the
  upload in flight goes with its part file (no "file" event: the viewer's
  channel closed under it), the key and button the viewer held are let go;
- the router's daemon restarted (its mappings lost) while the session holds
  one: the mapping comes back;
- sessions mapped through UPnP one after another leave no descriptor behind.

Every session ends with nothing held, the original keymap, no part file and
every landed file whole (soak.Session.end)."""
import contextlib
import os
import time

import pytest

import faults
import netns
import router_net
from desktop import wait_until
from router_net import LAN_HOST, WAN_HOST
from soak import SECONDS, Host, aiortc, log, run_session, stop_host


@pytest.fixture
def host(desktop, link, tmp_path):
    """An engine after its first session."""
    h = Host(desktop, link["host_ns"], str(tmp_path), "--bind", link["host_ip"], "--fps", "30", "--kbps", "2000")
    try:
        run_session(h, aiortc(link["viewer_ns"]), SECONDS)
        yield h
    finally:
        h.engine.stop()


def next_session(host, ns):
    """The session after a fault works like any other; then the engine quits cleanly."""
    run_session(host, aiortc(ns), SECONDS)
    stop_host(host)


@pytest.mark.parametrize("fault", faults.ON_A_LINK, ids=lambda f: f.__name__)
def test_fault(host, link, fault):
    fault(host, link)
    next_session(host, link["viewer_ns"])


@pytest.fixture
def routed(desktop, tmp_path):
    """open(natpmp, upnp): miniupnpd with those protocols and an engine
    behind the router that maps its port while a session is open; (network,
    daemon, host, mapped)."""
    if reason := netns.unavailable():
        pytest.skip(reason)
    with router_net.home_network() as net:
        hosts = []

        def open_router(natpmp, upnp):
            net.start_stun(3478)
            daemon = net.start_miniupnpd(natpmp=natpmp, upnp=upnp)
            h = Host(desktop, net.lan, str(tmp_path), "--bind", LAN_HOST, "--udp-port", "40000",
                     "--stun", f"{WAN_HOST}:3478", env={"VEXLOR_PORT_MAPPING": "1"})
            hosts.append(h)
            return net, daemon, h, lambda: "dport 40000" in net.nat_rules()
        try:
            yield open_router
        finally:
            for h in hosts:
                h.engine.stop()
            log("miniupnpd:", net.log("miniupnpd")[-300:])


def test_router_daemon_restarted_while_a_mapping_is_held(routed):
    net, daemon, h, mapped = routed(natpmp=True, upnp=False)
    run_session(h, aiortc(net.wan), SECONDS)
    s = h.open(aiortc(net.wan))
    wait_until(mapped, 10, "the mapping")
    s.exchange(1)
    # A router that restarts forgets its mappings: no goodbye, no lease file.
    daemon.kill()
    net.stop_miniupnpd(daemon)
    with contextlib.suppress(FileNotFoundError):
        os.remove(os.path.join(net.tmp, "leases"))
    assert not mapped()
    daemon = net.start_miniupnpd(natpmp=True, upnp=False)
    restarted = time.monotonic()
    # NAT-PMP leases last 60 s; the engine renews at half of that.
    wait_until(mapped, 45, "the mapping back")
    back = time.monotonic() - restarted
    s.exchange(2)
    s.finish(SECONDS)
    s.end(mapping_back_s=round(back, 2))
    wait_until(lambda: not mapped(), 10, "the mapping removed after the session")
    next_session(h, net.wan)


def test_sessions_mapped_by_upnp(routed):
    """Sessions one after another, each mapped through UPnP and unmapped at
    its end, leave no descriptor behind."""
    net, daemon, h, mapped = routed(natpmp=False, upnp=True)
    for _ in range(3):
        s = h.open(aiortc(net.wan))
        wait_until(mapped, 15, "the UPnP mapping")
        s.exchange(1)
        s.finish(SECONDS)
        s.end()
        wait_until(lambda: not mapped(), 10, "the mapping removed after the session")
    stop_host(h)
