// The audio thread's logic with a fake clock and sound buffer: tick schedule,
// timestamps, commands during a stream; the native sound buffer's overflow
// rule; and the real thread's command handling on a silent buffer.
#include "audio/audio.h"
#include "native/linux/sound_buffer.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>

namespace {

using namespace std::chrono_literals;
using audio::AudioCommand;
using audio::AudioPacket;
using core::Clock;

const Clock::time_point T0 = Clock::time_point{} + 1000s;

// ---- tick schedule ----

TEST(NextTick, NeverCatchesUpAfterALateTick) {
  struct Case {
    const char* name;
    Clock::duration tick, last_read, expected;
  };
  const Case cases[] = {
      {"on time", 0ms, 0ms, 10ms},
      {"read within the tick", 0ms, 4ms, 10ms},
      {"read exactly at the following tick", 0ms, 10ms, 10ms},
      {"late by a little", 0ms, 11ms, 21ms},
      {"late by several ticks", 0ms, 47ms, 57ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(audio::next_tick_after(T0 + c.tick, T0 + c.last_read), T0 + c.expected) << c.name;
}

// ---- the native sound buffer ----

std::vector<float> ramp(size_t floats, float start) {
  std::vector<float> v(floats);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(SoundBuffer, OverflowDropsTheBufferedSoundAndKeepsTheNewest) {
  struct Case {
    const char* name;
    size_t before;  // floats already buffered
    size_t frames;  // stereo frames appended
    size_t after;   // floats buffered afterwards
    float first;    // the first float in the buffer afterwards
  };
  const Case cases[] = {
      {"fits into an empty buffer", 0, 480, 960, 1e6f},
      {"fits behind earlier sound", 47000, 480, 47960, 0.0f},
      {"fills the buffer exactly", 47040, 480, 48000, 0.0f},
      {"one frame too many drops the earlier sound", 47042, 480, 960, 1e6f},
      {"more than half a second keeps the first half second", 100, 30000, 48000, 1e6f},
  };
  for (const auto& c : cases) {
    auto buffer = std::make_unique<native_linux::SoundBuffer>();
    auto old = ramp(c.before, 0.0f);
    if (c.before > 0) buffer->append_frames(old.data(), c.before / 2);
    auto fresh = ramp(c.frames * 2, 1e6f);
    buffer->append_frames(fresh.data(), c.frames);
    EXPECT_EQ(buffer->size(), c.after) << c.name;
    float first = -1.0f;
    ASSERT_EQ(buffer->read(&first, 1), 1u) << c.name;
    EXPECT_EQ(first, c.first) << c.name;
  }
}

TEST(SoundBuffer, ReadTakesFromTheFrontAndKeepsTheRest) {
  auto buffer = std::make_unique<native_linux::SoundBuffer>();
  auto in = ramp(960, 0.0f);
  buffer->append_frames(in.data(), 480);
  std::vector<float> out(2000, -1.0f);
  EXPECT_EQ(buffer->read(out.data(), 100), 100u);
  EXPECT_EQ(out[99], 99.0f);
  EXPECT_EQ(buffer->read(out.data(), 2000), 860u);
  EXPECT_EQ(out[0], 100.0f);
  EXPECT_EQ(out[859], 959.0f);
  EXPECT_EQ(buffer->read(out.data(), 10), 0u);
  buffer->append_frames(in.data(), 480);
  buffer->clear();
  EXPECT_EQ(buffer->size(), 0u);
}

std::vector<float> decode(OpusDecoder* dec, const AudioPacket& p);

// ---- one stream on a fake clock ----

// Time moves only when the stream sleeps. Sound arrives at the real rate
// (96 floats per millisecond) when `sound` is on; at the n-th sleep until a
// tick (counted from 1) the script may act: send a command, drop the command
// sender, or oversleep.
class FakeIo final : public audio::StreamIo {
 public:
  explicit FakeIo(core::Sender<AudioCommand> tx) : tx_(std::move(tx)) {}

  Clock::time_point now() override { return t_; }
  void sleep_for(Clock::duration d) override { t_ += d; }
  void sleep_until(Clock::time_point target) override {
    targets.push_back(target);
    t_ = std::max(t_, target);
    if (auto it = script.find(targets.size()); it != script.end()) it->second(*this);
    woke.push_back(t_);
  }
  size_t read(float* dst, size_t count) override {
    reads.push_back(count);
    size_t arrived = sound ? static_cast<size_t>((t_ - cleared_at_) / 1ms) * 96 : 0;
    size_t n = std::min(count, arrived - taken_);
    for (size_t i = 0; i < n; ++i) dst[i] = sample(taken_ + i);
    taken_ += n;
    return n;
  }
  void clear() override {
    cleared_at_ = t_;
    taken_ = 0;
  }

  size_t taken() const { return taken_; }
  void send(AudioCommand c) { tx_.send(c); }
  void drop_sender() { tx_ = core::Sender<AudioCommand>(); }
  void oversleep(Clock::duration d) { t_ += d; }

  bool sound = false;
  // With sound on: a 1 kHz tone in the sound that arrives from this instant
  // on (counted from the last clear), silence before it.
  std::optional<Clock::duration> tone_from;
  std::map<size_t, std::function<void(FakeIo&)>> script;
  std::vector<Clock::time_point> targets;
  std::vector<Clock::time_point> woke;  // when each sleep until a tick ended
  std::vector<size_t> reads;

 private:
  float sample(size_t index) const {
    if (!tone_from) return 0.25f;
    const double seconds = static_cast<double>(index / 2) / 48000.0;
    if (seconds < std::chrono::duration<double>(*tone_from).count()) return 0.0f;
    return 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000 * seconds));
  }

  core::Sender<AudioCommand> tx_;
  Clock::time_point t_ = T0;
  Clock::time_point cleared_at_ = T0;
  size_t taken_ = 0;
};

struct StreamRun {
  std::vector<AudioPacket> packets;
  core::Result<> result;
};

// Runs one stream with id 1 on the fake until the script ends it.
StreamRun run_stream(FakeIo& io, core::Receiver<AudioCommand>& rx) {
  auto [ptx, prx] = core::channel<AudioPacket>(0);
  StreamRun run{.packets = {}, .result = audio::run_audio_stream(rx, ptx, 1, io)};
  while (auto p = prx.try_recv()) run.packets.push_back(std::move(*p));
  return run;
}

TEST(AudioStream, SendsOnePacketPerTickWithGrowingTimestamps) {
  auto [tx, rx] = core::unbounded<AudioCommand>();
  FakeIo io(tx);
  io.script[5] = [](FakeIo& f) { f.send(audio::Stop{}); };
  auto run = run_stream(io, rx);
  ASSERT_TRUE(run.result);
  ASSERT_EQ(run.packets.size(), 5u);
  for (size_t i = 0; i < run.packets.size(); ++i) {
    EXPECT_EQ(run.packets[i].id, 1u);
    EXPECT_EQ(run.packets[i].timestamp, 480u * i);
    EXPECT_FALSE(run.packets[i].data.empty());
    EXPECT_LE(run.packets[i].data.size(), audio::kMaxPacketBytes);
    // One 10 ms stereo frame in the low-delay (CELT-only) mode.
    const auto& data = run.packets[i].data;
    EXPECT_EQ(opus_packet_get_nb_samples(data.data(), static_cast<opus_int32>(data.size()), 48000), 480);
    EXPECT_EQ(opus_packet_get_nb_channels(data.data()), 2);
    EXPECT_GE(data[0] >> 3, 16) << "not a CELT-only configuration";
  }
  // The first packet goes out at the start, without waiting for a tick.
  const std::vector<Clock::time_point> ticks = {T0 + 10ms, T0 + 20ms, T0 + 30ms, T0 + 40ms, T0 + 50ms};
  EXPECT_EQ(io.targets, ticks);
}

TEST(AudioStream, LateTickRestartsTheScheduleInsteadOfBursting) {
  auto [tx, rx] = core::unbounded<AudioCommand>();
  FakeIo io(tx);
  io.script[3] = [](FakeIo& f) { f.oversleep(35ms); };  // wakes at 65 ms instead of 30 ms
  io.script[6] = [](FakeIo& f) { f.send(audio::Stop{}); };
  auto run = run_stream(io, rx);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.packets.size(), 6u);
  const std::vector<Clock::time_point> ticks = {T0 + 10ms, T0 + 20ms, T0 + 30ms, T0 + 75ms, T0 + 85ms, T0 + 95ms};
  EXPECT_EQ(io.targets, ticks);
}

TEST(AudioStream, SendsOneBlockPerTickAndHoldsAtMostTwoPacketsBehind) {
  auto [tx, rx] = core::unbounded<AudioCommand>();
  FakeIo io(tx);
  io.sound = true;
  io.script[1] = [](FakeIo& f) { f.oversleep(25ms); };  // 3.5 ticks of sound pile up
  io.script[4] = [](FakeIo& f) { f.send(audio::Stop{}); };
  auto run = run_stream(io, rx);
  ASSERT_TRUE(run.result);
  // At the start nothing has arrived. At 35 ms 3360 floats wait: the oldest
  // 480 are dropped, one block goes out and two packets stay behind; every
  // later tick reads the block that arrived since. Nothing piles up in the
  // sound buffer.
  const std::vector<size_t> reads = {960, 960, 960, 960, 960, 960, 960, 960, 960};
  EXPECT_EQ(io.reads, reads);
  EXPECT_EQ(io.taken(), 55u * 96);
  EXPECT_EQ(run.packets.size(), 4u);
}

// Whatever arrives at once, what is held after a read is at most one block
// and two packets, and it is the newest sound.
TEST(AudioStream, BacklogKeepsTheNewestSamples) {
  struct Burst final : audio::StreamIo {
    size_t left = 0;
    float next = 0;
    core::Clock::time_point now() override { return T0; }
    void sleep_until(core::Clock::time_point) override {}
    void sleep_for(core::Clock::duration) override {}
    size_t read(float* dst, size_t count) override {
      const size_t n = std::min(count, left);
      for (size_t i = 0; i < n; ++i) dst[i] = next++;
      left -= n;
      return n;
    }
    void clear() override {}
  };
  for (size_t arrived : {0u, 500u, 960u, 2880u, 2881u, 10000u, 48000u}) {
    Burst io;
    io.left = arrived;
    std::vector<float> held;
    audio::take_buffered(io, held);
    const size_t kept = std::min<size_t>(arrived, audio::kBlockFloats + audio::kBacklogFloats);
    EXPECT_EQ(io.left, 0u) << arrived;
    EXPECT_LE(held.size(), kept) << arrived;
    EXPECT_GE(held.size() + 1, kept) << arrived;  // whole frames
    if (!held.empty()) {
      EXPECT_EQ(held.back(), static_cast<float>(arrived - 1)) << arrived;
    }
  }
}

TEST(BacklogTrim, DropsWhatNoTickOfTheWindowNeeded) {
  struct Case {
    const char* name;
    std::vector<size_t> window;  // the backlog after each tick; the rest of the window holds the last value
    size_t dropped;
  };
  const Case cases[] = {
      {"empty", {0}, 0},
      {"never above 2 ms", {192, 500, 900}, 0},
      {"one tick needed it all", {1920, 1920, 0, 1920}, 0},
      {"a standing backlog down to 1 ms", {1920, 1440, 1500}, 1440 - 96},
      {"odd floats: whole frames", {1920, 1001}, 904},
  };
  for (const auto& c : cases) {
    audio::BacklogTrim trim;
    size_t dropped = 0;
    for (int tick = 0; tick < audio::kTrimWindowTicks; ++tick) {
      const size_t backlog = c.window[std::min<size_t>(static_cast<size_t>(tick), c.window.size() - 1)];
      dropped = trim.after_tick(backlog);
      if (tick + 1 < audio::kTrimWindowTicks) {
        ASSERT_EQ(dropped, 0u) << c.name << " before the window ended";
      }
    }
    EXPECT_EQ(dropped, c.dropped) << c.name;
    // The next window starts afresh.
    EXPECT_EQ(trim.after_tick(0), 0u) << c.name;
  }
}

// A late tick early in the stream leaves two packets of sound behind; after
// the first second the delay is gone again: a tone that begins 3 s in goes
// out at once, not 20 ms later.
TEST(AudioStream, BacklogLeftByALateTickDrains) {
  auto [tx, rx] = core::unbounded<AudioCommand>();
  FakeIo io(tx);
  io.sound = true;
  io.tone_from = 3s;
  io.script[1] = [](FakeIo& f) { f.oversleep(25ms); };
  io.script[330] = [](FakeIo& f) { f.send(audio::Stop{}); };
  auto run = run_stream(io, rx);
  ASSERT_TRUE(run.result);
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::optional<Clock::duration> heard;
  for (size_t i = 0; i < run.packets.size() && !heard; ++i) {
    for (float s : decode(dec, run.packets[i])) {
      if (std::abs(s) > 0.1f) {
        heard = (i == 0 ? T0 : io.woke[i - 1]) - T0;  // when the packet left
        break;
      }
    }
  }
  opus_decoder_destroy(dec);
  ASSERT_TRUE(heard);
  EXPECT_GE(*heard, 3s);
  EXPECT_LE(*heard, 3s + 12ms) << "the tone went out "
                              << std::chrono::duration<double, std::milli>(*heard - 3s).count() << " ms late";
}

TEST(AudioStream, StartWhileRunningKeepsIdAndTimestamps) {
  auto [tx, rx] = core::unbounded<AudioCommand>();
  FakeIo io(tx);
  io.script[2] = [](FakeIo& f) { f.send(audio::Start{7}); };
  io.script[4] = [](FakeIo& f) { f.send(audio::Stop{}); };
  auto run = run_stream(io, rx);
  ASSERT_TRUE(run.result);
  ASSERT_EQ(run.packets.size(), 4u);
  for (size_t i = 0; i < run.packets.size(); ++i) {
    EXPECT_EQ(run.packets[i].id, 1u);
    EXPECT_EQ(run.packets[i].timestamp, 480u * i);
  }
}

TEST(AudioStream, DroppedCommandSenderEndsTheStream) {
  auto [tx, rx] = core::unbounded<AudioCommand>();
  FakeIo io(std::move(tx));
  io.script[3] = [](FakeIo& f) { f.drop_sender(); };
  auto run = run_stream(io, rx);
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.packets.size(), 3u);
}

