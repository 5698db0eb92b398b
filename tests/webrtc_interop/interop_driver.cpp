// Test driver for the interop tests: owns one UDP socket, drives one
// PeerConnection and echoes data channel messages back. Talks to the test
// harness through stdin/stdout:
//   stdin:  the offer SDP, then a line "END"
//   stdout: "ANSWER" + the answer lines + "END", then one "EV ..." line per
//           event, "ERR <text>" on a session error; exits at Disconnected.
// With --h264 <file> (an Annex B stream with access unit delimiters) the
// driver sends its access units at 30 fps on the first video section once
// connected, RTP time = 3000 per frame. With --opus <file> (Opus packets of
// 10 ms, each preceded by its length as two bytes, big-endian) it sends them
// on the first audio section every 10 ms, RTP time = 480 per packet; with
// --repeat-opus it starts over after the last one until the session ends.
// A text message "bulk" queues 32 binary messages of 65536 bytes (2 MiB) at
// once on that channel with a low threshold of 256 KiB.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/log.h"
#include "webrtc/peer_connection.h"

using namespace webrtc;

namespace {

// Writes one protocol line and flushes it with std::endl, so the harness reading the pipe sees
// each line at once.
void say(const std::string& line) {
  std::cout << line << std::endl;
}

// Splits an Annex B stream at its access unit delimiters (which are dropped).
std::vector<std::vector<uint8_t>> access_units(const std::vector<uint8_t>& s) {
  // A start code 00 00 01 whose next byte has NAL type 9 marks an access unit delimiter. When a
  // zero byte comes before it (the four-byte form), the unit starts one byte earlier, so 00 00 00
  // 01 09 F0 starts at 0. The bound i + 4 < size keeps s[i + 3] in range.
  std::vector<size_t> starts;  // offsets of start codes of AUD NAL units
  for (size_t i = 0; i + 4 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0x1f) == 9) {
      starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
    }
  }
  std::vector<std::vector<uint8_t>> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t begin = starts[k];
    // Each unit runs to the next delimiter or to the end of the stream; bytes before the first
    // delimiter are dropped.
    size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    // Skip the delimiter itself (start code + 2 bytes).
    size_t p = begin;
    while (s[p] == 0) ++p;
    // After the zeros, this skips the 01 byte and the delimiter's two bytes. In the example above,
    // p goes from 0 to 3, then to 6.
    p += 1 + 2;
    // A delimiter with nothing after it yields no unit.
    if (p < end) out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(p), s.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: interop_driver <bind ip:port> [seconds]\n";
    return 2;
  }
  core::log::init();
  auto bind_addr = SocketAddr::parse(argv[1]);
  // The run length is in seconds, 30 by default. Text that atoi cannot read gives 0, and then the
  // main loop never runs.
  int limit_s = argc > 2 ? std::atoi(argv[2]) : 30;
  std::vector<std::vector<uint8_t>> frames;
  // Options are read from argv[3] onward, and each needs a value after it. A later --h264 replaces
  // an earlier one.
  for (int i = 3; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--h264") == 0) {
      std::ifstream in(argv[i + 1], std::ios::binary);
      std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      frames = access_units(all);
    }
  }
  std::vector<std::vector<uint8_t>> opus;
  for (int i = 3; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--opus") == 0) {
      std::ifstream in(argv[i + 1], std::ios::binary);
      std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Packets are length-prefixed, so 00 03 followed by three bytes is one packet of 3. A length
      // that runs past the file ends the reading.
      for (size_t p = 0; p + 2 <= all.size();) {
        size_t n = (size_t(all[p]) << 8) | all[p + 1];
        if (p + 2 + n > all.size()) break;
        opus.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(p + 2),
                          all.begin() + static_cast<std::ptrdiff_t>(p + 2 + n));
        p += 2 + n;
      }
    }
  }
  bool repeat_opus = false;
  for (int i = 3; i < argc; ++i)
    if (std::strcmp(argv[i], "--repeat-opus") == 0) repeat_opus = true;
  // Pacing state for audio and video: the next index, whether sending is on, when the next send is
  // due, and the payload type chosen once connected.
  size_t next_packet = 0;
  bool sending_audio = false;
  Instant next_packet_at{};
  std::optional<uint8_t> audio_pt;
  size_t next_frame = 0;
  bool sending = false;
  Instant next_frame_at{};
  std::optional<uint8_t> video_pt;
  if (!bind_addr) {
    std::cerr << "bad address\n";
    return 2;
  }
  int fd = socket(bind_addr->family(), SOCK_DGRAM, 0);
  if (fd < 0 || bind(fd, bind_addr->raw(), bind_addr->raw_len()) != 0) {
    perror("bind");
    return 2;
  }
  // Asks the kernel for the bound address, so a bind to port 0 still yields the real port for the
  // host candidate and for each Receive.
  sockaddr_storage ss{};
  socklen_t sl = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  SocketAddr local = *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), sl);

  // The offer is read up to a line "END" or the end of input.
  std::string offer_text, line;
  while (std::getline(std::cin, line) && line != "END") offer_text += line + "\n";

  using Clock = std::chrono::steady_clock;
  // start is both the PeerConnection's creation time and the origin of the run limit.
  auto start = Clock::now();
  auto offer = parse_sdp_offer(offer_text);
  if (!offer) {
    say("ERR SDP offer 해석 실패: " + offer.error().context());
    return 1;
  }
  auto pc = ConfigBuilder()
                .clear_codecs()
                .enable_h264()
                .enable_opus()
                .set_extension(6, HeaderExtension::PlayoutDelay)
                .set_extension(7, HeaderExtension::AbsCaptureTime)
                .build(start)
                .value();
  pc->add_local_candidate(make_host_candidate(local, "udp").value());
  auto answer = pc->accept_offer(*offer);
  if (!answer) {
    say("ERR " + answer.error().context());
    return 1;
  }
  // The answer goes out framed by ANSWER and END, ahead of any event lines.
  say("ANSWER");
  std::cout << print_answer(*answer);
  say("END");
  (void)pc->handle_timeout(Clock::now());

  Instant deadline = Clock::now();
  bool done = false;
  int rc = 0;
  uint8_t buf[2048];
  while (!done && Clock::now() - start < std::chrono::seconds(limit_s)) {
    // Drain.
    for (;;) {
      auto out = pc->poll_output();
      if (!out) {
        say("ERR " + out.error().context());
        done = true;
        rc = 1;
        break;
      }
      if (auto* t = std::get_if<Transmit>(&*out)) {
        sendto(fd, t->bytes.data(), t->bytes.size(), 0, t->destination.raw(), t->destination.raw_len());
        continue;
      }
      if (auto* to = std::get_if<Timeout>(&*out)) {
        deadline = to->at;
        break;
      }
      auto& ev = std::get<Event>(*out);
      if (std::holds_alternative<Connected>(ev)) {
        say("EV connected");
        // The video payload type is the first H264 one, replaced by any with profile_idc 0x42. For
        // example, 102 (profile 0x64) followed by 96 (0x42) settles on 96.
        if (!frames.empty()) {
          if (auto w = pc->writer("0")) {
            for (const auto& p : w->payload_params())
              if (p.codec == MediaCodec::H264 && (!video_pt || p.profile_idc == 0x42)) video_pt = p.payload_type;
          }
          if (video_pt) {
            sending = true;
            next_frame_at = Clock::now();
          }
        }
        if (!opus.empty()) {
          // Audio takes the last Opus payload type listed for section "1".
          if (auto w = pc->writer("1"))
            for (const auto& p : w->payload_params())
              if (p.codec == MediaCodec::Opus) audio_pt = p.payload_type;
          if (audio_pt) {
            sending_audio = true;
            next_packet_at = Clock::now();
          }
        }
      } else if (auto* s = std::get_if<IceStateChange>(&ev)) {
        say(std::string("EV ice ") + to_string(s->state));
        if (s->state == IceConnectionState::Disconnected) done = true;
      } else if (auto* m = std::get_if<MediaAdded>(&ev)) {
        say("EV media " + m->mid + " " + to_string(m->kind));
      } else if (auto* o = std::get_if<ChannelOpen>(&ev)) {
        say("EV open " + std::to_string(o->id) + " " + o->label);
      } else if (auto* d = std::get_if<ChannelData>(&ev)) {
        say("EV data " + std::to_string(d->id) + (d->binary ? " binary " : " text ") + std::to_string(d->bytes.size()));
        auto ch = pc->channel(d->id);
        if (!ch) continue;
        std::string text(d->bytes.begin(), d->bytes.end());
        // For "bulk", this sets a 256 KiB low threshold and writes 32 messages of 64 KiB, counting
        // those Accepted. It then reports the buffered amount, tries one 300000-byte message and
        // reports whether it was accepted.
        if (!d->binary && text == "bulk") {
          ch->set_buffered_amount_low_threshold(256 * 1024);
          std::vector<uint8_t> chunk(65536, 0x5a);
          int accepted = 0;
          for (int i = 0; i < 32; ++i)
            if (auto r = ch->write_binary(chunk); r && *r == ChannelWrite::Accepted) ++accepted;
          say("EV bulk accepted " + std::to_string(accepted) + " buffered " + std::to_string(ch->buffered_amount()));
          auto too_big = ch->write_binary(std::vector<uint8_t>(300000, 1));  // above both peers' max-message-size
          say(std::string("EV oversize ") + (too_big ? "accepted" : "error"));
        } else if (d->binary) {
          (void)ch->write_binary(d->bytes);
        } else {
          (void)ch->write_text(text);
        }
      } else if (auto* c = std::get_if<ChannelClose>(&ev)) {
        say("EV close " + std::to_string(c->id));
      } else if (auto* l = std::get_if<ChannelBufferedAmountLow>(&ev)) {
        say("EV low " + std::to_string(l->id));
      } else if (auto* k = std::get_if<KeyframeRequest>(&ev)) {
        say("EV keyframe " + k->mid + (k->kind == KeyframeKind::Pli ? " Pli" : " Fir"));
      } else if (auto* st = std::get_if<EgressStats>(&ev)) {
        say("EV egress " + st->mid + " packets " + std::to_string(st->packets) + " nacks " + std::to_string(st->nacks) +
            " plis " + std::to_string(st->plis) + " firs " + std::to_string(st->firs) + " loss " +
            (st->loss ? std::to_string(*st->loss) : std::string("-")) + " rtt " +
            (st->rtt_ms ? std::to_string(*st->rtt_ms) : std::string("-")) + " lost " +
            (st->reported_lost ? std::to_string(*st->reported_lost) : std::string("-")) + " expected " +
            (st->reported_expected ? std::to_string(*st->reported_expected) : std::string("-")));
      }
    }
    if (done) break;
    // Frame k gets RTP time 3000 k (90 kHz at 30 fps), and the next frame is due 33333 µs later.
    // The continue goes back to the drain, so the packets the write produced go out first.
    if (sending && Clock::now() >= next_frame_at) {
      if (next_frame < frames.size()) {
        auto w = pc->writer("0");
        if (w) {
          auto r = w->write(*video_pt, Clock::now(), 3000ull * next_frame, frames[next_frame], ExtensionValues{});
          if (!r) say("EV write-error " + r.error().context());
        }
        ++next_frame;
        next_frame_at += std::chrono::microseconds(33333);
        // This is reported once, after the last frame; the next pass finds no frame left and stops
        // sending.
        if (next_frame == frames.size()) say("EV sent-frames " + std::to_string(frames.size()));
        continue;  // drain what the write produced
      }
      sending = false;
    }
    if (sending_audio && Clock::now() >= next_packet_at) {
      // With --repeat-opus the index wraps by modulo while the RTP time keeps rising. With 3
      // packets, index 4 sends packet 1 at RTP time 1920, and sent-packets is printed only when
      // the index first reaches the count.
      if (next_packet < opus.size() || repeat_opus) {
        if (auto w = pc->writer("1")) {
          auto r = w->write(*audio_pt, Clock::now(), 480ull * next_packet, opus[next_packet % opus.size()],
                            ExtensionValues{});
          if (!r) say("EV write-error " + r.error().context());
        }
        ++next_packet;
        next_packet_at += std::chrono::milliseconds(10);
        if (next_packet == opus.size()) say("EV sent-packets " + std::to_string(opus.size()));
        continue;
      }
      sending_audio = false;
    }
    // The wait is cut short by whichever send falls due before the connection's own deadline.
    if (sending && next_frame_at < deadline) deadline = next_frame_at;
    if (sending_audio && next_packet_at < deadline) deadline = next_packet_at;
    auto now = Clock::now();
    int wait_ms = 0;
    // Whole milliseconds round down, so 1 is added to avoid waking just before the deadline; the
    // poll caps the wait at 1000 ms.
    if (deadline > now)
      wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, std::min(wait_ms, 1000));
    // If a datagram is ready it is read; otherwise, once the deadline has passed, the connection
    // is given its timeout.
    if (n > 0) {
      sockaddr_storage from{};
      socklen_t fl = sizeof(from);
      ssize_t len = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (len <= 0) continue;
      auto src = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from), fl);
      std::span<const uint8_t> bytes(buf, static_cast<size_t>(len));
      auto kind = classify_datagram(bytes);
      // Datagrams are dropped when their source cannot be read, their kind is unknown, or the
      // connection does not accept them.
      if (!src || !kind) continue;
      Receive r{Clock::now(), Protocol::Udp, *src, local, *kind, bytes};
      if (!pc->accepts(r)) continue;
      // Input errors are reported but do not end the session.
      if (auto res = pc->handle_receive(r); !res) say("EV input-error " + res.error().context());
    } else if (Clock::now() >= deadline) {
      (void)pc->handle_timeout(Clock::now());
    }
  }
  // The exit code here is 1 only when an output error ended the loop.
  close(fd);
  say("EXIT");
  return rc;
}
