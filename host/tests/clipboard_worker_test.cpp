// The clipboard worker's rules over a fake pasteboard with a fast tick: what
// is reported, what is suppressed, and which writes go ahead.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/app.h"
#include "clipboard/worker.h"
#include "native/linux/clipboard_image.h"

namespace {

using namespace clipboard;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A pasteboard with a change count, text or an image (or files), that
// refuses unforced text writes over non-text content.
struct FakeBoard : Pasteboard {
  std::mutex m;
  // Counts of one board never meet another's (the application's last write is process-wide).
  static inline std::atomic<int64_t> base{500};
  int64_t count = base.fetch_add(100000);
  std::optional<std::string> text;
  std::optional<Bytes> png;
  bool files = false;
  std::atomic<int> reads = 0;
  std::atomic<int> writes = 0;

  void copy_text(const std::string& t) {
    std::lock_guard l(m);
    ++count;
    text = t;
    png.reset();
    files = false;
  }
  void copy_files() {
    std::lock_guard l(m);
    ++count;
    text = "/home/me/a.txt";
    png.reset();
    files = true;
  }
  int64_t change() override {
    std::lock_guard l(m);
    return count;
  }
  std::optional<std::string> read_text(int64_t& c) override {
    std::lock_guard l(m);
    ++reads;
    c = count;
    return text;
  }
  int64_t write_text(const std::string& t, int64_t expected, bool force) override {
    std::lock_guard l(m);
    if (!force && ((png || files) || (expected >= 0 && expected != count))) return -2;
    ++writes;
    text = t;
    png.reset();
    files = false;
    return ++count;
  }
  std::optional<Bytes> read_image(int64_t& c, bool& has) override {
    std::lock_guard l(m);
    ++reads;
    c = count;
    has = png.has_value() || files;
    return files ? std::nullopt : png;
  }
  int64_t write_image(std::span<const uint8_t> p, int64_t expected, const std::atomic<bool>& wanted) override {
    std::lock_guard l(m);
    if (expected != count || !wanted.load()) return -1;
    ++writes;
    png = Bytes(p.begin(), p.end());
    text.reset();
    return ++count;
  }
};

Flag flag(bool v = true) { return std::make_shared<std::atomic<bool>>(v); }

Bytes small_png() {
  vxm_linux::ClipBitmap b{2, 2, Bytes(16, 0x40)};
  return *vxm_linux::clip_encode_png(b);
}

struct Harness {
  std::shared_ptr<FakeBoard> shared = std::make_shared<FakeBoard>();
  FakeBoard& board = *shared;
  ClipboardWorker w = spawn_clipboard_worker(shared, 5ms);

  std::optional<ClipboardEvent> next(std::chrono::milliseconds limit = 2000ms) {
    auto e = w.events.recv_for(limit);
    if (!e) return std::nullopt;
    return std::move(*e);
  }
  // Nothing arrives for a while (a few ticks).
  bool quiet() { return !w.events.recv_for(60ms).has_value(); }
  // The owner is in effect once a fence sent after it comes back: the worker
  // serves the owner queue before the fence queue. (Callers have no event
  // waiting.)
  void set_owner(std::optional<std::string> o) {
    w.owner.send(std::move(o));
    w.fence.send(ClipboardFence{"harness", "owner set"});
    auto e = next();
    ASSERT_TRUE(e && std::holds_alternative<clip_event::Fence>(*e));
  }
  clip_event::TextWritten write(const std::string& text, uint8_t mode, Flag alive = flag()) {
    w.text_writes.send(ClipboardTextWrite{"s1", text, alive, false, mode});
    for (;;) {
      auto e = next();
      if (!e) return {};
      if (auto* t = std::get_if<clip_event::TextWritten>(&*e)) return *t;
    }
  }
};

// A board whose reads stop at a gate until the test lets them go: an image
// read before it reads, a text read after (what it brings back is then older
// than the board).
struct GatedBoard : FakeBoard {
  std::mutex gate;
  std::condition_variable cv;
  bool reading = false;
  bool release = false;

  void at_gate() {
    std::unique_lock l(gate);
    reading = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  }
  std::optional<Bytes> read_image(int64_t& c, bool& has) override {
    at_gate();
    return FakeBoard::read_image(c, has);
  }
  std::optional<std::string> read_text(int64_t& c) override {
    auto text = FakeBoard::read_text(c);
    at_gate();
    return text;
  }
  void let_go() {
    {
      std::lock_guard l(gate);
      release = true;
    }
    cv.notify_all();
  }
  // What is on the board when the worker takes the owner is not sent, and a
  // loaded machine may run the worker late: copies until a read stops at the
  // gate; false (and the gate open) when none did within 5 s.
  bool copy_until_read(const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      copy_text(text);
      std::unique_lock l(gate);
      if (cv.wait_for(l, 50ms, [&] { return reading; })) return true;
    }
    let_go();  // a worker that reads after all must not stay at the gate
    return false;
  }
};

