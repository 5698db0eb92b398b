// System sound end to end: a private PulseAudio daemon with a null sink, a
// 1 kHz sine played into it with paplay, and the audio thread's Opus packets
// decoded here with libopus.
#include "audio/audio.h"
#include "core/channel.h"
#include "native/vxm.h"
#include "pipeline/capture.h"

#include <gtest/gtest.h>
#include <opus/opus.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Xlib's macros come last.
#include "x11_test_display.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using audio::AudioPacket;

constexpr const char* kSink = "vexlor_test_sink";

bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (access((dirs.substr(start, end - start) + "/" + tool).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Starts a program with extra environment variables; stdout and stderr go to
// `log` when given. Returns the pid, or -1.
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& log = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string s = *e;
    if (!env.contains(s.substr(0, s.find('=')))) env_text.push_back(s);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // fork and exec rather than posix_spawn, so that the child can ask to be
  // killed when the test dies: a crashed test leaves no sound server behind.
  // Only async-signal-safe calls between fork and exec.
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!log.empty()) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
    }
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

int run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::string& log = {}) {
  pid_t pid = spawn(args, env, log);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One channel's view of a decoded 10 ms block: the 1 kHz amplitude (480
// samples hold exactly ten periods, so Goertzel's bin is exact) and the RMS.
struct Level {
  double tone = 0;
  double rms = 0;
};

Level level(const std::vector<float>& pcm, int channel) {
  const size_t n = pcm.size() / 2;
  const double w = 2 * M_PI * 1000.0 / 48000.0;
  double s1 = 0, s2 = 0, sum_sq = 0;
  for (size_t i = 0; i < n; ++i) {
    double x = pcm[2 * i + static_cast<size_t>(channel)];
    sum_sq += x * x;
    double s0 = x + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return {.tone = 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n),
          .rms = std::sqrt(sum_sq / static_cast<double>(n))};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Sets environment variables and puts the old values back at the end.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class SoundServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!on_path("pulseaudio") || !on_path("pactl")) return;
    char tmpl[] = "/tmp/vexlor-audio-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run");
    chmod((dir_ / "run").c_str(), 0700);
    server_ = "unix:" + (dir_ / "native").string();
    ready_ = start_daemon();
  }

  // Starts the daemon and waits until it answers (it needs a moment to load
  // its modules).
  static bool start_daemon() {
    std::map<std::string, std::string> env = {
        {"HOME", (dir_ / "home").string()}, {"XDG_RUNTIME_DIR", (dir_ / "run").string()}, {"PULSE_SERVER", ""}};
    daemon_ = spawn(
        {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-L",
         "module-native-protocol-unix socket=" + (dir_ / "native").string() + " auth-anonymous=1", "-L",
         std::string("module-null-sink sink_name=") + kSink + " rate=48000 channels=2", "-L", "module-always-sink"},
        env, (dir_ / "pulseaudio.log").string());
    if (daemon_ < 0) return false;
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = run({"pactl", "info"}, client_env(), "/dev/null") == 0;
      if (!up) std::this_thread::sleep_for(100ms);
    }
    return up && run({"pactl", "set-default-sink", kSink}, client_env(), "/dev/null") == 0;
  }

  static void stop_daemon(int signal) {
    if (daemon_ <= 0) return;
    kill(daemon_, signal);
    waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
  }

  static void TearDownTestSuite() {
    stop_daemon(SIGTERM);
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  void SetUp() override {
    ASSERT_TRUE(on_path("pulseaudio") && on_path("pactl")) << "pulseaudio or pactl is missing (scripts/deps)";
    ASSERT_TRUE(ready_) << "the test sound server did not come up:\n" << daemon_log();
    // This process is a sound client too: it talks to the test daemon and
    // keeps libpulse's cookie and runtime files out of the real home.
    for (const auto& [k, v] : client_env()) env_.set(k, v);
  }

  // Our record streams show as source outputs of the daemon, which sees a
  // stream come or go a moment after the call that made or closed it.
  static int streams() {
    std::string out = (dir_ / "outputs.txt").string();
    run({"sh", "-c", "pactl list short source-outputs > " + out}, client_env());
    std::ifstream in(out);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  }
  static int streams_become(int expected) {
    int n = streams();
    for (int i = 0; i < 100 && n != expected; ++i) {
      std::this_thread::sleep_for(50ms);
      n = streams();
    }
    return n;
  }

  // Whether the held record stream delivers samples again within a while.
  static bool samples_arrive() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    float frame[2];
    while (vxm_audio_read(frame, 2) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  static std::string daemon_log() {
    std::ifstream in(dir_ / "pulseaudio.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static std::map<std::string, std::string> client_env() {
    return {
        {"PULSE_SERVER", server_}, {"HOME", (dir_ / "home").string()}, {"XDG_RUNTIME_DIR", (dir_ / "run").string()}};
  }

  static inline fs::path dir_;
  static inline std::string server_;
  static inline pid_t daemon_ = -1;
  static inline bool ready_ = false;
  ScopedEnv env_;
};

struct Decoded {
  AudioPacket packet;
  std::vector<float> pcm;
};

class Listener {
 public:
  Listener() {
    int err = 0;
    dec_ = opus_decoder_create(48000, 2, &err);
    EXPECT_EQ(err, OPUS_OK);
  }
  ~Listener() { opus_decoder_destroy(dec_); }

  // The next packet, decoded; fails the test when none comes within 5 s.
  std::optional<Decoded> next(core::Receiver<AudioPacket>& rx) {
    auto p = rx.recv_for(5s);
    if (!p) {
      ADD_FAILURE() << "no sound packet";
      return std::nullopt;
    }
    std::vector<float> pcm(5760 * 2);
    int n = opus_decode_float(dec_, p->data.data(), static_cast<opus_int32>(p->data.size()), pcm.data(), 5760, 0);
    EXPECT_EQ(n, audio::kFrameSamples);
    pcm.resize(static_cast<size_t>(std::max(n, 0)) * 2);
    EXPECT_EQ(p->timestamp, expected_timestamp_);
    expected_timestamp_ += 480;
    return Decoded{std::move(*p), std::move(pcm)};
  }

 private:
  OpusDecoder* dec_ = nullptr;
  uint64_t expected_timestamp_ = 0;
};

float peak(const std::vector<float>& pcm) {
  float m = 0;
  for (float s : pcm) m = std::max(m, std::abs(s));
  return m;
}

// A block carries sound when a channel's RMS reaches this; below it, the
// block came before the sound, after it, or is a padded gap.
bool loud(double rms) { return rms >= 0.1; }

// The 1 kHz level and purity (share of the power at 1 kHz) of the blocks that
// carry sound, per channel.
struct Heard {
  std::vector<double> tone[2], purity[2];
  std::vector<double> level;  // every block listened to: the louder channel's RMS
  // Blocks with sound in either channel.
  size_t blocks() const { return static_cast<size_t>(std::count_if(level.begin(), level.end(), loud)); }
};

void hear(const Decoded& d, Heard& heard) {
  Level levels[2] = {level(d.pcm, 0), level(d.pcm, 1)};
  heard.level.push_back(std::max(levels[0].rms, levels[1].rms));
  if (!loud(heard.level.back())) return;
  for (int c = 0; c < 2; ++c) {
    heard.tone[c].push_back(levels[c].tone);
    heard.purity[c].push_back(
        levels[c].rms > 0 ? levels[c].tone * levels[c].tone / 2 / (levels[c].rms * levels[c].rms) : 0.0);
  }
}

// Where the sound was and where it was missing, for a count that is off:
// the blocks of the sound's first and last, and each block in between that
// falls short (its number and level).
std::string sound_shape(const Heard& heard) {
  const auto& l = heard.level;
  const auto first = std::find_if(l.begin(), l.end(), loud);
  if (first == l.end()) return "no block with sound";
  const auto last = std::find_if(l.rbegin(), l.rend(), loud).base() - 1;
  std::string out = "sound in blocks " + std::to_string(first - l.begin()) + " to " + std::to_string(last - l.begin());
  for (auto it = first; it != last; ++it)
    if (!loud(*it)) out += "; short: " + std::to_string(it - l.begin()) + " at " + std::to_string(*it);
  return out;
}

// Whether the source says it records (1) or not (0) within a while; `why`
// gets its reason when it does not.
int status_becomes(int expected, std::string* why = nullptr) {
  char err[VXM_ERR_LEN] = {};
  int status = vxm_audio_status(err, sizeof err);
  for (int i = 0; i < 500 && (status != expected || (expected == 0 && why && err[0] == '\0')); ++i) {
    std::this_thread::sleep_for(20ms);
    status = vxm_audio_status(err, sizeof err);
  }
  if (why) *why = err;
  return status;
}

// Plays a file into the sink and listens to the stream until the player has
// ended and the tail of the sound, still on its way then, has passed (60
// blocks). The source connects in the background after its open; the sound
// plays only once it records, or a slow connection would miss all of it.
void play_and_listen(const std::string& file, const std::string& log, Listener& listener,
                     core::Receiver<AudioPacket>& rx, Heard& heard) {
  ASSERT_EQ(status_becomes(1), 1) << "the source does not record";
  pid_t player = spawn({"paplay", file}, {}, log);  // the client environment is set by the fixture
  ASSERT_GT(player, 0);
  int status = 0;
  for (int i = 0; i < 1500 && waitpid(player, &status, WNOHANG) == 0; ++i) {
    auto d = listener.next(rx);
    ASSERT_TRUE(d);
    hear(*d, heard);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "paplay failed; see " << log;
  // What the stream sent while the listener was behind, then the rest.
  for (size_t i = 0, n = rx.size() + 60; i < n; ++i) {
    auto d = listener.next(rx);
    ASSERT_TRUE(d);
    hear(*d, heard);
  }
}

// Room for every packet of a test's stream: a stream waits while its packet
// channel is full, and the sound buffer behind it then overflows. The test's
// listener, which a loaded machine may stop for a while, must not decide
// what the stream sends.
constexpr size_t kListenerRoom = 2000;

// Starts the audio thread on a held sound source with stream id 5.
struct Stream {
  audio::SoundSource source = audio::SoundSource::open();
  core::Receiver<AudioPacket> rx;
  core::Sender<audio::AudioCommand> tx;
  Listener listener;

  Stream() {
    auto [ptx, prx] = core::channel<AudioPacket>(kListenerRoom);
    rx = std::move(prx);
    auto commands = audio::spawn_audio_thread(std::move(ptx));
    EXPECT_TRUE(commands);
    if (commands) tx = std::move(*commands);
    tx.send(audio::Start{5});
  }
  // Dropping the command sender ends the stream and the thread, which drops
  // the packet sender.
  ~Stream() {
    tx = core::Sender<audio::AudioCommand>();
    while (rx.recv_for(5s)) {
    }
  }
};

// The real sound buffer on a clock that the sound keeps: a tick comes once a
// block of sound has arrived, and may read that one block. A stream on it
// takes every block the sound server delivers, however late the machine runs
// its threads (what a late tick does on the real clock is audio_test's part,
// on a fake clock): the stream's own losses and the sound server's show.
class SoundPacedIo final : public audio::StreamIo {
 public:
  core::Clock::time_point now() override { return now_; }
  void sleep_until(core::Clock::time_point t) override {
    // A sound server that stops delivering shows as silence after a while.
    const auto give_up = core::Clock::now() + 2s;
    while (pull() < audio::kBlockFloats && core::Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    now_ = std::max(now_, t);
    allowance_ = audio::kBlockFloats;
  }
  void sleep_for(core::Clock::duration d) override {
    std::this_thread::sleep_for(d);
    now_ += d;
  }
  size_t read(float* dst, size_t count) override {
    pull();
    const size_t n = std::min({count, allowance_, queue_.size()});
    std::copy_n(queue_.begin(), n, dst);
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    allowance_ -= n;
    return n;
  }
  void clear() override {
    vxm_audio_clear();
    queue_.clear();
  }

  // How many floats were taken from the sound buffer so far.
  uint64_t taken() const { return taken_; }

 private:
  // Moves what the sound buffer holds into the queue; returns the queue's size.
  size_t pull() {
    float block[audio::kBlockFloats];
    for (size_t n = audio::kBlockFloats; n == audio::kBlockFloats;) {
      n = vxm_audio_read(block, audio::kBlockFloats);
      queue_.insert(queue_.end(), block, block + n);
      taken_ += n;
    }
    return queue_.size();
  }

  core::Clock::time_point now_ = core::Clock::now();
  std::deque<float> queue_;
  size_t allowance_ = 0;
  std::atomic<uint64_t> taken_ = 0;
};

// The sound that never reached the stream while `listen` ran, in blocks: the
// time that passed against the sound taken from the buffer. The buffer holds
// half a second and drops what it holds when more comes; a machine that stops
// the stream's thread, or the sound server, for that long loses that much by
// design. Anything less is the pipeline's latency moving (a few blocks).
template <typename F>
size_t blocks_dropped(const SoundPacedIo& io, F&& listen) {
  const auto t0 = core::Clock::now();
  const uint64_t taken0 = io.taken();
  listen();
  const double seconds = std::chrono::duration<double>(core::Clock::now() - t0).count();
  const double missing = seconds * audio::kSampleRate * audio::kChannels - static_cast<double>(io.taken() - taken0);
  return missing > 20 * audio::kBlockFloats ? static_cast<size_t>(missing / audio::kBlockFloats) : 0;
}

// One stream with id 5 on a held sound source and the sound's clock.
struct PacedStream {
  audio::SoundSource source = audio::SoundSource::open();
  SoundPacedIo io;
  core::Receiver<AudioPacket> rx;
  core::Sender<audio::AudioCommand> tx;
  Listener listener;
  std::thread thread;

  PacedStream() {
    auto [ptx, prx] = core::channel<AudioPacket>(kListenerRoom);
    auto [ctx, crx] = core::unbounded<audio::AudioCommand>();
    rx = std::move(prx);
    tx = std::move(ctx);
    thread = std::thread([this, commands = std::move(crx), packets = std::move(ptx)]() mutable {
      EXPECT_TRUE(audio::run_audio_stream(commands, packets, 5, io));
    });
  }
  ~PacedStream() {
    tx = core::Sender<audio::AudioCommand>();
    while (rx.recv_for(5s)) {
    }
    thread.join();
  }
};

TEST_F(SoundServer, SineInTheSinkArrivesAsOpusToneAndSilenceAsSilence) {
  ASSERT_TRUE(on_path("sox") && on_path("paplay")) << "sox or paplay is missing (scripts/deps)";
  const std::string tone = (dir_ / "tone.wav").string();
  ASSERT_EQ(run({"sox", "-n", "-r", "48000", "-c", "2", tone, "synth", "3", "sine", "1000"}, {}), 0);

  PacedStream stream;
  ASSERT_TRUE(stream.source.held());

  // Nothing plays yet: silence.
  for (int i = 0; i < 30; ++i) {
    auto d = stream.listener.next(stream.rx);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->packet.id, 5u);
    ASSERT_LT(peak(d->pcm), 1e-4f) << "packet " << i;
  }

  Heard heard;
  const size_t dropped = blocks_dropped(stream.io, [&] {
    play_and_listen(tone, (dir_ / "paplay.log").string(), stream.listener, stream.rx, heard);
  });

  // Three seconds of a full-scale sine: each of its 300 blocks arrives (one
  // more or less where the tone begins and ends inside a block) but those the
  // sound buffer dropped while the machine stood still, and both channels
  // hold the 1 kHz tone at its level and little else.
  EXPECT_GE(heard.blocks() + dropped, 299u) << sound_shape(heard) << "; dropped by the buffer: " << dropped;
  EXPECT_LE(heard.blocks(), 301u) << sound_shape(heard);
  for (int c = 0; c < 2; ++c) {
    EXPECT_NEAR(median(heard.tone[c]), 1.0, 0.15) << "channel " << c;
    EXPECT_GT(median(heard.purity[c]), 0.9) << "channel " << c;
  }

  // After the tail of the sound has passed, silence again.
  for (int i = 0; i < 30; ++i) {
    auto d = stream.listener.next(stream.rx);
    ASSERT_TRUE(d);
    ASSERT_LT(peak(d->pcm), 1e-4f) << "packet " << i << " after the sound ended";
  }
}

TEST_F(SoundServer, ChannelsKeepTheirSides) {
  ASSERT_TRUE(on_path("sox") && on_path("paplay")) << "sox or paplay is missing (scripts/deps)";
  const std::string left = (dir_ / "left.wav").string();
  ASSERT_EQ(run({"sox", "-n", "-r", "48000", "-c", "2", left, "synth", "1", "sine", "1000", "remix", "1", "0"}, {}), 0);

  // On the sound's clock: a machine that stops the stream's thread for as
  // long as the tone plays would otherwise leave nothing to compare.
  PacedStream stream;
  ASSERT_TRUE(stream.source.held());
  Heard heard;
  const size_t dropped = blocks_dropped(stream.io, [&] {
    play_and_listen(left, (dir_ / "paplay-left.log").string(), stream.listener, stream.rx, heard);
  });
  EXPECT_GE(heard.blocks(), 50u) << sound_shape(heard) << "; dropped by the buffer: " << dropped;
  EXPECT_NEAR(median(heard.tone[0]), 1.0, 0.15);
  EXPECT_LT(median(heard.tone[1]), 0.05);
}

TEST_F(SoundServer, HoldsShareOneStreamAndTheLastReleaseStopsIt) {
  char err[VXM_ERR_LEN] = {};
  ASSERT_EQ(vxm_audio_open(err, sizeof err), 0) << err;
  ASSERT_EQ(vxm_audio_open(err, sizeof err), 0) << err;
  EXPECT_EQ(streams_become(1), 1);
  vxm_audio_close();
  // The remaining hold still records: fresh samples arrive after the close.
  // A stream closed by it would have stopped delivering at once, while the
  // daemon drops it from its list only a moment later.
  vxm_audio_clear();
  EXPECT_TRUE(samples_arrive());
  EXPECT_EQ(streams(), 1);
  vxm_audio_close();
  EXPECT_EQ(streams_become(0), 0);
  vxm_audio_close();  // one too many: ignored
}

// Sound comes when the server comes, without a new open: a server that
// restarts under the running stream, and one that comes only after the
// session started (an engine started at login before the sound server).
TEST_F(SoundServer, SoundComesWhenTheServerComes) {
  ASSERT_TRUE(on_path("sox") && on_path("paplay")) << "sox or paplay is missing (scripts/deps)";
  const std::string tone = (dir_ / "short.wav").string();
  ASSERT_EQ(run({"sox", "-n", "-r", "48000", "-c", "2", tone, "synth", "1", "sine", "1000"}, {}), 0);

  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "the server comes after the open" : "the server restarts under the stream");
    if (late) stop_daemon(SIGTERM);
    Stream stream;
    ASSERT_TRUE(stream.source.held());
    if (!late) stop_daemon(SIGKILL);  // the server dies under the running stream
    // The stream goes on with silence.
    for (int i = 0; i < 20; ++i) {
      auto d = stream.listener.next(stream.rx);
      ASSERT_TRUE(d);
      ASSERT_LT(peak(d->pcm), 1e-4f);
    }
    ASSERT_TRUE(start_daemon()) << daemon_log();

    // The source connects to the new server by itself while it is held.
    ASSERT_EQ(streams_become(1), 1);
    Heard heard;
    play_and_listen(tone, (dir_ / "paplay-restart.log").string(), stream.listener, stream.rx, heard);
    EXPECT_GE(heard.blocks(), 50u) << sound_shape(heard);
    EXPECT_NEAR(median(heard.tone[0]), 1.0, 0.15);
    EXPECT_NEAR(median(heard.tone[1]), 1.0, 0.15);

    // A further hold shares the running stream: no second record stream.
    auto again = audio::SoundSource::open();
    EXPECT_TRUE(again.held());
    std::this_thread::sleep_for(200ms);  // the daemon would list a new stream by now
    EXPECT_EQ(streams(), 1);
  }
}

TEST_F(SoundServer, AnOpenWhileTheServerIsGoneJoinsTheReconnectingSource) {
  auto source = audio::SoundSource::open();
  ASSERT_TRUE(source.held());
  ASSERT_EQ(status_becomes(1), 1);
  stop_daemon(SIGKILL);
  std::string why;
  EXPECT_EQ(status_becomes(0, &why), 0);
  EXPECT_NE(why, "");
  // A capture opened now holds the source at once, without waiting for it.
  char err[VXM_ERR_LEN] = {};
  ASSERT_EQ(vxm_audio_open(err, sizeof err), 0) << err;
  // The source finds the new server.
  ASSERT_TRUE(start_daemon()) << daemon_log();
  EXPECT_EQ(streams_become(1), 1);
  EXPECT_EQ(status_becomes(1), 1);
  vxm_audio_close();
  source.release();
  EXPECT_EQ(streams_become(0), 0);
}

// Stands between the source and the test daemon and ends connections early,
// as a server that dies while a client connects: the n-th connection (from 1)
// ends right after the daemon's first n frames reached the client; those
// after the last cut pass whole. A frame of the native protocol is a 20-byte
// header, whose first word is the payload's length, and the payload; file
// descriptors (memfds, the shared ring's pipes) are passed on with the frame
// they came with.
class CuttingProxy {
 public:
  CuttingProxy(const fs::path& at, const fs::path& server, int cuts) : server_(server), cuts_(cuts) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address(at);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 4) != 0) {
      ADD_FAILURE() << "cannot listen on " << at << ": " << std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;
  ~CuttingProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }

  int connections() const { return connections_; }

 private:
  static sockaddr_un address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    return addr;
  }

  // Waits for `fd` to be readable, giving up when the proxy stops.
  bool readable(int fd) const {
    pollfd p{fd, POLLIN, 0};
    while (!stop_)
      if (poll(&p, 1, 50) > 0) return true;
    return false;
  }

  void serve() {
    while (readable(listener_)) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr = address(server_);
      const int n = ++connections_;
      if (connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) relay(client, server, n <= cuts_ ? n : 0);
      close(server);
      close(client);
    }
  }

  // Moves frames both ways until either side ends, or until `cut_after`
  // frames (0: no cut) went from the server to the client. Whole frames, read
  // as libpulse reads them: descriptors sent with a frame's first byte stay
  // with that frame.
  void relay(int client, int server, int cut_after) {
    int frames = 0;
    std::vector<uint8_t> frame;
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if (p[side].revents == 0) continue;
        const int from = p[side].fd, to = side == 0 ? server : client;
        std::vector<int> fds;
        const bool whole = read_frame(from, frame, fds) && send_all(to, frame, fds);
        for (int fd : fds) close(fd);
        if (!whole || (from == server && ++frames == cut_after)) return;
      }
    }
  }

  static bool read_frame(int fd, std::vector<uint8_t>& frame, std::vector<int>& fds) {
    constexpr size_t kHeader = 20;
    frame.resize(kHeader);
    if (!read_exact(fd, frame.data(), kHeader, fds)) return false;
    const size_t payload = (size_t{frame[0]} << 24) | (size_t{frame[1]} << 16) | (size_t{frame[2]} << 8) | frame[3];
    if (payload > (16u << 20)) return false;
    frame.resize(kHeader + payload);
    return read_exact(fd, frame.data() + kHeader, payload, fds);
  }

  static bool read_exact(int fd, uint8_t* data, size_t len, std::vector<int>& fds) {
    for (size_t off = 0; off < len;) {
      const ssize_t got = receive(fd, data + off, len - off, fds);
      if (got <= 0) return false;
      off += static_cast<size_t>(got);
    }
    return true;
  }

  static ssize_t receive(int fd, uint8_t* data, size_t size, std::vector<int>& fds) {
    iovec iov{data, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); got > 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t k = 0; k < n; ++k) {
        int f;
        std::memcpy(&f, CMSG_DATA(c) + k * sizeof(int), sizeof f);
        fds.push_back(f);
      }
    }
    return got;
  }

  static bool send_all(int fd, std::vector<uint8_t>& frame, const std::vector<int>& fds) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
    for (size_t off = 0; off < frame.size();) {
      iovec iov{frame.data() + off, frame.size() - off};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      if (off == 0 && !fds.empty()) {  // the descriptors go with the first byte
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
      }
      const ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      off += static_cast<size_t>(sent);
    }
    return true;
  }

  fs::path server_;
  int cuts_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Ends the process when the test has not passed it within `limit`: a call
