// The input worker: batches, generations, pausing, merging, flushes, timing
// and the release before exit. The recorder is on for the whole binary
// (VEXLOR_INPUT_RECORD is set before main), so what the worker applies shows
// up as lines of the record file.
// g++ 12 warns wrongly about std::variant values built in initializer lists.
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "input_worker/worker.h"
#include "record/recorder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <functional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using core::Json;
using input_worker::InputCommand;

const std::string kRecordPath = [] {
  std::string path = "/tmp/vexlor-input-record-" + std::to_string(getpid()) + ".jsonl";
  setenv("VEXLOR_INPUT_RECORD", path.c_str(), 1);
  return path;
}();

std::vector<Json> record_lines() {
  std::vector<Json> lines;
  std::ifstream in(kRecordPath);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

// The recorder keeps its file open from its first line to the end of the
// binary, so a test starts by emptying that file: a new file at the path
// would never see a line. The file goes when the binary ends.
class WorkerRecord : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(kRecordPath, std::ios::trunc); }
};

struct RemoveRecordFile : ::testing::Environment {
  void TearDown() override { std::remove(kRecordPath.c_str()); }
};
[[maybe_unused]] const auto* const kRemoveRecordFile = ::testing::AddGlobalTestEnvironment(new RemoveRecordFile);

input_worker::Input input(Json message, uint64_t generation = 7) {
  return {std::move(message), std::nullopt, core::Clock::now(), generation};
}
Json mm(double x, double y) { return {{"t", "mm"}, {"x", x}, {"y", y}}; }
Json mr(double dx, double dy) { return {{"t", "mr"}, {"dx", dx}, {"dy", dy}}; }
Json key(const char* code) { return {{"t", "k"}, {"c", code}, {"d", true}}; }

std::vector<Json> messages(const std::vector<InputCommand>& kept) {
  std::vector<Json> out;
  for (const auto& c : kept) {
    if (const auto* i = std::get_if<input_worker::Input>(&c)) {
      out.push_back(i->message);
    } else {
      out.push_back("other");
    }
  }
  return out;
}

TEST(WorkerBatch, FilterAndMerge) {
  const struct {
    const char* name;
    std::vector<InputCommand> batch;
    bool merge;
    std::vector<Json> want;
    uint32_t coalesced;
  } cases[] = {
      {"three moves make one", {input(mm(0.1, 0.1)), input(mm(0.2, 0.2)), input(mm(0.3, 0.4))}, true,
       {mm(0.3, 0.4)}, 2},
      {"relative moves add up", {input(mr(3, 1)), input(mr(-1, 2))}, true, {mr(2, 3)}, 1},
      {"a key stands between", {input(mm(0.1, 0.1)), input(key("KeyA")), input(mm(0.2, 0.2))}, true,
       {mm(0.1, 0.1), key("KeyA"), mm(0.2, 0.2)}, 0},
      {"recorder on: nothing merges", {input(mm(0.1, 0.1)), input(mm(0.2, 0.2))}, false,
       {mm(0.1, 0.1), mm(0.2, 0.2)}, 0},
      {"stale generation dropped", {input(mm(0.1, 0.1), 6), input(key("KeyA"), 7), input(key("KeyB"), 8)}, true,
       {key("KeyA")}, 0},
      {"another command stops merging", {input(mm(0.1, 0.1)), input_worker::ReleaseAll{}, input(mm(0.2, 0.2))},
       true, {mm(0.1, 0.1), "other", mm(0.2, 0.2)}, 0},
      {"mm after mr does not merge", {input(mr(1, 1)), input(mm(0.2, 0.2))}, true, {mr(1, 1), mm(0.2, 0.2)}, 0},
      {"huge deltas are cut", {input(mr(1e300, -1e300)), input(mr(1e300, 5))}, true, {mr(32767, -32762)}, 1},
      {"missing delta counts 0", {input(Json{{"t", "mr"}, {"dx", "x"}}), input(mr(1, 2))}, true,
       {Json{{"t", "mr"}, {"dx", 1.0}, {"dy", 2.0}}}, 1},
  };
  for (const auto& c : cases) {
    uint32_t coalesced = 0;
    const auto kept = input_worker::filter_batch(c.batch, 7, c.merge, coalesced);
    EXPECT_EQ(messages(kept), c.want) << c.name;
    EXPECT_EQ(coalesced, c.coalesced) << c.name;
  }
}

