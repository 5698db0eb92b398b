// Round trips through the H.264 and H.265 packetizers with a small depacketizer.
#include "webrtc/rtp_packetizer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>

namespace webrtc {
namespace {

using Bytes = std::vector<uint8_t>;
// Bytes each packet holds before its payload; the packetizers are given this count, and the
// depacketizers below skip it.
constexpr size_t kHeadroom = 12;
// Largest payload a packet may carry after the headroom, checked for every packet of the round
// trip.
constexpr size_t kMaxPayload = 1168;

// Always writes a 4-byte start code, so reassembled units are framed alike whatever start codes
// the input used.
void append_nal(Bytes& out, std::span<const uint8_t> nal) {
  static constexpr uint8_t sc[] = {0, 0, 0, 1};
  out.insert(out.end(), std::begin(sc), std::end(sc));
  out.insert(out.end(), nal.begin(), nal.end());
}

// Reassembles an Annex B access unit (4-byte start codes) from H.264 payloads;
// nullopt on any framing error.
// The NAL units of an aggregation packet (STAP-A, AP): 16-bit sizes, each
// followed by its unit, from `from` to the end.
bool append_aggregate(Bytes& out, std::span<const uint8_t> p, size_t from) {
  // Each unit is a big-endian 16-bit length followed by that many bytes. For example, starting at
  // 1 over [hdr, 0, 3, a, b, c] yields abc and stops at 6. A truncated length, a zero length or a
  // unit running past the end fails the whole packet.
  size_t i = from;
  while (i < p.size()) {
    if (i + 2 > p.size()) return false;
    size_t len = (p[i] << 8) | p[i + 1];
    if (len == 0 || i + 2 + len > p.size()) return false;
    append_nal(out, p.subspan(i + 2, len));
    i += 2 + len;
  }
  return true;
}

// Type 24 (STAP-A) holds several units after a one-byte header, type 28 (FU-A) carries one unit in
// pieces, and any other type is a single unit. An aggregate or single unit arriving inside an
// unfinished fragment returns nullopt.
std::optional<Bytes> depacketize_h264(const std::vector<Bytes>& packets) {
  Bytes out, fu;
  bool in_fu = false;
  for (const auto& pkt : packets) {
    // Skips the headroom; a packet no longer than the headroom gives an empty span and fails.
    std::span<const uint8_t> p(pkt.data() + kHeadroom, pkt.size() - kHeadroom);
    if (p.empty()) return std::nullopt;
    // The type is the low five bits of the first byte.
    uint8_t type = p[0] & 0x1F;
    if (type == 24) {
      if (in_fu) return std::nullopt;
      if (!append_aggregate(out, p, 1)) return std::nullopt;
    } else if (type == 28) {
      if (p.size() < 3) return std::nullopt;
      bool s = p[1] & 0x80, e = p[1] & 0x40;
      // A start bit must appear exactly when no fragment is open: a second start, or a later piece
      // with none open, is an error.
      if (s == in_fu) return std::nullopt;
      // Rebuilds the unit header from the indicator's top three bits and the FU header's type:
      // indicator 0x7C with header 0x85 gives 0x60 | 5 = 0x65.
      if (s) fu = {static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F))};
      fu.insert(fu.end(), p.begin() + 2, p.end());
      in_fu = !e;
      if (e) append_nal(out, fu);
    } else {
      if (in_fu) return std::nullopt;
      append_nal(out, p);
    }
  }
  // A fragment that never ended.
  if (in_fu) return std::nullopt;
  return out;
}

// Same scheme for H.265 with its two-byte unit header: type 48 is an aggregation packet and 49 a
// fragmentation unit.
std::optional<Bytes> depacketize_h265(const std::vector<Bytes>& packets) {
  Bytes out, fu;
  bool in_fu = false;
  for (const auto& pkt : packets) {
    std::span<const uint8_t> p(pkt.data() + kHeadroom, pkt.size() - kHeadroom);
    if (p.empty()) return std::nullopt;
    // The type sits in bits 1 to 6 of the first byte.
    uint8_t type = (p[0] >> 1) & 0x3F;
    if (type == 48) {
      if (in_fu || p.size() < 2) return std::nullopt;
      // Units start after the two-byte payload header.
      if (!append_aggregate(out, p, 2)) return std::nullopt;
    } else if (type == 49) {
      // Needs two header bytes, the FU header and at least one data byte.
      if (p.size() < 4) return std::nullopt;
      bool s = p[2] & 0x80, e = p[2] & 0x40;
      if (s == in_fu) return std::nullopt;
      // Keeps the F bit and top layer bit of the first byte (mask 0x81), puts the FU header's low
      // six bits in as the type, and copies the second byte. For example, 0x62 0x01 with FU header
      // 0x93 (start, type 19) gives 0x26 0x01.
      if (s) fu = {static_cast<uint8_t>((p[0] & 0x81) | ((p[2] & 0x3F) << 1)), p[1]};
      fu.insert(fu.end(), p.begin() + 3, p.end());
      in_fu = !e;
      if (e) append_nal(out, fu);
    } else {
      if (in_fu) return std::nullopt;
      append_nal(out, p);
    }
  }
  if (in_fu) return std::nullopt;
  return out;
}

