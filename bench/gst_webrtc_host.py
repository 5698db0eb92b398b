"""Reference host for the glass-to-glass benchmark, built from GStreamer:
ximagesrc -> x264enc (zerolatency, ultrafast) -> rtph264pay -> webrtcbin.

Answers one viewer offer. Reads one JSON line {"offer": sdp} on stdin and
prints {"answer": sdp} (with its candidates) on stdout, then streams until
stdin closes. Run with Debian's python (/usr/bin/python3), in the host's
network namespace:

  gst_webrtc_host.py --display :N [--fps 60] [--kbps 8000]
"""
import argparse
import json
import re
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402


def h264_payload_type(offer):
    """The offer's H.264 payload type for packetization-mode 1, constrained
    baseline preferred (what x264enc sends here)."""
    rtpmap = re.findall(r"a=rtpmap:(\d+) H264/90000", offer)
    fmtp = dict(re.findall(r"a=fmtp:(\d+) (.*)", offer))
    best = None
    for pt in rtpmap:
        params = fmtp.get(pt, "")
        if "packetization-mode=1" not in params:
            continue
        if "profile-level-id=42e0" in params:
            return int(pt)
        best = best or int(pt)
    if best is None:
        raise SystemExit("offer has no H.264 with packetization-mode=1")
    return best


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--display", required=True)
    ap.add_argument("--fps", type=int, default=60)
    ap.add_argument("--kbps", type=int, default=8000)
    args = ap.parse_args()

    Gst.init(None)
    offer = json.loads(sys.stdin.readline())["offer"]
    pt = h264_payload_type(offer)
    pipeline = Gst.parse_launch(
        "webrtcbin name=rtc bundle-policy=max-bundle "
        f"ximagesrc display-name={args.display} use-damage=false show-pointer=false "
        f"! video/x-raw,framerate={args.fps}/1 ! videoconvert ! video/x-raw,format=I420 "
        f"! x264enc tune=zerolatency speed-preset=ultrafast bitrate={args.kbps} key-int-max={2 * args.fps} "
        "! video/x-h264,profile=constrained-baseline "
        "! rtph264pay config-interval=-1 aggregate-mode=zero-latency "
        f"! application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload={pt} ! rtc.")
    rtc = pipeline.get_by_name("rtc")
    loop = GLib.MainLoop()
    candidates = []

    def on_candidate(_rtc, mline, candidate):
        candidates.append((mline, candidate))

    def answer_with_candidates():
        sdp = rtc.get_property("local-description").sdp.as_text()
        lines = sdp.rstrip("\r\n").split("\r\n")
        missing = [f"a={c}" if not c.startswith("a=") else c for _, c in candidates
                   if (c[2:] if c.startswith("a=") else c) not in sdp]
        if missing:
            # max-bundle: every candidate belongs to the first media section.
            first = next(i for i, l in enumerate(lines) if l.startswith("m="))
            end = next((i for i in range(first + 1, len(lines)) if lines[i].startswith("m=")), len(lines))
            lines[end:end] = missing
        emit({"answer": "\r\n".join(lines) + "\r\n"})

    def on_gathering(_rtc, _pspec):
        if rtc.get_property("ice-gathering-state") == GstWebRTC.WebRTCICEGatheringState.COMPLETE:
            GLib.idle_add(lambda: answer_with_candidates() and False)

    def on_answer_created(promise, _data):
        promise.wait()
        reply = promise.get_reply()
        answer = reply.get_value("answer") if reply.has_field("answer") else None
        if answer is None:
            error = reply.get_value("error") if reply.has_field("error") else None
            sys.stderr.write(f"webrtcbin made no answer: {error.message if error else reply.to_string()}\n")
            loop.quit()
            return
        rtc.emit("set-local-description", answer, Gst.Promise.new())

    def on_offer_set(promise, _data):
        promise.wait()
        rtc.emit("create-answer", None, Gst.Promise.new_with_change_func(on_answer_created, None))

    def on_message(_bus, msg):
        if msg.type == Gst.MessageType.ERROR:
            err, debug = msg.parse_error()
            sys.stderr.write(f"gst error: {err.message} {debug}\n")
            loop.quit()

    rtc.connect("on-ice-candidate", on_candidate)
    rtc.connect("notify::ice-gathering-state", on_gathering)
    bus = pipeline.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)
    pipeline.set_state(Gst.State.PLAYING)

    def take_offer():
        # webrtcbin answers with a media section only once its sink pad has
        # caps, that is after the first encoded frame.
        if rtc.get_static_pad("sink_0").get_current_caps() is None:
            return True
        _, parsed = GstSdp.SDPMessage.new_from_text(offer)
        remote = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, parsed)
        rtc.emit("set-remote-description", remote, Gst.Promise.new_with_change_func(on_offer_set, None))
        return False
    GLib.timeout_add(10, take_offer)

    def wait_stdin():
        sys.stdin.read()
        GLib.idle_add(loop.quit)
    threading.Thread(target=wait_stdin, daemon=True).start()
    loop.run()
    pipeline.set_state(Gst.State.NULL)


if __name__ == "__main__":
    main()
