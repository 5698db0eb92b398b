/*
 * Turns one encoded access unit into RTP payloads. split_annex_b cuts the Annex B stream into NAL
 * unit views; packetize walks them once, grouping aggregatable units into aggregation payloads,
 * fragmenting units over the budget and sending the rest whole, with the Codec table supplying
 * H.264 or H.265 header layouts. Every payload comes from one PayloadList, which prefixes it with
 * headroom and returns payloads in the order begun.
 */
#include "webrtc/rtp_packetizer.h"

#include <algorithm>
#include <cstring>

namespace webrtc {
namespace {

constexpr size_t kMinPayload = 16;

class PayloadList {
 public:
  PayloadList(size_t headroom, size_t tailroom) : headroom_(headroom), tailroom_(tailroom) {}

  // Starts a new payload expected to hold about `size` bytes.
  std::vector<uint8_t>& begin(size_t size) {
    // The returned reference is only good until the next begin, because emplace_back can move
    // payloads already in out_; packetize finishes each payload before beginning another.
    auto& p = out_.emplace_back();
    p.reserve(headroom_ + size + tailroom_);
    // The headroom is zero-filled so appended bytes start right after the space left for the RTP
    // header.
    p.resize(headroom_);
    return p;
  }
  static void append(std::vector<uint8_t>& p, std::span<const uint8_t> bytes) {
    p.insert(p.end(), bytes.begin(), bytes.end());
  }
  std::vector<std::vector<uint8_t>> take() { return std::move(out_); }

 private:
  size_t headroom_, tailroom_;
  std::vector<std::vector<uint8_t>> out_;
};

// Splits `body` into n nearly equal fragments of at most `limit` bytes; calls
// f(fragment, first, last) for each.
template <typename F>
void fragment(std::span<const uint8_t> body, size_t limit, F&& f) {
  // Fragment count rounds up and sizes differ by at most one: a 2500-byte body with limit 1000
  // gives 834, 833, 833 bytes. An empty body still yields one empty fragment marked first and
  // last.
  size_t n = (body.size() + limit - 1) / limit;
  if (n == 0) n = 1;
  size_t base = body.size() / n, extra = body.size() % n, pos = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t len = base + (i < extra ? 1 : 0);
    f(body.subspan(pos, len), i == 0, i + 1 == n);
    pos += len;
  }
}

// Shared by both codecs: groups aggregatable NAL units into aggregation packets,
// fragments the large ones, sends the rest as single NAL unit packets.
struct Codec {
  size_t header_size;                                      // NAL unit header bytes
  bool (*aggregatable)(std::span<const uint8_t> nal);
  void (*write_aggregation_header)(std::vector<uint8_t>& p, std::span<const std::span<const uint8_t>> nals);
  void (*write_fragment_header)(std::vector<uint8_t>& p, std::span<const uint8_t> nal, bool first, bool last);
  // Each unit in an aggregation payload also gets a 2-byte length prefix after this header.
  size_t aggregation_header_size;
  size_t fragment_header_size;
};

std::vector<std::vector<uint8_t>> packetize(const Codec& codec, std::span<const uint8_t> access_unit,
                                            size_t max_payload, size_t headroom, size_t tailroom) {
  // The floor keeps max_payload - fragment_header_size positive.
  max_payload = std::max(max_payload, kMinPayload);
  PayloadList list(headroom, tailroom);
  auto nals = split_annex_b(access_unit);

  std::vector<std::span<const uint8_t>> group;
  size_t group_size = 0;
  // A group of one goes out alone without the aggregation header; several share one payload, each
  // preceded by its 16-bit big-endian size.
  auto flush = [&] {
    if (group.empty()) return;
    if (group.size() == 1) {
      PayloadList::append(list.begin(group[0].size()), group[0]);
    } else {
      auto& p = list.begin(group_size);
      codec.write_aggregation_header(p, group);
      for (auto nal : group) {
        p.push_back(static_cast<uint8_t>(nal.size() >> 8));
        p.push_back(static_cast<uint8_t>(nal.size()));
        PayloadList::append(p, nal);
      }
    }
    group.clear();
    group_size = 0;
  };

  for (auto nal : nals) {
    // A unit joins a group only if it has a byte past its NAL header, an aggregatable type, and
    // fits one aggregation payload by itself.
    if (nal.size() > codec.header_size && codec.aggregatable(nal) &&
        codec.aggregation_header_size + 2 + nal.size() <= max_payload) {
      size_t added = 2 + nal.size();
      if (group.empty()) group_size = codec.aggregation_header_size;
      // group_size is the aggregation header plus 2 + size per unit; an H.264 SPS of 20 and PPS of
      // 10 bytes give 1 + 22 + 12 = 35. A unit that would overflow sends the group first and
      // starts a new one.
      if (group_size + added > max_payload) {
        flush();
        group_size = codec.aggregation_header_size;
      }
      group.push_back(nal);
      group_size += added;
      continue;
    }
    // Sending the pending group first keeps payloads in stream order.
    flush();
    if (nal.size() <= max_payload || nal.size() <= codec.header_size) {
      PayloadList::append(list.begin(nal.size()), nal);
      continue;
    }
    // The NAL header is not copied into fragments; write_fragment_header carries its bits.
    auto body = nal.subspan(codec.header_size);
    size_t limit = max_payload - codec.fragment_header_size;
    fragment(body, limit, [&](std::span<const uint8_t> part, bool first, bool last) {
      auto& p = list.begin(codec.fragment_header_size + part.size());
      codec.write_fragment_header(p, nal, first, last);
      PayloadList::append(p, part);
    });
  }
  flush();
  return list.take();
}

// H.264 (RFC 6184)
constexpr uint8_t kStapA = 24, kFuA = 28;

bool h264_aggregatable(std::span<const uint8_t> nal) {
  uint8_t type = nal[0] & 0x1F;
  return type == 6 || type == 7 || type == 8 || type == 9;  // SEI, SPS, PPS, AUD
}
void h264_stap_header(std::vector<uint8_t>& p, std::span<const std::span<const uint8_t>> nals) {
  uint8_t f = 0, nri = 0;
  for (auto nal : nals) {
    // F is set if any unit has it; NRI is the highest among the units.
    f |= nal[0] & 0x80;
    nri = std::max<uint8_t>(nri, nal[0] & 0x60);
  }
  p.push_back(static_cast<uint8_t>(f | nri | kStapA));
}
void h264_fu_header(std::vector<uint8_t>& p, std::span<const uint8_t> nal, bool first, bool last) {
  // The FU indicator keeps F and NRI with type 28; the FU header holds start and end bits and the
  // unit's own type.
  p.push_back(static_cast<uint8_t>((nal[0] & 0xE0) | kFuA));
  p.push_back(static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | (nal[0] & 0x1F)));
}
constexpr Codec kH264{1, h264_aggregatable, h264_stap_header, h264_fu_header, 1, 2};

