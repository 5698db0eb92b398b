"""The glass-to-glass benchmark's viewer: the aiortc viewer of the end-to-end
tests (tests/e2e/viewer.py) with two changes that keep it from adding delay
of its own, for this benchmark only:

- a video frame goes to the decoder as soon as its last packet (the marker
  bit) is in, not when the next frame's first packet arrives;
- every sound packet is decoded as soon as it arrives (no prefetch of four
  packets), and each decoded sound frame is reported with its level, so that
  the benchmark sees when a tone begins.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))


def _release_at_marker():
    from aiortc import jitterbuffer

    plain = jitterbuffer.JitterBuffer._remove_frame

    def remove_frame(self, sequence_number):
        # Packets from the origin on, in order: a frame is complete at its
        # marker bit (video) or is one packet (sound). A frame whose marker
        # was lost is complete when the next frame begins, as before.
        packets = []
        timestamp = None
        for count in range(self.capacity):
            packet = self._packets[(self._origin + count) % self._capacity]
            if packet is None:
                return None
            if timestamp is not None and packet.timestamp != timestamp:
                self.remove(count)
                return jitterbuffer.JitterFrame(data=b"".join(p._data for p in packets), timestamp=timestamp)
            timestamp = packet.timestamp
            packets.append(packet)
            if packet.marker or not self._is_video:
                self.remove(count + 1)
                return jitterbuffer.JitterFrame(data=b"".join(p._data for p in packets), timestamp=timestamp)
        return plain(self, sequence_number)

    jitterbuffer.JitterBuffer._remove_frame = remove_frame


_release_at_marker()

import viewer  # noqa: E402,F401  (runs the viewer)
