// Answering recorded offers from aiortc and Chromium with the pure negotiation.
#include "webrtc/negotiate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

namespace webrtc {
namespace {

// Reads the whole named recorded offer from the fixture directory that the build defines, so the
// cases below parse real SDP text.
std::string fixture(const char* name) {
  std::ifstream in(std::filesystem::path(VEXLOR_TEST_FIXTURES) / name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The answer carries the first value as its session id, the second as its ICE ufrag and the last
// as its CNAME, as RecordedOffers checks.
const LocalIdentity kLocal{42, "ufrg", "0123456789abcdefghijkl", "AA:BB", "cname"};

// Codec flags stay at their defaults and only the extension list is set. The ids 6 and 7 are not
// what the answer uses: the expected facts below carry the offer's own ids, 5 for playout delay
// and 13 for capture time in the Chromium offers.
MediaOptions h264_opus() {
  MediaOptions o;
  o.extensions = {{6, HeaderExtension::PlayoutDelay}, {7, HeaderExtension::AbsCaptureTime}};
  return o;
}

// A comparable summary of one negotiated track, so a whole case is checked with a single
// EXPECT_EQ; the defaulted == compares every member.
struct TrackFacts {
  std::string mid;
  MediaKind kind;
  std::vector<int> payload_types;
  std::optional<uint8_t> mid_id, playout_delay_id, abs_capture_time_id;
  bool operator==(const TrackFacts&) const = default;
};

// gtest finds this through argument-dependent lookup and uses it to print a TrackFacts in failure
// messages; an absent extension id prints as a dash.
void PrintTo(const TrackFacts& f, std::ostream* os) {
  *os << "mid " << f.mid << " " << to_string(f.kind) << " pt";
  for (int pt : f.payload_types) *os << " " << pt;
  auto id = [](std::optional<uint8_t> v) { return v ? std::to_string(*v) : std::string("-"); };
  *os << " ids mid " << id(f.mid_id) << " playout-delay " << id(f.playout_delay_id) << " abs-capture-time "
      << id(f.abs_capture_time_id);
}

// Besides collecting facts, it checks that each track sends and that its section index names the
// answer section with the same mid. at() throws past the end, and gtest reports that as a failure.
std::vector<TrackFacts> facts_of(const Negotiation& n) {
  std::vector<TrackFacts> out;
  for (const auto& t : n.tracks) {
    EXPECT_TRUE(t.send) << t.mid;
    EXPECT_EQ(n.answer.media.at(t.section).mid, t.mid);
    TrackFacts f{t.mid, t.kind, {}, t.extension_ids.mid, t.extension_ids.playout_delay,
                 t.extension_ids.abs_capture_time};
    for (const auto& p : t.params) f.payload_types.push_back(p.payload_type);
    out.push_back(f);
  }
  return out;
}

TEST(Negotiate, RecordedOffers) {
  struct Case {
    const char* fixture;
    std::vector<TrackFacts> tracks;
    // Mid 2 in every expected bundle is the offer's third section, the data section, which has no
    // track of its own.
    std::vector<std::string> bundle;
    std::optional<uint16_t> sctp_port;
    uint64_t max_message_size;
  } cases[] = {
      {"aiortc-1.4.0-offer.sdp",
       {{"0", MediaKind::Video, {99, 101}, 1, std::nullopt, std::nullopt},
        {"1", MediaKind::Audio, {96}, 1, std::nullopt, std::nullopt}},
       {"0", "1", "2"},
       5000,
       65536},
      {"chromium-156-offer.sdp",
       {{"0", MediaKind::Video, {102, 108, 116, 41}, 9, 5, std::nullopt},
        {"1", MediaKind::Audio, {111}, 9, std::nullopt, std::nullopt}},
       {"0", "1", "2"},
       5000,
       262144},
      {"chromium-156-offer-abs-capture-time.sdp",
       {{"0", MediaKind::Video, {102, 108, 116, 41}, 9, 5, 13},
        {"1", MediaKind::Audio, {111}, 9, std::nullopt, std::nullopt}},
       {"0", "1", "2"},
       5000,
       262144},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto offer = parse_offer(fixture(c.fixture));
    ASSERT_TRUE(offer) << offer.error().context();
    auto n = negotiate(*offer, h264_opus(), kLocal);
    ASSERT_TRUE(n) << n.error().context();
    EXPECT_EQ(facts_of(*n), c.tracks);
    EXPECT_EQ(n->answer.bundle, c.bundle);
    EXPECT_EQ(n->remote_sctp_port, c.sctp_port);
    EXPECT_EQ(n->remote_max_message_size, c.max_message_size);
    // Both offer actpass: we take the DTLS client's side.
    EXPECT_TRUE(n->dtls_client);
    EXPECT_EQ(n->answer.setup, "active");
    EXPECT_FALSE(n->remote_ufrag.empty());
    EXPECT_FALSE(n->remote_fingerprint.empty());
    EXPECT_EQ(n->answer.session_id, 42u);
    EXPECT_EQ(n->answer.ice_ufrag, "ufrg");
    EXPECT_EQ(n->answer.cname, "cname");
    EXPECT_TRUE(n->answer.candidates.empty());
    for (const auto& a : n->answer.media) EXPECT_FALSE(a.ssrc) << a.mid;
  }
}

// What we cannot send is refused section by section; an offer left with
// nothing to take fails.
TEST(Negotiate, OptionsDecideTheSections) {
  // value() throws if the recording no longer parses, which fails the test before any case runs.
  auto offer = parse_offer(fixture("chromium-156-offer.sdp")).value();
  struct Case {
    const char* name;
    MediaOptions options;
    std::vector<std::string> bundle;
  } cases[] = {
      {"video only", {.h264 = true, .h265 = false, .opus = false, .extensions = {}}, {"0", "2"}},
      {"sound only", {.h264 = false, .h265 = false, .opus = true, .extensions = {}}, {"1", "2"}},
      {"H.265 only (Chromium offers none)", {.h264 = false, .h265 = true, .opus = false, .extensions = {}}, {"2"}},
  };
  for (const auto& c : cases) {
    auto n = negotiate(offer, c.options, kLocal);
    ASSERT_TRUE(n) << c.name;
    EXPECT_EQ(n->answer.bundle, c.bundle) << c.name;
    for (const auto& a : n->answer.media) {
      // A section the options cannot serve stays in the answer, marked rejected and inactive, and
      // is left out of the bundle.
      if (a.rejected) {
        EXPECT_EQ(a.direction, Direction::Inactive) << c.name << " " << a.mid;
      }
    }
  }

  // Removes the last section, the data one, so with every codec off nothing is left to accept and
  // negotiate must fail.
  offer.media.pop_back();  // no data section
  EXPECT_FALSE(negotiate(offer, {.h264 = false, .h265 = false, .opus = false, .extensions = {}}, kLocal));
}

}  // namespace
}  // namespace webrtc
