/*
 * Tests of control::handle_line and the helpers around it. Each test builds a Fixture whose Link
 * sends RTC commands, control events and clip rectangles into unbounded channels that the test
 * reads back with try_recv. One text line becomes at most one command on rtc_tx, or an event on
 * events_tx, or a rectangle on clip_tx, and the returned Flow says whether reading goes on. The
 * remaining tests cover release_within's time bound, line reading from a FILE, UTF-8 checks and
 * events_writer's sorted JSON output.
 */
#include "control/link.h"
#include "control/stop_release.h"
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>

namespace {

// The Link keeps the senders and the fixture keeps the receivers, so every channel stays open for
// as long as the fixture lives.
struct Fixture {
  core::Receiver<rtc::RtcCommand> commands;
  core::Receiver<rtc::ControlEvent> events;
  core::Receiver<std::optional<control::ClipRect>> clips;
  control::Link link;

  Fixture() {
    auto [ctx, crx] = core::unbounded<rtc::RtcCommand>();
    auto [etx, erx] = core::unbounded<rtc::ControlEvent>();
    auto [ktx, krx] = core::unbounded<std::optional<control::ClipRect>>();
    commands = std::move(crx);
    events = std::move(erx);
    clips = std::move(krx);
    link.rtc_tx = ctx;
    link.events_tx = etx;
    link.clip_tx = ktx;
    link.udp = "192.0.2.7:5";
  }

  template <typename T>
  std::optional<T> command(const char* line) {
    control::handle_line(link, line);
    auto c = commands.try_recv();
    if (!c) return std::nullopt;
    auto* v = std::get_if<T>(&*c);
    return v ? std::optional<T>(std::move(*v)) : std::nullopt;
  }
};

}  // namespace

// Each line is rejected: blank, not JSON, not an object, a command name in the wrong case, a
// missing or mistyped field, 4294967296 (one past the uint32 maximum) or 1.5 where an integer is
// wanted. Rejection still returns Continue, and neither a command nor an event is sent.
TEST(Link, DroppedLinesSendNothing) {
  Fixture f;
  const char* lines[] = {
      "   ",
      "not json",
      "[1,2]",
      R"({"cmd":"Offer","sdp":"v=0"})",
      R"({"cmd":"offer"})",
      R"({"cmd":"netcheck","id":-1})",
      R"({"cmd":"assist-input-hold","id":"a"})",
      R"({"cmd":"restart"})",
      R"({"cmd":"file-send","req":4294967296})",
      R"({"cmd":"diag","req":1.5})",
      R"({"cmd":"privacy","on":"yes"})",
  };
  for (const char* l : lines) {
    EXPECT_EQ(control::handle_line(f.link, l), control::Flow::Continue) << l;
    EXPECT_FALSE(f.commands.try_recv()) << l;
  }
  EXPECT_FALSE(f.events.try_recv());
}

TEST(Link, OfferBuildsSettingsFeaturesAndSupport) {
  Fixture f;
  auto offer = f.command<rtc::cmd::Offer>(
      R"({"cmd":"offer","sid":"s1","sdp":"v=0","opts":{"fps":30},"features":["file"],"support":[true,false,true],"fileDir":"/tmp/x"})");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->sid, "s1");
  EXPECT_EQ(offer->settings.fps, 30u);
  EXPECT_TRUE(offer->features.file);
  ASSERT_TRUE(offer->support);
  EXPECT_TRUE(offer->support->input);
  EXPECT_EQ(offer->download_dir, "/tmp/x");
  EXPECT_FALSE(offer->reply);

  // Here fileDir is relative and support is null; the refusal comes from the null support, not
  // from the path.
  auto relative = f.command<rtc::cmd::Offer>(R"({"cmd":"offer","sdp":"v=0","fileDir":"tmp/x","support":null})");
  EXPECT_FALSE(relative);  // a null support policy is unreadable: refused with an event
  auto event = f.events.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(core::dump_json(*event), R"({"ev":"error","msg":"일회성 연결 권한이 잘못됐습니다","sid":""})");

  // Without a support field the same relative fileDir does give an Offer, but the relative
  // directory is dropped and support stays empty.
  auto no_dir = f.command<rtc::cmd::Offer>(R"({"cmd":"offer","sdp":"v=0","fileDir":"tmp/x"})");
  ASSERT_TRUE(no_dir);
  EXPECT_FALSE(no_dir->download_dir);
  EXPECT_FALSE(no_dir->support);
}

