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
seconds): the frames waiting behind it are dropped and a keyframe is asked for.
Its request list also forgets a hole once 128 later packets came, which a
starved receiver, taking in its socket's backlog at once, reaches before the
give-up: the hole was then neither asked for nor given up. Here a hole stays
until its packet comes or it is given up.

Its jitter buffer hands out at most one frame per packet it takes in, so the
frames that were complete behind a repaired or dropped hole come out only
while packets keep arriving, one at a time: at the end of a stream, never.
Here every complete frame goes to the decoder at once.

Each give-up is kept on the receiver (`given_up`) with the RTP times of the
packets received around the hole, relative to the stream's first, and how far
the receiver was behind the stream meanwhile (`lag`, seconds): a packet
taken in later than its RTP time says, beyond the shortest such delay seen.
Each receiver also keeps how late it took in each new packet (`lateness`)."""
import asyncio
import collections
import time

from aiortc import rtcrtpreceiver
from aiortc.codecs import is_rtx
from aiortc.jitterbuffer import JitterBuffer
from aiortc.utils import uint16_add, uint16_gt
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


_add_to_generator = rtcrtpreceiver.NackGenerator.add


def add_to_generator(self, packet):
    """Marks a packet as received; notes the RTP times of the packets received
    on either side of each hole it shows."""
    before = self.max_seq
    missed = _add_to_generator(self, packet)
    if not hasattr(self, "holes"):
        self.holes, self.max_ts = {}, packet.timestamp
    if missed:
        for i in range(1, uint16_add(packet.sequence_number, -before)):
            self.holes[uint16_add(before, i)] = (self.max_ts, packet.timestamp)
    if self.max_seq == packet.sequence_number:
        self.max_ts = packet.timestamp
    else:
        self.holes.pop(packet.sequence_number, None)
    return missed


rtcrtpreceiver.NackGenerator.add = add_to_generator
rtcrtpreceiver.NackGenerator.truncate = lambda self: None


def complete_frames(buffer):
    """The frames complete at the jitter buffer's start, oldest first."""
    frames = []
    while buffer._origin is not None and (frame := buffer._remove_frame(buffer._origin)) is not None:
        frames.append(frame)
    return frames


_handle_rtp_packet = rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet


async def handle_rtp_packet(self, packet, arrival_time_ms):
    buffer = self._RTCRtpReceiver__jitter_buffer
    video = isinstance(buffer, JitterBuffer) and buffer._is_video
    codec = self._RTCRtpReceiver__codecs.get(packet.payload_type)
    if codec is not None and is_rtx(codec):
        codec = self._RTCRtpReceiver__codecs[codec.parameters["apt"]]
    elif codec is not None:
        last = getattr(self, "last_seq", None)
        if last is None or uint16_gt(packet.sequence_number, last):
            self.last_seq = packet.sequence_number
            note_lateness(self, packet.timestamp, codec.clockRate)
    await _handle_rtp_packet(self, packet, arrival_time_ms)
    if video and codec is not None:
        self.video_codec = codec
        hand_out(self)


def note_lateness(self, timestamp, clock_rate):
    """Notes how late a new packet (not a resent one) was taken in against its
    RTP time: `lateness` keeps (monotonic time, seconds) of each, `lag` the
    most since the last look, beyond the least lateness seen."""
    now = time.monotonic()
    if not hasattr(self, "first_ts"):
        self.first_ts, self.earliest, self.lag, self.given_up = timestamp, now, 0.0, []
        self.lateness = collections.deque(maxlen=20000)
    late = now - ((timestamp - self.first_ts) % (1 << 32)) / clock_rate
    self.lateness.append((now, late))
    self.earliest = min(self.earliest, late)
    self.lag = max(self.lag, late - self.earliest)


def hand_out(self):
    """Sends every frame complete at the jitter buffer's start to the decoder."""
    if not self._RTCRtpReceiver__decoder_thread:
        return
    for frame in complete_frames(self._RTCRtpReceiver__jitter_buffer):
        frame.timestamp = self._RTCRtpReceiver__timestamp_mapper.map(frame.timestamp)
        self._RTCRtpReceiver__decoder_queue.put((self.video_codec, frame))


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
        # The furthest the receiver fell behind while each hole was open.
        lag, self.lag = getattr(self, "lag", 0.0), 0.0
        open_before, missing_since = missing_since, {}
        for seq in generator.missing:
            since, worst = open_before.get(seq, (now, 0.0))
            missing_since[seq] = (since, max(worst, lag))
        given_up = [seq for seq, (since, _) in missing_since.items() if now - since > GIVE_UP]
        if given_up:
            newest = min(given_up, key=lambda seq: uint16_add(generator.max_seq, -seq))
            drop_through(self._RTCRtpReceiver__jitter_buffer, newest)
            hand_out(self)
            generator.missing.difference_update(given_up)
            for seq in given_up:
                before, after = ((ts - self.first_ts) % (1 << 32) for ts in generator.holes.pop(seq))
                self.given_up.append({"seq": seq, "lag": missing_since[seq][1], "before": before, "after": after})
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
rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet = handle_rtp_packet
rtcrtpreceiver.RTCRtpReceiver._run_rtcp = run_rtcp
