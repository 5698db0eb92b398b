/*
 * Runs the Opus sound stream on its own thread: spawn_audio_thread starts audio_thread, which
 * waits for a Start and then calls run_audio_stream. On each tick the stream polls the command
 * channel and moves buffered sound into `held` with take_buffered. It takes one block once the
 * block is full or the tick is due, lets BacklogTrim drop stale backlog, encodes and sends the
 * packet, then picks the next tick with next_tick_after. StreamIo keeps the clock and the native
 * sound buffer apart from this logic; system_io is the real one. SoundSource holds the native
 * sound source open and reports its state to the log.
 */
#include "audio/audio.h"

#include "core/log.h"
#include "native/vxm.h"

#include <opus/opus.h>
#include <pthread.h>

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

namespace audio {
namespace {

auto logger() { return core::log::get("vexlor_host::audio"); }

struct EncoderDeleter {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
using Encoder = std::unique_ptr<OpusEncoder, EncoderDeleter>;

// The error and its causes on one line, for a log message.
std::string one_line(const core::Error& e) {
  std::string out = e.context();
  for (const auto& cause : e.causes()) out += ": " + cause;
  return out;
}

class SystemIo final : public StreamIo {
 public:
  core::Clock::time_point now() override { return core::Clock::now(); }
  void sleep_until(core::Clock::time_point t) override { std::this_thread::sleep_until(t); }
  void sleep_for(core::Clock::duration d) override { std::this_thread::sleep_for(d); }
  size_t read(float* dst, size_t count) override { return vxm_audio_read(dst, count); }
  void clear() override { vxm_audio_clear(); }
};

}  // namespace

// Each pass appends at most one block to the tail of `held`, then shrinks it to what was read.
// Beyond 2880 floats (one block plus two of backlog) the oldest are dropped: 2800 held plus a full
// 960 read is 3760, so 880 go. A read shorter than a block means the buffer is drained, which ends
// the loop.
void take_buffered(StreamIo& io, std::vector<float>& held) {
  const size_t limit = kBlockFloats + kBacklogFloats;
  for (;;) {
    const size_t old = held.size();
    held.resize(old + kBlockFloats);
    const size_t n = io.read(held.data() + old, kBlockFloats);
    held.resize(old + n);
    if (held.size() > limit) {
      size_t drop = held.size() - limit;
      // An odd count is rounded up by one, so only whole stereo frames are dropped and frame
      // alignment is kept.
      drop += drop % kChannels;  // whole frames
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    if (n < kBlockFloats) return;
  }
}

// Keeps the smallest backlog seen over kTrimWindowTicks ticks and answers 0 until the window
// closes. If even that smallest backlog stayed above 192 floats, the delay was never used and all
// but 96 floats go: a least of 500 drops 404. The result is rounded down to whole frames, and the
// window restarts either way.
size_t BacklogTrim::after_tick(size_t backlog_floats) {
  least_ = std::min(least_, backlog_floats);
  if (++ticks_ < kTrimWindowTicks) return 0;
  const size_t least = std::exchange(least_, SIZE_MAX);
  ticks_ = 0;
  if (least <= kTrimAboveFloats) return 0;
  const size_t drop = least - kTrimKeepFloats;
  return drop - drop % kChannels;
}

StreamIo& system_io() {
  static SystemIo io;
  return io;
}

// Example: tick T with the last read at T+25 ms. T+10 ms has already passed, so the next tick is
// T+35 ms.
core::Clock::time_point next_tick_after(core::Clock::time_point tick, core::Clock::time_point last_read) {
  tick += kTick;
  if (tick < last_read) tick = last_read + kTick;
  return tick;
}

core::Result<> run_audio_stream(core::Receiver<AudioCommand>& commands, const core::Sender<AudioPacket>& packets,
                                uint64_t id) {
  return run_audio_stream(commands, packets, id, system_io());
}

core::Result<> run_audio_stream(core::Receiver<AudioCommand>& commands, const core::Sender<AudioPacket>& packets,
                                uint64_t id, StreamIo& io) {
  int status = OPUS_OK;
  // A null encoder or a status other than OK ends the stream with the Opus error text.
  Encoder encoder(opus_encoder_create(static_cast<opus_int32>(kSampleRate), kChannels,
                                      OPUS_APPLICATION_RESTRICTED_LOWDELAY, &status));
  if (status != OPUS_OK || !encoder)
    return std::unexpected(core::Error("Opus 인코더를 만들지 못했습니다").caused_by(opus_strerror(status)));
  if (int e = opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(kBitrate)); e != OPUS_OK)
    return std::unexpected(core::Error("Opus 비트레이트를 정하지 못했습니다").caused_by(opus_strerror(e)));

  std::vector<float> input(kBlockFloats, 0.0f);
  std::vector<float> held;  // read from the buffer, not yet sent: at most one block and the backlog
  // Leaves room for the block that take_buffered appends before it trims, so the vector never
  // reallocates in the loop.
  held.reserve(kBlockFloats + kBacklogFloats + kBlockFloats);
  std::vector<uint8_t> output(kMaxPacketBytes, 0);
  BacklogTrim trim;
  // next_tick starts at now, so the first block is due at once.
  auto next_tick = io.now();
  uint64_t timestamp = 0;
  io.clear();  // sound captured before the start is not sent

  for (;;) {
    // Fill the block from the sound buffer until it is full or the tick has
    // come; a shortfall at the tick is silence.
    size_t filled = 0;
    // The loop polls every millisecond, so a Stop or a closed channel ends the stream even between
    // ticks.
    auto last_read = next_tick;
    for (;;) {
      if (auto command = commands.try_recv()) {
        if (std::holds_alternative<Stop>(*command)) return {};
        // A Start while running is swallowed: the stream keeps its id.
      } else if (command.error() == core::RecvError::Disconnected) {
        return {};
      }
      take_buffered(io, held);
      last_read = io.now();
      const bool due = last_read >= next_tick;
      // A full block goes out before its tick. At the due tick a partial block is padded with
      // zeros. The trim runs only after the block has left `held`, so it sees the backlog alone.
      if (held.size() >= kBlockFloats || due) {
        filled = std::min(held.size(), kBlockFloats);
        std::copy_n(held.begin(), filled, input.begin());
        std::fill(input.begin() + static_cast<std::ptrdiff_t>(filled), input.end(), 0.0f);
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(filled));
        const size_t stale = trim.after_tick(held.size());
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(stale));
        break;
      }
      io.sleep_for(std::chrono::milliseconds(1));
    }

