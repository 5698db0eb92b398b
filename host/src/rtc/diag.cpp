/*
 * Serves diagnostic bundles on the "diag" channel. A "request" text passes checks, then a detached
 * thread sends the application an event with the pipeline snapshot, timeline and session
 * description. The application's DiagResult path is read on a quota-limited reader thread, whose
 * DiagRead comes back to handle_diag_read; the bundle is stored as pending, and pump_diag streams
 * a begin text, binary chunks and an end text. DiagSession's request, reading and pending fields
 * make later requests "busy". Results are matched by sid, request id and progress pointer, so
 * stale or abandoned ones are dropped. expire_diag_read fails a read that stops progressing.
 */
#include "rtc/diag.h"

#include "core/fd.h"
#include "file_wire/thread.h"
#include "report/report.h"
#include "rtc/engine.h"
#include "rtc/log.h"
#include "sha256/sha256.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace rtc {
namespace {

// These helpers print optional values as "Some(...)" or "None" for the session description.
std::string opt_text(const std::optional<control::Size>& s) {
  return s ? fmt::format("Some(({}, {}))", s->first, s->second) : "None";
}
template <typename T>
std::string opt_number(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}
std::string opt_reason(const std::optional<control::FeatureReason>& r) {
  return r ? fmt::format("Some({})", control::reason_word(*r)) : "None";
}

std::string settings_text(const control::StreamSettings& s) {
  // Indexed by the vdisplay enum's value; the table has three entries.
  static constexpr const char* kVdisplay[] = {"Off", "Auto", "Always"};
  const auto& m = s.matching;
  return fmt::format(
      "StreamSettings {{ monitor: \"{}\", codec: {}, fps: {}, bitrate: {}, vbv_frames: {}, preset: {}, tuning: {}, "
      "display: {}, view: {}, vdisplay: {}, feedback_window: {}, max_pixels: {}, matching: Request {{ allowed: {}, "
      "on: {}, pressed: {}, suspended: {}, scale: {} }} }}",
      s.monitor, s.codec == codec::Codec::H264 ? "H264" : "H265", s.fps, s.bitrate, s.vbv_frames, s.preset, s.tuning,
      opt_text(s.display), opt_text(s.view), kVdisplay[static_cast<int>(s.vdisplay)], s.feedback_window,
      opt_number(s.max_pixels), m.allowed, m.on, m.pressed, m.suspended, opt_number(m.scale));
}

std::string features_text(const control::Features& f) {
  return fmt::format(
      "Features {{ file: {}, privacy: {}, multi_monitor: {}, reboot: {}, view_only: {}, restart_auto: {}, why: Hints "
      "{{ privacy: {}, file: {}, restart: {}, multi_monitor: {} }} }}",
      f.file, f.privacy, f.multi_monitor, f.reboot, f.view_only, f.restart_auto, opt_reason(f.why.privacy),
      opt_reason(f.why.file), opt_reason(f.why.restart), opt_reason(f.why.multi_monitor));
}

std::string egress_debug_text(const Egress& e) {
  return fmt::format("Egress {{ bytes: {}, packets: {}, nacks: {}, plis: {}, firs: {}, rtt_ms: {}, loss: {} }}", e.bytes,
                     e.packets, e.nacks, e.plis, e.firs, opt_number(e.rtt_ms), opt_number(e.loss));
}

core::Json session_description(const Session& s) {
  const auto& m = s.media;
  // Stays null when no monitor is captured; the egress field is likewise null without stats.
  core::Json display = nullptr;
  if (m.captured_monitor) {
    const auto& d = *m.captured_monitor;
    display = fmt::format("{} {}x{} {}", d.name, d.width, d.height, d.connection);
  }
  return core::Json{{"sid", s.sid},
                    {"settings", settings_text(m.settings)},
                    {"features", features_text(s.terms.features)},
                    {"connected", s.connected},
                    {"frames", m.frames_written},
                    {"megabytes", static_cast<double>(m.bytes_written) / 1e6},
                    {"captureDisplay", display},
                    {"egress", s.stats.last_egress ? core::Json(egress_debug_text(*s.stats.last_egress))
                                                   : core::Json(nullptr)}};
}

// Each byte becomes two lowercase digits, high nibble first. For example, 0x3f gives "3f", so a
// digest gives 64 characters.
std::string hex(const sha256::Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Writes one text on "diag" once, whatever comes of it.
void write_diag_text(webrtc::PeerConnection& pc, uint16_t channel, const core::Json& message) {
  // The write's outcome is ignored. A missing or closed channel gets nothing.
  if (auto ch = pc.channel(channel); ch && ch->is_open()) (void)ch->write_text(core::dump_json(message));
}

// The threads reading bundle files, across sessions and channels: a thread inside a read that
// its disk does not answer cannot be ended, so abandoned reads count until they return.
file_wire::ThreadQuota& diag_readers() {
  // Created on first use and shared by every session, with a limit of kMaxDiagReads (2).
  static auto* readers = new file_wire::ThreadQuota(kMaxDiagReads);  // outlives the threads
  return *readers;
}

}  // namespace

// Only "not_allowed" and "too_large" pass through. Every other text, including the reader's own
// messages, becomes "failed".
std::string_view diag_error_code(const std::string& text) {
  if (text == "not_allowed") return "not_allowed";
  if (text == "too_large") return "too_large";
  return "failed";
}

DiagReadOutcome read_diag_bundle(const std::string& path, uint64_t limit, const std::function<void()>& progressed) {
  // Non-blocking open: a FIFO without a writer would otherwise wait here.
  const core::Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  const int fd = file.get();
  // Failures are returned as text in the variant, never as an empty bundle.
  if (fd < 0) return fmt::format("묶음 파일 없음: {}", std::strerror(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fmt::format("묶음 파일 없음: {}", std::strerror(errno));
  // Directories, FIFOs and devices are refused before any read.
  if (!S_ISREG(st.st_mode)) return std::string("묶음 파일 읽기 실패: 일반 파일이 아닙니다");
  // A file whose metadata size exceeds the limit is refused unread. A size equal to the limit
  // passes.
  if (static_cast<uint64_t>(st.st_size) > limit) return std::string("too_large");
  if (progressed) progressed();
  DiagBundle bundle;
  // Room for the size the metadata gave and one byte past it (which tells a file that grew);
  // memory is taken only as the data comes.
  bundle.data.reserve(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  // Each pass reads at most kDiagReadPiece bytes and never past limit + 1 in total. For example,
  // with a 32 MiB limit and 32 MiB read, one more byte may come; if it does, got > limit and the
  // file is "too_large".
  while (got <= limit) {
    bundle.data.resize(got + std::min<uint64_t>(kDiagReadPiece, limit + 1 - got));
    const ssize_t n = ::read(fd, bundle.data.data() + got, bundle.data.size() - got);
    if (n < 0) {
      // An interrupted read is retried; other errors end the read with their text.
      if (errno == EINTR) continue;
      return fmt::format("묶음 파일 읽기 실패: {}", std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (progressed) progressed();
  }
  if (got > limit) return std::string("too_large");
  // Trims the tail left from the last partial piece before hashing.
  bundle.data.resize(got);
  bundle.sha256 = hex(sha256::digest(bundle.data));
  return bundle;
}

// Runs on its own thread, so the snapshot and timeline are gathered off the rtc loop.
void diag_thread(control::EventSender events, std::string sid, uint64_t id, core::Json session) {
  events.send(core::Json{{"ev", "diag"},
                         {"sid", std::move(sid)},
                         {"req", id},
                         {"snapshot", pipeline::diagnostic_snapshot()},
                         {"timeline", pipeline::timeline_csv()},
                         {"session", std::move(session)}});
}

void Engine::on_diag_open(uint16_t id) {
  // A second channel replaces the first and drops its bundle.
  session_->diag = DiagSession{.channel = id};
  // Expects a session. The low threshold is 65536 bytes.
  if (auto ch = session_->rtc->channel(id)) ch->set_buffered_amount_low_threshold(kDiagLowThreshold);
}

// Also drops any pending bundle and request. Results that arrive later fail the diag check and are
// discarded.
void Engine::on_diag_close() { session_->diag.reset(); }

void Engine::handle_diag_message(bool binary, std::span<const uint8_t> bytes) {
  // Binary messages, and messages without an open diag session, are ignored.
  if (!session_ || !session_->diag || binary) return;
  auto& s = *session_;
  auto parsed = core::parse_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed || core::json_text(*parsed, "t") != "request") return;
  const auto id = core::json_uint(*parsed, "id");
  if (!id) return;
  auto& d = *s.diag;
  std::string_view refusal;
  // Refusals are checked in order: not_allowed for support or view-only sessions; busy while a
  // request or bundle is in progress, the worker thread lives, or reader quota is full; failed
  // without an event sender.
  if (s.terms.support || s.terms.features.view_only) refusal = "not_allowed";
  else if (d.request || d.pending || s.diag_worker.busy() || diag_readers().live() >= kMaxDiagReads) refusal = "busy";
  else if (!parts_.events_tx) refusal = "failed";
  if (!refusal.empty()) {
    // The request in progress and the bundle being sent go on undisturbed.
    write_diag_text(*s.rtc, d.channel, core::Json{{"t", "error"}, {"id", *id}, {"code", refusal}});
    return;
  }
  d.request = *id;
  logger()->info("세션 {} 뷰어가 진단 기록을 달라고 했다({}번)", s.sid, *id);
  // The thread's lambda owns this pointer, so the worker's weak_ptr expires, and busy() turns
  // false, only when the thread ends.
  auto running = std::make_shared<const int>(0);
  s.diag_worker.running = running;
  try {
    std::thread([running = std::move(running), events = *parts_.events_tx, sid = s.sid, id = *id,
                 description = session_description(s)]() mutable {
      pthread_setname_np(pthread_self(), "diag");
      diag_thread(std::move(events), std::move(sid), id, std::move(description));
    }).detach();
  } catch (const std::system_error&) {
    // Failing to start the thread clears the request through fail_diag and answers "failed".
    fail_diag(*id, "failed");
  }
}

void Engine::handle_diag_result(cmd::DiagResult result) {
  // Results for another session, a closed channel or another request are dropped.
  if (!session_ || session_->sid != result.sid || !session_->diag || session_->diag->request != result.req) return;
  if (auto* error = std::get_if<core::Error>(&result.outcome)) {
    session_->diag->request.reset();
    logger()->warn("진단 기록을 보내지 못한다({}번): {}", result.req, error->context());
    return fail_diag(result.req, diag_error_code(error->context()));
  }
  // The request stays in progress while the file is read elsewhere: a new
  // request meanwhile is "busy".
  auto progress = std::make_shared<DiagReadProgress>(clock_now());
  const bool started = diag_readers().start(
      "diag-read", [tx = diag_reads_tx_, sid = result.sid, id = result.req, progress, clock = parts_.clock,
                    path = std::get<std::string>(std::move(result.outcome))]() mutable {
        // Progress is noted after the open and after each piece, pushing the idle deadline
        // forward.
        auto outcome = read_diag_bundle(path, kDiagMaxBytes, [&] { progress->note(clock()); });
        (void)tx.send(DiagRead{std::move(sid), id, std::move(outcome), std::move(progress)});
      });
  if (!started) {
    session_->diag->request.reset();
    // A full quota means reads are stuck on their disks, answered "busy". Any other start failure
    // is "failed".
    const bool full = diag_readers().live() >= kMaxDiagReads;
    logger()->warn("진단 기록을 보내지 못한다({}번): {}", result.req,
                   full ? "묶음 파일을 읽는 스레드가 모두 디스크를 기다린다" : "스레드를 시작하지 못했다");
    return fail_diag(result.req, full ? "busy" : "failed");
  }
  // Setting reading arms diag_read_deadline for the rtc loop.
  session_->diag->reading = std::move(progress);
}

// The deadline is 30 seconds after the last progress, and exists only while a read is tracked.
std::optional<Instant> Engine::diag_read_deadline() const {
  if (!session_ || !session_->diag || !session_->diag->reading) return std::nullopt;
  return session_->diag->reading->deadline();
}

void Engine::expire_diag_read(Instant now) {
  const auto deadline = diag_read_deadline();
  if (!deadline || now < *deadline) return;
  auto& d = *session_->diag;
  // Reports id 0 when no request is recorded.
  const uint64_t id = d.request.value_or(0);
  // Clearing reading makes the late DiagRead fail handle_diag_read's pointer check.
  d.reading.reset();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kDiagReadIdleLimit).count();
  logger()->warn("진단 기록을 보내지 못한다({}번): 묶음 파일 읽기 실패: {}초 동안 읽히지 않았다(디스크가 답하지 않는다)", id,
                 seconds);
  // Its thread lives on until the disk answers, and what it reads then is dropped.
  fail_diag(id, "failed");
}

void Engine::handle_diag_read(DiagRead read) {
  // The progress pointer tells a late read of an abandoned request from a new request with the
  // same id.
  if (!session_ || session_->sid != read.sid || !session_->diag || session_->diag->request != read.id ||
      session_->diag->reading != read.progress)
    return;
  auto& d = *session_->diag;
  // The request is cleared, but the pending bundle keeps new requests "busy" until it is sent.
  d.request.reset();
  d.reading.reset();
  if (auto* error = std::get_if<std::string>(&read.outcome)) {
    logger()->warn("진단 기록을 보내지 못한다({}번): {}", read.id, *error);
    return fail_diag(read.id, diag_error_code(*error));
  }
  auto& bundle = std::get<DiagBundle>(read.outcome);
  logger()->info("진단 기록 {:.1f}MB를 보낸다({}번)", static_cast<double>(bundle.data.size()) / 1e6, read.id);
  d.pending = DiagRecord{.bundle = std::move(bundle), .id = read.id};
  pump_diag();
}

// Expects the pending record to survive between calls; each call resumes at the stored phase and
// offset.
void Engine::pump_diag() {
  if (!session_ || !session_->diag || !session_->diag->pending) return;
  auto& d = *session_->diag;
  auto ch = session_->rtc->channel(d.channel);
  if (!ch || !ch->is_open()) return;
  DiagRecord& r = *d.pending;
  const uint64_t size = r.bundle.data.size();
  using Phase = DiagRecord::Phase;
  // Writes only while buffered bytes stay below 262144. For example, a 40000-byte bundle takes
  // five writes: the header, chunks ending at 16384, 32768 and 40000, then "end".
  while (r.phase != Phase::Done && ch->buffered_amount() < kDiagBufferLimit) {
    core::Result<webrtc::ChannelWrite> w = webrtc::ChannelWrite::Accepted;
    if (r.phase == Phase::Header) {
      w = ch->write_text(core::dump_json(
          core::Json{{"t", "begin"}, {"id", r.id}, {"size", size}, {"sha256", r.bundle.sha256}}));
    } else if (r.offset < size) {
      const uint64_t end = std::min<uint64_t>(r.offset + kDiagChunk, size);
      w = ch->write_binary(std::span<const uint8_t>(r.bundle.data.data() + r.offset, end - r.offset));
    } else {
      w = ch->write_text(core::dump_json(core::Json{{"t", "end"}, {"id", r.id}}));
    }
    // A refused or failed write leaves phase and offset unchanged.
    if (!w || *w != webrtc::ChannelWrite::Accepted) return;  // the same piece goes next time
    if (r.phase == Phase::Header) r.phase = Phase::Body;
    else if (r.offset < size) r.offset = std::min<uint64_t>(r.offset + kDiagChunk, size);
    else r.phase = Phase::Done;
  }
  if (r.phase != Phase::Done) return;
  logger()->info("진단 기록을 다 보냈다({}번, {:.1f}MB)", r.id, static_cast<double>(size) / 1e6);
  // Clearing pending lets the next request through.
  d.pending.reset();
}

// Clears the request and reading but keeps any pending bundle, then sends the error text.
void Engine::fail_diag(uint64_t id, std::string_view code) {
  if (!session_ || !session_->diag) return;
  session_->diag->request.reset();
  session_->diag->reading.reset();
  write_diag_text(*session_->rtc, session_->diag->channel, core::Json{{"t", "error"}, {"id", id}, {"code", code}});
}

}  // namespace rtc
