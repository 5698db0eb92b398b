"""Notes when each RTP packet with the marker bit (a video frame's last
packet) leaves a host: reads every frame sent on one interface through a
packet socket and prints {"t": CLOCK_MONOTONIC seconds, "wall": Unix seconds,
"ts": RTP timestamp, "pt": payload type} per marked packet, one JSON line
each, until killed.
SRTP leaves the RTP header in the clear, so this works on a real session.

  ip netns exec HOST_NS /usr/bin/python3 rtp_sniff.py DEV
"""
import json
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4


def main():
    dev = sys.argv[1]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((dev, 0))
    out = sys.stdout
    while True:
        frame, addr = s.recvfrom(65536)
        t, wall = time.monotonic(), time.time()
        if addr[2] != PACKET_OUTGOING or len(frame) < 14 + 20 + 8 + 12:
            continue
        if struct.unpack_from("!H", frame, 12)[0] != 0x0800:
            continue
        ihl = (frame[14] & 0x0F) * 4
        if frame[14 + 9] != 17:  # UDP
            continue
        rtp = 14 + ihl + 8
        if len(frame) < rtp + 12:
            continue
        b0, b1 = frame[rtp], frame[rtp + 1]
        pt = b1 & 0x7F
        if b0 & 0xC0 != 0x80 or 64 <= pt <= 95 or not b1 & 0x80:
            continue  # not RTP (STUN, DTLS, RTCP) or not a frame's last packet
        ts = struct.unpack_from("!I", frame, rtp + 4)[0]
        out.write(json.dumps({"t": t, "wall": wall, "ts": ts, "pt": pt}) + "\n")
        out.flush()


if __name__ == "__main__":
    main()