TEST(Link, FieldConverters) {
  Fixture f;
  // Only integers from 1 to the uint32 maximum are kept: 0, the string "7" and 4294967296 are
  // dropped, which leaves 5 and 9.
  auto privacy = f.command<rtc::cmd::PrivacyResult>(R"({"cmd":"privacy","on":true,"windows":[0,5,"7",4294967296,9]})");
  ASSERT_TRUE(privacy);
  EXPECT_EQ(privacy->windows, (std::vector<uint32_t>{5, 9}));

  // The error text is kept only in some cases: "Busy" and a 33-character string are dropped, while
  // "busy_now" is kept.
  for (auto [line, error] : {std::pair{R"({"cmd":"restart","ok":false,"error":"Busy"})", std::optional<std::string>{}},
                             std::pair{R"({"cmd":"restart","ok":false,"error":"busy_now"})", std::optional<std::string>{"busy_now"}},
                             std::pair{R"({"cmd":"restart","ok":false,"error":"abcdefghijklmnopqrstuvwxyzabcdefg"})",
                                       std::optional<std::string>{}}}) {
    auto r = f.command<rtc::cmd::RestartResult>(line);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, error) << line;
  }

  std::string paths = R"({"cmd":"file-send","req":4294967295,"paths":[)";
  // This sends 151 entries (150 absolute paths and "rel"), and only 100 come back in the outcome.
  for (int i = 0; i < 150; ++i) paths += std::string(i ? "," : "") + "\"/f" + std::to_string(i) + "\"";
  paths += R"(,"rel"]})";
  auto fs = f.command<rtc::cmd::FileSendResult>(paths.c_str());
  ASSERT_TRUE(fs);
  // 4294967295 is the largest uint32 and is accepted, unlike the 4294967296 that is refused above.
  EXPECT_EQ(fs->req, 4294967295u);
  EXPECT_EQ(std::get<std::vector<std::string>>(fs->outcome).size(), 100u);

  auto diag = f.command<rtc::cmd::DiagResult>(R"({"cmd":"diag","req":3,"path":"relative"})");
  ASSERT_TRUE(diag);
  EXPECT_EQ(std::get<core::Error>(diag->outcome).context(), "묶음 경로 없음");
}

// Coordinates round halves away from zero (0.5 to 1, -2.5 to -3), non-numbers are skipped, any
// count other than four numbers gives nullopt, and 1e20 clamps to the int32 limits. Every clip
// line sends a value, even one with no rect.
TEST(Link, ClipRectangles) {
  Fixture f;
  struct Case {
    const char* line;
    std::optional<control::ClipRect> rect;
  } cases[] = {
      {R"({"cmd":"clip","rect":[0,0.5,1.5,-2.5]})", control::ClipRect{0, 1, 2, -3}},
      {R"({"cmd":"clip","rect":[1,2,"x",3,4]})", control::ClipRect{1, 2, 3, 4}},
      {R"({"cmd":"clip","rect":[1,2,3]})", std::nullopt},
      {R"({"cmd":"clip","rect":[1,2,3,4,5]})", std::nullopt},
      {R"({"cmd":"clip","rect":[1e20,-1e20,0,0]})", control::ClipRect{INT32_MAX, INT32_MIN, 0, 0}},
      {R"({"cmd":"clip"})", std::nullopt},
  };
  for (const auto& c : cases) {
    control::handle_line(f.link, c.line);
    auto got = f.clips.try_recv();
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(*got, c.rect) << c.line;
  }
}

TEST(Link, ServiceAnswersUnsupported) {
  Fixture f;
  control::handle_line(f.link, R"({"cmd":"service","id":7,"op":"x"})");
  // The reply is awaited for up to 2 s instead of being read with try_recv.
  auto e = f.events.recv_for(std::chrono::seconds(2));
  ASSERT_TRUE(e);
  EXPECT_EQ(core::dump_json(*e), R"({"error":"unsupported","ev":"service","id":7,"ok":false})");
}

