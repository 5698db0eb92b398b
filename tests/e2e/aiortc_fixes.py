"""A mend to the aiortc that Debian ships (1.4.0), applied by every aiortc peer
of the tests on import.

Its SCTP receiver delivers an ordered stream's messages only while their TSNs
follow each other: after it hands out one message it expects the next chunk
of the stream at the next TSN, which is false when other streams' chunks came
between. So when a lost chunk is repaired after later messages of its stream
arrived, those later messages wait until the stream's next chunk comes, and
for a stream's last messages (a file's Status, say) that is never. This
version starts afresh after each message, as the reassembly rules want."""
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