// Opens the gate: what the stopped read brings back is not reported (why:
// `what`), and a later copy is.
void let_go_then_only_a_new_copy(GatedBoard& board, ClipboardWorker& w, const char* what) {
  board.let_go();
  EXPECT_FALSE(w.events.recv_for(100ms).has_value()) << what;
  board.copy_text("after");
  auto e = w.events.recv_for(2000ms);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<clip_event::Text>(*e).text, "after");
}

TEST(ClipboardWorker, LocalTextIsReportedOnlyAfterTheOwnerIsSet) {
  Harness h;
  h.board.copy_text("before any owner");
  EXPECT_TRUE(h.quiet());
  h.set_owner("s1");
  EXPECT_TRUE(h.quiet()) << "content already there is not sent";
  h.board.copy_text("안녕");
  auto e = h.next();
  ASSERT_TRUE(e);
  auto& t = std::get<clip_event::Text>(*e);
  EXPECT_EQ(t.owner, "s1");
  EXPECT_EQ(t.text, "안녕");
  // Too long: consumed silently, not read again.
  h.board.copy_text(std::string(32769, 'x'));
  EXPECT_TRUE(h.quiet());
  const int reads = h.board.reads;
  EXPECT_TRUE(h.quiet());
  EXPECT_EQ(h.board.reads, reads);
  h.set_owner(std::nullopt);
  h.board.copy_text("after the session");
  EXPECT_TRUE(h.quiet());
}

TEST(ClipboardWorker, TextWriteModes) {
  Harness h;
  h.set_owner("s1");
  // Same text twice with a local copy in between: not forced, refused, still ok.
  EXPECT_TRUE(h.write("viewer", 1).ok);
  EXPECT_EQ(h.board.text, "viewer");
  h.board.copy_text("local");
  ASSERT_TRUE(h.next());  // the local text goes to the viewer
  auto again = h.write("viewer", 1);
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(h.board.text, "local");
  // Mode 0 is refused after a change; mode 2 writes anyway; a new text in mode 1 is forced.
  h.board.copy_text("local 2");
  ASSERT_TRUE(h.next());
  EXPECT_TRUE(h.write("m0", 0).ok);
  EXPECT_EQ(h.board.text, "local 2");
  EXPECT_TRUE(h.write("m2", 2).ok);
  EXPECT_EQ(h.board.text, "m2");
  h.board.copy_text("local 3");
  ASSERT_TRUE(h.next());
  EXPECT_TRUE(h.write("m1 new", 1).ok);
  EXPECT_EQ(h.board.text, "m1 new");
  EXPECT_TRUE(h.quiet()) << "our own write is not reported back";
  // Refusals that report not ok.
  EXPECT_FALSE(h.write("dead", 2, flag(false)).ok);
  EXPECT_FALSE(h.write("", 2).ok);
  EXPECT_FALSE(h.write(std::string("a\0b", 3), 2).ok);
  EXPECT_FALSE(h.write(std::string(32769, 'a'), 2).ok);
  EXPECT_EQ(h.board.text, "m1 new");
}

TEST(ClipboardWorker, ImagesFromTheViewerAndToIt) {
  Harness h;
  h.set_owner("s1");
  h.w.ordered.send(ImageChannel{"s1", true});
  const Bytes png = small_png();
  auto wanted = flag();
  h.w.ordered.send(ImageBegin{"s1", wanted, 4});
  h.w.ordered.send(ImageData{"s1", png, wanted, 4});
  auto e = h.next();
  ASSERT_TRUE(e);
  auto& written = std::get<clip_event::ImageWritten>(*e);
  EXPECT_TRUE(written.ok);
  EXPECT_EQ(written.id, 4u);
  EXPECT_EQ(h.board.png, png);
  EXPECT_TRUE(h.quiet()) << "not reported back";
  // Id or flag not matching the Begin: not written.
  auto other = flag();
  h.w.ordered.send(ImageBegin{"s1", other, 5});
  h.w.ordered.send(ImageData{"s1", png, flag(), 5});
  EXPECT_FALSE(std::get<clip_event::ImageWritten>(*h.next()).ok);
  h.w.ordered.send(ImageBegin{"s1", other, 6});
  h.w.ordered.send(ImageData{"s1", png, other, 7});
  EXPECT_FALSE(std::get<clip_event::ImageWritten>(*h.next()).ok);
  EXPECT_EQ(h.board.writes, 1);
  // A local image goes to the viewer while the image channel is ready.
  {
    std::lock_guard l(h.board.m);
    ++h.board.count;
    h.board.png = Bytes(40, 7);
  }
  auto img = h.next();
  ASSERT_TRUE(img);
  EXPECT_EQ(*std::get<clip_event::Image>(*img).png, Bytes(40, 7));
  // Files: nothing while the image channel is ready, their text without it.
  h.board.copy_files();
  EXPECT_TRUE(h.quiet());
  h.w.ordered.send(ImageChannel{"s1", false});
  std::this_thread::sleep_for(20ms);
  h.board.copy_files();
  auto text = h.next();
  ASSERT_TRUE(text);
  EXPECT_EQ(std::get<clip_event::Text>(*text).text, "/home/me/a.txt");
}