TEST(WorkerBatch, PointerMergeRules) {
  const Json mb{{"t", "mb"}, {"b", 0}, {"d", true}, {"x", 0.5}, {"y", 0.5}};
  const Json mw{{"t", "mw"}, {"dx", 0}, {"dy", 50}};
  const struct {
    const char* name;
    Json earlier;
    Json later;
    uint64_t later_generation;
    std::optional<Json> merged;  // none: both stay as they are
  } cases[] = {
      {"move after move: the later position", mm(0.1, 0.1), mm(0.7, 0.2), 7, mm(0.7, 0.2)},
      {"relative after relative: deltas add", mr(3, 1), mr(-1, 2), 7, mr(2, 3)},
      {"relative after move", mm(0.1, 0.1), mr(1, 1), 7, std::nullopt},
      {"move after relative", mr(1, 1), mm(0.1, 0.1), 7, std::nullopt},
      {"move before a button", mm(0.1, 0.1), mb, 7, std::nullopt},
      {"move after a button", mb, mm(0.1, 0.1), 7, std::nullopt},
      {"wheel after wheel", mw, mw, 7, std::nullopt},
      {"key after key", key("KeyA"), key("KeyA"), 7, std::nullopt},
      {"move of a newer generation", mm(0.1, 0.1), mm(0.2, 0.2), 8, std::nullopt},
      {"type longer than two letters", Json{{"t", "mmm"}}, Json{{"t", "mmm"}}, 7, std::nullopt},
  };
  for (const auto& c : cases) {
    auto earlier = input(c.earlier);
    auto later = input(c.later, c.later_generation);
    later.display = pipeline::MonitorInfo{};
    later.display->display_id = 5;
    EXPECT_EQ(input_worker::merge_pointer(earlier, later), c.merged.has_value()) << c.name;
    EXPECT_EQ(earlier.message, c.merged.value_or(c.earlier)) << c.name;
    // A merged move goes where the later one pointed.
    EXPECT_EQ(earlier.display.has_value(), c.merged && c.earlier["t"] == "mm") << c.name;
  }
}

TEST(WorkerQueue, MovesMergeWhileTheyWaitAndKeepTheirPlace) {
  // A worker whose thread is stuck (here: not started): what waits is read
  // off its channel.
  input_worker::InputWorker worker;
  auto [tx, rx] = core::unbounded<InputCommand>();
  worker.sender = std::move(tx);
  worker.merge_moves = true;
  const Json mb{{"t", "mb"}, {"b", 0}, {"d", true}, {"x", 0.5}, {"y", 0.5}};
  // Far more moves than the bound: they take one place.
  for (int i = 0; i <= 5000; ++i) ASSERT_TRUE(input_worker::send_input(worker, mm(i / 5000.0, 0.25), std::nullopt));
  ASSERT_TRUE(input_worker::send_input(worker, mb, std::nullopt));
  for (const double x : {0.1, 0.2}) ASSERT_TRUE(input_worker::send_input(worker, mm(x, 0.5), std::nullopt));
  ASSERT_TRUE(input_worker::send_input(worker, key("KeyA"), std::nullopt));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(input_worker::send_input(worker, mr(1, -2), std::nullopt));
  input_worker::send_release_all(worker);
  ASSERT_TRUE(input_worker::send_input(worker, mm(0.3, 0.3), std::nullopt));
  input_worker::raise_generation(worker);
  ASSERT_TRUE(input_worker::send_input(worker, mm(0.4, 0.4), std::nullopt));
  EXPECT_EQ(worker.waiting->load(), 8u);

  std::vector<InputCommand> queued;
  while (auto c = rx.try_recv()) queued.push_back(std::move(*c));
  EXPECT_EQ(messages(queued),
            (std::vector<Json>{mm(1, 0.25), mb, mm(0.2, 0.5), key("KeyA"), mr(3, -6), "other", mm(0.3, 0.3),
                               mm(0.4, 0.4)}));
  std::vector<uint32_t> folded;
  for (const auto& c : queued) {
    const auto* i = std::get_if<input_worker::Input>(&c);
    folded.push_back(i != nullptr ? i->folded : 0);
  }
  EXPECT_EQ(folded, (std::vector<uint32_t>{5000, 0, 1, 0, 2, 0, 0, 0}));
}

