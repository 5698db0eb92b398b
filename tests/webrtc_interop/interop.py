#!/usr/bin/python3
# Interop tests: our peer connection (driven by webrtc_interop_driver) against
# aiortc 1.4.0 or headless Chromium, each in its own network namespace joined
# by a veth pair. Usage: interop.py aiortc|chromium <driver>.
# Exits 77 (skipped) when network namespaces cannot be made or the peer is
# not installed; under CI=true or VEXLOR_NO_SKIP=1 (scripts/test) that is a
# failure (exit 1), the reason printed either way.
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


DELAY_MS = 20  # each way, on the impaired link
# A peer's start-up until its offer: a browser on a loaded machine took over 30 s.
OFFER_WITHIN = 40


def skip(reason):
    """Exit status for a run that cannot happen here."""
    if os.environ.get("CI") == "true" or os.environ.get("VEXLOR_NO_SKIP") == "1":
        print("FAIL: cannot run here (a skip fails under CI=true or VEXLOR_NO_SKIP=1):", reason, flush=True)
        return 1
    print("SKIP:", reason, flush=True)
    return 77


class NoOffer(Exception):
    """The peer gave no offer within its start-up time."""


class Netns:
    """Two namespaces joined by a veth pair. loss_percent drops that share of
    the UDP datagrams our side sends; impaired=True also drops that share of
    what it receives and delays both directions by DELAY_MS (netfilter queue 0
    and the nfq_delay program in our namespace)."""

    def __init__(self, default_route=False, loss_percent=0, impaired=False):
        self.default_route = default_route
        self.loss_percent = loss_percent
        self.impaired = impaired
        self.delayer = None
        self.loss_from = None  # monotonic time just before the loss began
        tag = str(os.getpid() % 100000)
        self.a, self.b = "vxia" + tag, "vxib" + tag
        self.ea, self.eb = "via" + tag, "vib" + tag
        self.addr_a, self.addr_b = "10.231.7.1", "10.231.7.2"

    def __enter__(self):
        try:
            sh("ip", "netns", "add", self.a)
        except (subprocess.CalledProcessError, FileNotFoundError) as e:
            sys.exit(skip("ip netns not permitted here: %s" % getattr(e, "stderr", e)))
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
            if self.loss_percent and not self.impaired:
                self.start_loss()
            if self.impaired:
                for chain in ("OUTPUT", "INPUT"):
                    sh("ip", "netns", "exec", self.a, "iptables", "-A", chain, "-p", "udp", "-j", "NFQUEUE",
                       "--queue-num", "0", "--queue-bypass")
                # The delaying queue is the link, not the machine under test: it
                # runs before the peers and the builds beside them where the
                # system allows real-time scheduling, so a loaded machine does
                # not stretch the link's 40 ms to seconds (seen on two cores).
                realtime = ["chrt", "-f", "10"] if subprocess.run(
                    ["chrt", "-f", "10", "true"], capture_output=True).returncode == 0 else []
                self.delayer = subprocess.Popen(["ip", "netns", "exec", self.a, *realtime, NFQ_DELAY, "0",
                                                 str(DELAY_MS)], stdout=subprocess.PIPE, text=True)
                assert self.delayer.stdout.readline().strip() == "ready", "nfq_delay did not start"
        except Exception:
            self.__exit__(None, None, None)
            raise
        return self

    def start_loss(self):
        # Random loss on what our side sends (media, and everything else).
        self.loss_from = time.monotonic()
        rules = ("table inet vxloss {\n chain out {\n  type filter hook output priority 0;\n"
                 "  meta l4proto udp numgen random mod 100 < %d drop\n }\n" % self.loss_percent)
        if self.impaired:
            # The same on what it receives, except payload-specific feedback
            # (RTCP type 206 at the start of the datagram, outside the SRTCP
            # encryption): the test counts the PLI and FIR it sends.
            rules += (" chain in {\n  type filter hook input priority 0;\n"
                      "  meta l4proto udp @th,72,8 != 206 numgen random mod 100 < %d drop\n }\n"
                      % self.loss_percent)
        rules += "}\n"
        subprocess.run(["ip", "netns", "exec", self.a, "nft", "-f", "-"], input=rules, text=True, check=True)

    def __exit__(self, *exc):
        if self.delayer:
            self.delayer.terminate()
            try:
                print("nfq_delay:", self.delayer.communicate(timeout=5)[0].strip(), flush=True)
            except subprocess.TimeoutExpired:
                self.delayer.kill()
                self.delayer.wait()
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