    // kFrameSamples counts per channel; `input` holds 960 interleaved floats. A negative n is an
    // Opus error, otherwise it is the packet length.
    opus_int32 n = opus_encode_float(encoder.get(), input.data(), kFrameSamples, output.data(),
                                     static_cast<opus_int32>(output.size()));
    if (n < 0) return std::unexpected(core::Error("Opus 인코딩 실패").caused_by(opus_strerror(n)));

    // A send that fails (the session's receiver is gone) drops the packet.
    packets.send(AudioPacket{
        .data = std::vector<uint8_t>(output.begin(), output.begin() + n), .id = id, .timestamp = timestamp});

    next_tick = next_tick_after(next_tick, last_read);
    // The timestamp advances 480 per packet however late the tick was.
    timestamp += kFrameSamples;
    io.sleep_until(next_tick);
  }
}

void audio_thread(core::Receiver<AudioCommand> commands, core::Sender<AudioPacket> packets) {
  vxm_thread_boost(1);
  while (auto command = commands.recv()) {
    // Only Start begins a stream. The stream reads its own Stop from this same channel.
    const auto* start = std::get_if<Start>(&*command);
    if (start == nullptr) continue;  // Stop with no stream running
    if (auto r = run_audio_stream(commands, packets, start->id); !r)
      logger()->warn("소리 보내기 실패: {}", one_line(r.error()));
  }
}

core::Result<core::Sender<AudioCommand>> spawn_audio_thread(core::Sender<AudioPacket> packets) {
  auto [tx, rx] = core::unbounded<AudioCommand>();
  try {
    // The detached thread owns the receiver and the packet sender. std::thread throws system_error
    // when it cannot start, and that becomes the error result.
    std::thread([rx = std::move(rx), packets = std::move(packets)]() mutable {
      pthread_setname_np(pthread_self(), "audio");
      audio_thread(std::move(rx), std::move(packets));
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(core::Error("audio 스레드를 시작하지 못했습니다").caused_by(e.what()));
  }
  return std::move(tx);
}

SoundSource SoundSource::open() {
  SoundSource source;
  char err[VXM_ERR_LEN] = {};
  // Only a zero return marks the source held, so release and the destructor close only a source
  // that was opened.
  if (vxm_audio_open(err, sizeof err) == 0) {
    source.held_ = true;
    vxm_audio_clear();  // sound from before this capture is not its own
  } else {
    logger()->warn("시스템 소리 없이 캡처합니다: {}", err[0] != '\0' ? err : "소리 서버 없음");
  }
  return source;
}

// release() first closes any source this object held, then it takes over the other one. The
// exchange leaves the moved-from object not held, so the source is closed only once.
SoundSource& SoundSource::operator=(SoundSource&& o) noexcept {
  if (this != &o) {
    release();
    held_ = std::exchange(o.held_, false);
    warned_ = o.warned_;
    next_watch_ = o.next_watch_;
  }
  return *this;
}

// next_watch_ throttles the checks. A status of 1 means recording and logs an INFO only after a
// WARN. Otherwise at most one WARN is logged per failing stretch, and only when the native layer
// gave a reason.
void SoundSource::watch(core::Clock::time_point now) {
  if (!held_ || now < next_watch_) return;
  next_watch_ = now + kSoundWatchEvery;
  char err[VXM_ERR_LEN] = {};
  if (vxm_audio_status(err, sizeof err) == 1) {
    if (std::exchange(warned_, false)) logger()->info("시스템 소리를 녹음합니다");
  } else if (!warned_ && err[0] != '\0') {
    warned_ = true;
    logger()->warn("시스템 소리 없이 캡처합니다: {}", err);
  }
}

void SoundSource::release() {
  // The exchange makes a second release do nothing.
  if (std::exchange(held_, false)) vxm_audio_close();
}

}  // namespace audio
