/*
 * Tests the core helpers one behaviour at a time: error reports with their cause chains, JSON
 * output and its unsigned-integer reads, strict 32-bit decimal parsing, log filters and the log
 * line format, descriptor ownership, and bounded and unbounded channels with a Select that waits
 * on several receivers. Each test builds its own values and threads, so the tests share no state.
 */
#include "core/channel.h"
#include "core/decimal.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <ctime>
#include <string>
#include <thread>

using namespace std::chrono_literals;

// A single cause is indented under "Caused by:". A chain of more than one is numbered from 0, the
// inner error's own message first and then its cause.
TEST(Error, ReportsContextAndCauses) {
  struct Case {
    core::Error error;
    std::string report;
  } cases[] = {
      {core::Error("UDP 소켓 열기"), "UDP 소켓 열기"},
      {core::Error("UDP 소켓 열기").caused_by("Address in use"), "UDP 소켓 열기\n\nCaused by:\n    Address in use"},
      {core::Error("A", core::Error("B").caused_by("C")), "A\n\nCaused by:\n    0: B\n    1: C"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report);
}

TEST(Json, WritesSortedKeysAndReadsLastDuplicate) {
  core::Json j{{"zeta", 1}, {"alpha", 2}, {"Mid", 3}};
  // Keys sort by byte value, so "Mid" ('M' is 0x4D) comes before "alpha" ('a' is 0x61).
  EXPECT_EQ(core::dump_json(j), R"({"Mid":3,"alpha":2,"zeta":1})");
  // With a duplicate key, the later value wins, so "a" reads as 2.
  auto parsed = core::parse_json(R"({"a":1,"a":2})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(core::json_uint(*parsed, "a"), 2u);
}

TEST(Json, UnsignedIntegersOnly) {
  // json_uint takes only non-negative integer literals: 5.0, -1 and "5" all give nullopt, while
  // 18446744073709551615 still fits as UINT64_MAX.
  auto obj = *core::parse_json(R"({"u":5,"f":5.0,"n":-1,"s":"5","big":18446744073709551615})");
  EXPECT_EQ(core::json_uint(obj, "u"), 5u);
  EXPECT_EQ(core::json_uint(obj, "f"), std::nullopt);
  EXPECT_EQ(core::json_uint(obj, "n"), std::nullopt);
  EXPECT_EQ(core::json_uint(obj, "s"), std::nullopt);
  EXPECT_EQ(core::json_uint(obj, "big"), UINT64_MAX);
  // A key looked up in an array, not an object, gives nullopt.
  EXPECT_EQ(core::json_uint(core::Json::array(), "u"), std::nullopt);
}

// Accepts an optional '+' and then only digits, with no spaces, up to ten characters. That is why
// "0000000002" parses but the eleven-character "00000000002" does not, even though its value is 2.
TEST(Decimal, UnsignedThirtyTwoBit) {
  struct Case {
    const char* text;
    std::optional<uint32_t> number;
  } cases[] = {{"2", 2},
               {"+2", 2},
               {"0", 0},
               {"4294967295", 4294967295u},
               {"0000000002", 2},
               {"00000000002", std::nullopt},  // longer than any 32-bit number is written
               {"", std::nullopt},
               {"+", std::nullopt},
               {"-", std::nullopt},
               {"-2", std::nullopt},
               {"2a", std::nullopt},
               {" 2", std::nullopt},
               {"4294967296", std::nullopt},
               {"99999999999999999999", std::nullopt},
               {"primary", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(core::parse_u32_decimal(c.text), c.number) << c.text;
}

TEST(LogFilter, DirectivesAndDefault) {
  auto def = core::log::default_filter();
  EXPECT_EQ(core::log::level_for(def, "vexlor_host::rtc"), spdlog::level::info);
  EXPECT_EQ(core::log::level_for(def, "webrtc::ice"), spdlog::level::warn);

  // A bare level sets the default. "target=level" covers that target and its "::" children, so
  // "vexlor_host::rtc::pump" matches but "vexlor_host::rtcx" falls back to warn.
  auto f = core::log::parse_filter("warn,vexlor_host::rtc=debug");
  ASSERT_TRUE(f);
  EXPECT_EQ(core::log::level_for(*f, "vexlor_host::rtc"), spdlog::level::debug);
  EXPECT_EQ(core::log::level_for(*f, "vexlor_host::rtc::pump"), spdlog::level::debug);
  EXPECT_EQ(core::log::level_for(*f, "vexlor_host::rtcx"), spdlog::level::warn);
  EXPECT_EQ(core::log::level_for(*f, "vexlor_host::main"), spdlog::level::warn);

  // An unknown level name or an empty filter is rejected.
  EXPECT_FALSE(core::log::parse_filter("rtc=loud"));
  EXPECT_FALSE(core::log::parse_filter(""));
}

// A detached worker may log while a process that returns from main (a test binary)
// runs its static destructors.
TEST(Log, ThreadsMayLogWhileTheProcessEnds) {
  // Runs in a child process. The detached thread keeps fetching loggers under 64 names while
  // exit(0) runs static destructors, and the test passes only if the child still exits with code
  // 0.
  EXPECT_EXIT(
      {
        std::atomic<bool> logging{false};
        std::thread([&logging] {
          for (unsigned i = 0;; ++i) {
            core::log::get("vexlor_host::late" + std::to_string(i % 64))->trace("ends with the process");
            logging.store(true);
          }
        }).detach();
        while (!logging.load()) std::this_thread::yield();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// The "Z" on a log line's time means UTC, whatever the machine's time zone.
TEST(LogLine, TimeIsUtc) {
  // TZ is saved so it can be restored. "KST-9" puts local time nine hours ahead of UTC, so a
  // formatter that used local time would print hour 12 instead of 03.
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "KST-9", 1);
  tzset();
  // 2026-01-02T03:04:05.678901Z
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1767323045)) + 678901us;
  spdlog::details::log_msg msg(spdlog::source_loc{}, "vexlor_host::main", spdlog::level::info, "시작");
  msg.time = at;
  spdlog::memory_buf_t out;
  core::log::line_formatter()->format(msg, out);
  // The old zone is put back before the check, so a mismatch cannot leave it changed for later
  // tests.
  if (old_tz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  EXPECT_EQ(std::string(out.data(), out.size()), "2026-01-02T03:04:05.678901Z  info vexlor_host::main: 시작\n");
}

TEST(Fd, ClosesWhatItHeldOnceAndHandsItOnByMove) {
  // F_GETFD fails with -1 on a descriptor that is not open.
  const auto is_open = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
  const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    core::Fd held(a), other(b);
    held = std::move(other);  // the old descriptor closes, the new one is held
    EXPECT_FALSE(is_open(a));
    EXPECT_EQ(held.get(), b);
    EXPECT_FALSE(other.valid());
    // Moving leaves the source invalid. The descriptor stays open until `moved` is destroyed at
    // the end of the block.
    core::Fd moved(std::move(held));
    EXPECT_FALSE(held.valid());
    EXPECT_TRUE(is_open(b));
    held = core::Fd();  // assigning an empty one closes nothing else
    EXPECT_TRUE(is_open(b));
  }
  // Destroying both objects at the end of the block closes b once, through `moved`.
  EXPECT_FALSE(is_open(b));
}

TEST(Channel, BoundedTrySendAndDisconnect) {
  auto [tx, rx] = core::channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  int third = 3;
  // With a capacity of 2, a third item is refused as Full until a receive frees a place.
  EXPECT_EQ(tx.try_send(third).error(), core::SendError::Full);
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_TRUE(tx.try_send(third));
  { auto drop = std::move(tx); }
  // Items already queued are still delivered after the only sender is dropped; Disconnected comes
  // only once the queue is empty.
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_EQ(*rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv().error(), core::RecvError::Disconnected);
}

TEST(Channel, SendFailsWhenReceiverGone) {
  auto [tx, rx] = core::unbounded<int>();
  { auto drop = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
  EXPECT_EQ(tx.try_send(1).error(), core::SendError::Disconnected);
}

TEST(Channel, BlockingSendWakesWhenSpaceFrees) {
  auto [tx, rx] = core::channel<int>(1);
  tx.send(1);
  // The capacity-1 channel is full, so this send blocks until the main thread's recv takes 1.
  std::thread producer([tx = tx] { tx.send(2); });
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(*rx.recv(), 2);
  producer.join();
}

TEST(Channel, RecvUntilTimesOut) {
  auto [tx, rx] = core::unbounded<int>();
  // A live sender with nothing queued gives Timeout, not Disconnected.
  EXPECT_EQ(rx.recv_until(core::Clock::now() + 5ms).error(), core::RecvError::Timeout);
}

TEST(Select, WakesOnAnyArmAndHonoursDeadline) {
  auto [atx, arx] = core::unbounded<int>();
  auto [btx, brx] = core::unbounded<std::string>();
  core::Select sel;
  sel.add(arx);
  sel.add(brx);
  // wait_until returns the ready arm's index in add order, or nullopt when the deadline passes.
  EXPECT_EQ(sel.wait_until(core::Clock::now() + 5ms), std::nullopt);

  std::thread t([btx = btx] {
    std::this_thread::sleep_for(10ms);
    btx.send("x");
  });
  // The maximum time point waits without limit; 1 is brx, the second arm added.
  EXPECT_EQ(sel.wait_until(core::Clock::time_point::max()), 1u);
  EXPECT_EQ(*brx.try_recv(), "x");
  t.join();
}

TEST(Select, BusyArmDoesNotStarveOthers) {
  auto [atx, arx] = core::unbounded<int>();
  auto [btx, brx] = core::unbounded<int>();
  for (int i = 0; i < 100; ++i) atx.send(i);
  btx.send(7);
  core::Select sel;
  sel.add(arx);
  sel.add(brx);
  bool b_served = false;
  // Arm 0 always has items waiting, yet arm 1 must win within three immediate waits, so readiness
  // is not always settled by the lowest index.
  for (int turn = 0; turn < 3 && !b_served; ++turn) {
    auto i = sel.wait_until(core::Clock::now());
    ASSERT_TRUE(i);
    if (*i == 1) b_served = brx.try_recv().has_value();
    else (void)arx.try_recv();
  }
  EXPECT_TRUE(b_served);
}

TEST(Select, DisconnectedArmIsReady) {
  auto [tx, rx] = core::unbounded<int>();
  core::Select sel;
  sel.add(rx);
  { auto drop = std::move(tx); }
  // A disconnected receiver counts as ready, so a waiter wakes to see the disconnect.
  EXPECT_EQ(sel.wait_until(core::Clock::now() + 1s), 0u);
  EXPECT_EQ(rx.try_recv().error(), core::RecvError::Disconnected);
}

TEST(Select, SlotWatchesTheReceiverItIsSetTo) {
  auto [tx, rx] = core::channel<int>(1);
  tx.send(1);
  core::Select sel;
  const size_t slot = sel.add_slot();
  // A slot with no receiver set is never ready.
  EXPECT_EQ(sel.wait_until(core::Clock::now() + 5ms), std::nullopt);
  sel.set(slot, &rx);
  EXPECT_EQ(sel.wait_until(core::Clock::now() + 1s), slot);
  // The explicit <int> is needed because a bare nullptr gives no receiver type to deduce; clearing
  // the slot makes it idle again even though rx still holds an item.
  sel.set<int>(slot, nullptr);
  EXPECT_EQ(sel.wait_until(core::Clock::now() + 5ms), std::nullopt);
}
