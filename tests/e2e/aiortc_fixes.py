"""Two mends to the aiortc that Debian ships (1.4.0), applied by every aiortc
peer of the tests on import.

Its SCTP receiver delivers an ordered stream's messages only while their TSNs
follow each other: after it hands out one message it expects the next chunk
of the stream at the next TSN, which is false when other streams' chunks came
between. So when a lost chunk is repaired after later messages of its stream
arrived, those later messages wait until the stream's next chunk comes, and
for a stream's last messages (a file's Status, say) that is never. This
version starts afresh after each message, as the reassembly rules want.

Its video receiver asks for a missing packet once, when the gap shows, and
again only when another packet goes missing; its jitter buffer waits for the
missing packet until 128 later ones have come, without skipping to the next
keyframe. A sender answers a repeated request once per round trip, and a
retransmission can be lost too (a starved receiver's full socket buffer drops
it as a lossy link does): then, on a still screen that sends a packet a
second, the picture stands still for minutes. Like libwebrtc's receiver, this
one repeats its outstanding requests (every 50 ms) until the packets come, and
gives up a packet that the sender can no longer resend (a viewer starved for
seconds): the frames waiting behind it are dropped and a keyframe is asked for."""
import asyncio
import time

from aiortc import rtcrtpreceiver
from aiortc.utils import uint16_add
from aiortc import rtcsctptransport as sctp


def pop_messages(self):
    pos = 0
    start_pos = None
    while pos < len(self.reassembly):
        chunk = self.reassembly[pos]
        if start_pos is None:
            ordered = not (chunk.flags & sctp.SCTP_DATA_UNORDERED)
            if not (chunk.flags & sctp.SCTP_DATA_FIRST_FRAG):
                if ordered:
                    break
                pos += 1
                continue
            if ordered and sctp.uint16_gt(chunk.stream_seq, self.sequence_number):
                break
            expected_tsn = chunk.tsn
            start_pos = pos
        elif chunk.tsn != expected_tsn:
            if ordered:
                break
            start_pos = None
            pos += 1
            continue

        if chunk.flags & sctp.SCTP_DATA_LAST_FRAG:
            user_data = b"".join(c.user_data for c in self.reassembly[start_pos:pos + 1])
            self.reassembly = self.reassembly[:start_pos] + self.reassembly[pos + 1:]
            if ordered and chunk.stream_seq == self.sequence_number:
                self.sequence_number = sctp.uint16_add(self.sequence_number, 1)
            pos = start_pos
            start_pos = None
            yield (chunk.stream_id, chunk.protocol, user_data)
            continue
        pos += 1
        expected_tsn = sctp.tsn_plus_one(expected_tsn)


sctp.InboundStream.pop_messages = pop_messages


NACK_REPEAT = 0.05
# Past the engine's send history (2 s): a packet missing this long is never resent.
GIVE_UP = 2.5
_send_rtcp_nack = rtcrtpreceiver.RTCRtpReceiver._send_rtcp_nack
_run_rtcp = rtcrtpreceiver.RTCRtpReceiver._run_rtcp


async def send_rtcp_nack(self, media_ssrc, lost):
    self.nack_media_ssrc = media_ssrc
    await _send_rtcp_nack(self, media_ssrc, lost)


def drop_through(buffer, seq):
    """Drops what the jitter buffer holds up to the missing packet seq and the
    rest of the frame before it."""
    if buffer._origin is None:
        return
    count = uint16_add(seq, 1 - buffer._origin)
    if 0 < count <= buffer.capacity and buffer.smart_remove(count):
        buffer._origin = None  # emptied: the next packet starts it again


async def repeat_nacks(self):
    missing_since = {}
    while True:
        await asyncio.sleep(NACK_REPEAT)
        generator = self._RTCRtpReceiver__nack_generator
        ssrc = getattr(self, "nack_media_ssrc", None)
        if generator is None or ssrc is None:
            continue
        now = time.monotonic()
        missing_since = {seq: missing_since.get(seq, now) for seq in generator.missing}
        given_up = [seq for seq, since in missing_since.items() if now - since > GIVE_UP]
        if given_up:
            newest = min(given_up, key=lambda seq: uint16_add(generator.max_seq, -seq))
            drop_through(self._RTCRtpReceiver__jitter_buffer, newest)
            generator.missing.difference_update(given_up)
            await self._send_rtcp_pli(ssrc)
        if generator.missing:
            await _send_rtcp_nack(self, ssrc, sorted(generator.missing))


async def run_rtcp(self):
    repeat = asyncio.ensure_future(repeat_nacks(self))
    try:
        await _run_rtcp(self)
    finally:
        repeat.cancel()


rtcrtpreceiver.RTCRtpReceiver._send_rtcp_nack = send_rtcp_nack
rtcrtpreceiver.RTCRtpReceiver._run_rtcp = run_rtcp