// stuck on the sound thread's lock would otherwise hang the test instead of
// failing it.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what)
      : thread_([done = done_.get_future(), limit, what = std::move(what)] {
          if (done.wait_for(limit) == std::future_status::ready) return;
          std::fprintf(stderr, "%s: not done within %lld s\n", what.c_str(), static_cast<long long>(limit.count()));
          std::_Exit(1);
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    done_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> done_;
  std::thread thread_;
};

// A server that dies at any point of a connection's setup (a sound server
// that restarts while the source connects) leaves the source trying again:
// it records once a whole connection comes, and the close returns.
TEST_F(SoundServer, AConnectionEndedAnywhereInItsSetupIsTriedAgain) {
  constexpr int kCuts = 8;  // the handshake, the stream's setup and its first samples
  const fs::path at = dir_ / "cutting";
  CuttingProxy proxy(at, dir_ / "native", kCuts);
  env_.set("PULSE_SERVER", "unix:" + at.string());
  Watchdog dog(60s, "the source through connections ended early");
  char err[VXM_ERR_LEN] = {};
  ASSERT_EQ(vxm_audio_open(err, sizeof err), 0) << err;
  // One attempt a second: the cut ones, then the whole one.
  for (int i = 0; i < 400 && proxy.connections() <= kCuts; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GT(proxy.connections(), kCuts);
  EXPECT_EQ(status_becomes(1), 1);
  EXPECT_TRUE(samples_arrive());
  vxm_audio_close();
}

// A new Start with sound (a reopen of the same stream: a resize, a display
// match) keeps the record stream: the capture thread does not reconnect to
// the sound server. Stop lets it go.
TEST_F(SoundServer, CaptureReopenKeepsTheRecordStream) {
  test_x11::Xvfb x;
  ASSERT_EQ(x.start(), "");
  ASSERT_TRUE(x.run("xrandr --setmonitor '*VX-S' 640/169x360/95+0+0 screen"));
  auto [cmd_tx, cmd_rx] = core::unbounded<pipeline::CaptureCommand>();
  auto [ev_tx, ev_rx] = core::unbounded<pipeline::CaptureEvent>();
  auto thread = pipeline::spawn_capture_thread("capture", std::move(cmd_rx), std::move(ev_tx), false);
  ASSERT_TRUE(thread);
  control::StreamSettings settings;
  settings.monitor = "1";
  settings.fps = 30;
  settings.bitrate = 1'000'000;
  settings.codec = codec::Codec::H264;
  auto started = [&events = ev_rx](uint64_t id) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (auto e = events.recv_until(deadline)) {
      if (e->id == id && std::holds_alternative<pipeline::CaptureStarted>(e->kind)) return true;
    }
    return false;
  };
  auto record_streams = [] {
    std::string out = (dir_ / "outputs.txt").string();
    run({"sh", "-c", "pactl list short source-outputs > " + out}, client_env());
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };

  ASSERT_TRUE(cmd_tx.send(pipeline::CaptureCommand::Start{settings, 1, true}));
  ASSERT_TRUE(started(1));
  ASSERT_EQ(streams_become(1), 1);
  const std::string before = record_streams();
  ASSERT_TRUE(cmd_tx.send(pipeline::CaptureCommand::Start{settings, 2, true}));
  ASSERT_TRUE(started(2));
  std::this_thread::sleep_for(200ms);  // the daemon would see a new stream by now
  EXPECT_EQ(record_streams(), before) << "the reopen made a new record stream";
  ASSERT_TRUE(cmd_tx.send(pipeline::CaptureCommand::Stop{}));
  EXPECT_EQ(streams_become(0), 0);
  cmd_tx = {};
  thread->join();
}

// Needs no daemon: a server address where nothing listens. The source is
// held all the same and says why it has no sound.
TEST(SoundSource, WithoutAServerTheSourceIsHeldAndSaysWhy) {
  char tmpl[] = "/tmp/vexlor-nosound-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    ScopedEnv env;
    env.set("PULSE_SERVER", "unix:" + dir + "/native");
    env.set("HOME", dir);
    env.set("XDG_RUNTIME_DIR", dir);

    auto source = audio::SoundSource::open();
    EXPECT_TRUE(source.held());
    std::string why;
    EXPECT_EQ(status_becomes(0, &why), 0);
    EXPECT_NE(why, "");
    source.release();
    vxm_audio_close();  // nothing held: ignored
    char err[VXM_ERR_LEN] = {};
    EXPECT_EQ(vxm_audio_status(err, sizeof err), 0);
    EXPECT_STREQ(err, "");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A sound server that is stopped (SIGSTOP) accepts the connection and never
// answers. The open returns at once, where it waited for the connect's 3 s
// deadline before a capture's first frame; once the server runs again the
// held source records.
TEST_F(SoundServer, AStoppedSoundServerDoesNotHoldUpTheOpen) {
  ASSERT_EQ(kill(daemon_, SIGSTOP), 0);
  struct Resume {
    ~Resume() { kill(daemon_, SIGCONT); }
  } resume;
  const auto before = std::chrono::steady_clock::now();
  auto source = audio::SoundSource::open();
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(source.held());
  // The open makes a thread and starts a connect; the fault waited 3 s.
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  char err[VXM_ERR_LEN] = {};
  EXPECT_EQ(vxm_audio_status(err, sizeof err), 0);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(kill(daemon_, SIGCONT), 0);
  EXPECT_EQ(streams_become(1), 1);
  EXPECT_EQ(status_becomes(1), 1);
  EXPECT_TRUE(samples_arrive());
  source.release();
  EXPECT_EQ(streams_become(0), 0);
}

}  // namespace
