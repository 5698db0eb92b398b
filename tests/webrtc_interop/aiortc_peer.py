# The aiortc side of the interop test, run inside its own network namespace.
# Prints {"offer": sdp}, reads {"answer": sdp} from stdin, runs the scenario
# and prints {"result": {...}} lines. Mode "tamper" breaks the offer's
# fingerprint and only waits to see that no channel opens. Mode "media"
# decodes the video it receives and reports a digest of every frame's luma,
# keyed by RTP time / 3000. Mode "media-impaired" (a lossy, delayed link) also
# reports when each frame arrived, and once 60 frames have arrived sends one
# PLI and one FIR (the FIR twice, as a repetition with the same sequence
# number); it counts every PLI aiortc sends, its own ones included, and
# reports each packet it gave up and how late it took in each packet; after
# the result it stays connected until a line arrives on stdin, and its last
# line gives the PLIs it sent in all. Like every aiortc
# peer of the tests, it repeats its outstanding NACKs (tests/e2e/aiortc_fixes.py).
import asyncio
import hashlib
import json
import os
import sys

import fractions

import aiortc.codecs
import av
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.rtcrtpreceiver import RTCRtpReceiver
from aiortc.rtcrtpsender import RTCRtpSender
from aiortc.rtp import RtcpPsfbPacket
import struct
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import aiortc_fixes  # noqa: E402,F401 (the SCTP receiver's mend, NACKs repeated)

RTCP_PSFB_FIR = 4
sent_plis = 0
_send_rtcp_pli = RTCRtpReceiver._send_rtcp_pli


async def counting_send_rtcp_pli(self, media_ssrc):
    global sent_plis
    sent_plis += 1
    await _send_rtcp_pli(self, media_ssrc)


RTCRtpReceiver._send_rtcp_pli = counting_send_rtcp_pli


class PyAvOpusDecoder:
    """aiortc 1.4.0 decodes only 20 ms Opus packets; the host sends 10 ms
    ones, so the audio is decoded with PyAV's Opus decoder instead."""

    def __init__(self):
        self.ctx = av.CodecContext.create("libopus", "r")
        self.ctx.sample_rate = 48000
        self.ctx.layout = "stereo"

    def decode(self, encoded_frame):
        packet = av.Packet(encoded_frame.data)
        packet.pts = encoded_frame.timestamp
        packet.time_base = fractions.Fraction(1, 48000)
        return list(self.ctx.decode(packet))


aiortc.codecs.OpusDecoder = PyAvOpusDecoder


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def wait_open(ch, timeout=10):
    if ch.readyState == "open":
        return
    ev = asyncio.Event()
    ch.on("open", lambda: ev.set())
    await asyncio.wait_for(ev.wait(), timeout)


def video_ssrc(answer):
    in_video = False
    for line in answer.splitlines():
        if line.startswith("m="):
            in_video = line.startswith("m=video")
        elif in_video and line.startswith("a=ssrc:"):
            return int(line[len("a=ssrc:"):].split()[0])
    raise ValueError("no video ssrc in the answer")


async def request_keyframes(receiver, answer):
    media_ssrc = video_ssrc(answer)
    await receiver._send_rtcp_pli(media_ssrc)
    own = receiver._RTCRtpReceiver__rtcp_ssrc
    fir = RtcpPsfbPacket(fmt=RTCP_PSFB_FIR, ssrc=own, media_ssrc=0, fci=struct.pack("!LBBH", media_ssrc, 1, 0, 0))
    await receiver._send_rtcp(fir)
    await asyncio.sleep(0.05)
    await receiver._send_rtcp(fir)  # a repetition: the same request, not a new one


