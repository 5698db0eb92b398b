"""An aiortc viewer driven by JSON lines on stdin; it reports on stdout.

Commands: {"op":"offer","video":bool,"audio":bool,"channels":[[label,ordered],...]}
          {"op":"answer","sdp":...}  {"op":"send","label":...,"text":...} / "b64": ...
          {"op":"close"}  {"op":"keyframe"}
          {"op":"post-offer","url":...}: after "offer", posts the offer to an
          HTTP endpoint and applies the answer ({"ev":"answered"}, or
          {"ev":"post-failed","status":...,"text":...})
Reports:  {"ev":"offer","sdp":...,"candidates":[...]}  {"ev":"open","label":...}
          {"ev":"message","label":...,"text" or "b64":...}  {"ev":"state","state":...}
          {"ev":"frame","n":...,"w":...,"h":...,"pixel":[r,g,b] at "probe","t":...}
          "t" is time.monotonic() when the decoded frame came out of the track
          (CLOCK_MONOTONIC, the same clock in every process on this machine);
          "t_rx", when known, when the frame's last RTP packet arrived (aiortc
          hands a frame to its decoder only when the next frame begins).
          An offer with "fast_probe": true reads the probe from the YUV planes
          instead of converting the whole picture (cheap at 60 fps, 1080p).
          {"ev":"audio","n":...,"t":...,"loud_at": index of the first loud sample or null,...}
          {"ev":"closed","label":...}
          An offer with "videos": n > 1 negotiates n video lines (the
          further ones for a monitor overview); each "frame" report names the
          "mid" of its line.
The "file" channel speaks the file protocol (file_peer.py) instead of
reporting each message.
"""
import asyncio
import base64
import hashlib
import json
import sys
import time

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.rtcrtpsender import RTCRtpSender

import aiortc_fixes  # noqa: F401 (the SCTP receiver's mend, NACKs repeated)
from file_peer import FilePeer


def _accept_10ms_opus():
    """aiortc's Opus decoder insists on 20 ms packets; the host sends 10 ms
    ones, which every browser takes. Decode whatever length arrives."""
    from aiortc.codecs import opus
    from av import AudioFrame

    def decode(self, encoded_frame):
        buf = opus.ffi.new("int16_t[]", opus.SAMPLES_PER_FRAME * opus.CHANNELS)
        length = opus.lib.opus_decode(self.decoder, encoded_frame.data, len(encoded_frame.data), buf,
                                      opus.SAMPLES_PER_FRAME, 0)
        assert length > 0
        frame = AudioFrame(format="s16", layout="stereo", samples=length)
        frame.planes[0].update(bytes(opus.ffi.buffer(buf, length * opus.CHANNELS * 2)))
        frame.pts = encoded_frame.timestamp
        frame.sample_rate = opus.SAMPLE_RATE
        frame.time_base = opus.TIME_BASE
        return [frame]

    opus.OpusDecoder.decode = decode


_accept_10ms_opus()

# Arrival of each video frame's last packet (the marker bit), by the frame's
# pts (aiortc's RTP timestamp mapped to start at 0). Both maps stay small.
_marker_at = {}
_arrived_at = {}


def _note_frame_arrivals():
    from aiortc import rtcrtpreceiver

    handle = rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet
    mapper = rtcrtpreceiver.TimestampMapper.map

    async def handle_rtp_packet(self, packet, arrival_time_ms):
        if packet.marker:
            if len(_marker_at) > 512:
                _marker_at.clear()
            _marker_at[packet.timestamp] = time.monotonic()
        return await handle(self, packet, arrival_time_ms)

    def map_timestamp(self, timestamp):
        mapped = mapper(self, timestamp)
        if timestamp in _marker_at:
            if len(_arrived_at) > 512:
                _arrived_at.clear()
            _arrived_at[mapped] = _marker_at.pop(timestamp)
        return mapped

    rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet = handle_rtp_packet
    rtcrtpreceiver.TimestampMapper.map = map_timestamp


_note_frame_arrivals()


