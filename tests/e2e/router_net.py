"""A home network in three namespaces: a LAN host for the engine
(192.168.77.2/24, default route via .1), a router (LAN 192.168.77.1, WAN
203.0.113.1, forwarding, nftables masquerade toward the WAN with miniupnpd's
chains) and a WAN host (203.0.113.2) for STUN servers and viewers. The
daemons run from configuration files of the test's own and are stopped by
pid; the namespaces are always removed. Nothing leaves them."""
import contextlib
import os
import shutil
import signal
import subprocess
import tempfile
import time
import uuid

LAN_HOST, LAN_ROUTER = "192.168.77.2", "192.168.77.1"
WAN_ROUTER, WAN_HOST = "203.0.113.1", "203.0.113.2"
# miniupnpd refuses reserved WAN addresses; this one appears only inside its
# protocol answers (the WAN host has no route to it).
DECLARED_EXTERNAL = "45.67.89.10"


def _run(*cmd, check=True, ns=None):
    if ns:
        cmd = ("ip", "netns", "exec", ns, *cmd)
    return subprocess.run(cmd, check=check, capture_output=True, text=True)


def ruleset(wan_dev, fully_random=False):
    masq = "masquerade fully-random" if fully_random else "masquerade"
    return f"""
table inet filter {{
  chain forward {{ type filter hook forward priority 0; policy accept; jump miniupnpd; }}
  chain miniupnpd {{ }}
  chain prerouting {{ type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }}
  chain postrouting {{ type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; oifname "{wan_dev}" {masq}; }}
  chain prerouting_miniupnpd {{ }}
  chain postrouting_miniupnpd {{ }}
}}
"""


class Network:
    def __init__(self, tag, tmp):
        self.tag, self.tmp = tag, tmp
        self.lan, self.router, self.wan = f"vxrl{tag}", f"vxrr{tag}", f"vxrw{tag}"
        self.lan_dev, self.router_lan_dev = f"rl{tag}", f"rr{tag}"
        self.router_wan_dev, self.wan_dev = f"ro{tag}", f"rw{tag}"
        self.procs = []

    # --- set-up -------------------------------------------------------------------------------
    def build(self, fully_random=False):
        for ns in (self.lan, self.router, self.wan):
            _run("ip", "netns", "add", ns)
            _run("ip", "-n", ns, "link", "set", "lo", "up")
        _run("ip", "link", "add", self.lan_dev, "netns", self.lan, "type", "veth", "peer", "name", self.router_lan_dev,
             "netns", self.router)
        _run("ip", "link", "add", self.router_wan_dev, "netns", self.router, "type", "veth", "peer", "name", self.wan_dev,
             "netns", self.wan)
        for ns, dev, addr in ((self.lan, self.lan_dev, LAN_HOST), (self.router, self.router_lan_dev, LAN_ROUTER),
                              (self.router, self.router_wan_dev, WAN_ROUTER), (self.wan, self.wan_dev, WAN_HOST)):
            _run("ip", "-n", ns, "addr", "add", f"{addr}/24", "dev", dev)
            _run("ip", "-n", ns, "link", "set", dev, "up")
        _run("ip", "-n", self.lan, "route", "add", "default", "via", LAN_ROUTER)
        # SSDP searches leave by the LAN link.
        _run("ip", "-n", self.lan, "route", "add", "224.0.0.0/4", "dev", self.lan_dev)
        _run("ip", "-n", self.router, "route", "add", "224.0.0.0/4", "dev", self.router_lan_dev)
        _run("ip", "-n", self.wan, "route", "add", "224.0.0.0/4", "dev", self.wan_dev)
        _run("sysctl", "-qw", "net.ipv4.ip_forward=1", ns=self.router)
        self.set_masquerade(fully_random)

    def set_masquerade(self, fully_random):
        path = os.path.join(self.tmp, "router.nft")
        with open(path, "w") as f:
            f.write(ruleset(self.router_wan_dev, fully_random))
        _run("nft", "flush", "ruleset", ns=self.router)
        _run("nft", "-f", path, ns=self.router)

    def clear_upnp_chains(self):
        for chain in ("miniupnpd", "prerouting_miniupnpd", "postrouting_miniupnpd"):
            _run("nft", "flush", "chain", "inet", "filter", chain, ns=self.router, check=False)

    def nat_rules(self):
        return _run("nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd", ns=self.router).stdout

    # --- daemons -----------------------------------------------------------------------------
    def _start(self, ns, cmd, name):
        log = open(os.path.join(self.tmp, f"{name}.log"), "w")
        p = subprocess.Popen(["ip", "netns", "exec", ns, *cmd], stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def stop(self, p):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p in self.procs:
            self.procs.remove(p)

    def start_stun(self, port):
        name = f"turn{port}"
        p = self._start(self.wan, ["turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                                   "--no-rfc5780", "-L", WAN_HOST, "-p", str(port), "--no-stdout-log", "--simple-log",
                                   "-l", os.path.join(self.tmp, f"{name}.turnlog"),
                                   "--pidfile", os.path.join(self.tmp, f"{name}.pid"),
                                   "--userdb", os.path.join(self.tmp, f"{name}.db")], name)
        wait_until(lambda: f"{port}" in _run("ss", "-lun", ns=self.wan).stdout, 5, f"STUN server on {port}")
        return p

    def start_miniupnpd(self, natpmp=True, upnp=True, secure=False, igd_v1=False):
        conf = os.path.join(self.tmp, "miniupnpd.conf")
        lines = [f"ext_ifname={self.router_wan_dev}", f"listening_ip={self.router_lan_dev}", f"ext_ip={DECLARED_EXTERNAL}",
                 "port=5000", f"enable_natpmp={'yes' if natpmp else 'no'}", f"enable_upnp={'yes' if upnp else 'no'}",
                 f"secure_mode={'yes' if secure else 'no'}", "system_uptime=yes", "notify_interval=60",
                 "uuid=3d3cec3a-8cf0-11e0-98ee-001a6b3ecb7e", f"lease_file={self.tmp}/leases",
                 "allow 1024-65535 192.168.77.0/24 1024-65535", "deny 0-65535 0.0.0.0/0 0-65535"]
        if igd_v1:
            lines.append("force_igd_desc_v1=yes")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        p = self._start(self.router, ["miniupnpd", "-f", conf, "-d", "-P", os.path.join(self.tmp, "miniupnpd.pid")],
                        "miniupnpd")
        want = "5351" if natpmp else ":5000"
        wait_until(lambda: want in _run("ss", "-lnu" if natpmp else "-lnt", ns=self.router).stdout, 5, "miniupnpd")
        return p

    def stop_miniupnpd(self, p):
        self.stop(p)
        self.clear_upnp_chains()

    def log(self, name):
        try:
            with open(os.path.join(self.tmp, f"{name}.log")) as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        for p in list(self.procs):
            self.stop(p)
        for ns in (self.lan, self.router, self.wan):
            _run("ip", "netns", "del", ns, check=False)


def wait_until(check, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


@contextlib.contextmanager
def home_network(fully_random=False):
    tmp = tempfile.mkdtemp(prefix="vexlor-reach-")
    net = Network(uuid.uuid4().hex[:6], tmp)
    try:
        net.build(fully_random)
        yield net
    finally:
        net.close()
        shutil.rmtree(tmp, ignore_errors=True)