TEST(WorkerBatch, SlowSwitch) {
  const struct {
    const char* value;
    bool slow;
  } cases[] = {{"slow", true}, {"fast, slow", true}, {"x,Slow", false}, {"", false}, {" slow ,x", true},
               {"slower", false}};
  for (const auto& c : cases) EXPECT_EQ(input_worker::input_delay_from(c.value).has_value(), c.slow) << c.value;
}

// Runs the thread body on a prepared channel until every command is handled.
struct Loop {
  std::optional<core::Sender<InputCommand>> tx;
  std::thread thread;
  std::shared_ptr<std::atomic<uint64_t>> generation = std::make_shared<std::atomic<uint64_t>>(7);
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  std::vector<input_worker::InputTiming> timings;
  std::function<void()> on_timing;  // on the worker's thread, as it hands over a timing window
  std::mutex mutex;

  void start(std::vector<InputCommand> commands, std::optional<std::chrono::milliseconds> delay = std::nullopt) {
    auto [s, r] = core::unbounded<InputCommand>();
    for (auto& c : commands) s.send(std::move(c));
    tx = std::move(s);
    input_worker::StartRecord record{std::move(r), {}, delay, generation, paused, false,
                                     [this](const input_worker::InputTiming& t) {
                                       std::lock_guard lock(mutex);
                                       timings.push_back(t);
                                       if (on_timing) on_timing();
                                     }};
    thread = std::thread([record = std::move(record)]() mutable { input_worker::input_worker_loop(std::move(record)); });
  }
  void finish() {
    tx.reset();
    thread.join();
  }
};

TEST_F(WorkerRecord, PausedDropsInputButHandlesTheRest) {
  Loop loop;
  loop.paused->store(true);
  auto [reply_tx, reply_rx] = core::channel<std::monostate>(1);
  loop.start({input(key("KeyA")), input_worker::SetDisplay{}, input_worker::ReleaseAll{},
              input_worker::Flush{std::move(reply_tx)}});
  EXPECT_TRUE(reply_rx.recv_for(2s));
  loop.finish();
  const auto lines = record_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["release"], true);
  EXPECT_EQ(lines[0].size(), 2u);
}

TEST_F(WorkerRecord, RaiseDropsInputAlreadyInTheBatch) {
  Loop loop;
  // KeyA is held 1 s in the slow switch's pause while KeyB waits in the same
  // batch. The generation rises when the worker hands over the timing of the
  // window that KeyA's second closed, on its way to KeyB: a point inside the
  // batch that no speed of the machine moves.
  loop.on_timing = [&] { loop.generation->fetch_add(1); };
  loop.start({input(key("KeyA")), input(key("KeyB"))}, 1000ms);
  loop.finish();
  const auto lines = record_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], key("KeyA"));
}

TEST_F(WorkerRecord, EveryMessageRecordedUnmergedAndTimed) {
  Loop loop;
  std::vector<InputCommand> batch;
  for (int i = 0; i < 8; ++i) batch.push_back(input(mm(0.1 * i, 0.5)));
  batch.push_back(input(Json{{"t", "reset"}}));
  loop.start(std::move(batch), 30ms);
  loop.finish();
  const auto lines = record_lines();
  ASSERT_EQ(lines.size(), 9u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(lines[static_cast<size_t>(i)]["msg"], mm(0.1 * i, 0.5));
  EXPECT_EQ(lines[8]["msg"], Json({{"t", "reset"}}));  // recorded, not applied: no release line
  for (const auto& l : lines) EXPECT_TRUE(l["at"].is_number_unsigned());
  // 9 applications of 30 ms: handed over in windows of about 200 ms.
  ASSERT_GE(loop.timings.size(), 2u);
  uint32_t inputs = 0;
  for (const auto& t : loop.timings) {
    inputs += t.inputs;
    EXPECT_GE(t.apply_max_us, 30000u);
    EXPECT_EQ(t.coalesced, 0u);
  }
  EXPECT_EQ(inputs, 9u);
}

TEST_F(WorkerRecord, ReleaseBeforeExitOnce) {
  EXPECT_FALSE(input_worker::release_before_exit());  // nothing registered yet
  auto worker = input_worker::spawn_input_worker();
  EXPECT_TRUE(input_worker::send_input(*worker, key("KeyA"), std::nullopt));
  auto [reply_tx, reply_rx] = core::channel<std::monostate>(1);
  worker->sender->send(input_worker::Flush{std::move(reply_tx)});
  ASSERT_TRUE(reply_rx.recv_for(2s));
  EXPECT_TRUE(input_worker::release_before_exit());
  EXPECT_FALSE(input_worker::release_before_exit());
  // Paused from now on: later input is dropped.
  EXPECT_TRUE(input_worker::send_input(*worker, key("KeyB"), std::nullopt));
  worker.reset();
  const auto lines = record_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["msg"], key("KeyA"));
  EXPECT_EQ(lines[1]["release"], true);
}

