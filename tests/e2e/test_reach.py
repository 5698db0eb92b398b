"""Reachability against real daemons in a home network of three namespaces
(router_net): STUN answers from coturn claimed on the sending socket, NAT-PMP
and UPnP mappings at miniupnpd, the port-mapping worker's time-outs and
shutdown without a router daemon, and the network watcher."""
import json
import os
import queue
import subprocess
import threading
import time

import pytest

import router_net
from jsonlines import wait_for
from router_net import LAN_HOST, WAN_HOST, WAN_ROUTER, DECLARED_EXTERNAL

DRIVER = os.environ.get("VEXLOR_REACH_DRIVER", os.path.join(os.path.dirname(__file__), "../../build/tests/e2e/reach_driver"))
PORT = 40000


class Driver:
    def __init__(self, ns, *args, env=None):
        full_env = dict(os.environ, SPDLOG_LEVEL="debug")
        full_env.update(env or {})
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, DRIVER, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1, env=full_env)
        self.lines, self.stderr_lines = queue.Queue(), []
        threading.Thread(target=self._out, daemon=True).start()
        threading.Thread(target=self._err, daemon=True).start()
        self.started = self.wait("started")

    def _out(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def _err(self):
        for line in self.proc.stderr:
            self.stderr_lines.append(line)

    def say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait(self, ev, timeout=10, where=lambda e: True, keep=None):
        return wait_for(self.lines, ev, timeout, where, "driver", self.stderr_lines, keep)

    def log_has(self, text):
        return any(text in l for l in self.stderr_lines)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def in_ns(ns, *cmd, **kw):
    return subprocess.run(["ip", "netns", "exec", ns, *cmd], capture_output=True, text=True, **kw)


def udp_reaches(net, port, payload=b"through the router"):
    """Sends one datagram from the WAN host to the router's WAN address and
    tells whether a socket on the LAN host's port got it."""
    script = (
        "import socket,sys;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
        f"s.bind(('{LAN_HOST}',{port}));print('bound',flush=True);sys.stdin.readline();s.settimeout(2)\n"
        "try:\n print(s.recvfrom(100)[0].decode())\nexcept Exception:\n print('nothing')")
    listener = subprocess.Popen(["ip", "netns", "exec", net.lan, "/usr/bin/python3", "-c", script],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    # The datagram goes only once the listener holds its port, and the
    # listener's wait counts from when it was sent (a loaded machine starts
    # python slowly, the sender's too).
    if listener.stdout.readline().strip() != "bound":
        listener.wait()
        return False
    in_ns(net.wan, "/usr/bin/python3", "-c",
          f"import socket;socket.socket(socket.AF_INET,socket.SOCK_DGRAM).sendto({payload!r},('{WAN_ROUTER}',{port}))")
    out, _ = listener.communicate("sent\n", timeout=30)
    return out.strip() == payload.decode()


def soap(net, action, args, service="urn:schemas-upnp-org:service:WANIPConnection:2", source=None):
    """One SOAP call from the LAN namespace (optionally from another source address)."""
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            f'<u:{action} xmlns:u="{service}">' + "".join(f"<{k}>{v}</{k}>" for k, v in args) +
            f"</u:{action}></s:Body></s:Envelope>")
    script = (
        "import http.client,sys,socket\n"
        f"c=http.client.HTTPConnection('{router_net.LAN_ROUTER}',5000,timeout=3"
        + (f",source_address=('{source}',0)" if source else "") + ")\n"
        f"c.request('POST','/ctl/IPConn',body={body!r},headers={{'Content-Type':'text/xml','SOAPAction':'\"{service}#{action}\"'}})\n"
        "r=c.getresponse();print(r.status);print(r.read().decode())")
    r = in_ns(net.lan, "/usr/bin/python3", "-c", script, timeout=10)
    status, _, text = r.stdout.partition("\n")
    return int(status or 0), text


def wait_until(check, seconds, what):
    router_net.wait_until(check, seconds, what)


# --- STUN -------------------------------------------------------------------------------------

def test_stun_answers_are_claimed_on_the_sending_socket(net):
    net.start_stun(3478)
    net.start_stun(19302)
    d = Driver(net.lan, "stun", f"{LAN_HOST}:{PORT}", f"{WAN_HOST}:3478", f"{WAN_HOST}:19302", "nowhere.invalid:3478")
    try:
        seen = {d.wait("stun")["server"] for _ in range(2)}
        assert seen == {f"{WAN_HOST}:3478", f"{WAN_HOST}:19302"}
        # The failed lookup may be logged after the answers of the others.
        wait_until(lambda: d.log_has("STUN 서버 nowhere.invalid:3478 주소를 찾지 못했다"), 10,
                   "the log line of the server without an address")
        # A wake-up starts a new cycle at once; the answers carry the router's WAN address.
        d.say("wake")
        e = d.wait("stun", timeout=3)
        assert e["mapped"].startswith(WAN_ROUTER + ":")
    finally:
        d.stop()


# --- NAT-PMP ----------------------------------------------------------------------------------

def test_natpmp_maps_renews_and_removes(net):
    daemon = net.start_miniupnpd(natpmp=True, upnp=False)
    d = Driver(net.lan, "map", f"{LAN_HOST}:{PORT}")
    try:
        d.say("on")
        mapped = d.wait("mapped", timeout=3)["addr"]
        host, port = mapped.rsplit(":", 1)
        assert host == DECLARED_EXTERNAL
        assert f"dport {port}" in net.nat_rules()
        assert udp_reaches(net, int(port))
        # miniupnpd grants the 60 s asked for (its lifetime limits are PCP's),
        # so the renewal comes after 30 s: the router sees it ask for the same
        # port, the mapping still works and nothing new is published.
        renewal = f"NAT-PMP port mapping request : {port}->{LAN_HOST}:{PORT} udp lifetime=60s"
        before = net.log("miniupnpd").count(renewal)
        wait_until(lambda: net.log("miniupnpd").count(renewal) > before, 40, "the NAT-PMP renewal at the router")
        assert udp_reaches(net, int(port))
        assert d.lines.empty()
        d.say("off")
        assert d.wait("mapped", timeout=3)["addr"] is None
        wait_until(lambda: d.log_has(f"공유기 UDP 포트 해제 확인: {PORT}"), 3, "removal")
        assert f"dport {port}" not in net.nat_rules()
        # A new session maps again; stopping removes before it returns.
        d.say("on")
        assert d.wait("mapped", timeout=3)["addr"] is not None
        d.say("stop")
        d.wait("stopped", timeout=5)
        assert f"dport {port}" not in net.nat_rules()
    finally:
        d.stop()
        net.stop_miniupnpd(daemon)


# --- UPnP -------------------------------------------------------------------------------------

@pytest.mark.parametrize("igd_v1", [False, True])
def test_upnp_maps_when_natpmp_is_off(net, igd_v1):
    daemon = net.start_miniupnpd(natpmp=False, upnp=True, igd_v1=igd_v1)
    d = Driver(net.lan, "map", f"{LAN_HOST}:{PORT}")
    try:
        d.say("on")
        mapped = d.wait("mapped", timeout=8)["addr"]
        assert mapped == f"{DECLARED_EXTERNAL}:{PORT}"
        want = "urn:schemas-upnp-org:service:WANIPConnection:" + ("1" if igd_v1 else "2")
        # The log comes by its own pipe: it may be read after the event.
        wait_until(lambda: d.log_has(f"UPnP 공유기를 찾았다: {want}"), 3, "the router's service in the log")
        assert f"dport {PORT}" in net.nat_rules()
        assert udp_reaches(net, PORT)
        d.say("off")
        assert d.wait("mapped", timeout=5)["addr"] is None
        wait_until(lambda: d.log_has(f"UPnP 포트 해제: {PORT}"), 3, "removal")
        assert f"dport {PORT}" not in net.nat_rules()
    finally:
        d.stop()
        net.stop_miniupnpd(daemon)


@pytest.mark.parametrize("natpmp", [True, False], ids=["natpmp", "upnp"])
def test_mapping_sessions_leave_no_descriptor_open(net, natpmp):
    daemon = net.start_miniupnpd(natpmp=natpmp, upnp=not natpmp)
    d = Driver(net.lan, "map", f"{LAN_HOST}:{PORT}")
    removed = f"공유기 UDP 포트 해제 확인: {PORT}" if natpmp else f"UPnP 포트 해제: {PORT}"
    try:
        for session in (1, 2, 3):
            d.say("on")
            assert d.wait("mapped", timeout=8)["addr"] is not None
            d.say("off")
            assert d.wait("mapped", timeout=5)["addr"] is None
            wait_until(lambda: sum(removed in l for l in d.stderr_lines) == session, 3, "removal")
        d.say("stop")
        assert d.wait("stopped", timeout=5)["fds"] == d.started["fds"]
    finally:
        d.stop()
        net.stop_miniupnpd(daemon)


OTHER = "192.168.77.3"


def other_host_maps(net, port):
    """Another LAN address maps `port` for itself by a SOAP call of its own."""
    status, text = soap(net, "AddPortMapping", [("NewRemoteHost", ""), ("NewExternalPort", port), ("NewProtocol", "UDP"),
                                                ("NewInternalPort", port), ("NewInternalClient", OTHER), ("NewEnabled", 1),
                                                ("NewPortMappingDescription", "other"), ("NewLeaseDuration", 600)],
                        source=OTHER)
    assert status == 200, text


def entry_client(net, port):
    status, text = soap(net, "GetSpecificPortMappingEntry",
                        [("NewRemoteHost", ""), ("NewExternalPort", port), ("NewProtocol", "UDP")])
    return text if status == 200 else None


@pytest.mark.parametrize("taken", ["before", "meanwhile"])
def test_upnp_never_moves_another_hosts_mapping(net, taken):
    # Secure mode off: the router would let anyone delete any mapping.
    subprocess.run(["ip", "-n", net.lan, "addr", "add", f"{OTHER}/24", "dev", net.lan_dev], check=True)
    daemon = net.start_miniupnpd(natpmp=False, upnp=True, secure=False)
    if taken == "before":
        other_host_maps(net, PORT)
    d = Driver(net.lan, "map", f"{LAN_HOST}:{PORT}")
    try:
        d.say("on")
        port = int(d.wait("mapped", timeout=8)["addr"].rsplit(":", 1)[1])
        if taken == "before":
            # The engine's own port was taken: the next candidate port.
            assert 49152 <= port <= 65151
            removal = f"UPnP 포트 해제: {port}"
        else:
            # The router forgets the lease (as after a reboot) and another host takes the port.
            assert port == PORT
            status, _ = soap(net, "DeletePortMapping", [("NewRemoteHost", ""), ("NewExternalPort", PORT),
                                                        ("NewProtocol", "UDP")])
            assert status == 200
            other_host_maps(net, PORT)
            removal = f"UPnP 포트 해제 응답 미확인({PORT})"
        d.say("off")
        d.wait("mapped", timeout=5)
        wait_until(lambda: d.log_has(removal), 3, "removal")
        assert f"<NewInternalClient>{OTHER}</NewInternalClient>" in (entry_client(net, PORT) or "")
    finally:
        d.stop()
        net.stop_miniupnpd(daemon)


def test_upnp_maps_from_a_second_address_in_secure_mode(net):
    # The engine bound to a second address of its interface: the router sees
    # the request come from that address, the one it is asked to map.
    second = "192.168.77.4"
    subprocess.run(["ip", "-n", net.lan, "addr", "add", f"{second}/24", "dev", net.lan_dev], check=True)
    daemon = net.start_miniupnpd(natpmp=False, upnp=True, secure=True)
    d = Driver(net.lan, "map", f"{second}:{PORT}")
    try:
        d.say("on")
        assert d.wait("mapped", timeout=8)["addr"] == f"{DECLARED_EXTERNAL}:{PORT}"
        assert f"{second}" in net.nat_rules()
        d.say("stop")
        d.wait("stopped", timeout=5)
        assert f"dport {PORT}" not in net.nat_rules()
    finally:
        d.stop()
        net.stop_miniupnpd(daemon)


# --- no router daemon ------------------------------------------------------------------------

def test_without_a_router_daemon_it_retries_and_stops_promptly(net):
    d = Driver(net.lan, "map", f"{LAN_HOST}:{PORT}")
    try:
        d.say("on")
        # One NAT-PMP time-out (0.9 s), one UPnP search (1.5 s), then NAT-PMP every 5 s.
        wait_until(lambda: d.log_has("UPnP도 쓰지 못함"), 5, "UPnP search to fail")
        wait_until(lambda: sum("포트 매핑을 만들거나 갱신하지 못함" in l for l in d.stderr_lines) >= 2, 9, "a retry")
        assert sum("UPnP도 쓰지 못함" in l for l in d.stderr_lines) == 1
        d.say("stop")
        assert d.wait("stopped", timeout=3)["ms"] < 1500
    finally:
        d.stop()


def test_a_public_bound_address_starts_no_worker(net):
    d = Driver(net.lan, "map", f"{WAN_HOST}:{PORT}")
    try:
        d.say("on")
        d.say("stop")
        assert d.wait("stopped", timeout=3)["ms"] < 100
    finally:
        d.stop()


# --- network watcher --------------------------------------------------------------------------

def test_watcher_ends_when_the_bound_address_goes_even_in_a_session(net):
    d = Driver(net.lan, "watch", LAN_HOST)
    try:
        d.say("sessions 1")
        time.sleep(3.5)
        subprocess.run(["ip", "-n", net.lan, "addr", "del", f"{LAN_HOST}/24", "dev", net.lan_dev], check=True)
        t0 = time.monotonic()
        seen = []
        e = d.wait("network-changed", timeout=8, keep=seen)
        assert e["reason"] == "묶은 IPv4 주소가 사라짐"
        if not any(x["ev"] == "release-input" for x in seen):
            d.wait("release-input", timeout=1)
        assert d.proc.wait(timeout=2) == 0
        assert 2.5 < time.monotonic() - t0 < 7
    finally:
        d.stop()


def test_watcher_waits_for_idle_when_the_default_route_moves(net):
    # A second link with its own address; the default route moves to it.
    dev = f"rx{net.tag}"
    subprocess.run(["ip", "link", "add", dev, "netns", net.lan, "type", "veth", "peer", "name", f"ry{net.tag}", "netns",
                    net.router], check=True)
    for ns, d_, a in ((net.lan, dev, "10.99.0.2/24"), (net.router, f"ry{net.tag}", "10.99.0.1/24")):
        subprocess.run(["ip", "-n", ns, "addr", "add", a, "dev", d_], check=True)
        subprocess.run(["ip", "-n", ns, "link", "set", d_, "up"], check=True)
    d = Driver(net.lan, "watch", LAN_HOST)
    try:
        d.say("sessions 1")
        subprocess.run(["ip", "-n", net.lan, "route", "replace", "default", "via", "10.99.0.1"], check=True)
        time.sleep(7)
        assert d.lines.empty() and d.proc.poll() is None
        d.say("sessions 0")
        e = d.wait("network-changed", timeout=8)
        assert e["reason"] == "기본 경로의 IPv4 주소가 바뀜"
        assert d.proc.wait(timeout=2) == 0
    finally:
        d.stop()


def test_watcher_sees_a_first_network_and_a_global_ipv6_address(net):
    # Started without a network (bound to 127.0.0.1): the first route ends it even in a session.
    # The event is written before the exit even when the writer runs only once a second.
    subprocess.run(["ip", "-n", net.lan, "route", "del", "default"], check=True)
    d = Driver(net.lan, "watch", "127.0.0.1", env={"VEXLOR_EVENTS_EVERY_MS": "1000"})
    try:
        d.say("sessions 1")
        time.sleep(3.5)
        assert d.lines.empty()
        subprocess.run(["ip", "-n", net.lan, "route", "add", "default", "via", router_net.LAN_ROUTER], check=True)
        assert d.wait("network-changed", timeout=8)["reason"] == "네트워크가 연결됨"
    finally:
        d.stop()
    # A global IPv6 address that appears while none was bound, once idle.
    d = Driver(net.lan, "watch", LAN_HOST)
    try:
        subprocess.run(["ip", "-n", net.lan, "addr", "add", "2001:db8:77::2/64", "dev", net.lan_dev, "nodad"], check=True)
        subprocess.run(["ip", "-n", net.lan, "-6", "route", "add", "default", "via", "2001:db8:77::1", "dev", net.lan_dev,
                        "onlink"], check=True)
        assert d.wait("network-changed", timeout=8)["reason"] == "IPv6 주소가 생김"
    finally:
        d.stop()