// NAL unit with the given header and `size` bytes in total; body bytes are never
// zero, so no start code can appear inside.
Bytes make_nal(std::initializer_list<uint8_t> header, size_t size, std::mt19937& rng) {
  // A size smaller than the header leaves just the header, so size 1 for H.265 still yields both
  // header bytes; body bytes run from 1 to 255.
  Bytes nal(header);
  nal.resize(std::max(size, nal.size()));
  for (size_t i = header.size(); i < nal.size(); ++i) nal[i] = static_cast<uint8_t>(1 + rng() % 255);
  return nal;
}

struct Case {
  const char* name;
  bool h265;
  bool keyframe;     // parameter sets before the picture
  size_t size;       // picture NAL size
  bool short_codes;  // 3-byte start codes
};

class PacketizerRoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(PacketizerRoundTrip, DepacketizesToTheSameNalUnits) {
  const Case& c = GetParam();
  // The seed is derived from the case, so each case produces the same bytes on every run.
  std::mt19937 rng(static_cast<uint32_t>(c.size * 7 + c.h265));
  std::vector<Bytes> nals;
  if (c.h265) {
    if (c.keyframe) {
      nals.push_back(make_nal({0x40, 0x01}, 24, rng));   // VPS
      nals.push_back(make_nal({0x42, 0x01}, 40, rng));   // SPS
      nals.push_back(make_nal({0x44, 0x01}, 8, rng));    // PPS
      nals.push_back(make_nal({0x4E, 0x01}, 30, rng));   // prefix SEI
    }
    // 0x26 is type 19, an IDR picture, and 0x02 is type 1, a trailing picture; the second byte
    // 0x01 gives a temporal id plus one of 1.
    nals.push_back(make_nal({static_cast<uint8_t>(c.keyframe ? 0x26 : 0x02), 0x01}, c.size, rng));
  } else {
    if (c.keyframe) {
      nals.push_back(make_nal({0x09}, 2, rng));          // AUD
      nals.push_back(make_nal({0x67}, 20, rng));         // SPS
      nals.push_back(make_nal({0x68}, 5, rng));          // PPS
    }
    // 0x65 is an IDR slice (type 5) and 0x41 a non-IDR slice (type 1).
    nals.push_back(make_nal({static_cast<uint8_t>(c.keyframe ? 0x65 : 0x41)}, c.size, rng));
  }
  // The input uses 3- or 4-byte start codes per case, while expected always uses 4, the only form
  // the depacketizers produce.
  Bytes au, expected;
  for (const auto& n : nals) {
    if (c.short_codes) au.insert(au.end(), {0, 0, 1});
    else au.insert(au.end(), {0, 0, 0, 1});
    au.insert(au.end(), n.begin(), n.end());
    append_nal(expected, n);
  }

  auto packets = c.h265 ? packetize_h265(au, kMaxPayload, kHeadroom) : packetize_h264(au, kMaxPayload, kHeadroom);
  ASSERT_FALSE(packets.empty());
  for (const auto& p : packets) {
    // Every packet carries at least one payload byte after the headroom, and none exceeds the
    // limit.
    ASSERT_GE(p.size(), kHeadroom + 1);
    EXPECT_LE(p.size() - kHeadroom, kMaxPayload);
  }
  auto back = c.h265 ? depacketize_h265(packets) : depacketize_h264(packets);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, expected);

  if (c.keyframe) {
    // The parameter sets travel together in one aggregation packet.
    uint8_t first_type = c.h265 ? (packets[0][kHeadroom] >> 1) & 0x3F : packets[0][kHeadroom] & 0x1F;
    EXPECT_EQ(first_type, c.h265 ? 48 : 24);
  }
  if (c.size > kMaxPayload) {
    // Lower bound on fragments: a 5000-byte picture needs at least 5000 / 1168 + 1 = 5 packets.
    // The exact-limit case is not bound by this.
    EXPECT_GE(packets.size(), c.size / kMaxPayload + 1);
  }
}

