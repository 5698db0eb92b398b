"""The viewer's side of the "file" channel, inside the aiortc viewer (viewer.py).

Frames: [kind][id: u32 BE][payload]. Uploads go out paced by the channel's
buffered amount and, like every sender, hold at 16 MiB the host has not
acknowledged; downloads are written to a folder, hashed on the way,
acknowledged every 256 KiB and answered with a Status.

Commands: {"op":"upload","id","path","name","mtime", optional "size" (announce
          another size), "wrong_digest", "cancel_after" (bytes), "hold_end"
          (wait for {"op":"release","id"} before End)}
          {"op":"pull","req"}  {"op":"download-dir","dir"}  {"op":"file-raw","b64"}
Reports:  {"ev":"upload-done","id","status","bytes","seconds"} (status None: no answer)
          {"ev":"upload-held","id"} {"ev":"upload-cancelled","id"}
          {"ev":"file-status","id","status"} {"ev":"file-ack","id","bytes"}
          {"ev":"batch-reply","req","status","count","total"} {"ev":"batch-done","req","sent","skipped"}
          {"ev":"download","id","name","size","mtime","sha256","end","bytes","path","seconds"}
          {"ev":"download-cancelled","id","bytes"}
"""
import asyncio
import base64
import hashlib
import os
import struct
import time

OFFER, DATA, END, ACK, CANCEL, STATUS, PULL, BATCH_REPLY, BATCH_DONE = range(1, 10)
PIECE = 16384
HIGH_WATER = 1 << 20
UNACKED_LIMIT = 16 << 20


def frame(kind, fid, payload=b""):
    return bytes([kind]) + struct.pack(">I", fid) + payload


