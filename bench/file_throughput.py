"""File transfer throughput over the veth pair with the aiortc viewer of the
end-to-end tests: an upload and a download of the same size, against the
engine's pacing cap for downloads (1.5 x the video bitrate, within 2 and
40 MiB/s) and against a reference measured in the same run: aiortc sending the
same bytes to aiortc over a data channel on the same link (what the viewer's
own stack can carry at most).

    sudo /usr/bin/python3 bench/file_throughput.py [--bin build/vexlor-host] [--mib 64] [--kbps 200000]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import netns  # noqa: E402
from peers import Viewer  # noqa: E402

MiB = 1 << 20

# Two aiortc peers, one per namespace, signalled through files in a shared folder.
PAIR = r"""
import asyncio, json, os, sys, time
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
role, folder, total = sys.argv[1], sys.argv[2], int(sys.argv[3])
async def wait_file(path):
    while not os.path.exists(path):
        await asyncio.sleep(0.05)
    await asyncio.sleep(0.05)
    return json.load(open(path))
async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    done = asyncio.Event()
    if role == "send":
        ch = pc.createDataChannel("bulk")
        await pc.setLocalDescription(await pc.createOffer())
        json.dump({"sdp": pc.localDescription.sdp}, open(folder + "/offer.tmp", "w"))
        os.rename(folder + "/offer.tmp", folder + "/offer")
        answer = await wait_file(folder + "/answer")
        await pc.setRemoteDescription(RTCSessionDescription(answer["sdp"], "answer"))
        opened = asyncio.Event()
        ch.on("open", opened.set)
        await opened.wait()
        piece = os.urandom(16389)
        sent = 0
        while sent < total:
            while ch.bufferedAmount > (1 << 20):
                await asyncio.sleep(0.002)
            ch.send(piece)
            sent += len(piece)
        await wait_file(folder + "/received")
    else:
        offer = await wait_file(folder + "/offer")
        got = {"n": 0, "t0": None}
        @pc.on("datachannel")
        def on_channel(ch):
            @ch.on("message")
            def on_message(m):
                if got["t0"] is None:
                    got["t0"] = time.monotonic()
                got["n"] += len(m)
                if got["n"] >= total:
                    json.dump({"seconds": time.monotonic() - got["t0"]}, open(folder + "/received.tmp", "w"))
                    os.rename(folder + "/received.tmp", folder + "/received")
                    done.set()
        await pc.setRemoteDescription(RTCSessionDescription(offer["sdp"], "offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        json.dump({"sdp": pc.localDescription.sdp}, open(folder + "/answer.tmp", "w"))
        os.rename(folder + "/answer.tmp", folder + "/answer")
        await done.wait()
        await asyncio.sleep(0.2)
    await pc.close()
asyncio.run(main())
"""


def reference(link, tmp, total):
    folder = os.path.join(tmp, "pair")
    os.makedirs(folder)
    recv = subprocess.Popen(["ip", "netns", "exec", link["host_ns"], "/usr/bin/python3", "-c", PAIR, "recv", folder,
                             str(total)])
    send = subprocess.Popen(["ip", "netns", "exec", link["viewer_ns"], "/usr/bin/python3", "-c", PAIR, "send", folder,
                             str(total)])
    try:
        recv.wait(timeout=300)
        send.wait(timeout=30)
    finally:
        for p in (recv, send):
            if p.poll() is None:
                p.kill()
    import json
    return json.load(open(os.path.join(folder, "received")))["seconds"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "build", "vexlor-host"))
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--kbps", type=int, default=200000)
    args = ap.parse_args()
    os.environ["VEXLOR_HOST_BIN"] = os.path.abspath(args.bin)
    from engine import Engine

    total = args.mib * MiB
    cap = min(max(args.kbps * 1000 * 0.125 * 1.5, 2 * MiB), 40 * MiB)
    tmp = tempfile.mkdtemp(prefix="vexlor-file-bench-")
    src = os.path.join(tmp, "payload.bin")
    with open(src, "wb") as f:
        f.write(os.urandom(total))
    try:
        with netns.pair("10.79.0") as link:
            engine = Engine("--bind", link["host_ip"], "--kbps", str(args.kbps), netns=link["host_ns"])
            viewer = Viewer(link["viewer_ns"])
            try:
                engine.wait_event("ready")
                viewer.do(op="offer", video=False, audio=False, channels=[["file", True]])
                offer = viewer.wait("offer")
                engine.send({"cmd": "offer", "sid": "b", "sdp": offer["sdp"], "features": ["file"],
                             "fileDir": os.path.join(tmp, "in")})
                viewer.do(op="answer", sdp=engine.wait_event("answer")["sdp"])
                viewer.wait("open", timeout=20, where=lambda r: r["label"] == "file")
                downloads = os.path.join(tmp, "out")
                os.makedirs(downloads)
                viewer.do(op="download-dir", dir=downloads)

                viewer.do(op="upload", id=1, path=src, name="payload.bin")
                up = viewer.wait("upload-done", timeout=600)
                assert up["status"] == 0, up
                up_rate = total / up["seconds"]

                viewer.do(op="pull", req=1)
                engine.wait_event("file-pull")
                engine.send({"cmd": "file-send", "sid": "b", "req": 1, "paths": [src]})
                down = viewer.wait("download", timeout=600)
                assert down["bytes"] == total, down
                down_rate = total / down["seconds"]
            finally:
                viewer.stop()
                engine.stop()
            ref_rate = total / reference(link, tmp, total)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    mbs = lambda r: r / 1e6  # noqa: E731
    print(f"file transfer of {args.mib} MiB over a veth pair, aiortc viewer, video bitrate {args.kbps} kbit/s")
    print(f"  download pacing cap          {mbs(cap):7.1f} MB/s")
    print(f"  aiortc -> aiortc reference   {mbs(ref_rate):7.1f} MB/s")
    print(f"  upload   (viewer -> host)    {mbs(up_rate):7.1f} MB/s  {up_rate / cap:.2f}x cap  {up_rate / ref_rate:.2f}x reference")
    print(f"  download (host -> viewer)    {mbs(down_rate):7.1f} MB/s  {down_rate / cap:.2f}x cap  {down_rate / ref_rate:.2f}x reference")


if __name__ == "__main__":
    main()