// Sizes cover one and two bytes, exactly the limit, one byte above it, and large pictures;
// keyframes add parameter sets ahead of the picture.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PacketizerRoundTrip,
    ::testing::Values(Case{"h264_1byte", false, false, 1, false}, Case{"h264_2bytes", false, false, 2, true},
                      Case{"h264_small_key", false, true, 100, false},
                      Case{"h264_exact_limit", false, false, kMaxPayload, false},
                      Case{"h264_limit_plus1", false, false, kMaxPayload + 1, true},
                      Case{"h264_key_5k", false, true, 5000, true}, Case{"h264_64k", false, false, 65536, false},
                      Case{"h264_key_300k", false, true, 300 * 1024, false},
                      Case{"h264_key_700k", false, true, 700 * 1024 + 3, true},
                      Case{"h265_1byte", true, false, 1, false}, Case{"h265_2bytes", true, false, 2, false},
                      Case{"h265_small_key", true, true, 100, true},
                      Case{"h265_exact_limit", true, false, kMaxPayload, false},
                      Case{"h265_limit_plus1", true, false, kMaxPayload + 1, false},
                      Case{"h265_key_5k", true, true, 5000, false}, Case{"h265_64k", true, false, 65536, true},
                      Case{"h265_key_300k", true, true, 300 * 1024, false},
                      Case{"h265_key_700k", true, true, 700 * 1024 + 3, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SplitAnnexB, StartCodes) {
  struct Row {
    const char* name;
    Bytes stream;
    std::vector<Bytes> nals;
  };
  // Expected: both start code lengths split, bytes before any start code form a unit, and trailing
  // zeros and empty units are dropped. A 0, 3, 1 run inside a unit is not a start code.
  std::vector<Row> rows = {
      {"four_byte", {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3}, {{0x67, 1, 2}, {0x68, 3}}},
      {"three_byte", {0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3}, {{0x67, 1, 2}, {0x68, 3}}},
      {"mixed", {0, 0, 1, 0x67, 0, 0, 0, 1, 0x68, 0, 0, 1, 0x65, 9}, {{0x67}, {0x68}, {0x65, 9}}},
      {"no_start_code", {0x65, 1, 2}, {{0x65, 1, 2}}},
      {"trailing_zeros", {0, 0, 0, 1, 0x65, 7, 0, 0}, {{0x65, 7}}},
      {"empty_nals", {0, 0, 1, 0, 0, 1, 0x41, 5}, {{0x41, 5}}},
      {"zero_then_one_inside", {0, 0, 1, 0x41, 0, 3, 1, 0, 2}, {{0x41, 0, 3, 1, 0, 2}}},
      {"only_start_code", {0, 0, 0, 1}, {}},
      {"empty", {}, {}},
  };
  for (const auto& r : rows) {
    auto got = split_annex_b(r.stream);
    std::vector<Bytes> nals;
    for (auto s : got) nals.emplace_back(s.begin(), s.end());
    EXPECT_EQ(nals, r.nals) << r.name;
  }
}

TEST(Packetizer, OpusIsOnePayload) {
  Bytes opus(300, 0xAB);
  // One Opus frame becomes a single packet whose payload after the headroom equals the input.
  auto packets = packetize_opus(opus, kHeadroom);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(Bytes(packets[0].begin() + kHeadroom, packets[0].end()), opus);
}

// Splits an Annex B byte stream into access units: a new one starts at a
// parameter set, AUD or (prefix) SEI, or at a slice that begins a picture, once
// the current unit holds a picture.
std::vector<Bytes> split_access_units(const Bytes& stream, bool h265) {
  // Starts with one empty unit, so a stream without units returns one empty unit.
  std::vector<Bytes> units(1);
  bool has_picture = false;
  for (auto nal : split_annex_b(stream)) {
    bool vcl, starts;
    if (h265) {
      uint8_t type = (nal[0] >> 1) & 0x3F;
      vcl = type < 32;
      // Types 32 to 35 are VPS, SPS, PPS and AUD, and 39 is a prefix SEI. A slice starts a picture
      // when the top bit after the two-byte header (first_slice_segment_in_pic_flag) is set.
      starts = (type >= 32 && type <= 35) || type == 39 || (vcl && nal.size() > 2 && (nal[2] & 0x80));
    } else {
      uint8_t type = nal[0] & 0x1F;
      vcl = type == 1 || type == 5;
      // Types 6 to 9 are SEI, SPS, PPS and AUD. first_mb_in_slice 0 is the one-bit Exp-Golomb code
      // 1, which sets the top bit of the byte after the header.
      starts = (type >= 6 && type <= 9) || (vcl && nal.size() > 1 && (nal[1] & 0x80));  // first_mb_in_slice 0
    }
    // Splits only once the current unit holds a slice, so parameter sets and SEI ahead of a
    // picture stay with it.
    if (starts && has_picture) {
      units.emplace_back();
      has_picture = false;
    }
    units.back().insert(units.back().end(), {0, 0, 0, 1});
    units.back().insert(units.back().end(), nal.begin(), nal.end());
    has_picture = has_picture || vcl;
  }
  return units;
}

// Reads the command's standard output through popen. Returns an empty string if the command cannot
// start, and "FAILED" when it exits non-zero.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (pclose(f) != 0) return "FAILED";
  return out;
}

