#!/usr/bin/python3
# Interop tests: our peer connection (driven by webrtc_interop_driver) against
# aiortc 1.4.0 or headless Chromium, each in its own network namespace joined
# by a veth pair. Usage: interop.py aiortc|chromium <driver>.
# Exits 77 (skipped) when network namespaces cannot be made or the peer is
# not installed.
import json
import shutil
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


class Netns:
    def __init__(self, default_route=False, loss_percent=0):
        self.default_route = default_route
        self.loss_percent = loss_percent
        tag = str(os.getpid() % 100000)
        self.a, self.b = "vxia" + tag, "vxib" + tag
        self.ea, self.eb = "via" + tag, "vib" + tag
        self.addr_a, self.addr_b = "10.231.7.1", "10.231.7.2"

    def __enter__(self):
        try:
            sh("ip", "netns", "add", self.a)
        except (subprocess.CalledProcessError, FileNotFoundError) as e:
            print("SKIP: ip netns not permitted here:", getattr(e, "stderr", e))
            sys.exit(77)
        try:
            sh("ip", "netns", "add", self.b)
            sh("ip", "link", "add", self.ea, "netns", self.a, "type", "veth", "peer", "name", self.eb, "netns", self.b)
            for ns, dev, addr in ((self.a, self.ea, self.addr_a), (self.b, self.eb, self.addr_b)):
                sh("ip", "-n", ns, "link", "set", "lo", "up")
                sh("ip", "-n", ns, "addr", "add", addr + "/24", "dev", dev)
                sh("ip", "-n", ns, "link", "set", dev, "up")
                sh("ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", dev)
            if self.default_route:
                sh("ip", "-n", self.b, "route", "add", "default", "via", self.addr_a)
            if self.loss_percent:
                # Random loss on what our side sends (media, and everything else).
                rules = ("table inet vxloss {\n chain out {\n  type filter hook output priority 0;\n"
                         "  meta l4proto udp numgen random mod 100 < %d drop\n }\n}\n" % self.loss_percent)
                subprocess.run(["ip", "netns", "exec", self.a, "nft", "-f", "-"], input=rules, text=True, check=True)
        except Exception:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        sh("ip", "netns", "del", self.a, check=False)
        sh("ip", "netns", "del", self.b, check=False)


class Reader(threading.Thread):
    def __init__(self, stream, name):
        super().__init__(daemon=True)
        self.stream, self.name, self.lines, self.cv = stream, name, [], threading.Condition()

    def run(self):
        for line in self.stream:
            line = line.rstrip("\n")
            sys.stderr.write(f"[{self.name}] {line[:200]}\n")
            with self.cv:
                self.lines.append((time.monotonic(), line))
                self.cv.notify_all()

    def wait_for(self, pred, timeout):
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                for t, line in self.lines:
                    if pred(line):
                        return t, line
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)


def peer_command(kind, mode, options):
    if kind == "aiortc":
        return ["/usr/bin/python3", os.path.join(HERE, "aiortc_peer.py"), mode]
    return ["node", os.path.join(HERE, "chromium_peer.js"), mode] + options


def make_clip(frames=60, gop=30):
    """A test pattern, H.264 baseline with access unit delimiters, and the
    luma digests of its frames as FFmpeg decodes them."""
    import av  # python3-av
    import hashlib
    path = os.path.join(TMP, "clip.h264")
    sh("ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30",
       "-frames:v", str(frames), "-c:v", "libx264", "-profile:v", "baseline", "-bf", "0", "-g", str(gop),
       "-pix_fmt", "yuv420p",
       "-x264-params", "aud=1:repeat-headers=1", "-f", "h264", "-y", path)
    digests = []
    with av.open(path) as c:
        for f in c.decode(video=0):
            digests.append(hashlib.md5(f.to_ndarray(format="yuv420p")[: f.height].tobytes()).hexdigest())
    return path, digests