// H.265 (RFC 7798), without DONL (sprop-max-don-diff 0)
constexpr uint8_t kAp = 48, kFu = 49;

uint8_t h265_type(std::span<const uint8_t> nal) { return (nal[0] >> 1) & 0x3F; }
bool h265_aggregatable(std::span<const uint8_t> nal) {
  uint8_t type = h265_type(nal);
  return type == 32 || type == 33 || type == 34 || type == 35 || type == 39;  // VPS SPS PPS AUD prefix-SEI
}
void h265_ap_header(std::vector<uint8_t>& p, std::span<const std::span<const uint8_t>> nals) {
  uint8_t f = 0, layer = 0x3F, tid = 7;
  for (auto nal : nals) {
    f |= nal[0] & 0x80;
    // LayerId spans the low bit of byte 0 and the top 5 bits of byte 1; the AP header takes the
    // lowest LayerId and TID. nal[1] exists since aggregated units are longer than 2 bytes.
    layer = std::min<uint8_t>(layer, static_cast<uint8_t>(((nal[0] & 0x01) << 5) | (nal[1] >> 3)));
    tid = std::min<uint8_t>(tid, nal[1] & 0x07);
  }
  p.push_back(static_cast<uint8_t>(f | (kAp << 1) | (layer >> 5)));
  p.push_back(static_cast<uint8_t>(((layer & 0x1F) << 3) | tid));
}
void h265_fu_header(std::vector<uint8_t>& p, std::span<const uint8_t> nal, bool first, bool last) {
  // Keeps F and the LayerId high bit with type 49, copies byte 1, then the FU header with start,
  // end and the original type.
  p.push_back(static_cast<uint8_t>((nal[0] & 0x81) | (kFu << 1)));
  p.push_back(nal[1]);
  p.push_back(static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | h265_type(nal)));
}
constexpr Codec kH265{2, h265_aggregatable, h265_ap_header, h265_fu_header, 2, 3};

}  // namespace

std::vector<std::span<const uint8_t>> split_annex_b(std::span<const uint8_t> stream) {
  std::vector<std::span<const uint8_t>> nals;
  const size_t n = stream.size();
  const uint8_t* d = stream.data();
  // Find each start code 00 00 01; a preceding zero byte (4-byte form) belongs
  // to the start code, not to the previous NAL unit.
  size_t nal_start = 0;
  bool in_nal = false;
  size_t i = 0;
  auto close = [&](size_t end) {
    // trailing zero bytes before a start code are not part of the NAL unit
    while (end > nal_start && d[end - 1] == 0) --end;
    if (end > nal_start) nals.push_back(stream.subspan(nal_start, end - nal_start));
  };
  while (i + 3 <= n) {
    // Searching from i + 2 keeps one - 2 at or after i, so the look-back stays in bounds.
    const uint8_t* hit = static_cast<const uint8_t*>(std::memchr(d + i + 2, 1, n - i - 2));
    if (!hit) break;
    size_t one = static_cast<size_t>(hit - d);
    if (d[one - 1] == 0 && d[one - 2] == 0) {
      size_t sc = one - 2;
      // For 00 00 00 01 67 …, the 1 is at index 3, sc = 1; close(1) trims the leading zero and
      // pushes nothing, and the first unit starts at index 4.
      if (in_nal || sc > 0) {
        if (!in_nal) nal_start = 0;
        close(sc);
      }
      nal_start = one + 1;
      in_nal = true;
      i = one + 1;
    } else {
      // A 1 without two zeros before it: the next search starts just after it.
      i = one - 1;
    }
  }
  // Without any start code the whole stream is one unit.
  if (!in_nal) nal_start = 0;
  close(n);
  return nals;
}

std::vector<std::vector<uint8_t>> packetize_h264(std::span<const uint8_t> access_unit, size_t max_payload,
                                                 size_t headroom, size_t tailroom) {
  return packetize(kH264, access_unit, max_payload, headroom, tailroom);
}

std::vector<std::vector<uint8_t>> packetize_h265(std::span<const uint8_t> access_unit, size_t max_payload,
                                                 size_t headroom, size_t tailroom) {
  return packetize(kH265, access_unit, max_payload, headroom, tailroom);
}

std::vector<std::vector<uint8_t>> packetize_opus(std::span<const uint8_t> packet, size_t headroom,
                                                 size_t tailroom) {
  PayloadList list(headroom, tailroom);
  PayloadList::append(list.begin(packet.size()), packet);
  return list.take();
}

}  // namespace webrtc