TEST(AudioStream, GoesOnWhenTheSessionStopsListening) {
  auto [tx, rx] = core::unbounded<AudioCommand>();
  FakeIo io(tx);
  io.script[4] = [](FakeIo& f) { f.send(audio::Stop{}); };
  auto [ptx, prx] = core::channel<AudioPacket>(8);
  { auto gone = std::move(prx); }
  EXPECT_TRUE(audio::run_audio_stream(rx, ptx, 1, io));
  EXPECT_EQ(io.targets.size(), 4u);
}

// ---- the real thread, on a silent buffer ----

std::vector<float> decode(OpusDecoder* dec, const AudioPacket& p) {
  std::vector<float> pcm(5760 * 2);
  int n = opus_decode_float(dec, p.data.data(), static_cast<opus_int32>(p.data.size()), pcm.data(), 5760, 0);
  EXPECT_EQ(n, audio::kFrameSamples);
  pcm.resize(static_cast<size_t>(std::max(n, 0)) * 2);
  return pcm;
}

AudioPacket next_packet(core::Receiver<AudioPacket>& rx) {
  auto p = rx.recv_for(5s);
  if (!p) {
    ADD_FAILURE() << "no packet";
    return {};
  }
  return std::move(*p);
}

bool thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

TEST(AudioThread, RunsOneStreamAtATime) {
  auto [ptx, prx] = core::channel<AudioPacket>(8);
  auto tx = audio::spawn_audio_thread(std::move(ptx));
  ASSERT_TRUE(tx);
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);

  tx->send(audio::Stop{});  // nothing runs: ignored
  tx->send(audio::Start{1});
  for (uint64_t i = 0; i < 3; ++i) {
    auto p = next_packet(prx);
    EXPECT_EQ(p.id, 1u);
    EXPECT_EQ(p.timestamp, 480 * i);
    for (float s : decode(dec, p)) ASSERT_LT(std::abs(s), 1e-6f) << "no sound source: silence";
  }
  EXPECT_TRUE(thread_named("audio"));
  tx->send(audio::Start{2});  // swallowed by the running stream
  uint64_t last = 960;
  for (int i = 0; i < 12; ++i) {
    auto p = next_packet(prx);
    EXPECT_EQ(p.id, 1u);
    EXPECT_EQ(p.timestamp, last + 480);
    last = p.timestamp;
  }
  tx->send(audio::Stop{});
  tx->send(audio::Start{3});
  AudioPacket p;
  do p = next_packet(prx);
  while (p.id == 1 && !p.data.empty());
  EXPECT_EQ(p.id, 3u);
  EXPECT_EQ(p.timestamp, 0u);
  EXPECT_EQ(next_packet(prx).timestamp, 480u);

  // Dropping the command sender ends the stream and then the thread, which
  // drops the packet sender.
  *tx = core::Sender<AudioCommand>();
  for (;;) {
    auto r = prx.recv_for(5s);
    if (r) continue;
    EXPECT_EQ(r.error(), core::RecvError::Disconnected);
    break;
  }
  opus_decoder_destroy(dec);
}

}  // namespace
