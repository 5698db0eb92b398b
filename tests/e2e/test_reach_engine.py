"""The engine behind a router (router_net): "netcheck" and "status" from its
own STUN answers, a viewer on the WAN side reaching it through the NAT, the
router mapping opened and closed with a session and on "quit", and the
network watcher ending the engine when its address goes."""
import signal
import subprocess

import pytest

import netns
import router_net
from engine import Engine
from peers import Viewer
from router_net import DECLARED_EXTERNAL, LAN_HOST, WAN_HOST, WAN_ROUTER

STUN_BOTH = f"{WAN_HOST}:3478,{WAN_HOST}:19302"


@pytest.fixture(params=[False, True], ids=["masquerade", "fully-random"])
def routed(request):
    if reason := netns.unavailable():
        pytest.skip(reason)
    with router_net.home_network(fully_random=request.param) as n:
        n.start_stun(3478)
        n.start_stun(19302)
        yield n, request.param


def netcheck(engine, id_):
    engine.send({"cmd": "netcheck", "id": id_})
    return engine.wait_event("netcheck", where=lambda e: e["id"] == id_)["nat"]


def offer(engine, viewer, sid):
    viewer.do(op="offer", trickle=True, channels=[["ctl", True]])
    o = viewer.wait("offer")
    engine.send({"cmd": "offer", "sid": sid, "sdp": o["sdp"]})
    answer = engine.wait_event("answer", where=lambda e: e["sid"] == sid)
    for c in o["candidates"]:
        engine.send({"cmd": "candidate", "sid": sid, "candidate": c})
    viewer.do(op="answer", sdp=answer["sdp"])
    return answer


def test_netcheck_status_and_a_viewer_through_the_nat(routed):
    net, fully_random = routed
    engine = Engine("--bind", LAN_HOST, "--stun", STUN_BOTH, netns=net.lan)
    viewer = None
    try:
        ready = engine.wait_event("ready")
        assert ready["srflx"] is None and ready["nat"] == "none"
        assert netcheck(engine, 1) == ("hard" if fully_random else "easy")
        engine.send({"cmd": "status"})
        status = engine.wait_event("status")
        assert status["srflx"].startswith(WAN_ROUTER + ":")
        if not fully_random:
            assert status["srflx"] == f"{WAN_ROUTER}:{ready['udp'].rsplit(':', 1)[1]}"
            viewer = Viewer(net.wan)
            answer = offer(engine, viewer, "s1")
            assert f"{WAN_ROUTER} {status['srflx'].rsplit(':', 1)[1]} typ srflx" in answer["sdp"]
            engine.wait_event("session", timeout=15, where=lambda e: e["state"] == "connected")
    finally:
        if viewer:
            viewer.stop()
        engine.stop()


@pytest.mark.parametrize("servers,kind", [(f"{WAN_HOST}:3478", "unknown"), ("", "none")])
def test_netcheck_with_one_server_or_none(net, servers, kind):
    net.start_stun(3478)
    engine = Engine("--bind", LAN_HOST, "--stun", servers, netns=net.lan)
    try:
        engine.wait_event("ready")
        assert netcheck(engine, 7) == kind
    finally:
        engine.stop()


def test_a_session_maps_the_port_and_closing_or_quitting_removes_it(net):
    daemon = net.start_miniupnpd(natpmp=True, upnp=False)
    engine = Engine("--bind", LAN_HOST, "--udp-port", "40000", env={"VEXLOR_PORT_MAPPING": "1"}, netns=net.lan)
    viewer = Viewer(net.wan)
    try:
        engine.wait_event("ready")
        assert "dport 40000" not in net.nat_rules()
        offer(engine, viewer, "s1")
        # The mapped address becomes a candidate of the open session.
        c = engine.wait_event("candidate", timeout=5, where=lambda e: e["sid"] == "s1")
        assert f"{DECLARED_EXTERNAL} " in c["candidate"] and "typ srflx" in c["candidate"]
        router_net.wait_until(lambda: any(f"공유기 연결 주소 {DECLARED_EXTERNAL}:" in l for l in engine.stderr_lines), 2,
                              "the mapped address in the log")
        assert "dport" in net.nat_rules()
        engine.send({"cmd": "close", "sid": "s1"})
        engine.wait_event("session", where=lambda e: e["state"] == "closed")
        router_net.wait_until(lambda: "dport" not in net.nat_rules(), 3, "removal after close")

        viewer.stop()
        viewer = Viewer(net.wan)
        offer(engine, viewer, "s2")
        router_net.wait_until(lambda: "dport" in net.nat_rules(), 3, "mapping of the second session")
        engine.send({"cmd": "quit"})
        assert engine.wait_exit(5) == 0
        # Removed before the process ended.
        assert "dport" not in net.nat_rules()
    finally:
        viewer.stop()
        engine.stop()
        net.stop_miniupnpd(daemon)


@pytest.mark.parametrize("router", ["answering", "stopped"])
def test_a_stop_signal_removes_the_mapping_within_the_bound(net, router):
    """SIGTERM gives the router its mapping back as "quit" does; a router that
    does not answer holds the exit no longer than giving back may take (1 s)."""
    daemon = net.start_miniupnpd(natpmp=False, upnp=True)
    engine = Engine("--bind", LAN_HOST, "--udp-port", "40000", env={"VEXLOR_PORT_MAPPING": "1"}, netns=net.lan)
    viewer = Viewer(net.wan)
    try:
        engine.wait_event("ready")
        offer(engine, viewer, "s1")
        router_net.wait_until(lambda: "dport 40000" in net.nat_rules(), 8, "the UPnP mapping")
        if router == "stopped":
            daemon.send_signal(signal.SIGSTOP)
        engine.proc.send_signal(signal.SIGTERM)
        # Bound for a hang: the way out gives up on the router after 1 s.
        assert engine.wait_exit(3) == -signal.SIGTERM
        if router == "answering":
            assert "dport 40000" not in net.nat_rules()
    finally:
        daemon.send_signal(signal.SIGCONT)
        viewer.stop()
        engine.stop()
        net.stop_miniupnpd(daemon)


def test_the_engine_restarts_itself_when_its_address_goes(net):
    engine = Engine("--stun", "", netns=net.lan, env={"VEXLOR_NO_IPV6": "1"})
    viewer = Viewer(net.wan)
    try:
        ready = engine.wait_event("ready")
        assert ready["udp"].startswith(LAN_HOST + ":")
        offer(engine, viewer, "s1")
        subprocess.run(["ip", "-n", net.lan, "addr", "del", f"{LAN_HOST}/24", "dev", net.lan_dev], check=True)
        e = engine.wait_event("network-changed", timeout=8)
        assert e == {"ev": "network-changed", "reason": "묶은 IPv4 주소가 사라짐"}
        assert engine.wait_exit(3) == 0
    finally:
        viewer.stop()
        engine.stop()