def _yuv420p_pixel(frame, x, y):
    """RGB of one pixel of a yuv420p frame (BT.601, limited range, the way
    FFmpeg converts untagged H.264), without converting the whole frame."""
    def sample(plane, px, py):
        return memoryview(plane)[py * plane.line_size + px]
    luma = sample(frame.planes[0], x, y) - 16
    cb = sample(frame.planes[1], x // 2, y // 2) - 128
    cr = sample(frame.planes[2], x // 2, y // 2) - 128
    rgb = (1.164 * luma + 1.596 * cr, 1.164 * luma - 0.392 * cb - 0.813 * cr, 1.164 * luma + 2.017 * cb)
    return [max(0, min(255, int(round(v)))) for v in rgb]


def _post_sdp(url, sdp):
    """POSTs an SDP offer; (status, body text)."""
    import urllib.error
    import urllib.request
    req = urllib.request.Request(url, data=sdp.encode(), method="POST", headers={"Content-Type": "application/sdp"})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


# A sample beyond this (about a tenth of full scale) counts as sound: "loud_at"
# of an audio report is the frame index of the first such sample.
LOUD = 3000


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    channels = {}
    probe = (10, 10)
    fast_probe = False

    @pc.on("connectionstatechange")
    async def on_state():
        emit({"ev": "state", "state": pc.connectionState})

    @pc.on("track")
    def on_track(track):
        mid = next((t.mid for t in pc.getTransceivers() if t.receiver.track is track), None)

        async def pull():
            n = 0
            try:
                while True:
                    frame = await track.recv()
                    t = time.monotonic()
                    n += 1
                    if track.kind == "video":
                        x, y = probe
                        if fast_probe and frame.format.name == "yuv420p":
                            pixel = _yuv420p_pixel(frame, x, y)
                        else:
                            img = frame.to_ndarray(format="rgb24")
                            pixel = [int(v) for v in img[y][x]]
                        emit({"ev": "frame", "mid": mid, "n": n, "w": frame.width, "h": frame.height,
                              "pixel": pixel, "pts": frame.pts, "t": t, "t_rx": _arrived_at.pop(frame.pts, None)})
                    else:
                        arr = frame.to_ndarray()
                        loud = abs(arr.reshape(-1).astype("int32")) > LOUD
                        emit({"ev": "audio", "n": n, "samples": frame.samples, "pts": frame.pts, "t": t,
                              "loud_at": int(loud.argmax()) // 2 if loud.any() else None,
                              "data": base64.b64encode(arr.tobytes()).decode() if n % 25 == 0 else None,
                              "format": frame.format.name, "layout": frame.layout.name})
            except Exception as e:  # track ended
                emit({"ev": "track-ended", "kind": track.kind, "error": type(e).__name__})
        asyncio.ensure_future(pull())

    files = None
    diag_body = [0, hashlib.sha256()]

    def watch(label, ch):
        nonlocal files
        if label == "file":
            files = FilePeer(ch, emit)

        @ch.on("open")
        def on_open():
            emit({"ev": "open", "label": label})

        @ch.on("message")
        def on_message(msg):
            if label == "file":
                files.on_message(msg)
            elif label == "diag" and isinstance(msg, bytes):
                # Bundle chunks are only counted and hashed; the text messages
                # around them carry what arrived so far.
                diag_body[0] += len(msg)
                diag_body[1].update(msg)
            elif label == "diag":
                emit({"ev": "message", "label": label, "text": msg,
                      "body_size": diag_body[0], "body_sha256": diag_body[1].hexdigest()})
                if json.loads(msg).get("t") == "begin":
                    diag_body[0], diag_body[1] = 0, hashlib.sha256()
            elif isinstance(msg, bytes):
                emit({"ev": "message", "label": label, "b64": base64.b64encode(msg).decode()})
            else:
                emit({"ev": "message", "label": label, "text": msg})

        @ch.on("close")
        def on_close():
            emit({"ev": "closed", "label": label})

    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader(limit=1 << 22)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        cmd = json.loads(line)
        op = cmd["op"]
        if op == "offer":
            if cmd.get("probe"):
                probe = tuple(cmd["probe"])
            fast_probe = bool(cmd.get("fast_probe", False))
            for _ in range(cmd.get("videos", 1) if cmd.get("video", True) else 0):
                t = pc.addTransceiver("video", direction="recvonly")
                caps = RTCRtpSender.getCapabilities("video")
                prefs = [c for c in caps.codecs if c.mimeType in ("video/H264", "video/rtx")]
                t.setCodecPreferences(prefs)
            if cmd.get("audio", True):
                pc.addTransceiver("audio", direction="recvonly")
            for label, ordered in cmd.get("channels", [["ctl", True]]):
                ch = pc.createDataChannel(label, ordered=ordered)
                channels[label] = ch
                watch(label, ch)
            await pc.setLocalDescription(await pc.createOffer())
            sdp = pc.localDescription.sdp
            lines = sdp.split("\r\n")
            cands = [l[2:] for l in lines if l.startswith("a=candidate:")]
            bare = "\r\n".join(l for l in lines if not l.startswith("a=candidate:") and l != "a=end-of-candidates")
            emit({"ev": "offer", "sdp": bare if cmd.get("trickle") else sdp, "candidates": cands})
        elif op == "post-offer":
            status, text = await loop.run_in_executor(None, _post_sdp, cmd["url"], pc.localDescription.sdp)
            if status == 201:
                await pc.setRemoteDescription(RTCSessionDescription(sdp=text, type="answer"))
                emit({"ev": "answered"})
            else:
                emit({"ev": "post-failed", "status": status, "text": text})
        elif op == "answer":
            await pc.setRemoteDescription(RTCSessionDescription(sdp=cmd["sdp"], type="answer"))
            emit({"ev": "answered"})
        elif op == "channel":
            # One more channel after the connection, with a text sent once it is open.
            ch = pc.createDataChannel(cmd["label"], ordered=True)
            channels[cmd["label"]] = ch
            watch(cmd["label"], ch)
            if "text" in cmd:
                ch.on("open", lambda ch=ch, text=cmd["text"]: ch.send(text))
        elif op == "send":
            ch = channels[cmd["label"]]
            ch.send(base64.b64decode(cmd["b64"]) if "b64" in cmd else cmd["text"])
        elif op == "pli":
            # Ask for a keyframe the way a decoder that lost a picture does.
            for receiver in pc.getReceivers():
                if receiver.track and receiver.track.kind == "video":
                    for ssrc in list(receiver._RTCRtpReceiver__active_ssrc):
                        await receiver._send_rtcp_pli(ssrc)
            emit({"ev": "pli-sent"})
        elif op in ("upload", "release", "pull", "download-dir", "file-raw"):
            files.command(cmd)
        elif op == "close":
            await pc.close()
            emit({"ev": "pc-closed"})
        elif op == "quit":
            break
    await pc.close()


asyncio.run(main())