class FilePeer:
    def __init__(self, channel, emit):
        self.ch = channel
        self.emit = emit
        self.statuses = {}
        self.status_events = {}
        self.released = {}
        self.acked = {}
        self.ack_events = {}
        self.downloads = {}
        self.folder = "/tmp"
        self.low = asyncio.Event()
        channel.bufferedAmountLowThreshold = 256 * 1024

        @channel.on("bufferedamountlow")
        def on_low():
            self.low.set()

    async def _drain(self):
        while self.ch.bufferedAmount > HIGH_WATER:
            self.low.clear()
            try:
                await asyncio.wait_for(self.low.wait(), 0.05)
            except asyncio.TimeoutError:
                pass

    def _status_event(self, fid):
        return self.status_events.setdefault(fid, asyncio.Event())

    async def _wait_for_ack(self, fid, sent, deadline):
        """Until the host has acknowledged enough to send another piece, has answered, or the deadline."""
        while (sent - self.acked.get(fid, 0) + PIECE > UNACKED_LIMIT and fid not in self.statuses
               and time.monotonic() < deadline):
            event = self.ack_events.setdefault(fid, asyncio.Event())
            event.clear()
            try:
                await asyncio.wait_for(event.wait(), 0.05)
            except asyncio.TimeoutError:
                pass

    async def upload(self, cmd):
        fid = cmd["id"]
        with open(cmd["path"], "rb") as f:
            data = f.read()
        size = cmd.get("size", len(data))
        name = cmd["name"].encode() if isinstance(cmd["name"], str) else base64.b64decode(cmd["name_b64"])
        started = time.monotonic()
        self.ch.send(frame(OFFER, fid, struct.pack(">QQ", size, cmd.get("mtime", 0)) + name))
        sent = 0
        for off in range(0, len(data), PIECE):
            if fid in self.statuses:
                break
            if cmd.get("cancel_after") is not None and sent >= cmd["cancel_after"]:
                await self._drain()
                self.ch.send(frame(CANCEL, fid))
                self.emit({"ev": "upload-cancelled", "id": fid})
                return
            await self._drain()
            await self._wait_for_ack(fid, sent, started + cmd.get("timeout", 60))
            if fid in self.statuses or time.monotonic() >= started + cmd.get("timeout", 60):
                break
            piece = data[off:off + PIECE]
            self.ch.send(frame(DATA, fid, piece))
            sent += len(piece)
        if fid not in self.statuses and sent == len(data):
            if cmd.get("hold_end"):
                self.released[fid] = asyncio.Event()
                self.emit({"ev": "upload-held", "id": fid})
                await self.released[fid].wait()
            digest = bytes(32) if cmd.get("wrong_digest") else hashlib.sha256(data).digest()
            self.ch.send(frame(END, fid, digest))
        try:
            if sent == len(data) or fid in self.statuses:  # else the time ran out already
                await asyncio.wait_for(self._status_event(fid).wait(), cmd.get("timeout", 60))
        except asyncio.TimeoutError:
            pass
        self.emit({"ev": "upload-done", "id": fid, "status": self.statuses.get(fid), "bytes": sent,
                   "seconds": time.monotonic() - started})

    def command(self, cmd):
        op = cmd["op"]
        if op == "upload":
            asyncio.ensure_future(self.upload(cmd))
        elif op == "release":
            self.released[cmd["id"]].set()
        elif op == "pull":
            self.ch.send(frame(PULL, cmd["req"]))
        elif op == "download-dir":
            self.folder = cmd["dir"]
        elif op == "file-raw":
            self.ch.send(base64.b64decode(cmd["b64"]))

    def on_message(self, msg):
        if not isinstance(msg, bytes) or len(msg) < 5:
            return
        kind, fid = msg[0], struct.unpack(">I", msg[1:5])[0]
        body = msg[5:]
        if kind == STATUS:
            self.statuses[fid] = body[0]
            self._status_event(fid).set()
            self.emit({"ev": "file-status", "id": fid, "status": body[0]})
        elif kind == ACK:
            self.acked[fid] = struct.unpack(">Q", body)[0]
            self.ack_events.setdefault(fid, asyncio.Event()).set()
            self.emit({"ev": "file-ack", "id": fid, "bytes": self.acked[fid]})
        elif kind == BATCH_REPLY:
            status, count, total = struct.unpack(">BHQ", body)
            self.emit({"ev": "batch-reply", "req": fid, "status": status, "count": count, "total": total})
        elif kind == BATCH_DONE:
            sent, skipped = struct.unpack(">HH", body)
            self.emit({"ev": "batch-done", "req": fid, "sent": sent, "skipped": skipped})
        elif kind == OFFER:
            size, mtime = struct.unpack(">QQ", body[:16])
            name = body[16:].decode()
            path = os.path.join(self.folder, f"{fid}-{name}")
            self.downloads[fid] = {"name": name, "size": size, "mtime": mtime, "path": path, "file": open(path, "wb"),
                                   "hash": hashlib.sha256(), "bytes": 0, "acked": 0, "started": time.monotonic()}
        elif kind == DATA and fid in self.downloads:
            d = self.downloads[fid]
            d["file"].write(body)
            d["hash"].update(body)
            d["bytes"] += len(body)
            if d["bytes"] - d["acked"] >= 256 * 1024:
                d["acked"] = d["bytes"]
                self.ch.send(frame(ACK, fid, struct.pack(">Q", d["bytes"])))
        elif kind == END and fid in self.downloads:
            d = self.downloads.pop(fid)
            d["file"].close()
            ok = d["bytes"] == d["size"] and d["hash"].digest() == body
            self.ch.send(frame(ACK, fid, struct.pack(">Q", d["bytes"])))
            self.ch.send(frame(STATUS, fid, bytes([0 if ok else 2])))
            self.emit({"ev": "download", "id": fid, "name": d["name"], "size": d["size"], "mtime": d["mtime"],
                       "sha256": d["hash"].hexdigest(), "end": body.hex(), "bytes": d["bytes"], "path": d["path"],
                       "seconds": time.monotonic() - d["started"]})
        elif kind == CANCEL and fid in self.downloads:
            d = self.downloads.pop(fid)
            d["file"].close()
            self.emit({"ev": "download-cancelled", "id": fid, "bytes": d["bytes"]})
