// libFuzzer entry for the SDP offer parser: an offer that parses is answered
// and printed, and each of its candidates survives print and parse unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "webrtc/candidate.h"
#include "webrtc/sdp.h"

namespace {

// Aborts on a broken expectation so that libFuzzer records the input as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// Prints a candidate, parses it back and requires the same fields, then the same text on a second
// print, so printing is a fixed point.
void check_candidate(const webrtc::Candidate& c) {
  std::string printed = c.to_sdp();
  if (printed.size() > 1024) return;  // longer than a candidate line may be
  auto again = webrtc::parse_candidate(printed);
  check(again.has_value());
  check(again->same_as(c) && again->foundation == c.foundation && again->priority == c.priority &&
        again->hostname_port == c.hostname_port && again->related == c.related &&
        again->extensions == c.extensions);
  check(again->to_sdp() == printed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto offer = webrtc::parse_offer(text);
  // A rejected offer still has its error report built, which exercises that path.
  if (!offer) {
    (void)offer.error().report();
    return 0;
  }
  check(!offer->media.empty());

  // The answer's transport fields are fixed values; only its structure, copied from the offer,
  // varies with the input.
  webrtc::SdpAnswer answer;
  answer.ice_ufrag = "fuzz";
  answer.ice_pwd = "fuzzfuzzfuzzfuzzfuzzfuzz";
  answer.fingerprint_sha256 = "00:11:22:33";
  answer.setup = "active";
  answer.bundle = offer->bundle;
  answer.extmap_allow_mixed = offer->extmap_allow_mixed;
  answer.cname = "fuzz";
  for (const auto& m : offer->media) {
    check(!m.mid.empty());
    (void)offer->ufrag_of(m);
    (void)offer->pwd_of(m);
    (void)offer->fingerprint_of(m);
    (void)offer->setup_of(m);
    (void)webrtc::to_string(m.direction);
    for (const auto& c : m.candidates) check_candidate(c);

    webrtc::AnswerMediaSection a;
    a.kind = m.kind;
    a.proto = m.proto;
    a.mid = m.mid;
    // A section is rejected when its port is 0 or it is neither data nor RTP.
    a.rejected = m.port == 0 || !(m.is_data() || m.is_rtp());
    a.formats = m.formats;
    a.extmaps = m.extmaps;
    a.rtcp_rsize = m.rtcp_rsize;
    a.sctpmap_form = m.sctpmap_form;
    if (m.sctp_port) a.sctp_port = *m.sctp_port;
    if (m.max_message_size) a.max_message_size = *m.max_message_size;
    for (const auto& c : m.codecs)
      a.codecs.push_back({c.payload_type, c.name, c.clock_rate, c.channels, c.fmtp, c.feedback});
    answer.media.push_back(std::move(a));
    // Only the first candidate of the first section that has any goes into the answer.
    if (!m.candidates.empty() && answer.candidates.empty()) answer.candidates.push_back(m.candidates.front());
  }
  (void)webrtc::print_answer(answer);
  return 0;
}