TEST(ClipboardWorker, ApplicationImageWriteIsNotReportedToTheViewer) {
  Harness h;
  h.set_owner("s1");
  const Bytes png = small_png();
  auto v = write_app_clipboard_image(std::to_string(h.board.change()), png, h.board);
  ASSERT_TRUE(v);
  EXPECT_TRUE(h.quiet());
  h.board.copy_text("after");
  ASSERT_TRUE(h.next());
}

// The worker reads the pasteboard without the clipboard lock, so the
// application's image write never waits for a slow read; a write that lands
// during the read is still recognised and not reported.
TEST(ClipboardWorker, ReadsWithoutTheLockAndRecognisesAnApplicationWriteMeanwhile) {
  auto board = std::make_shared<GatedBoard>();
  ClipboardWorker w = spawn_clipboard_worker(board, 5ms);
  w.owner.send("s1");
  w.ordered.send(ImageChannel{"s1", true});
  const bool reading = board->copy_until_read("local");
  ASSERT_TRUE(reading) << "the worker did not read a new copy's image within 5 s";
  const bool free = std::unique_lock(clipboard_lock().mutex, std::try_to_lock).owns_lock();
  EXPECT_TRUE(free) << "the read holds no lock";
  if (free) {
    EXPECT_TRUE(write_app_clipboard_image(std::to_string(board->change()), small_png(), *board));
  }
  let_go_then_only_a_new_copy(*board, w, "the application's own image is not reported");
}

// A read that does not come back (another application slow to hand its
// content over) holds none of the worker's other work, and what it finally
// brings back after the worker's own write is not reported as a local copy.
TEST(ClipboardWorker, ReadThatDoesNotComeBackHoldsNothingElse) {
  auto board = std::make_shared<GatedBoard>();
  ClipboardWorker w = spawn_clipboard_worker(board, 5ms);
  w.owner.send("s1");
  const bool reading = board->copy_until_read("slow local text");
  ASSERT_TRUE(reading) << "the worker did not read a new copy within 5 s";
  struct Case {
    const char* name;
    std::function<void()> ask;
    std::function<bool(const ClipboardEvent&)> answered;
  };
  const Bytes png = small_png();
  auto wanted = flag();
  const Case cases[] = {
      {"fence", [&] { w.fence.send(ClipboardFence{"s1", "f"}); },
       [](const ClipboardEvent& e) { return std::holds_alternative<clip_event::Fence>(e); }},
      {"viewer's text", [&] { w.text_writes.send(ClipboardTextWrite{"s1", "viewer", flag(), false, 1}); },
       [](const ClipboardEvent& e) {
         auto* t = std::get_if<clip_event::TextWritten>(&e);
         return t && t->ok;
       }},
      {"viewer's image",
       [&] {
         w.ordered.send(ImageChannel{"s1", true});
         w.ordered.send(ImageBegin{"s1", wanted, 9});
         w.ordered.send(ImageData{"s1", png, wanted, 9});
       },
       [](const ClipboardEvent& e) {
         auto* i = std::get_if<clip_event::ImageWritten>(&e);
         return i && i->ok;
       }},
  };
  for (const auto& c : cases) {
    c.ask();
    auto e = w.events.recv_for(10s);
    EXPECT_TRUE(e && c.answered(*e)) << c.name;
  }
  EXPECT_EQ(board->png, png);
  let_go_then_only_a_new_copy(*board, w, "the stale read is not reported");
}

TEST(ClipboardWorker, FullEventsChannelDeliversOnlyTheLatestCopy) {
  Harness h;
  h.set_owner("s1");
  // Each copy waits until the worker has read it.
  auto copy_and_wait = [&](const std::string& text) {
    const int reads = h.board.reads.load();
    h.board.copy_text(text);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (h.board.reads == reads && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return h.board.reads != reads;
  };
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(copy_and_wait("fill " + std::to_string(i)));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(copy_and_wait("burst " + std::to_string(i)));
  std::vector<std::string> got;
  while (auto e = h.next(200ms)) got.push_back(std::get<clip_event::Text>(*e).text);
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[7], "fill 7");
  EXPECT_EQ(got[8], "burst 4");
}

TEST(ClipboardWorker, FenceIsEchoedAndDroppingTheHandleEndsTheWorker) {
  Harness h;
  h.w.fence.send(ClipboardFence{"s1", "f1"});
  auto e = h.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<clip_event::Fence>(*e).id, "f1");
  // An ordered text write from someone who is not the image owner is refused at once.
  h.set_owner("s1");
  h.w.ordered.send(ClipboardTextWrite{"s1", "x", flag(), true, 2});
  auto r = h.next();
  ASSERT_TRUE(r);
  EXPECT_FALSE(std::get<clip_event::TextWritten>(*r).ok);
  EXPECT_TRUE(std::get<clip_event::TextWritten>(*r).paste);
}

}  // namespace