async def main(mode):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    v = pc.addTransceiver("video", direction="recvonly")
    caps = RTCRtpSender.getCapabilities("video")
    v.setCodecPreferences([c for c in caps.codecs if c.mimeType == "video/H264"] +
                          [c for c in caps.codecs if c.mimeType != "video/H264"])
    pc.addTransceiver("audio", direction="recvonly")
    ctl = pc.createDataChannel("ctl")
    mouse = pc.createDataChannel("mouse", ordered=False, maxRetransmits=0)
    queues = {"ctl": asyncio.Queue(), "mouse": asyncio.Queue()}
    ctl.on("message", lambda m: queues["ctl"].put_nowait(m))
    mouse.on("message", lambda m: queues["mouse"].put_nowait(m))

    frames = {}
    arrivals = []  # (monotonic seconds, frame index) in arrival order

    audio = {"frames": 0, "samples": 0}

    @pc.on("track")
    def on_track(track):
        if track.kind == "audio":
            async def audio_reader():
                while True:
                    try:
                        f = await track.recv()
                    except Exception:
                        return
                    audio["frames"] += 1
                    audio["samples"] += f.samples

            asyncio.ensure_future(audio_reader())
            return

        async def reader():
            while True:
                try:
                    f = await track.recv()
                except Exception:
                    return
                y = f.to_ndarray(format="yuv420p")[: f.height].tobytes()
                frames[str(f.pts // 3000)] = hashlib.md5(y).hexdigest()
                arrivals.append((time.monotonic(), f.pts // 3000))

        asyncio.ensure_future(reader())

    await pc.setLocalDescription(await pc.createOffer())
    sdp = pc.localDescription.sdp
    if mode == "tamper":
        lines = []
        for line in sdp.splitlines():
            if line.startswith("a=fingerprint:sha-256 "):
                h = line[-2:]
                line = line[:-2] + ("00" if h != "00" else "11")
            lines.append(line)
        sdp = "\r\n".join(lines) + "\r\n"
    out({"offer": sdp})
    answer = json.loads(await asyncio.get_event_loop().run_in_executor(None, sys.stdin.readline))["answer"]
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))

    result = {}
    if mode in ("media", "media-loss", "media-impaired"):
        # media-impaired: 240 frames are checked; 30 more keep the stream going
        # (aiortc's jitter buffer gives out at most one frame per packet).
        want = {"media": 59, "media-loss": 149, "media-impaired": 240}[mode]
        requested = False
        # Until the frames checked have come, or none came for 5 s (20 s for
        # the first): a starved peer decodes late, but a stream that stopped
        # gives no more.
        start = progress_at = time.monotonic()
        decoded = 0
        while time.monotonic() - start < 50:
            await asyncio.sleep(0.1)
            if mode == "media-impaired" and not requested and len(frames) >= 60:
                requested = True
                await request_keyframes(v.receiver, answer)
            if len(frames) >= want and audio["frames"] >= 100:
                break
            if len(frames) != decoded:
                decoded, progress_at = len(frames), time.monotonic()
            elif time.monotonic() - progress_at > (5 if decoded else 20):
                break
        await asyncio.sleep(1.5 if mode == "media-impaired" else 0.5)  # the rest of the clip
        result["frames"] = frames
        result["audio"] = audio
        if mode == "media-impaired":
            result["arrivals"] = arrivals
            result["plis_sent"] = sent_plis
            result["firs_sent"] = 1 if requested else 0
            result["given_up"] = getattr(v.receiver, "given_up", [])
            result["lateness"] = [(t, late - min(x for _, x in r.lateness))
                                  for r in pc.getReceivers() if getattr(r, "lateness", None) for t, late in r.lateness]
        out({"result": result})
        if mode == "media-impaired":
            # Until the harness has a receiver report that covers the tone
            # (any one may be lost on the link), at most a minute.
            try:
                await asyncio.wait_for(asyncio.get_event_loop().run_in_executor(None, sys.stdin.readline), 60)
            except asyncio.TimeoutError:
                pass
        await pc.close()
        out({"closed": True, "plis_sent": sent_plis})
        return
    if mode == "tamper":
        await asyncio.sleep(4)
        result["ctl_open"] = ctl.readyState == "open"
        out({"result": result})
        await pc.close()
        return

    try:
        await wait_open(ctl)
        await wait_open(mouse)
        result["open"] = True
        ctl.send("hello")
        result["text_echo"] = await asyncio.wait_for(queues["ctl"].get(), 5) == "hello"
        ctl.send(b"\x00\x01binary\xff")
        echo = await asyncio.wait_for(queues["ctl"].get(), 5)
        result["binary_echo"] = isinstance(echo, bytes) and echo == b"\x00\x01binary\xff"
        mouse.send("m1")
        result["unordered_echo"] = await asyncio.wait_for(queues["mouse"].get(), 5) == "m1"
        ctl.send("bulk")
        got = 0
        # Until it has all come, within the time the transport takes to give
        # the peer up (ten retransmission time-outs in a row, at most 10 s
        # each): a starved peer loses datagrams at its full socket, and a
        # retransmission lost again waits out the time-out twice.
        deadline = time.monotonic() + 120
        while got < 32 * 65536:
            m = await asyncio.wait_for(queues["ctl"].get(), deadline - time.monotonic())
            got += len(m)
        result["bulk_bytes"] = got
        extra = pc.createDataChannel("extra")
        await wait_open(extra)
        extra.close()
        await asyncio.sleep(1.0)
    except Exception as e:  # reported, not raised: the harness checks the result
        result["error"] = repr(e)
    out({"result": result})
    await pc.close()
    out({"closed": True})
    await asyncio.sleep(0.5)


asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "echo"))