// An encoded clip, cut into access units, packetized and reassembled, decodes to
// the same pictures.
class EncodedClip : public ::testing::TestWithParam<bool> {};

TEST_P(EncodedClip, DecodesAfterRoundTrip) {
  const bool h265 = GetParam();
  namespace fs = std::filesystem;
  // The directory name includes the process id and codec, so concurrent runs and the two
  // parameters do not share files.
  fs::path dir = fs::temp_directory_path() / ("rtp_clip_" + std::to_string(::getpid()) + (h265 ? "_265" : "_264"));
  fs::create_directories(dir);
  const char* ext = h265 ? ".hevc" : ".h264";
  fs::path original = dir / (std::string("in") + ext), reassembled = dir / (std::string("out") + ext);
  // Encodes twelve 640x360 test frames with a keyframe interval of 6, written as a raw Annex B
  // stream.
  std::string enc = "ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=10 -frames:v 12 " +
                    std::string(h265 ? "-c:v libx265 -x265-params keyint=6:log-level=error -f hevc "
                                     : "-c:v libx264 -g 6 -f h264 ") +
                    original.string();
  if (std::system(enc.c_str()) != 0) {
    fs::remove_all(dir);
    FAIL() << "ffmpeg cannot encode " << ext << " (scripts/deps installs it)";
  }
  std::ifstream in(original, std::ios::binary);
  Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each access unit is packetized and depacketized on its own, and the results are concatenated.
  auto units = split_access_units(stream, h265);
  EXPECT_GE(units.size(), 12u);
  Bytes out;
  size_t packets = 0;
  for (const auto& au : units) {
    auto payloads = h265 ? packetize_h265(au, kMaxPayload, kHeadroom) : packetize_h264(au, kMaxPayload, kHeadroom);
    packets += payloads.size();
    auto back = h265 ? depacketize_h265(payloads) : depacketize_h264(payloads);
    ASSERT_TRUE(back.has_value());
    out.insert(out.end(), back->begin(), back->end());
  }
  // Requires at least one unit to have needed more than one packet.
  EXPECT_GT(packets, units.size());
  {
    std::ofstream o(reassembled, std::ios::binary);
    o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  }
  // Decodes a file and returns its per-frame MD5 lines with the '#' header lines removed. Since
  // stderr is merged in, decoder messages change the text too.
  auto md5 = [](const fs::path& p) {
    std::string text = run("ffmpeg -v error -i " + p.string() + " -f framemd5 - 2>&1");
    if (text == "FAILED") return text;
    std::string frames;  // lines without the header comments
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      if (text[pos] != '#') frames += text.substr(pos, end - pos) + "\n";
      pos = end + 1;
    }
    return frames;
  };
  std::string a = md5(original), b = md5(reassembled);
  // The directory is removed before the asserts, so a failing assert leaves no files behind.
  fs::remove_all(dir);
  ASSERT_NE(a, "FAILED");
  ASSERT_NE(b, "FAILED");
  // The original must decode to exactly twelve frames, and the reassembled stream to the same
  // frame hashes.
  EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), 12);
  EXPECT_EQ(a, b);
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncodedClip, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "x265" : "x264"); });

}  // namespace
}  // namespace webrtc