def make_opus():
    """One second of a 440 Hz tone as 10 ms Opus packets, length-prefixed."""
    import av
    import numpy as np
    import struct
    c = av.CodecContext.create("libopus", "w")
    c.sample_rate, c.layout, c.format = 48000, "stereo", "s16"
    c.bit_rate = 64000
    c.options = {"frame_duration": "10"}
    c.open()
    packets = []
    for i in range(100):
        t = (np.arange(480) + i * 480) / 48000.0
        s = (np.sin(2 * np.pi * 440 * t) * 8000).astype(np.int16)
        f = av.AudioFrame.from_ndarray(np.stack([s, s], axis=1).reshape(1, -1), format="s16", layout="stereo")
        f.sample_rate, f.pts = 48000, i * 480
        packets += [bytes(p) for p in c.encode(f)]
    packets += [bytes(p) for p in c.encode(None)]
    path = os.path.join(TMP, "tone.opus-packets")
    with open(path, "wb") as out:
        for p in packets:
            out.write(struct.pack(">H", len(p)) + p)
    return path, len(packets)


def run(driver, kind, mode, default_route=False, options=()):
    extra = []
    if mode in ("media", "media-loss"):
        clip, digests = make_clip(*((150, 15) if mode == "media-loss" else (60, 30)))
        tone, n_packets = make_opus()
        extra = ["--h264", clip, "--opus", tone]
    with Netns(default_route, 5 if mode == "media-loss" else 0) as ns:
        drv = subprocess.Popen(["ip", "netns", "exec", ns.a, driver, ns.addr_a + ":0", "40"] + extra,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        peer = subprocess.Popen(["ip", "netns", "exec", ns.b] + peer_command(kind, mode, list(options)),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=peer_env())
        dr, pr = Reader(drv.stdout, "driver"), Reader(peer.stdout, kind)
        dr.start()
        pr.start()
        try:
            got_offer = pr.wait_for(lambda l: l.startswith('{"offer"'), 30)
            assert got_offer, "no offer from " + kind
            offer = json.loads(got_offer[1])["offer"]
            if kind == "chromium":
                # The three ways Chromium shows itself: no host candidates,
                # ".local" names, real addresses.
                if not default_route:
                    assert "a=candidate:" not in offer, offer
                elif "--real-addresses" in options:
                    assert ns.addr_b + " " in offer, offer
                else:
                    assert ".local " in offer, offer
            drv.stdin.write(offer.replace("\r\n", "\n") + "END\n")
            drv.stdin.flush()
            got = dr.wait_for(lambda l: l == "END", 10)
            assert got, "no answer from the driver"
            lines = [l for _, l in dr.lines]
            answer = "\r\n".join(lines[lines.index("ANSWER") + 1:lines.index("END")]) + "\r\n"
            peer.stdin.write(json.dumps({"answer": answer}) + "\n")
            peer.stdin.flush()
            res = pr.wait_for(lambda l: l.startswith('{"result"'), 60)
            assert res, "no result from aiortc"
            result = json.loads(res[1])["result"]
            if mode == "media" and kind == "chromium":
                assert dr.wait_for(lambda l: l == "EV sent-frames 60", 2), "the driver did not send the clip"
                print("negotiated SRTP profile:", result.get("srtpCipher"), flush=True)
                assert result.get("framesDecoded", 0) >= 59, result
                return
            if mode == "media-loss":
                got = result.get("frames", {})
                assert dr.wait_for(lambda l: l == "EV sent-frames 150", 1), "the driver did not send the clip"
                egress = [l for _, l in dr.lines if l.startswith("EV egress 0 ")]
                assert egress, "no egress statistics for the video"
                nacks = max(int(l.split()[6]) for l in egress)
                print("video egress:", egress[-1], flush=True)
                assert nacks > 0, egress
                # Retransmissions repair most of the loss: a loss the receiver cannot
                # see (the first packets) or a lost retransmission spoils at most the
                # rest of one 15-frame group.
                good = [i for i, d in got.items() if d == digests[int(i)]]
                print("frames decoded %d, identical %d of 150" % (len(got), len(good)), flush=True)
                assert len(good) >= 120, (len(good), sorted(got, key=int))
                return
            if mode == "media":
                got = result.get("frames", {})
                assert dr.wait_for(lambda l: l == "EV sent-frames 60", 2), "the driver did not send the clip"
                # aiortc decodes a frame when the next one begins: the last may be missing.
                assert len(got) >= 59, (len(got), sorted(got, key=int))
                for idx, digest in got.items():
                    assert digest == digests[int(idx)], ("frame", idx, "differs")
                assert dr.wait_for(lambda l: l == "EV sent-packets %d" % n_packets, 1), "the driver did not send the tone"
                audio = result.get("audio", {})
                # aiortc's audio jitter buffer starts late and may skip a few.
                assert audio.get("frames", 0) >= 0.9 * n_packets, (audio, n_packets)
                assert audio.get("samples") == 480 * audio.get("frames"), audio
                return
            if mode == "tamper":
                err = dr.wait_for(lambda l: l.startswith("ERR"), 10)
                events = [l for _, l in dr.lines]
                assert err, "the driver reported no error for a tampered fingerprint"
                assert not any(l.startswith("EV open") for l in events), events
                assert not result.get("ctl_open"), result
                return
            assert "error" not in result, result
            if "nominated" in result:
                assert result["nominated"], result
            for key in ("open", "text_echo", "binary_echo", "unordered_echo"):
                assert result.get(key), (key, result)
            assert result.get("bulk_bytes") == 32 * 65536, result
            closed = pr.wait_for(lambda l: l.startswith('{"closed"'), 10)
            assert closed, "aiortc did not close"
            disc = dr.wait_for(lambda l: l == "EV ice Disconnected", 5)
            assert disc, "no Disconnected after the peer closed"
            assert disc[0] - closed[0] < 2.0, f"Disconnected came {disc[0] - closed[0]:.2f}s after close"
            events = [l for _, l in dr.lines]
            assert "EV connected" in events, events
            assert any(l.endswith(" ctl") and l.startswith("EV open") for l in events)
            assert any(l.endswith(" mouse") and l.startswith("EV open") for l in events)
            bulk = [l for l in events if l.startswith("EV bulk accepted ")]
            assert bulk and bulk[0].split()[3] == "32", events
            buffered_after = int(bulk[0].split()[5])
            assert "EV oversize error" in events, events
            lows = [l for l in events if l.startswith("EV low")]
            # One event per downward crossing of the 256 KiB threshold.
            assert len(lows) == (1 if buffered_after > 256 * 1024 else 0), (lows, buffered_after)
            extra = [l for l in events if l.startswith("EV open") and l.endswith(" extra")]
            assert extra, events
            extra_id = extra[0].split()[2]
            assert f"EV close {extra_id}" in events, events
        finally:
            for p in (drv, peer):
                if p.poll() is None:
                    p.kill()
                p.wait()


def peer_env():
    env = dict(os.environ)
    tmp = os.path.join(TMP, "peer-tmp")
    os.makedirs(tmp, exist_ok=True)
    env["TMPDIR"] = tmp
    env["HOME"] = tmp
    env.setdefault("VEXLOR_PLAYWRIGHT", PLAYWRIGHT)
    return env


TMP = "/tmp/vexlor-webrtc-interop-%d" % os.getpid()
# playwright-core as scripts/deps installs it for the end-to-end tests.
PLAYWRIGHT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e", "chromium")


def main():
    kind, driver = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0:
        print("SKIP: needs root for ip netns")
        return 77
    if kind == "chromium":
        if not os.path.exists("/usr/bin/chromium"):
            print("SKIP: /usr/bin/chromium is not installed (apt-get install chromium)")
            return 77
        pw = os.environ.get("VEXLOR_PLAYWRIGHT", PLAYWRIGHT)
        if not os.path.isdir(os.path.join(pw, "node_modules", "playwright-core")):
            print("SKIP: playwright-core not found under", pw, "(npm install --prefix", pw, "playwright-core)")
            return 77
        cases = [
            ("echo", False, ()),                        # no default route: no host candidates, peer-reflexive only
            ("echo", True, ()),                         # .local host candidates, ignored
            ("echo", True, ("--real-addresses",)),      # real host candidates
            ("tamper", True, ("--real-addresses",)),
            ("media", True, ("--real-addresses",)),
        ]
    else:
        cases = [("echo", False, ()), ("tamper", False, ()), ("media", False, ()), ("media-loss", False, ())]
    os.makedirs(TMP, exist_ok=True)
    only = os.environ.get("VEXLOR_INTEROP_ONLY")  # e.g. "media": run that mode alone
    try:
        for mode, route, options in cases:
            if only and mode != only:
                continue
            label = " ".join([kind, mode, "route" if route else "no-route"] + list(options))
            print("==", label, flush=True)
            run(driver, kind, mode, route, options)
            print("==", label, "ok", flush=True)
    finally:
        for _ in range(3):  # the browser may still be writing its profile
            shutil.rmtree(TMP, ignore_errors=True)
            if not os.path.exists(TMP):
                break
            time.sleep(0.5)
    return 0


if __name__ == "__main__":
    sys.exit(main())