def make_opus(seconds=1):
    """A 440 Hz tone as 10 ms Opus packets, length-prefixed."""
    import av
    import numpy as np
    import struct
    c = av.CodecContext.create("libopus", "w")
    c.sample_rate, c.layout, c.format = 48000, "stereo", "s16"
    c.bit_rate = 64000
    c.options = {"frame_duration": "10"}
    c.open()
    packets = []
    for i in range(100 * seconds):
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


IMPAIRED_FRAMES = 240  # 8 s at 30 fps are checked, of a clip 1 s longer
LOSS_FRAMES = 150  # 5 s at 30 fps are checked, of a clip 1 s longer
AIORTC_GOP = 30  # the impaired clip's keyframe interval for aiortc
SEND_HISTORY = 2.0  # how long the engine keeps a sent packet to resend it, seconds


def run(driver, kind, mode, default_route=False, options=()):
    extra = []
    if mode in ("media", "media-loss", "media-impaired"):
        # Chromium discards the frames that still wait for a retransmission
        # once a later keyframe is complete, and stops asking for their
        # packets: with a keyframe every second, a loss just before one costs
        # frames whatever the sender does. For Chromium the impaired clip
        # has one keyframe, at the start: every lost packet has to be
        # repaired, or the rest of the clip is lost.
        impaired_gop = AIORTC_GOP if kind == "aiortc" else IMPAIRED_FRAMES + 30
        # The lossy clips run on 30 frames past the frames checked: aiortc's
        # jitter buffer gives out at most one frame per packet it takes in,
        # so frames complete behind a late retransmission come out only while
        # packets keep arriving.
        clip, digests = make_clip(*{"media": (60, 30), "media-loss": (LOSS_FRAMES + 30, 15),
                                    "media-impaired": (IMPAIRED_FRAMES + 30, impaired_gop)}[mode])
        tone, n_packets = make_opus(8 if mode == "media-impaired" else 1)
        extra = ["--h264", clip, "--opus", tone]
        if mode == "media-impaired":
            # The tone goes on until the end, so the receiver keeps reporting
            # on it while the harness waits for a report that covers it.
            extra.append("--repeat-opus")
    loss = 5 if mode in ("media-loss", "media-impaired") else 0
    with Netns(default_route, loss, mode == "media-impaired") as ns:
        limit = "100" if mode == "media-impaired" else "40"
        drv = subprocess.Popen(["ip", "netns", "exec", ns.a, driver, ns.addr_a + ":0", limit] + extra,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        peer = subprocess.Popen(["ip", "netns", "exec", ns.b] + peer_command(kind, mode, list(options)),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=peer_env())
        dr, pr = Reader(drv.stdout, "driver"), Reader(peer.stdout, kind)
        dr.start()
        pr.start()
        try:
            got_offer = pr.wait_for(lambda l: l.startswith('{"offer"'), OFFER_WITHIN)
            if not got_offer:
                raise NoOffer("no offer from " + kind)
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
            if mode == "media-impaired":
                # Loss starts once the video runs: a receiver cannot ask for the
                # stream's first packets (it does not know them), and without
                # the parameter sets in the first one it waits for a keyframe
                # the fixed clip only brings a second later.
                threading.Thread(target=lambda: dr.wait_for(lambda l: l.startswith("EV egress 0 "), 30)
                                 and ns.start_loss(), daemon=True).start()
            lines = [l for _, l in dr.lines]
            answer = "\r\n".join(lines[lines.index("ANSWER") + 1:lines.index("END")]) + "\r\n"
            peer.stdin.write(json.dumps({"answer": answer}) + "\n")
            peer.stdin.flush()
            # The peers' own bounds end each step (aiortc's bulk has 120 s).
            res = pr.wait_for(lambda l: l.startswith('{"result"'), 180)
            assert res, "no result from aiortc"
            result = json.loads(res[1])["result"]
            if mode == "media" and kind == "chromium":
                assert dr.wait_for(lambda l: l == "EV sent-frames 60", 2), "the driver did not send the clip"
                print("negotiated SRTP profile:", result.get("srtpCipher"), flush=True)
                # Every packet arrived and no keyframe was asked for, so every frame
                # could be put together and decoded. Chromium drops a frame it was
                # too late to show, as often as the machine keeps it from its
                # deadline (one, two, seen beside builds), so every frame must be
                # either decoded or dropped that way. The last may be in flight.
                assert result.get("packetsLost") == 0 and result.get("pliCount") == 0, result
                assert result.get("framesDecoded", 0) + result.get("framesDropped", 0) >= 59, result
                return
            if mode == "media-impaired":
                closed = []

                def close():
                    """Has the peer close; its last line."""
                    if not closed:
                        peer.stdin.write("close\n")
                        peer.stdin.flush()
                        got = pr.wait_for(lambda l: l.startswith('{"closed"'), 10)
                        closed.append(json.loads(got[1]) if got else {})
                    return closed[0]
                try:
                    check_impaired(dr, kind, result, digests, n_packets, ns.loss_from, close)
                finally:
                    close()
                return
            if mode == "media-loss":
                got = {i: d for i, d in result.get("frames", {}).items() if int(i) < LOSS_FRAMES}
                sent = f"EV sent-frames {LOSS_FRAMES + 30}"
                assert dr.wait_for(lambda l: l == sent, 1), "the driver did not send the clip"
                egress = [l for _, l in dr.lines if l.startswith("EV egress 0 ")]
                assert egress, "no egress statistics for the video"
                nacks = max(int(l.split()[6]) for l in egress)
                print("video egress:", egress[-1], flush=True)
                assert nacks > 0, egress
                # Retransmissions repair most of the loss: a loss the receiver cannot
                # see (the first packets) or a lost retransmission spoils at most the
                # rest of one 15-frame group.
                good = [i for i, d in got.items() if d == digests[int(i)]]
                print("frames decoded %d, identical %d of %d" % (len(got), len(good), LOSS_FRAMES), flush=True)
                assert len(good) >= LOSS_FRAMES - 30, (len(good), sorted(got, key=int))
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
            if kind == "chromium":
                # The pair Chromium's transport uses, as its statistics report it;
                # its state is "in-progress" while a consent check is in flight.
                pair = result.get("selected_pair") or {}
                assert pair.get("nominated") is True and pair.get("state") in ("succeeded", "in-progress"), result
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


def egress(dr, mid, until=None, since=None, after_end=1):
    """The driver's egress statistics lines of one mid as dicts; with `until`
    only those before the line that starts so and `after_end` after it; with
    `since` only those after the first line that starts so."""
    rows, ended, started = [], 0, since is None
    for t, l in list(dr.lines):
        if until and l.startswith(until):
            ended = 1
        if not started:
            started = l.startswith(since)
            continue
        if l.startswith("EV egress %s " % mid):
            f = l.split()
            rows.append({"packets": int(f[4]), "nacks": int(f[6]), "plis": int(f[8]), "firs": int(f[10]),
                         "loss": None if f[12] == "-" else float(f[12]),
                         "rtt": None if f[14] == "-" else float(f[14]),
                         "lost": None if f[16] == "-" else int(f[16]),
                         "expected": None if f[18] == "-" else int(f[18]), "at": t})
            if ended:
                if ended > after_end:
                    rows.pop()
                    break
                ended += 1
    return rows


def lateness_before(lateness, at):
    """How late (beyond the least it ever was) the viewer took in its
    packets at worst in the span before a statistics line: its report came
    in the second before, and answered our report of up to a report interval
    earlier. None when it took in none then (its packets are noted until it
    gives its result)."""
    span = [late for t, late in lateness if at - 3.0 <= t <= at]
    return max(span) if span else None


def reports(rows):
    """The rows that show a new receiver report (statistics repeat the last one)."""
    out, last = [], None
    for r in rows:
        key = (r["loss"], r["rtt"], r["lost"], r["expected"])
        if r["loss"] is not None and key != last:
            out.append(r)
        last = key
    return out


def reported_losses(rows):
    """The loss of each receiver report."""
    return [r["loss"] for r in reports(rows)]


def covers(line, packets):
    """Whether a line is audio egress statistics whose receiver report
    accounts for at least that many packets."""
    f = line.split()
    return line.startswith("EV egress 1 ") and len(f) > 18 and f[18] != "-" and int(f[18]) >= packets


def check_impaired(dr, kind, result, digests, n_packets, loss_from, close):
    """5 % loss and DELAY_MS delay each way: retransmissions repair the video,
    the statistics show the link, keyframe requests arrive once each. close()
    has the peer close and gives its last line."""
    n = IMPAIRED_FRAMES
    assert dr.wait_for(lambda l: l == "EV sent-frames %d" % (n + 30), 1), "the driver did not send the clip"
    assert loss_from is not None, "the link never started dropping"
    # Audio is not retransmitted, so the receiver's counts show the link's
    # loss. Each report holds the packets lost and expected since the stream
    # began, so any report after the tone covers all of it, whichever reports
    # were lost before it: wait (the tone repeating meanwhile) for one. Aiortc
    # reports every 0.5-1.5 s, Chromium every 2.5-7.5 s.
    assert dr.wait_for(lambda l: covers(l, n_packets), 45), "no receiver report covered the tone"
    video, audio = egress(dr, 0), egress(dr, 1)
    assert video and audio, "no egress statistics"
    nacks = video[-1]["nacks"]
    # One report's round trip counts once, however many statistics repeat it.
    rtts = sorted(r["rtt"] for r in reports(video) + reports(audio) if r["rtt"] is not None)
    # Packets sent before the loss began count neither way.
    clean = [r["packets"] for r in audio if r["at"] <= loss_from]
    report = max((r for r in audio if r["expected"] is not None), key=lambda r: r["expected"])
    expected = report["expected"] - (clean[-1] if clean else 0)
    audio_loss = report["lost"] / expected
    # Each report's fraction counts the packets since the receiver's report before it.
    fractions = reported_losses([r for r in audio if r["at"] > loss_from])
    video_loss = reported_losses(egress(dr, 0, "EV sent-frames ", "EV egress 0 "))
    assert rtts and fractions and video_loss, (video, audio)
    rtt = rtts[len(rtts) // 2]
    mean_video_loss = sum(video_loss) / len(video_loss)
    print("impaired link: video nacks %d, rtt median %.1f ms (min %.1f, max %.1f), loss audio %.3f (%d of %d;"
          " reports' fractions %s), video after repair %.3f"
          % (nacks, rtt, rtts[0], rtts[-1], audio_loss, report["lost"], expected,
             " ".join("%.3f" % f for f in fractions), mean_video_loss), flush=True)
    if kind == "aiortc":
        got = {i: d for i, d in result.get("frames", {}).items() if int(i) < n}
        good = [i for i, d in got.items() if d == digests[int(i)]]
        arrivals = [a for a in result["arrivals"] if a[1] < n]
        gaps = [b[0] - a[0] for a, b in zip(arrivals, arrivals[1:])]
        # A freeze as WebRTC statistics count one: a gap above 3 frame times and
        # above one frame time + 150 ms.
        freezes = [g for g in gaps if g > max(3 / 30, 1 / 30 + 0.150)]
        # A packet the viewer gave up costs the frames from it to the next
        # keyframe. That is the engine's fault unless the viewer was behind
        # the stream by half the engine's send history: then the engine's
        # round trip estimate, which the viewer's late reports raise as much,
        # lets a second answer to its requests (when the first retransmission
        # is lost too) come only after the packet left the history.
        excused = set()
        for g in result["given_up"]:
            print("given up: packet %d between frames %d and %d, the viewer %.2f s behind"
                  % (g["seq"], g["before"] // 3000, g["after"] // 3000, g["lag"]), flush=True)
            assert g["lag"] >= SEND_HISTORY / 2, ("a packet was given up while the viewer kept up", g)
            excused |= set(range(g["before"] // 3000, (g["after"] // 3000 // AIORTC_GOP + 1) * AIORTC_GOP))
        print("frames decoded %d, identical %d of %d (%d excused), longest gap %.0f ms, freezes %d"
              % (len(got), len(good), n, len(excused & set(range(n))), 1000 * max(gaps), len(freezes)), flush=True)
        missing = set(range(n)) - {int(i) for i in good} - excused
        assert not missing, (len(good), sorted(missing))
        # A loss repaired by the first NACK stalls the picture for about 100 ms;
        # when the NACK or the retransmission is lost too, the repeated request
        # repairs it a little later. How long depends on the machine's load, so
        # the gaps are printed above; an unanswered request would leave a frame
        # missing, which the check above catches.
        # The viewer may still give a packet up and ask for a keyframe after
        # its result, so its PLIs are counted once it has closed, and the
        # statistics once they show them all (they come every second).
        plis, firs = close().get("plis_sent"), result["firs_sent"]
        assert plis is not None and plis >= 1 and firs == 1, result
        shown = dr.wait_for(lambda l: l.startswith("EV egress 0 ") and int(l.split()[8]) >= plis, 5)
        events = [l for _, l in dr.lines if l.startswith("EV keyframe 0 ")]
        # One event per PLI (aiortc sends its own too when its buffer overflows)
        # and one for the FIR and its repetition.
        assert events.count("EV keyframe 0 Pli") == plis, (events, plis)
        assert events.count("EV keyframe 0 Fir") == 1, events
        assert shown, ("no statistics show the PLIs", plis, video[-1])
        shown = egress(dr, 0)[-1]
        assert shown["plis"] == plis and shown["firs"] == 1, shown
        loss_band = (0.02, 0.10)
    else:
        print("chromium:", {k: v for k, v in result.items() if k != "srtpCipher"}, flush=True)
        # The clip's one keyframe is its first frame, so a packet that stays
        # lost would stop the picture for the rest of the clip. Only the last
        # packets of the run-out can be lost with nothing after them to show
        # the gap: at most the last two frames.
        assert result.get("keyFramesDecoded") == 1, result
        assert result.get("framesDecoded", 0) >= n + 30 - 2, result
        assert result.get("framesDropped", 0) == 0 and result.get("pliCount", 0) == 0, result
        # A lost NACK or a lost retransmission is asked for again only after
        # Chromium's default RTT of 100 ms (a receive-only peer has no RTT
        # estimate), which it counts as a freeze of a few hundred ms; how
        # long depends on the machine's load, so the freezes are printed, and
        # an unanswered request shows above as a frame never decoded.
        loss_band = (0.02, 0.12)
    assert nacks > 0, video
    # A round trip is the link's delay plus whatever either host and the
    # delaying queue were late by (much, on a loaded machine), so the
    # shortest is the link's. None may be shorter than the link; and a round
    # trip that kept the peer's holding time (the delay since our report, up
    # to a report interval) would put the middle far above the link.
    adjusted = rtts
    if kind == "aiortc":
        # A viewer starved for seconds takes our reports in late and sends its
        # own late, which raises their round trips by as much and which no
        # sender can tell from the link (seen: the shortest of a run 388 ms):
        # the shortest and the middle are taken of the round trips less the
        # viewer's lateness meanwhile. A kept holding time (0.5-1.5 s at
        # aiortc's report interval) would stay in them.
        adjusted = []
        for r in reports(video) + reports(audio):
            late = lateness_before(result["lateness"], r["at"])
            if r["rtt"] is not None and late is not None:
                adjusted.append(r["rtt"] - 1000 * late)
        adjusted.sort()
        print("round trips less the viewer's lateness: %s" % " ".join("%.0f" % x for x in adjusted), flush=True)
        assert len(adjusted) >= 3, (rtts, adjusted)
    rtt = adjusted[len(adjusted) // 2]
    assert 2 * DELAY_MS - 2 <= rtts[0] and adjusted[0] <= 2 * DELAY_MS + 25, (rtts, adjusted)
    assert rtt <= 2 * DELAY_MS + 200, rtts
    # (Video losses are mostly repaired before a report counts them: printed only.)
    assert loss_band[0] <= audio_loss <= loss_band[1], (report, expected)
    # A report over the lossy link counts some loss of its own interval (over at least
    # 50 packets at 5 %), and none counts half of them lost.
    assert any(f > 0 for f in fractions) and max(fractions) < 0.5, fractions


def peer_env():
    env = dict(os.environ)
    tmp = os.path.join(TMP, "peer-tmp")
    os.makedirs(tmp, exist_ok=True)
    env["TMPDIR"] = tmp
    env["HOME"] = tmp
    env.setdefault("VEXLOR_PLAYWRIGHT", PLAYWRIGHT)
    return env


TMP = "/tmp/vexlor-webrtc-interop-%d" % os.getpid()
# The packet delayer built next to the driver (CMake passes its path).
NFQ_DELAY = os.environ.get("VEXLOR_NFQ_DELAY", "")
# playwright-core as scripts/deps installs it for the end-to-end tests.
PLAYWRIGHT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e", "chromium")


def main():
    kind, driver = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0:
        return skip("needs root for ip netns")
    if not (os.path.exists(NFQ_DELAY) and shutil.which("iptables")):
        print("FAIL: the impaired-link case needs nfq_delay (built with libnetfilter-queue) and iptables;"
              " VEXLOR_NFQ_DELAY=%r" % NFQ_DELAY, flush=True)
        return 1
    if kind == "chromium":
        if not os.path.exists("/usr/bin/chromium"):
            return skip("/usr/bin/chromium is not installed (apt-get install chromium)")
        pw = os.environ.get("VEXLOR_PLAYWRIGHT", PLAYWRIGHT)
        if not os.path.isdir(os.path.join(pw, "node_modules", "playwright-core")):
            return skip("playwright-core not found under %s (npm install --prefix %s playwright-core)" % (pw, pw))
        cases = [
            ("echo", False, ()),                        # no default route: no host candidates, peer-reflexive only
            ("echo", True, ()),                         # .local host candidates, ignored
            ("echo", True, ("--real-addresses",)),      # real host candidates
            ("tamper", True, ("--real-addresses",)),
            ("media", True, ("--real-addresses",)),
            ("media-impaired", True, ("--real-addresses",)),
        ]
    else:
        cases = [("echo", False, ()), ("tamper", False, ()), ("media", False, ()), ("media-loss", False, ()),
                 ("media-impaired", False, ())]
    os.makedirs(TMP, exist_ok=True)
    only = os.environ.get("VEXLOR_INTEROP_ONLY")  # e.g. "media": run that mode alone
    try:
        for mode, route, options in cases:
            if only and mode != only:
                continue
            label = " ".join([kind, mode, "route" if route else "no-route"] + list(options))
            print("==", label, flush=True)
            try:
                run(driver, kind, mode, route, options)
            except NoOffer as e:
                # A browser that starts slowly on a busy machine gets one
                # more try; what it does once started is never retried.
                if kind != "chromium":
                    raise
                print("==", label, "did not start:", e, "- trying once more", flush=True)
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