TEST(Link, ViewerKeyboardGoesToTheGrabManager) {
  Fixture f;
  control::handle_line(f.link, R"({"cmd":"viewer-keyboard","id":"v","enabled":false})");
  control::handle_line(f.link, R"({"cmd":"viewer-keyboard","id":"v","enabled":true,"window":"0","pid":1})");
  auto off = f.events.try_recv(), failed = f.events.try_recv();
  ASSERT_TRUE(off && failed);
  EXPECT_EQ(core::dump_json(*off), R"({"active":false,"ev":"viewer-keyboard","id":"v"})");
  EXPECT_EQ(core::dump_json(*failed), R"({"active":false,"ev":"viewer-keyboard","id":"v","reason":"failed"})");
}

TEST(Link, QuitStops) {
  Fixture f;
  EXPECT_EQ(control::handle_line(f.link, R"({"cmd":"quit"})"), control::Flow::Stop);
}

// Giving back on the way out: the keyboard grabs end before the line is
// logged, and a line stuck on standard error (or anything else that waits)
// holds the caller for the bound only.
TEST(Link, StopReleaseKeepsItsBound) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool line_stuck;
  };
  for (const Case& c : {Case{"the line written", false}, Case{"the line stuck", true}}) {
    auto [events_tx, events_rx] = core::unbounded<rtc::ControlEvent>();
    auto keyboard = std::make_shared<viewer_keyboard::ViewerKeyboard>(events_tx);
    std::weak_ptr<viewer_keyboard::ViewerKeyboard> watched = keyboard;
    auto keyboard_gone_before_line = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> reader_back;
    auto stream_free = reader_back.get_future().share();

    const auto start = std::chrono::steady_clock::now();
    // The keyboard is moved in, so the weak_ptr expires only once release_within has let it go.
    // The callback records that before it writes or blocks. When stuck, it waits on a future that
    // is set only after release_within returns, so the 200 ms bound is the only way out.
    const bool done = control::release_within(200ms, std::move(keyboard), [=] {
      keyboard_gone_before_line->store(watched.expired());
      if (c.line_stuck) stream_free.wait_for(10s);
    });
    // A release without a bound comes back only when the line gives up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    EXPECT_EQ(done, !c.line_stuck) << c.name;
    if (done) {
      EXPECT_TRUE(keyboard_gone_before_line->load()) << c.name;
    }
    // This unblocks a callback still waiting, so it does not hold on for the full 10 s.
    reader_back.set_value();
  }
}

TEST(Link, ReadsLinesWithCrLf) {
  const char text[] = "{\"a\":1}\r\nsecond\n\nlast";
  // The size leaves out the trailing NUL so the last line ends without a newline.
  std::FILE* in = fmemopen(const_cast<char*>(text), sizeof text - 1, "r");
  // The CR before the LF is removed, an empty line comes back as "", and once the input runs out
  // LineEnd follows the last line.
  EXPECT_EQ(std::get<std::string>(control::read_command_line(in)), "{\"a\":1}");
  EXPECT_EQ(std::get<std::string>(control::read_command_line(in)), "second");
  EXPECT_EQ(std::get<std::string>(control::read_command_line(in)), "");
  EXPECT_EQ(std::get<std::string>(control::read_command_line(in)), "last");
  EXPECT_TRUE(std::holds_alternative<control::LineEnd>(control::read_command_line(in)));
  std::fclose(in);
}

TEST(Link, Utf8AndTruncation) {
  EXPECT_TRUE(core::valid_utf8("한국어 ok"));
  EXPECT_FALSE(core::valid_utf8("\xff"));
  EXPECT_FALSE(core::valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(core::valid_utf8("\xc0\x80"));      // overlong
  // The count is in characters, not bytes: the first two three-byte syllables are kept.
  EXPECT_EQ(control::truncate_chars("가나다", 2), "가나");
  EXPECT_EQ(control::count_text(-3), "-3");
}

TEST(Link, EventsWriterWritesSortedLines) {
  auto [tx, rx] = core::unbounded<rtc::ControlEvent>();
  tx.send(core::Json{{"ev", "service"}, {"id", 7}, {"error", "unsupported"}, {"ok", false}});
  { auto drop = std::move(tx); }
  char buf[256] = {};
  std::FILE* out = fmemopen(buf, sizeof buf, "w");
  control::events_writer(std::move(rx), out);
  std::fclose(out);
  // Keys come out in sorted order, whatever order they were inserted in, and each event ends with
  // a newline.
  EXPECT_STREQ(buf, "{\"error\":\"unsupported\",\"ev\":\"service\",\"id\":7,\"ok\":false}\n");
}