// Starts the thread of a worker built by hand (whose commands waited until
// now); true once it has handled all of them.
bool start_and_flush(input_worker::InputWorker& worker, core::Receiver<InputCommand> rx) {
  auto [reply_tx, reply_rx] = core::channel<std::monostate>(1);
  worker.sender->send(input_worker::Flush{std::move(reply_tx)});
  input_worker::StartRecord record{std::move(rx), {}, std::nullopt, worker.generation, worker.paused, false, {},
                                   worker.waiting};
  worker.thread = std::thread([record = std::move(record)]() mutable { input_worker::input_worker_loop(std::move(record)); });
  return reply_rx.recv_for(5s).has_value();
}

TEST_F(WorkerRecord, WaitingInputIsBounded) {
  // A worker whose thread has not started yet: everything waits.
  input_worker::InputWorker worker;
  auto [tx, rx] = core::unbounded<InputCommand>();
  worker.sender = std::move(tx);
  for (size_t i = 0; i < input_worker::kMaxWaitingInput; ++i)
    ASSERT_TRUE(input_worker::send_input(worker, mm(0.5, 0.5), std::nullopt)) << i;
  EXPECT_FALSE(input_worker::send_input(worker, key("KeyA"), std::nullopt));
  input_worker::send_release_all(worker);  // releases are never refused
  ASSERT_TRUE(start_and_flush(worker, std::move(rx)));
  EXPECT_EQ(worker.waiting->load(), 0u);  // merged, applied or dropped: none waits
  EXPECT_TRUE(input_worker::send_input(worker, key("KeyB"), std::nullopt));
}

TEST_F(WorkerRecord, RepeatedReleasesMergeAndEveryCommandCounts) {
  // A worker whose thread has not started yet: everything waits.
  input_worker::InputWorker worker;
  auto [tx, rx] = core::unbounded<InputCommand>();
  worker.sender = std::move(tx);
  const local_input::LocalSnapshot local{{56}, {}};
  // A flood of releases with nothing between them is one release; an input
  // between two releases keeps them apart.
  for (int i = 0; i < 10000; ++i) input_worker::send_release_except_local(worker, local);
  input_worker::send_release_all(worker);
  ASSERT_TRUE(input_worker::send_input(worker, key("KeyA"), std::nullopt));
  for (int i = 0; i < 10000; ++i) input_worker::send_release_all(worker);
  input_worker::send_set_display(worker, pipeline::MonitorInfo{});
  EXPECT_EQ(worker.waiting->load(), 4u);
  // Every queued command counts against the bound.
  for (size_t i = 4; i < input_worker::kMaxWaitingInput; ++i)
    ASSERT_TRUE(input_worker::send_input(worker, mm(0.5, 0.5), std::nullopt)) << i;
  EXPECT_FALSE(input_worker::send_input(worker, key("KeyB"), std::nullopt));
  ASSERT_TRUE(start_and_flush(worker, std::move(rx)));
  EXPECT_EQ(worker.waiting->load(), 0u);
  const auto lines = record_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0]["release"], true);
  EXPECT_EQ(lines[1]["msg"], key("KeyA"));
  EXPECT_EQ(lines[2]["release"], true);
  for (size_t i = 3; i < lines.size(); ++i) EXPECT_EQ(lines[i]["msg"]["t"], "mm") << i;
}

TEST(Recorder, UnopenablePathKeepsRecording) {
  record::InputRecorder r;
  r.path = "/nonexistent-dir/record.jsonl";
  record::open_recorder(r);
  EXPECT_FALSE(r.fd.valid());
  ASSERT_NE(record::input_recorder(), nullptr);
  EXPECT_EQ(record::input_recorder()->path, kRecordPath);
}

}  // namespace
