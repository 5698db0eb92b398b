/*
 * Tests for the file-transfer wire: file-name rules, frame parsing and building, the session state
 * that takes uploads and sends batches, the pacing of outgoing frames, and the write and read
 * threads that touch the disk. Session stands in for the worker threads with vectors that record
 * each WriterJob and ReaderJob, so a test feeds frames through handle_file_message and then reads
 * the control queue, a writer's queue and the jobs' cancel flags. FakeChannel stands for the data
 * channel with a settable buffered amount and a switch that refuses writes. Session tests pass an
 * explicit instant to every call, counted from one t0, so each deadline can be hit to the
 * nanosecond. The thread tests run receive_file, send_picked_files and send_one_file for real
 * against temporary folders.
 */
#include "core/fd.h"
#include "core/utf8.h"
#include "file_wire/frames.h"
#include "file_wire/names.h"
#include "file_wire/receive.h"
#include "file_wire/send.h"
#include "file_wire/thread.h"
#include "file_wire/wire.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <thread>

namespace fw = file_wire;
using namespace std::chrono_literals;

namespace {

// Makes a frame of any kind, id and payload length from file_frame's header, padded with the fill
// byte up to kHeaderSize plus the payload. The content carries no meaning, so it is used to probe
// length rules and to make frames that must be ignored. With a payload of 1, the fill byte is the
// Status value, which is how the tests build Status 7 and Status 8.
fw::Frame raw(std::uint8_t kind, std::uint32_t id, std::size_t payload, std::uint8_t fill = 'a') {
  fw::Frame f = fw::file_frame(static_cast<fw::FileKind>(kind), id, payload);
  f.resize(fw::kHeaderSize + payload, fill);
  return f;
}

// The same seed always gives the same bytes, so a failing case can be reproduced. Each byte keeps
// the low 8 bits of one generator output.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// A fresh folder for each test or case, removed with everything in it when the object goes out of
// scope, so cases do not see one another's files.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp writes the unique name into this buffer, which is why it is a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/vexlor-file-wire-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  // An empty span leaves an empty file, which is how the name tests mark a name as taken.
  void write(const std::string& name, std::span<const std::uint8_t> data) const {
    std::ofstream(path / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  // A descriptor for the folder itself, for the functions that work relative to a folder
  // descriptor, such as unique_file_name_at and place_part_file.
  core::Fd open() const {
    core::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << path;
    return fd;
  }
  // Sorted, because directory order is unspecified and the tests compare whole lists.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Reads the whole file as raw bytes. A missing file gives an empty vector.
std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The session state with threads replaced by records of what would have started.
struct Session {
  // Every job the state asked to start while start_ok held. No thread runs it, so the test reads
  // the job's queue and cancel flag directly, and data sent to a writer stays in its queue.
  std::vector<fw::WriterJob> writers;
  std::vector<fw::ReaderJob> readers;
  // Set to false, both starters refuse and return false, which sends the state down its failure
  // path: a Write status for an offer, a Failed reply for a batch.
  bool start_ok = true;
  // The writer-event channel. The state gets the sending end; tests that need writer reports call
  // handle_writer_event themselves instead of reading this.
  std::pair<core::Sender<fw::FileWriterEvent>, core::Receiver<fw::FileWriterEvent>> events =
      core::unbounded<fw::FileWriterEvent>();
  fw::Instant t0 = core::Clock::now();
  // Tests move this forward to stand for the time a frame arrives. Deadlines are then checked
  // against explicit instants.
  fw::Instant now = t0;  // the arrival of the next frame
  // The folder does not exist, which is harmless while no writer runs.
  // AFileStaysOnlyWhenItsSaveIsReported points it at a temporary folder before running
  // receive_file on a recorded job.
  fw::FileWireState state{events.first, "/nonexistent", 3, t0,
                          fw::Workers{[this](fw::WriterJob&& j) {
                                        if (start_ok) writers.push_back(std::move(j));
                                        return start_ok;
                                      },
                                      [this](fw::ReaderJob&& j) {
                                        if (start_ok) readers.push_back(std::move(j));
                                        return start_ok;
                                      }}};

  // Returns the event for the application, if the frame produced one. Answers to the viewer go to
  // state.control instead.
  std::optional<core::Json> feed(const fw::Frame& f) { return fw::handle_file_message(state, f, now); }
  // Pops every queued frame in order, so the next check sees only frames queued after this call.
  std::vector<fw::Frame> drain_control() {
    std::vector<fw::Frame> out;
    for (; !state.control.empty(); state.control.pop()) out.push_back(state.control.front());
    return out;
  }
};

// Stands for the data channel. buffered_amount is whatever the test sets, and write records a copy
// of each frame it accepts.
struct FakeChannel : fw::Outlet {
  std::size_t buffered = 0;
  bool accept = true;
  std::vector<fw::Frame> written;
  std::size_t buffered_amount() const override { return buffered; }
  bool write(std::span<const std::uint8_t> f) override {
    // A refused write records nothing, so a test can check that the frame stays with the session
    // and goes out on a later pump.
    if (!accept) return false;
    written.emplace_back(f.begin(), f.end());
    return true;
  }
};

// ---- Names ------------------------------------------------------------------------------

TEST(FileNames, Sanitize) {
  // 80 three-byte characters, 240 bytes. The expected cut is 198 bytes, 66 whole characters,
  // because 200 would split a character.
  const std::string hangul = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xED\x95\x9C";  // 한
    return s;
  }();
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"../etc/passwd", "passwd"},
      {"C:\\Users\\a\\b.txt", "b.txt"},
      {"con.txt", "_con.txt"},
      {"COM1", "_COM1"},
      {"lpt\xC2\xB9.log", "_lpt\xC2\xB9.log"},
      {"COM10", "COM10"},
      {"aux .txt", "_aux .txt"},
      {".nul", ".nul"},
      {"report.pdf.vexlor-part", "report.pdf.vexlor-part_"},
      {"report.PDF.Vexlor-Part", "report.PDF.Vexlor-Part_"},
      {" .. ", std::nullopt},
      {"", std::nullopt},
      {"dir/", std::nullopt},
      {"name. ", "name"},
      {"a:b", "a_b"},
      {"a\x01" "b\x7f" "c", "a_b_c"},
      {"x\xE2\x80\xAEy\xEF\xBB\xBFz", "x_y_z"},
      {"\xE3\x80\x80 spaced \xC2\xA0", "spaced"},
      {std::string(295, 'a').append(".jpeg"), std::string(195, 'a').append(".jpeg")},
      {std::string(269, 'a').append(".").append(30, 'b'), std::string(200, 'a')},
      {hangul, hangul.substr(0, 198)},
      {std::string(".").append(250, 'p'), std::string(".").append(199, 'p')},
      // The cut can bring the part suffix to the end: a dropped long extension.
      {std::string(100, 'a').append(".vexlor-part.").append(100, 'b'), std::string(100, 'a').append(".vexlor-part_")},
      {std::string(188, 'a').append(".vexlor-part.").append(30, 'b'), std::string(187, 'a').append(".vexlor-part_")},
      {std::string(250, 'a').append(".vexlor-part"), std::string(187, 'a').append(".vexlor-part_")},
  };
  // The cases add up to a 200-byte limit. 295 a's plus ".jpeg" become 195 a's plus ".jpeg",
  // keeping the extension. An extension of 31 bytes is dropped, and the stem alone is cut to 200.
  // A name that would end in the part suffix gets "_" appended, whatever its letter case. In the
  // last case 187 a's, the 12-byte suffix and "_" make exactly 200. Names that sanitise to
  // nothing, or that end in a slash, give nullopt.
  for (const auto& c : cases) EXPECT_EQ(fw::sanitize_file_name(c.in), c.out) << c.in;
}

// A number goes before the last extension only: "archive.tar.gz" becomes "archive.tar (2).gz". A
// name whose only dot leads, or that has no dot at all, gets the number at its end. A part file at
// the name also makes the name taken.
TEST(FileNames, FreeNamesSkipFilesAndPartFiles) {
  TempDir dir;
  struct Case {
    std::vector<std::string> present;
    std::string offered;
    std::string chosen;
  } cases[] = {
      {{}, "a.txt", "a.txt"},
      {{"a.txt"}, "a.txt", "a (2).txt"},
      {{"a.txt", "a (2).txt"}, "a.txt", "a (3).txt"},
      {{"a.txt.vexlor-part"}, "a.txt", "a (2).txt"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (2).gz"},
      {{".profile"}, ".profile", ".profile (2)"},
      {{"README"}, "README", "README (2)"},
  };
  const core::Fd folder = dir.open();
  // Each case creates its files and removes them again, so one case's names cannot push the
  // numbering of the next.
  for (const auto& c : cases) {
    for (const auto& p : c.present) dir.write(p, {});
    EXPECT_EQ(fw::unique_file_name_at(folder.get(), c.offered), c.chosen) << c.offered;
    for (const auto& p : c.present) std::filesystem::remove(dir.path / p);
  }
  // A name that cannot be checked is not free.
  EXPECT_TRUE(fw::path_exists(std::string(5000, 'x')));
  // A plain missing path inside the folder is reported as absent.
  EXPECT_FALSE(fw::path_exists(dir.path / "missing"));
}

// The invalid sequences are only counted by length in the failure message, because printing them
// would be unreadable.
TEST(FileNames, Utf8) {
  EXPECT_TRUE(core::valid_utf8("a\xED\x95\x9C\xF0\x9F\x98\x80"));
  for (std::string_view bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\x80\x80", "\xE2\x82", "\x80"})
    EXPECT_FALSE(core::valid_utf8(bad)) << bad.size();
  // The incomplete sequence before 'z' becomes one U+FFFD, and the bytes around it stay.
  EXPECT_EQ(fw::lossy_utf8("a\xE2\x82z"), "a\xEF\xBF\xBDz");
  // first_chars counts characters, not bytes: 3 keeps two three-byte characters and 'a', 7 bytes
  // in all.
  EXPECT_EQ(fw::first_chars("\xED\x95\x9C\xED\x95\x9C" "ab", 3), "\xED\x95\x9C\xED\x95\x9C" "a");
}

// ---- Frames -----------------------------------------------------------------------------

TEST(FileFrames, LengthRules) {
  // Every offer here announces 10 bytes and time 0. Only the id and the name length change between
  // cases.
  auto offer = [](std::uint32_t id, std::size_t name_len) {
    return fw::offer_frame(id, 10, 0, std::string(name_len, 'n'));
  };
  struct Case {
    const char* what;
    fw::Frame frame;
    bool parsed;
  } cases[] = {
      {"offer name 1,024", offer(1, 1024), true},
      {"offer name 1,025", offer(1, 1025), false},
      {"offer name empty (answered)", offer(1, 0), true},
      {"offer without its size and time", raw(1, 1, 15), false},
      {"offer id 0", offer(0, 3), false},
      {"offer name not UTF-8 (answered)", fw::offer_frame(1, 1, 0, "\xFF"), true},
      {"data 16,384", raw(2, 1, 16'384), true},
      {"data 16,385", raw(2, 1, 16'385), false},
      {"data empty", raw(2, 1, 0), false},
      {"end 32", raw(3, 1, 32), true},
      {"end 31", raw(3, 1, 31), false},
      {"ack 8", raw(4, 1, 8), true},
      {"ack 9", raw(4, 1, 9), false},
      {"cancel", raw(5, 1, 0), true},
      {"cancel with payload", raw(5, 1, 1), false},
      {"status 7", raw(6, 1, 1, 7), true},
      {"status 8", raw(6, 1, 1, 8), false},
      {"pull", raw(7, 1, 0), true},
      {"batch reply", raw(8, 1, 11), false},
      {"batch done", raw(9, 1, 4), false},
      {"unknown kind", raw(10, 1, 0), false},
      {"four bytes", fw::Frame{7, 0, 0, 1}, false},
  };
  // An offer needs 16 bytes of size and time after the header, so 15 fails. Data is 1 to 16,384
  // bytes, End exactly 32, Ack exactly 8, Cancel and Pull empty, and a Status value must be below
  // 8. Kinds 8 and 9 are built by the host and are never accepted by the parser. A frame shorter
  // than the header fails. An empty or non-UTF-8 name still parses, because the session answers
  // it.
  for (const auto& c : cases) EXPECT_EQ(fw::parse_frame(c.frame).has_value(), c.parsed) << c.what;
}

TEST(FileFrames, BuildersMatchTheLayout) {
  // The layout, big-endian throughout: kind byte, 4-byte id, status byte, 16-bit file count, then
  // a 64-bit byte total.
  EXPECT_EQ(fw::batch_reply_frame(0x01020304, fw::BatchStatus::Busy, 0x0506, 0x0708090a0b0c0d0eULL),
            (fw::Frame{8, 1, 2, 3, 4, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  // After the id come two 16-bit counts. The later tests read them as files sent and files not
  // sent.
  EXPECT_EQ(fw::batch_done_frame(9, 2, 1), (fw::Frame{9, 0, 0, 0, 9, 0, 2, 0, 1}));
  // The acknowledged count is 8 bytes, big-endian, so 256 ends in bytes 1 and 0.
  EXPECT_EQ(fw::ack_frame(5, 256), (fw::Frame{4, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 1, 0}));
  // 23 bytes: a 5-byte header, 16 bytes of size and time, and the 2 name bytes.
  EXPECT_EQ(fw::offer_frame(0x80000001u, 3, 4, "ab").size(), 23u);
}

TEST(FileFrames, StatusWords) {
  EXPECT_EQ(fw::file_status_word(fw::FileStatus::NotAllowed), "not_allowed");
  struct Case {
    const char* word;
    fw::BatchStatus status;
  } cases[] = {{"empty", fw::BatchStatus::Empty},       {"folder", fw::BatchStatus::Folder},
               {"not_allowed", fw::BatchStatus::NotAllowed}, {"unsupported", fw::BatchStatus::Unsupported},
               {"busy", fw::BatchStatus::Failed},       {"", fw::BatchStatus::Failed}};
  // The word "busy" is not mapped to its own status. It falls to Failed, like an empty or unknown
  // word.
  for (const auto& c : cases) EXPECT_EQ(fw::pick_status_from_word(c.word), c.status) << c.word;
}

// ---- Receiving: dispatch ----------------------------------------------------------------

TEST(FileWire, OfferAnswers) {
  struct Case {
    const char* what;
    std::uint32_t id;
    std::string name;
    bool start_ok;
    bool busy;
    std::optional<fw::FileStatus> status;  // nullopt: accepted, no frame
  } cases[] = {
      {"accepted", 1, "a.txt", true, false, std::nullopt},
      {"only bit 31", 0x80000000u, "a.txt", true, false, fw::FileStatus::NotAllowed},
      {"another receive", 2, "a.txt", true, true, fw::FileStatus::Busy},
      {"name sanitises to nothing", 1, " .. ", true, false, fw::FileStatus::Name},
      {"empty name", 1, "", true, false, fw::FileStatus::Name},
      {"name not UTF-8", 1, "a\xFF.txt", true, false, fw::FileStatus::Name},
      {"thread cannot start", 1, "a.txt", false, false, fw::FileStatus::Write},
  };
  // A fresh session per case, so a receive left by one case cannot make the next one busy.
  for (const auto& c : cases) {
    Session s;
    // The first offer is accepted and held in state.receive. Any later offer is answered Busy,
    // whatever its id.
    if (c.busy) {
      s.feed(fw::offer_frame(1, 5, 0, "first"));
      ASSERT_TRUE(s.state.receive);
    }
    s.start_ok = c.start_ok;
    // An offer never yields an application event here. A refusal is a Status frame on the control
    // queue, and an acceptance queues nothing and records one writer job.
    EXPECT_EQ(s.feed(fw::offer_frame(c.id, 5, 0, c.name)), std::nullopt) << c.what;
    const auto control = s.drain_control();
    if (c.status) {
      // The refusal names the offered id, even the bit-31 one that is not allowed.
      EXPECT_EQ(control, std::vector<fw::Frame>{fw::status_frame(c.id, *c.status)}) << c.what;
    } else {
      EXPECT_TRUE(control.empty()) << c.what;
      ASSERT_EQ(s.writers.size(), 1u);
      EXPECT_EQ(s.writers[0].name, "a.txt");
      EXPECT_EQ(s.writers[0].size, 5u);
    }
  }
}

// Every case starts with an offer announcing 6 bytes under id 1. Frames that fail to parse, or
// that carry another id, must change nothing, and a mismatch ends the receive and empties the
// writer's queue.
TEST(FileWire, ReceiveDataEndAndEdgeCases) {
  struct Case {
    const char* what;
    std::vector<fw::Frame> frames;
    std::vector<fw::Frame> control;
    std::optional<std::string> code;  // the last "file" event's code
    std::size_t data_to_writer;  // left in its queue (an ended receive's is emptied)
    bool end_to_writer;
  } cases[] = {
      {"all data then End", {raw(2, 1, 6), raw(3, 1, 32)}, {}, std::nullopt, 1, true},
      {"End before all data", {raw(2, 1, 3), raw(3, 1, 32)}, {fw::status_frame(1, fw::FileStatus::Mismatch)},
       "mismatch", 0, false},
      {"more data than announced", {raw(2, 1, 7)}, {fw::status_frame(1, fw::FileStatus::Mismatch)}, "mismatch", 0,
       false},
      {"oversized Data ignored", {raw(2, 1, 16'385), raw(2, 1, 6), raw(3, 1, 32)}, {}, std::nullopt, 1, true},
      {"short End ignored", {raw(2, 1, 6), raw(3, 1, 31)}, {}, std::nullopt, 1, false},
      {"second End ignored", {raw(2, 1, 6), raw(3, 1, 32), raw(3, 1, 32)}, {}, std::nullopt, 1, true},
      {"Data after End ignored", {raw(2, 1, 6), raw(3, 1, 32), raw(2, 1, 1)}, {}, std::nullopt, 1, true},
      {"other id ignored", {raw(2, 9, 6), raw(3, 9, 32)}, {}, std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    Session s;
    // The offer's own feed returns nothing, so only the case's frames can set the event.
    s.feed(fw::offer_frame(1, 6, 0, "f"));
    std::optional<core::Json> event;
    for (const auto& f : c.frames)
      if (auto e = s.feed(f)) event = e;
    EXPECT_EQ(s.drain_control(), c.control) << c.what;
    EXPECT_EQ(event ? std::optional(event->at("code").get<std::string>()) : std::nullopt, c.code) << c.what;
    std::size_t data = 0;
    bool end = false;
    // No thread drains the queue, so this counts exactly what the state handed to the writer.
    while (auto m = s.writers.at(0).queue.try_recv()) {
      data += std::holds_alternative<fw::WriteData>(*m);
      end |= std::holds_alternative<fw::WriteEnd>(*m);
    }
    EXPECT_EQ(data, c.data_to_writer) << c.what;
    EXPECT_EQ(end, c.end_to_writer) << c.what;
  }
}

// Covers writer reports, the viewer's Cancel, and the backlog limit, one receive after another on
// the same session.
TEST(FileWire, WriterReportsAndViewerCancel) {
  Session s;
  s.feed(fw::offer_frame(7, 300'000, 0, "f"));
  // The transfer number ties a writer's reports to its receive. Any other number counts as a stale
  // writer.
  const auto transfer = s.writers.at(0).transfer;
  // A stale writer's report is discarded.
  EXPECT_EQ(fw::handle_writer_event(s.state, fw::WriterSaved{"x", transfer + 100, 1}, s.now), std::nullopt);
  // Acks are cumulative: one waits per id, with the newest value.
  fw::handle_writer_event(s.state, fw::WriterProgress{transfer, 262'144}, s.now);
  // Only one Ack is queued, carrying 300,000. The 262,144 report was replaced before anything
  // drained the queue.
  fw::handle_writer_event(s.state, fw::WriterProgress{transfer, 300'000}, s.now);
  auto saved = fw::handle_writer_event(s.state, fw::WriterSaved{"f (2)", transfer, 300'000}, s.now);
  ASSERT_TRUE(saved);
  EXPECT_EQ(core::dump_json(*saved), R"x({"ev":"file","name":"f (2)","ok":true,"size":300000})x");
  // The Ack is queued before the Saved status, so the viewer learns the full count first.
  EXPECT_EQ(s.drain_control(), (std::vector<fw::Frame>{fw::ack_frame(7, 300'000), fw::status_frame(7, fw::FileStatus::Saved)}));
  // The cancel flag is raised even on success, so the writer can tell afterwards that the save was
  // reported; keep_or_remove relies on this.
  EXPECT_TRUE(s.writers[0].cancel->load());
  EXPECT_FALSE(s.state.receive);

  // The viewer's Cancel ends a receive silently and stops its writer.
  s.feed(fw::offer_frame(8, 10, 0, "g"));
  // Cancel ends the receive without an application event and without a reply frame.
  s.feed(raw(5, 8, 0));
  EXPECT_FALSE(s.state.receive);
  EXPECT_TRUE(s.writers.at(1).cancel->load());
  EXPECT_TRUE(s.drain_control().empty());

  // The backlog rule: more than 32 MiB that the writer has not taken.
  s.feed(fw::offer_frame(9, 1ull << 40, 0, "h"));
  std::optional<core::Json> event;
  // 32 MiB is 2,048 frames of 16,384 bytes. The writer takes nothing, so the 2,049th frame crosses
  // the limit and ends the receive as busy.
  for (int i = 0; i < 2049 && !event; ++i) event = s.feed(raw(2, 9, 16'384));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->at("code"), "busy");
  EXPECT_EQ(s.drain_control(), std::vector<fw::Frame>{fw::status_frame(9, fw::FileStatus::Busy)});
}

// The deadline counts from the offer, moves with each Data frame, and is reached at exactly
// deadline, not one nanosecond before.
TEST(FileWire, AReceiveWithoutDataForTheIdleLimitEnds) {
  Session s;
  s.feed(fw::offer_frame(4, 100, 0, "f"));
  EXPECT_EQ(fw::receive_deadline(s.state), s.t0 + fw::kReceiveIdleLimit);
  s.now += 10s;
  // Data 10 s later moves the deadline to the new arrival plus the limit.
  s.feed(raw(2, 4, 10));
  const auto deadline = s.now + fw::kReceiveIdleLimit;
  EXPECT_EQ(fw::receive_deadline(s.state), deadline);
  EXPECT_EQ(fw::expire_receive(s.state, deadline - 1ns), std::nullopt);
  ASSERT_TRUE(s.state.receive);
  // The expiry queues a Write status, raises the writer's cancel flag and clears the receive,
  // after which no deadline remains.
  auto event = fw::expire_receive(s.state, deadline);
  ASSERT_TRUE(event);
  EXPECT_EQ(core::dump_json(*event), R"({"code":"write","ev":"file","ok":false})");
  EXPECT_EQ(s.drain_control(), std::vector<fw::Frame>{fw::status_frame(4, fw::FileStatus::Write)});
  EXPECT_FALSE(s.state.receive);
  EXPECT_TRUE(s.writers.at(0).cancel->load());
  EXPECT_EQ(fw::receive_deadline(s.state), std::nullopt);

  // After End the writer's check and placing have the limit from End or its last report.
  s.feed(fw::offer_frame(5, 0, 0, "g"));
  s.now += 5s;
  s.feed(fw::end_frame(5, sha256::digest({})));
  EXPECT_EQ(fw::receive_deadline(s.state), s.now + fw::kReceiveIdleLimit);
  EXPECT_EQ(fw::expire_receive(s.state, s.now + fw::kReceiveIdleLimit - 1ns), std::nullopt);
  EXPECT_TRUE(s.state.receive);
}

// A viewer stopped at its unacknowledged-data cap behind a slow writer is not idle: the
// silence counts from the writer's last report, whether the host waits for the viewer (the
// writer is less than a report behind) or for the writer.
TEST(FileWire, TheIdleLimitCountsFromTheWritersLastReport) {
  // kSent fills the unacknowledged-data cap exactly, so the viewer can send nothing more until an
  // Ack arrives.
  constexpr std::uint64_t kSent = fw::kUnackedLimit;
  struct Case {
    const char* what;
    std::uint64_t written;  // what the writer reports 10 s after the last Data
  } cases[] = {
      {"the writer took all", kSent},
      {"the writer is less than a report behind", kSent - fw::kProgressEvery + 1},
      {"the writer is a report behind", kSent - fw::kProgressEvery},
  };
  for (const auto& c : cases) {
    Session s;
    s.feed(fw::offer_frame(4, 4 * kSent, 0, "f"));
    // All the data arrives at t0, in frames of 16,384 bytes.
    for (std::uint64_t n = 0; n < kSent; n += 16'384) s.feed(raw(2, 4, 16'384));
    s.now += 10s;
    // Whatever the writer reports 10 s later, the deadline becomes that report's time plus the
    // limit, even when it still owes a full progress step.
    fw::handle_writer_event(s.state, fw::WriterProgress{s.writers.at(0).transfer, c.written}, s.now);
    EXPECT_EQ(fw::receive_deadline(s.state), s.now + fw::kReceiveIdleLimit) << c.what;
    EXPECT_EQ(fw::expire_receive(s.state, s.now + fw::kReceiveIdleLimit - 1ns), std::nullopt) << c.what;
    EXPECT_TRUE(fw::expire_receive(s.state, s.now + fw::kReceiveIdleLimit)) << c.what;
  }
}

// A disk that stops answering holds its writer in a system call: the receive ends as a write
// failure once the writer has owed a report for the idle limit, however busy the viewer is,
// and what waits in the writer's queue is freed although the writer never takes it.
TEST(FileWire, AReceiveWhoseWriterMakesNoProgressEnds) {
  // In each case the viewer keeps sending or has already sent End, so any timeout is caused by the
  // writer's silence and not the viewer's.
  struct Case {
    const char* what;
    std::uint64_t size;
    std::uint64_t data;          // sent at once at t0
    bool end;                    // End at t0 + 10 s
    std::uint64_t report_every;  // seconds between the writer's reports; 0: none
    std::optional<fw::Instant::duration> ends_after;  // since t0
  } cases[] = {
      {"silent writer behind a viewer that keeps sending", 64 * fw::kProgressEvery, 2 * fw::kProgressEvery, false, 0,
       fw::kReceiveIdleLimit},
      {"silent writer after End", 1000, 1000, true, 0, 10s + fw::kReceiveIdleLimit},
      {"writer that reports within the limit", 64 * fw::kProgressEvery, 2 * fw::kProgressEvery, false, 20, {}},
  };
  for (const auto& c : cases) {
    Session s;
    s.feed(fw::offer_frame(4, c.size, 0, "f"));
    // Data goes in 500-byte frames; the last frame carries whatever is left.
    for (std::uint64_t n = 0; n < c.data; n += 500) s.feed(raw(2, 4, std::min<std::uint64_t>(500, c.data - n)));
    std::optional<core::Json> event;
    std::uint64_t written = 0;
    // One simulated second per turn, for at most 120 s, and the check runs each second until an
    // expiry event appears.
    for (int second = 1; second <= 120 && !event; ++second) {
      s.now = s.t0 + std::chrono::seconds(second);
      if (c.end && second == 10) s.feed(fw::end_frame(4, sha256::Digest{}));
      // These frames arrive every 10 s and do not move the deadline, because the silence counts
      // from the writer's last report.
      if (!c.end && second % 10 == 0) s.feed(raw(2, 4, 500));  // the viewer goes on sending
      if (c.report_every != 0 && second % c.report_every == 0) {
        // A quarter of a progress step every 20 s is enough to keep the receive alive.
        written += fw::kProgressEvery / 4;
        fw::handle_writer_event(s.state, fw::WriterProgress{s.writers.at(0).transfer, written}, s.now);
      }
      event = fw::expire_receive(s.state, s.now);
    }
    if (!c.ends_after) {
      EXPECT_FALSE(event) << c.what;
      continue;
    }
    ASSERT_TRUE(event) << c.what;
    EXPECT_EQ(s.now - s.t0, *c.ends_after) << c.what;
    EXPECT_EQ(core::dump_json(*event), R"({"code":"write","ev":"file","ok":false})") << c.what;
    EXPECT_EQ(s.drain_control(), std::vector<fw::Frame>{fw::status_frame(4, fw::FileStatus::Write)}) << c.what;
    EXPECT_TRUE(s.writers.at(0).cancel->load()) << c.what;
    // The writer's queue is emptied on expiry, although the writer never takes from it.
    EXPECT_EQ(s.writers.at(0).queue.size(), 0u) << c.what;
    // The next upload is taken, by a new writer.
    s.feed(fw::offer_frame(5, 10, 0, "g"));
    // A new offer starts a second writer job, so the stuck one does not block the next receive.
    EXPECT_TRUE(s.state.receive && s.state.receive->id == 5 && s.writers.size() == 2) << c.what;
  }
}

// A Cancel or the channel's close right after End, while the writer's report is on its
// way, must not leave a file the application never hears of.
TEST(FileWire, AFileStaysOnlyWhenItsSaveIsReported) {
  // In each case, End is handled and the writer then places the file; only the order of the Saved
  // report against the Cancel or close changes.
  const auto data = random_bytes(1000, 9);
  struct Case {
    const char* what;
    bool report_first;  // the session handles the writer's Saved first
    bool close;         // the channel closes instead of a Cancel
    std::vector<std::string> left;
  } cases[] = {
      {"Cancel after End", false, false, {}},
      {"close after End", false, true, {}},
      {"Cancel after the report", true, false, {"a.txt"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Session s;
    s.state.folder = dir.path;
    s.feed(fw::offer_frame(3, data.size(), 0, "a.txt"));
    s.feed(fw::data_frame(3, data));
    s.feed(fw::end_frame(3, sha256::digest(data)));
    // The writer places the file; its report waits on the file-result channel.
    auto& job = s.writers.at(0);
    // Run in this thread. With its queue already holding the data and End, receive_file verifies
    // and places the file before it returns.
    auto outcome = fw::receive_file(job);
    const auto& placed = std::get<fw::Placed>(outcome);
    ASSERT_EQ(placed.name, "a.txt") << c.what;
    if (c.report_first) {
      auto saved = fw::handle_writer_event(s.state, fw::WriterSaved{"a.txt", job.transfer, data.size()}, s.now);
      ASSERT_TRUE(saved && saved->at("ok") == true) << c.what;
    }
    if (c.close) {
      // Clears the receive the way dropping the channel's state does, so no Saved report can reach
      // it.
      s.state.receive.reset();  // what dropping the channel's state does to the receive
    } else {
      s.feed(fw::cancel_frame(3));
    }
    // The writer, after its report, learns whether the application heard of the file.
    EXPECT_EQ(fw::keep_or_remove(job, placed), c.report_first) << c.what;
    EXPECT_EQ(dir.names(), c.left) << c.what;
  }
}

// The sizes sit next to UINT64_MAX, so adding 3 received bytes would wrap around if it were done
// naively; the state must report a mismatch instead.
TEST(FileWire, HugeAnnouncedSizesDoNotOverflow) {
  Session s;
  s.feed(fw::offer_frame(1, UINT64_MAX, UINT64_MAX, "f"));
  s.state.receive->received = UINT64_MAX - 2;
  s.state.receive->written = UINT64_MAX - 2;
  EXPECT_EQ(s.feed(raw(2, 1, 3))->at("code"), "mismatch");
  // file_time_of divides milliseconds by 1,000 for the seconds, with no overflow even for the
  // largest value.
  EXPECT_EQ(fw::file_time_of(UINT64_MAX).tv_sec, static_cast<time_t>(UINT64_MAX / 1000));
}

// ---- Sending: requests, acks, pacing ----------------------------------------------------

// The BatchReply of a paths answer comes from the reader, which picks the files on its thread.
TEST(FileWire, PullRequestsAndBatchReplies) {
  // Files of 10 and 20 bytes, so a batch of both totals 30 bytes.
  TempDir dir;
  dir.write("a", random_bytes(10, 1));
  dir.write("b", random_bytes(20, 2));
  const std::string a = dir.path / "a", b = dir.path / "b";
  struct Case {
    const char* what;
    fw::FileSendAnswer answer;
    bool start_ok;
    fw::Frame reply;
    bool reader;  // a reader thread was started
  } cases[] = {
      {"two files", std::vector<std::string>{a, "relative", dir.path, b, dir.path / "missing"}, true,
       fw::batch_reply_frame(42, fw::BatchStatus::Ok, 2, 30), true},
      {"nothing to send", std::vector<std::string>{dir.path}, true, fw::batch_reply_frame(42, fw::BatchStatus::Empty, 0, 0),
       true},
      {"no path", std::vector<std::string>{}, true, fw::batch_reply_frame(42, fw::BatchStatus::Empty, 0, 0), false},
      {"error word", std::string("folder"), true, fw::batch_reply_frame(42, fw::BatchStatus::Folder, 0, 0), false},
      {"reader cannot start", std::vector<std::string>{a}, false, fw::batch_reply_frame(42, fw::BatchStatus::Failed, 0, 0),
       false},
  };
  for (auto& c : cases) {
    Session s;
    FakeChannel ch;
    // The first Pull becomes a "file-pull" event and waits for the application's answer.
    auto event = s.feed(raw(7, 42, 0));
    ASSERT_TRUE(event);
    EXPECT_EQ(core::dump_json(*event), R"({"ev":"file-pull","req":42})");
    // A second Pull while one waits is answered Busy, and no event reaches the application.
    s.feed(raw(7, 43, 0));  // while the request waits: busy
    // The answer for id 41 does not match the waiting request, so it is dropped and the request
    // still waits.
    fw::start_file_batch(s.state, 41, c.answer, s.now);  // not the pending request: dropped
    s.start_ok = c.start_ok;
    fw::start_file_batch(s.state, 42, c.answer, s.now);
    EXPECT_FALSE(s.state.pull_pending);
    ASSERT_EQ(s.readers.size(), c.reader ? 1u : 0u) << c.what;
    EXPECT_EQ(s.state.batch.has_value(), c.reader) << c.what;
    if (c.reader) {
      s.feed(raw(7, 44, 0));  // while the files are picked: busy too
      // Runs the reader on this thread. It picks the two regular files out of the five paths and
      // sends the reply.
      fw::file_read_thread(std::move(s.readers[0]));
    }
    // Control frames, the Busy replies, go out before the reader's frames.
    fw::pump_file_channel(s.state, ch, 8'000'000, s.now);
    std::vector<fw::Frame> expected{fw::batch_reply_frame(43, fw::BatchStatus::Busy, 0, 0)};
    if (c.reader) expected.push_back(fw::batch_reply_frame(44, fw::BatchStatus::Busy, 0, 0));
    expected.push_back(c.reply);
    // The reader's frames that follow the reply (its Offers and Data) are cut off before the
    // comparison.
    ch.written.resize(std::min(ch.written.size(), expected.size()));
    EXPECT_EQ(ch.written, expected) << c.what;
    EXPECT_FALSE(s.state.batch) << c.what;
  }
}

// Host ids keep bit 31 set and wrap back to kFirstHostId before they would leave the kHostIdWrap
// range.
TEST(FileWire, DownloadIdsKeepBit31AndWrap) {
  TempDir dir;
  dir.write("a", {});
  const std::vector<std::string> one{dir.path / "a"};
  struct Case {
    std::uint32_t next;
    std::uint32_t first;
    std::uint32_t after;
  } cases[] = {
      {fw::kFirstHostId, 0x80000001u, 0x80000002u},
      {0x80000000u + fw::kHostIdWrap - 2, 0x80000000u + fw::kHostIdWrap - 2, 0x80000000u + fw::kHostIdWrap - 1},
      {0x80000000u + fw::kHostIdWrap - 1, 0x80000000u + fw::kHostIdWrap - 1, fw::kFirstHostId},
  };
  for (const auto& c : cases) {
    Session s;
    // Starts the counter at the case's value, so the last two cases land on the wrap.
    s.state.next_id = c.next;
    s.feed(raw(7, 1, 0));
    // A one-file batch uses one id, so next_id moves by exactly one.
    fw::start_file_batch(s.state, 1, one, s.now);
    ASSERT_EQ(s.readers.size(), 1u);
    EXPECT_EQ(s.readers[0].first_id, c.first);
    EXPECT_EQ(s.state.next_id, c.after);
  }
}

// A batch whose reader the test plays.
struct BatchSession : Session {
  // The test's sending end, in place of a reader thread. Dropping it tells the session that the
  // reader finished.
  core::Sender<fw::FileBatchFrame> reader;
  // The defaults give one file starting at the first host id. CancelOfABatchIdDropsTheBatch uses 3
  // files from 0x80000002.
  BatchSession(std::uint32_t first = 0x80000001u, std::uint16_t count = 1) {
    auto [tx, rx] = core::channel<fw::FileBatchFrame>(fw::kBatchFrameCapacity);
    reader = std::move(tx);
    // The channel's bounded capacity matches a real reader's. The cancel flag starts lowered.
    auto& b = state.batch.emplace(std::move(rx), std::make_shared<std::atomic<bool>>(false), first, count);
    b.request_id = 77;
    b.looked = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The session has been waiting for the reader since t0, which is what the idle deadline counts
    // from.
    b.waiting_since = t0;
  }
  void reply(std::uint16_t count) {
    state.batch->looked->store(count);  // the reader looked at every path first
    reader.send({fw::BatchTag::BatchReply, 77, fw::batch_reply_frame(77, fw::BatchStatus::Ok, count, 0)});
  }
  // Announces 1 GiB, so the file never completes in these tests.
  void offer(std::uint32_t id) { reader.send({fw::BatchTag::Offer, id, fw::offer_frame(id, 1ull << 30, 0, "f")}); }
  // One full-size Data frame by default.
  void data(std::uint32_t id, std::size_t n = 16'384) {
    reader.send({fw::BatchTag::Data, id, raw(2, id, n)});
  }
};

// 8 Mbit/s and 0 both give 2 MiB/s (2,097,152). 20 Mbit/s gives 3,750,000, one and a half times
// its byte rate of 2,500,000. 1 Gbit/s gives 40 MiB/s (41,943,040) rather than 187,500,000.
TEST(FilePacing, RateFromTheBitrate) {
  struct Case {
    std::uint64_t bitrate;
    double rate;
  } cases[] = {{8'000'000, 2'097'152}, {20'000'000, 3'750'000}, {1'000'000'000, 41'943'040}, {0, 2'097'152}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(fw::file_send_rate(c.bitrate), c.rate) << c.bitrate;
}

// One Offer and 20 Data frames, of which only the bucket's worth may go at t0.
TEST(FilePacing, TokenBucketWakesWhenEnoughTokensAreThere) {
  BatchSession s;
  FakeChannel ch;
  const std::uint32_t id = 0x80000001u;
  s.offer(id);
  for (int i = 0; i < 20; ++i) s.data(id);
  // The full bucket (256 KiB) lets 16 frames of 16 KiB go at once.
  auto wake = fw::pump_file_channel(s.state, ch, 8'000'000, s.t0);
  EXPECT_EQ(ch.written.size(), 1u + 16u);
  ASSERT_TRUE(wake);
  // 16,384 bytes at 2 MiB/s: 7.8125 ms.
  EXPECT_EQ(*wake - s.t0, std::chrono::ceil<core::Clock::duration>(std::chrono::duration<double>(16'384.0 / 2'097'152)));
  EXPECT_EQ(s.state.wake, wake);
  // Before the wake-up nothing more goes; at it, exactly one frame.
  fw::pump_file_channel(s.state, ch, 8'000'000, *wake - 1ms);
  EXPECT_EQ(ch.written.size(), 17u);
  // At the wake-up one frame's worth of tokens has come back, so exactly one frame goes, and
  // another wake-up follows.
  auto next = fw::pump_file_channel(s.state, ch, 8'000'000, *wake);
  EXPECT_EQ(ch.written.size(), 18u);
  ASSERT_TRUE(next);
  // A higher bitrate refills faster: 3,750,000 bytes/s at 20 Mbit/s.
  auto later = fw::pump_file_channel(s.state, ch, 20'000'000, *next);
  EXPECT_EQ(ch.written.size(), 19u);
  EXPECT_LT(*later - *next, *next - *wake);
}

// The buffered limit is inclusive: exactly kBufferedLimit still lets frames go, and one byte more
// stops them.
TEST(FilePacing, StopsOnBufferedAmountAndUnacknowledgedBytes) {
  BatchSession s;
  FakeChannel ch;
  const std::uint32_t id = 0x80000001u;
  s.offer(id);
  s.data(id);
  ch.buffered = fw::kBufferedLimit + 1;
  // nullopt: there is no timed wake-up while the channel is too full. The session waits for the
  // channel instead.
  EXPECT_EQ(fw::pump_file_channel(s.state, ch, 8'000'000, s.t0), std::nullopt);
  EXPECT_TRUE(ch.written.empty());
  ch.buffered = fw::kBufferedLimit;
  fw::pump_file_channel(s.state, ch, 8'000'000, s.t0);
  EXPECT_EQ(ch.written.size(), 2u);

  // 16 MiB unacknowledged: the next Data waits for an Ack, however much time passes.
  s.state.batch->pending.at(0).sent = fw::kUnackedLimit;
  s.data(id);
  auto t = s.t0 + 10s;
  EXPECT_EQ(fw::pump_file_channel(s.state, ch, 8'000'000, t), std::nullopt);
  EXPECT_EQ(ch.written.size(), 2u);
  // An Ack above what was sent counts only what was sent.
  s.feed(fw::ack_frame(id, UINT64_MAX));
  EXPECT_EQ(s.state.batch->pending.at(0).acked, fw::kUnackedLimit);
  fw::pump_file_channel(s.state, ch, 8'000'000, t);
  EXPECT_EQ(ch.written.size(), 3u);
}

// Only Data spends tokens. With the bucket empty, the Busy reply, the Offer and the End all go at
// once, and no wake-up is set.
TEST(FilePacing, ControlAndEndFramesAreNotPaced) {
  BatchSession s;
  FakeChannel ch;
  const std::uint32_t id = 0x80000001u;
  s.state.tokens = 0;
  s.offer(id);
  s.reader.send({fw::BatchTag::End, id, fw::end_frame(id, {})});
  s.feed(raw(7, 5, 0));  // busy: a batch exists
  auto wake = fw::pump_file_channel(s.state, ch, 8'000'000, s.t0);
  EXPECT_EQ(wake, std::nullopt);
  ASSERT_EQ(ch.written.size(), 3u);
  // Control frames go out first: the Busy reply comes before the batch's Offer.
  EXPECT_EQ(ch.written[0], fw::batch_reply_frame(5, fw::BatchStatus::Busy, 0, 0));
  EXPECT_EQ(fw::frame_kind(ch.written[2]), fw::FileKind::End);
  // Status 8 is ignored and keeps the entry; a valid Status removes it.
  s.feed(raw(6, id, 1, 8));
  EXPECT_EQ(s.state.batch->pending.size(), 1u);
  s.feed(fw::status_frame(id, fw::FileStatus::Saved));
  EXPECT_TRUE(s.state.batch->pending.empty());
  // A write the channel does not take stays for the next turn.
  ch.accept = false;
  // The first pump writes nothing. The BatchDone frame must survive the refusal and go out on the
  // next pump.
  s.reader.send({fw::BatchTag::BatchDone, 1, fw::batch_done_frame(1, 1, 0)});
  fw::pump_file_channel(s.state, ch, 8'000'000, s.t0);
  ch.accept = true;
  fw::pump_file_channel(s.state, ch, 8'000'000, s.t0);
  EXPECT_EQ(ch.written.back(), fw::batch_done_frame(1, 1, 0));
  // The reader finished: the batch goes.
  s.reader = {};
  fw::pump_file_channel(s.state, ch, 8'000'000, s.t0);
  EXPECT_FALSE(s.state.batch);
}

TEST(FilePacing, CancelOfABatchIdDropsTheBatch) {
  struct Case {
    std::uint32_t id;
    bool dropped;
  } cases[] = {{0x80000001u, false}, {0x80000002u, true}, {0x80000004u, true}, {0x80000005u, false}};
  for (const auto& c : cases) {
    // The batch's ids run from 0x80000002 to 0x80000004. A Cancel for any of them drops the whole
    // batch and raises the reader's cancel flag, while ids outside that range leave it.
    BatchSession s(0x80000002u, 3);
    auto cancel = s.state.batch->cancel;
    s.feed(raw(5, c.id, 0));
    EXPECT_EQ(!s.state.batch, c.dropped) << c.id;
    EXPECT_EQ(cancel->load(), c.dropped) << c.id;
  }
}

// A reader that gives nothing for the idle limit while the session waits for it (its disk
// stopped answering) loses its batch, and the viewer hears how the batch ended; a reader that
// moves on, or a session that holds a frame back, keeps it.
TEST(FileWire, ABatchWhoseReaderGivesNothingForTheIdleLimitEnds) {
  using T = fw::BatchTag;
  const std::uint32_t first = 0x80000001u;
  struct Case {
    const char* what;
    // The frames the reader produced before it went silent. The viewer then hears how the batch
    // ended, built from what was already sent.
    std::function<void(BatchSession&)> before;  // the reader's frames before it stops
    std::vector<fw::Frame> told;                // what the viewer then hears, after those frames
  } cases[] = {
      {"while picking", [](BatchSession&) {}, {fw::batch_reply_frame(77, fw::BatchStatus::Failed, 0, 0)}},
      {"in the middle of the second file",
       [&](BatchSession& s) {
         s.reply(3);
         s.offer(first);
         // The first file ends, so the BatchDone counts it as sent; the second, cut off, and the
         // third, never begun, are counted as not sent.
         s.reader.send({T::End, first, fw::end_frame(first, {})});
         s.offer(first + 1);
         s.data(first + 1);
       },
       {fw::cancel_frame(first + 1), fw::batch_done_frame(77, 1, 2)}},
      {"between two files",
       [&](BatchSession& s) {
         s.reply(2);
         s.offer(first);
         // The reader cancelled the first file itself, so none of the two replied files counts as
         // sent.
         s.reader.send({T::Cancel, first, fw::cancel_frame(first)});
       },
       {fw::batch_done_frame(77, 0, 2)}},
  };
  for (const auto& c : cases) {
    BatchSession s(first, 3);
    FakeChannel ch;
    c.before(s);
    // The bitrate is high enough that pacing holds nothing back, so the deadline can only be the
    // reader's.
    fw::pump_file_channel(s.state, ch, 1'000'000'000, s.t0);
    const std::size_t frames = ch.written.size();
    // Every case last heard from the reader at t0, so its deadline is t0 plus the limit.
    ASSERT_EQ(fw::batch_deadline(s.state), s.t0 + fw::kReaderIdleLimit) << c.what;
    fw::expire_file_batch(s.state, s.t0 + fw::kReaderIdleLimit - 1ms);
    EXPECT_TRUE(s.state.batch) << c.what;
    auto cancel = s.state.batch->cancel;
    fw::expire_file_batch(s.state, s.t0 + fw::kReaderIdleLimit);
    EXPECT_FALSE(s.state.batch) << c.what;
    EXPECT_TRUE(cancel->load()) << c.what;
    // After the expiry, the pump writes what the session owes the viewer: a Failed reply if no
    // reply went yet, otherwise a Cancel for an open file and a BatchDone.
    fw::pump_file_channel(s.state, ch, 1'000'000'000, s.t0 + fw::kReaderIdleLimit);
    EXPECT_EQ(std::vector(ch.written.begin() + static_cast<std::ptrdiff_t>(frames), ch.written.end()), c.told)
        << c.what;
    // A later Pull is taken.
    EXPECT_TRUE(s.feed(raw(7, 78, 0))) << c.what;
  }

  // Paths looked at are progress: the limit starts again from where it was seen.
  BatchSession picking(first, 3);
  // A change in the looked-at count counts as progress. At the first check the deadline moves to
  // that check plus the limit, t0 plus twice the limit, and with no further change the second
  // check ends the batch.
  picking.state.batch->looked->store(40);
  fw::expire_file_batch(picking.state, picking.t0 + fw::kReaderIdleLimit);
  ASSERT_TRUE(picking.state.batch);
  EXPECT_EQ(fw::batch_deadline(picking.state), picking.t0 + 2 * fw::kReaderIdleLimit);
  fw::expire_file_batch(picking.state, picking.t0 + 2 * fw::kReaderIdleLimit);
  EXPECT_FALSE(picking.state.batch);

  // A frame held back (the viewer does not acknowledge, or pacing) is the session's wait, not
  // the reader's: no deadline, however long.
  BatchSession held(first, 1);
  FakeChannel ch;
  held.reply(1);
  held.offer(first);
  held.data(first);
  ch.buffered = fw::kBufferedLimit + 1;
  // Takes the Data frame into the session's hold. The channel is over its buffered limit, so the
  // pump cannot send it, and the wait belongs to the session.
  fw::take_batch_frame(held.state);
  fw::pump_file_channel(held.state, ch, 8'000'000, held.t0);
  EXPECT_EQ(fw::batch_deadline(held.state), std::nullopt);
  fw::expire_file_batch(held.state, held.t0 + 1h);
  EXPECT_TRUE(held.state.batch);
  // Once it goes, the session waits for the reader again, from then on.
  ch.buffered = 0;
  const auto later = held.t0 + 1h;
  fw::pump_file_channel(held.state, ch, 8'000'000, later);
  // Once the held frame goes, the reader's clock restarts from the time of that pump.
  EXPECT_EQ(fw::batch_deadline(held.state), later + fw::kReaderIdleLimit);
}

// A disk that stops answering keeps every thread inside one of its calls: the quota bounds how
// many, and a thread that ends gives its place back.
TEST(FileRead, AtMostTheQuotaOfThreadsRunsAtOnce) {
  // A quota of two: a third start is refused while both threads are still stuck, and live()
  // reports 2.
  fw::ThreadQuota quota(2);
  std::atomic<bool> release = false;
  std::atomic<int> ended = 0;
  const auto stuck = [&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    ++ended;
  };
  EXPECT_TRUE(quota.start("quota-test", stuck));
  EXPECT_TRUE(quota.start("quota-test", stuck));
  EXPECT_FALSE(quota.start("quota-test", stuck));
  EXPECT_EQ(quota.live(), 2);
  release = true;
  while (quota.live() > 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ended.load(), 2);
  EXPECT_TRUE(quota.start("quota-test", [&] { ++ended; }));
  while (quota.live() > 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ended.load(), 3);
}

TEST(FileWire, ControlQueueStaysBoundedAgainstAViewerThatDoesNotRead) {
  BatchSession s;
  // 20,000 refusals in all, two per turn: a Busy reply for each Pull while the batch exists, and a
  // NotAllowed status for each bit-31 Offer.
  for (std::uint32_t i = 1; i <= 10'000; ++i) {
    s.feed(raw(7, i, 0));                            // busy Pulls
    s.feed(fw::offer_frame(0x80000000u | i, 1, 0, "x"));  // refused Offers
  }
  // Refusals above kControlRefusalLimit are counted as dropped instead of queued, so a viewer that
  // never reads cannot grow the queue without bound.
  EXPECT_EQ(s.state.control.size(), fw::kControlRefusalLimit);
  EXPECT_EQ(s.state.control.dropped(), 20'000u - fw::kControlRefusalLimit);
  // Answers that end a receive still find room until the hard limit.
  s.feed(fw::offer_frame(1, 1, 0, "f"));
  // The status that ends a receive is still queued beyond the refusal limit.
  fw::finish_receive(s.state, fw::FileStatus::Mismatch);
  EXPECT_EQ(s.state.control.size(), fw::kControlRefusalLimit + 1);
}

// ---- The file-write thread --------------------------------------------------------------

struct Upload {
  // Drives one real writer: the folder, the writer-event channel, and the sending end of the
  // current job's queue.
  TempDir dir;
  std::pair<core::Sender<fw::FileWriterEvent>, core::Receiver<fw::FileWriterEvent>> events =
      core::unbounded<fw::FileWriterEvent>();
  core::Sender<fw::WriterMessage> queue;
  // Each call replaces the queue sender, so only the newest job can be fed or closed. The job
  // writes into dir/in under transfer number 1.
  fw::WriterJob job(std::string name, std::uint64_t size, std::uint64_t mtime_ms = 0) {
    auto [tx, rx] = core::unbounded<fw::WriterMessage>();
    queue = std::move(tx);
    return fw::WriterJob{std::move(rx), std::make_shared<std::atomic<bool>>(false), 1, std::move(name),
                         dir.path / "in", size, mtime_ms, events.first};
  }
  // Splits the data into frames of at most 16,384 bytes, then sends End with the true digest
  // unless another digest is given.
  void send(std::span<const std::uint8_t> data, std::optional<sha256::Digest> digest = {}) {
    for (std::size_t at = 0; at < data.size(); at += 16'384) {
      auto piece = data.subspan(at, std::min<std::size_t>(16'384, data.size() - at));
      queue.send(fw::WriteData{{piece.begin(), piece.end()}});
    }
    queue.send(fw::WriteEnd{digest.value_or(sha256::digest(data))});
  }
};

TEST(FileWrite, SavesVerifiedDataWithMarkAndTime) {
  struct Case {
    std::size_t size;
    std::vector<std::uint64_t> progress;
  } cases[] = {{0, {}}, {1, {1}}, {16'384, {16'384}}, {600'000, {262'144, 524'288, 600'000}}};
  // Reports fall at multiples of 262,144 bytes and at the end: 600,000 bytes give 262,144, 524,288
  // and 600,000. An empty file gives no report.
  for (const auto& c : cases) {
    Upload u;
    const auto data = random_bytes(c.size, static_cast<unsigned>(c.size));
    // The mtime in milliseconds, 1,600,000,000,123, must become 1,600,000,000 s and 123,000,000 ns
    // on disk.
    auto job = u.job("a.txt", c.size, 1'600'000'000'123);
    u.send(data);
    auto outcome = fw::receive_file(job);
    ASSERT_EQ(std::get<fw::Placed>(outcome).name, "a.txt");
    const auto path = u.dir.path / "in" / "a.txt";
    EXPECT_EQ(read_file(path), data);
    EXPECT_EQ(u.dir.names().size(), 1u);
    std::vector<std::uint64_t> progress;
    while (auto e = u.events.second.try_recv()) progress.push_back(std::get<fw::WriterProgress>(*e).bytes);
    EXPECT_EQ(progress, c.progress) << c.size;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123'000'000);
    // The buffer is zeroed and getxattr does not add a terminator, so the regex reads a terminated
    // string if the value is shorter than 64 bytes.
    char mark[64] = {};
    ASSERT_GT(::getxattr(path.c_str(), fw::kQuarantineAttribute, mark, sizeof mark), 0);
    EXPECT_TRUE(std::regex_match(mark, std::regex("0081;[0-9a-f]{8};Vexlor;"))) << mark;
  }
}

TEST(FileWrite, FailuresAndCancelLeaveNoPartFile) {
  const auto data = random_bytes(1000, 1);
  struct Case {
    const char* what;
    std::uint64_t announced;
    bool wrong_digest;
    bool close_queue;
    bool cancel;
    fw::ReceiveOutcome outcome;
  } cases[] = {
      {"wrong digest", 1000, true, false, false, fw::FileStatus::Mismatch},
      {"more than announced", 999, false, false, false, fw::FileStatus::Mismatch},
      {"fewer than announced", 1001, false, false, false, fw::FileStatus::Mismatch},
      {"queue closed", 5000, false, true, false, fw::ReceiveCancelled{}},
      {"cancel flag", 1000, false, false, true, fw::ReceiveCancelled{}},
  };
  for (const auto& c : cases) {
    Upload u;
    auto job = u.job("a.txt", c.announced);
    // One Data frame, then the sender is dropped, so the writer sees its queue end before an End
    // arrives.
    if (c.close_queue) {
      u.queue.send(fw::WriteData{data});
      u.queue = {};
    } else {
      u.send(data, c.wrong_digest ? std::optional<sha256::Digest>(sha256::Digest{}) : std::nullopt);
    }
    // The flag is raised before receive_file runs, while the whole upload already waits in the
    // queue.
    if (c.cancel) job.cancel->store(true);
    const auto outcome = fw::receive_file(job);
    EXPECT_EQ(outcome.index(), c.outcome.index()) << c.what;
    if (auto* st = std::get_if<fw::FileStatus>(&c.outcome)) {
      EXPECT_EQ(std::get<fw::FileStatus>(outcome), *st) << c.what;
    }
    // Whatever the outcome, the folder "in" must exist and be empty: no part file and no placed
    // file is left.
    EXPECT_TRUE(u.dir.names() == std::vector<std::string>{"in"} && std::filesystem::is_empty(u.dir.path / "in"))
        << c.what;
  }
}

TEST(FileWrite, PlacingNeverReplacesAFile) {
  TempDir dir;
  const std::vector<std::uint8_t> theirs{'t'}, ours{'o'};
  dir.write("a.txt", theirs);  // appeared after the name was chosen
  dir.write("a.txt.vexlor-part", ours);
  const core::Fd folder = dir.open();
  // A file at the chosen name appeared after the choice. Placing moves the part file to the next
  // free name, "a (2).txt", and the other file keeps its content.
  auto placed = fw::place_part_file(folder.get(), "a.txt.vexlor-part", "a.txt", "a.txt");
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, "a (2).txt");
  EXPECT_EQ(read_file(dir.path / "a.txt"), theirs);
  EXPECT_EQ(read_file(dir.path / "a (2).txt"), ours);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"a (2).txt", "a.txt"}));
  // A symbolic link at the name is not followed or replaced either.
  dir.write("b.vexlor-part", ours);
  std::filesystem::create_symlink(dir.path / "a.txt", dir.path / "b");
  // The link at "b" is neither followed nor replaced. The part file becomes "b (2)", and the file
  // the link points to keeps its content.
  EXPECT_EQ(fw::place_part_file(folder.get(), "b.vexlor-part", "b", "b"), "b (2)");
  EXPECT_EQ(read_file(dir.path / "a.txt"), theirs);
}

// The folder changes between the part file's creation and End. However its path changes, the
// receive ends with no part file of its own: placed in the folder it was received into, or
// removed from it; and another upload's part file is left alone.
TEST(FileWrite, NoPartFileOutlivesAReceiveWhoseFolderChanges) {
  const auto data = random_bytes(1000, 6);
  const std::vector<std::uint8_t> theirs{'t'};
  using Path = std::filesystem::path;
  struct Case {
    const char* what;
    std::function<void(const Path& in, const Path& moved)> change;
    bool saved;
    std::function<void(const Path& in, const Path& moved)> check;
  } cases[] = {
      {"every free name taken: the rename fails",
       [](const Path& in, const Path&) {
         // Takes every name the writer could place at. Placing fails and the receive ends with a
         // Write status.
         for (int n = 1; n <= fw::kMaxNameCandidates; ++n) std::ofstream(in / fw::numbered_name("a.txt", n));
       },
       false,
       [](const Path& in, const Path&) {
         EXPECT_FALSE(std::filesystem::exists(in / "a.txt.vexlor-part"));
         EXPECT_EQ(std::distance(std::filesystem::directory_iterator(in), {}), fw::kMaxNameCandidates);
       }},
      {"the folder moved away and a file put at its path",
       [](const Path& in, const Path& moved) {
         std::filesystem::rename(in, moved);
         std::ofstream(in.native());
       },
       true, [](const Path&, const Path&) {}},
      {"the folder moved away and another upload's folder put at its path",
       [&](const Path& in, const Path& moved) {
         std::filesystem::rename(in, moved);
         std::filesystem::create_directory(in);
         std::ofstream(in / "a.txt.vexlor-part").put('t');
       },
       true,
       [&](const Path& in, const Path&) {
         EXPECT_EQ(read_file(in / "a.txt.vexlor-part"), theirs);
         EXPECT_EQ(std::distance(std::filesystem::directory_iterator(in), {}), 1);
       }},
  };
  for (const auto& c : cases) {
    Upload u;
    const Path in = u.dir.path / "in", moved = u.dir.path / "moved";
    auto job = u.job("a.txt", data.size());
    std::optional<fw::ReceiveOutcome> outcome;
    // The writer runs on its own thread, so the test can change the folder while the part file
    // exists.
    std::thread writer([&] { outcome.emplace(fw::receive_file(job)); });
    u.queue.send(fw::WriteData{data});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool created = false;
    // Polls for the part file for up to 10 s. The change must come after the writer created it, in
    // the folder it was received into.
    while (!(created = std::filesystem::exists(in / "a.txt.vexlor-part")) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    // If the part file never appeared, the change is skipped and the assertion below reports it.
    if (created) c.change(in, moved);
    u.queue.send(fw::WriteEnd{sha256::digest(data)});
    writer.join();
    ASSERT_TRUE(created) << c.what;
    ASSERT_TRUE(outcome) << c.what;
    if (c.saved) {
      ASSERT_TRUE(std::holds_alternative<fw::Placed>(*outcome)) << c.what;
      EXPECT_EQ(std::get<fw::Placed>(*outcome).name, "a.txt") << c.what;
      // The file is placed in the moved folder, where the part file was, and not at the folder's
      // old path.
      EXPECT_EQ(read_file(moved / "a.txt"), data) << c.what;
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(moved), {}), 1) << c.what;
    } else {
      ASSERT_TRUE(std::holds_alternative<fw::FileStatus>(*outcome)) << c.what;
      EXPECT_EQ(std::get<fw::FileStatus>(*outcome), fw::FileStatus::Write) << c.what;
    }
    c.check(in, moved);
  }
}

// Counts this process's threads by the name in each task's comm file, which is how the writer
// threads are seen from outside.
std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// Polls up to 1,000 times, 10 ms apart (about 10 s), then checks once more and returns that
// result.
bool wait_for(const std::function<bool()>& check) {
  for (int i = 0; i < 1000 && !check(); ++i) std::this_thread::sleep_for(10ms);
  return check();
}

// Writers that never finish (here: whose queue never ends, as a writer held by a disk that
// does not answer): the next one past the cap is refused, and a writer that ends makes room.
TEST(FileWrite, AtMostTheCapOfWriterThreadsLive) {
  // Each upload stays alive in the vector, so its queue sender stays open and its writer waits in
  // its queue.
  std::vector<std::unique_ptr<Upload>> uploads;
  const auto start = [&] {
    auto& u = uploads.emplace_back(std::make_unique<Upload>());
    return fw::start_file_write_thread(u->job("a.txt", 100));
  };
  // Every start up to kMaxFileWriters must succeed; the wait then checks that all the threads are
  // running.
  for (std::size_t i = 0; i < fw::kMaxFileWriters; ++i) EXPECT_TRUE(start()) << i;
  EXPECT_TRUE(wait_for([] { return threads_named("file-write") == fw::kMaxFileWriters; }));
  EXPECT_FALSE(start());
  EXPECT_EQ(threads_named("file-write"), fw::kMaxFileWriters);
  // Dropping the first upload's sender ends its queue, so that writer finishes and frees a place
  // for the next start.
  uploads.front()->queue = {};  // one writer ends
  EXPECT_TRUE(wait_for([] { return threads_named("file-write") == fw::kMaxFileWriters - 1; }));
  EXPECT_TRUE(start());
  for (auto& u : uploads) u->queue = {};
  EXPECT_TRUE(wait_for([] { return threads_named("file-write") == 0; }));
}

TEST(FileWrite, StalePartFilesArePurgedByAge) {
  TempDir dir;
  const auto now = std::chrono::system_clock::now();
  // Sets both times of an entry to now minus h, without following links.
  auto age = [&](const std::string& name, std::chrono::hours h) {
    const auto t = std::chrono::duration_cast<std::chrono::seconds>((now - h).time_since_epoch()).count();
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, (dir.path / name).c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  // The uppercase suffix checks that the purge matches the suffix in its exact case.
  for (auto name : {"new.vexlor-part", "old.vexlor-part", "old.txt", "x.VEXLOR-PART"}) dir.write(name, {});
  std::filesystem::create_directory(dir.path / "dir.vexlor-part");
  for (auto name : {"old.vexlor-part", "old.txt", "dir.vexlor-part", "x.VEXLOR-PART"}) age(name, 25h);
  age("new.vexlor-part", 23h);
  // Only "old.vexlor-part" is removed: older than 24 h, a regular file, and with the suffix in its
  // exact case. The 23-hour file, the directory, the other name and the uppercase suffix stay.
  fw::purge_stale_part_files(dir.path, now);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"dir.vexlor-part", "new.vexlor-part", "old.txt", "x.VEXLOR-PART"}));
}

TEST(FileWrite, AnOfferLargerThanTheFreeSpaceIsRefused) {
  Upload u;
  auto job = u.job("big", 1ull << 62);
  // 2^62 bytes cannot fit in the folder, while 1 byte can.
  EXPECT_FALSE(fw::fits_free_space(u.dir.path, 1ull << 62));
  EXPECT_TRUE(fw::fits_free_space(u.dir.path, 1));
  struct statvfs st;
  ASSERT_EQ(::statvfs(u.dir.path.c_str(), &st), 0);
  // Exactly what is free does not fit, because an upload must leave a floor of free space.
  EXPECT_FALSE(fw::fits_free_space(u.dir.path, std::uint64_t{st.f_bavail} * st.f_frsize)) << "all that is free";
  // The writer checks the space before writing, returns Write and leaves nothing in the folder.
  EXPECT_EQ(std::get<fw::FileStatus>(fw::receive_file(job)), fw::FileStatus::Write);
  EXPECT_TRUE(std::filesystem::is_empty(u.dir.path / "in"));
  // The seconds appear as eight lowercase hex digits, padded with a leading zero.
  EXPECT_EQ(fw::quarantine_value(std::chrono::system_clock::time_point(std::chrono::seconds(0x5f5e100))),
            "0081;05f5e100;Vexlor;");
}

TEST(FileWrite, AnUploadLeavesAFloorOfFreeSpace) {
  constexpr std::uint64_t MiB = 1 << 20, GiB = 1ull << 30;
  struct Case {
    std::uint64_t size, available, filesystem;
    bool fits;
  } cases[] = {
      {1 * MiB, 8 * MiB, 8 * MiB, true},  // an empty 8 MiB folder takes 1 MiB
      {8 * MiB - 8 * MiB / 20, 8 * MiB, 8 * MiB, true},
      {8 * MiB - 8 * MiB / 20 + 1, 8 * MiB, 8 * MiB, false},
      {8 * MiB, 8 * MiB, 8 * MiB, false},
      {1, 100, 8 * MiB, false},  // already under the floor
      {9 * GiB, 10 * GiB, 1024 * GiB, true},  // the floor stops at 1 GiB
      {9 * GiB + 1, 10 * GiB, 1024 * GiB, false},
  };
  // The cases fit a floor of one twentieth of the filesystem, capped at 1 GiB. An 8 MiB filesystem
  // floors at 419,430 bytes, so 7,969,178 bytes fit and one more does not. With 1,024 GiB the cap
  // applies: 9 GiB of 10 GiB free fits, 9 GiB plus 1 does not. 100 bytes free is already under the
  // floor.
  for (const auto& c : cases)
    EXPECT_EQ(fw::leaves_free_space_floor(c.size, c.available, c.filesystem), c.fits)
        << c.size << " of " << c.available << " free in " << c.filesystem;
}

// ---- The file-read thread ---------------------------------------------------------------

fw::PickedFile pick(const std::filesystem::path& path) {
  // A path that is not a regular file fails the expectation and yields an empty PickedFile.
  auto picked = fw::regular_file_size(path);
  EXPECT_TRUE(picked) << path;
  return picked.value_or(fw::PickedFile{});
}

// Runs the reader on its own thread with request id 77, and collects its frames until the channel
// ends.
std::vector<fw::FileBatchFrame> run_reader(std::vector<fw::PickedFile> files, std::uint32_t first = 0x80000001u) {
  auto [tx, rx] = core::channel<fw::FileBatchFrame>(fw::kBatchFrameCapacity);
  std::atomic<bool> cancel = false;
  // The sender is moved into the thread, so the channel ends once the reader's thread is done with
  // it.
  std::thread reader([&, tx = std::move(tx)] { fw::send_picked_files(files, first, 77, tx, cancel); });
  std::vector<fw::FileBatchFrame> out;
  while (auto f = rx.recv()) out.push_back(std::move(*f));
  reader.join();
  return out;
}

TEST(FileRead, SendsEachFileOnceWithItsDigest) {
  TempDir dir;
  const auto big = random_bytes(40'000, 5);
  dir.write("big.bin", big);
  dir.write("empty", {});
  ::mkfifo((dir.path / "fifo").c_str(), 0600);
  struct stat st;
  ::stat((dir.path / "big.bin").c_str(), &st);
  // The FIFO and the missing file stand for paths that changed after picking.
  auto frames = run_reader({pick(dir.path / "big.bin"), {dir.path / "fifo", 0}, {dir.path / "gone", 1},
                            pick(dir.path / "empty")});
  std::vector<fw::BatchTag> tags;
  for (const auto& f : frames) tags.push_back(f.tag);
  using T = fw::BatchTag;
  // 40,000 bytes make three Data frames (16,384, 16,384 and 7,232). The FIFO and the missing path
  // give nothing, and the empty file has an Offer and End with no Data.
  EXPECT_EQ(tags, (std::vector{T::Offer, T::Data, T::Data, T::Data, T::End, T::Offer, T::End, T::BatchDone}));
  EXPECT_EQ(frames[0].bytes, fw::offer_frame(0x80000001u, 40'000, fw::mtime_ms_of(st.st_mtim), "big.bin"));
  std::vector<std::uint8_t> got;
  for (int i = 1; i <= 3; ++i) got.insert(got.end(), frames[i].bytes.begin() + 5, frames[i].bytes.end());
  EXPECT_EQ(got, big);
  EXPECT_EQ(frames[4].bytes, fw::end_frame(0x80000001u, sha256::digest(big)));
  // The skipped paths still take ids 0x80000002 and 0x80000003, so the empty file gets 0x80000004.
  EXPECT_EQ(frames[5].id, 0x80000004u);
  EXPECT_EQ(frames[6].bytes, fw::end_frame(0x80000004u, sha256::digest({})));
  // Two files sent, two not sent.
  EXPECT_EQ(frames[7].bytes, fw::batch_done_frame(77, 2, 2));
}

// A file whose content changes after its Offer, while the reader waits in front of a full
// channel: it ends with Cancel, not with an End that vouches for a mix.
TEST(FileRead, AFileChangedWhileReadIsCancelled) {
  using T = fw::BatchTag;
  // A shrink is found on the next read. A rewrite is found only at the end, after all three
  // pieces, and still ends in Cancel instead of End.
  const std::vector<T> cut{T::Offer, T::Data, T::Cancel}, read_whole{T::Offer, T::Data, T::Data, T::Data, T::Cancel};
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> change;
    std::vector<T> tags;
  } cases[] = {
      {"shrinks", [](const std::filesystem::path& f) { ::truncate(f.c_str(), 10'000); }, cut},
      {"rewritten in place",
       [](const std::filesystem::path& f) {
         const auto other = random_bytes(40'000, 2);
         std::fstream(f, std::ios::binary | std::ios::in | std::ios::out)
             .write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size()));
       },
       read_whole},
      {"one byte rewritten at its end",
       [](const std::filesystem::path& f) {
         std::fstream out(f, std::ios::binary | std::ios::in | std::ios::out);
         out.seekp(39'999);
         out.put('x');
       },
       read_whole},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("f", random_bytes(40'000, 1));
    // Written an hour ago: a change now moves its modification time even on a coarse clock.
    const auto hour_ago = std::chrono::duration_cast<std::chrono::seconds>(
                              (std::chrono::system_clock::now() - 1h).time_since_epoch()).count();
    const struct timespec times[2] = {{hour_ago, 0}, {hour_ago, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path / "f").c_str(), times, 0), 0);
    // Capacity 1: the Offer fills the channel, so the reader blocks before it can read much of the
    // file.
    auto [tx, rx] = core::channel<fw::FileBatchFrame>(1);
    std::atomic<bool> cancel = false;
    // The file is picked before the change, so the reader holds its old size.
    std::thread reader([&, tx = std::move(tx), file = pick(dir.path / "f")] { fw::send_one_file(5, file, tx, cancel); });
    // Once the Offer waits in the channel the reader has its size; it then reads at most one
    // piece before it blocks, whether that read comes before or after the change.
    while (rx.size() == 0) std::this_thread::sleep_for(1ms);
    c.change(dir.path / "f");
    std::vector<fw::BatchTag> tags;
    while (auto f = rx.recv()) tags.push_back(f->tag);
    reader.join();
    EXPECT_EQ(tags, c.tags) << c.what;
  }
}

// The application picked a and b; before b's turn its path leads elsewhere. Nothing of what
// it leads to now is sent, and the batch counts b as skipped.
TEST(FileRead, APathThatLeadsToAnotherFileByItsTurnIsSkipped) {
  const auto secret = random_bytes(21, 9);
  struct Case {
    const char* what;
    const char* picked;  // the path the application gave for b
    std::function<void(const TempDir&)> swap;
    bool sent;
  } cases[] = {
      {"b replaced by a link to the secret", "b",
       [](const TempDir& d) {
         std::filesystem::remove(d.path / "b");
         std::filesystem::create_symlink(d.path / "secret", d.path / "b");
       },
       false},
      {"the secret renamed over b", "b",
       [](const TempDir& d) { std::filesystem::rename(d.path / "secret", d.path / "b"); }, false},
      {"a picked link turned to the secret", "link",
       [](const TempDir& d) {
         std::filesystem::remove(d.path / "link");
         std::filesystem::create_symlink(d.path / "secret", d.path / "link");
       },
       false},
      {"a picked link left alone", "link", [](const TempDir&) {}, true},
      {"b left alone", "b", [](const TempDir&) {}, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto a = random_bytes(40'000, 3), b = random_bytes(100, 4);
    dir.write("a", a);
    dir.write("b", b);
    dir.write("secret", secret);
    std::filesystem::create_symlink(dir.path / "b", dir.path / "link");
    // Both paths must pick before the swap; the swap then happens between picking and the reader's
    // turn for the second file.
    auto picked = fw::pick_regular_files({dir.path / "a", dir.path / c.picked});
    ASSERT_EQ(picked.size(), 2u) << c.what;
    c.swap(dir);
    const auto frames = run_reader(std::move(picked));
    std::vector<std::uint8_t> of_b;
    bool b_offered = false, b_ended = false;
    for (const auto& f : frames) {
      // Only frames for the second file's id matter; the first file always goes through.
      if (f.id != 0x80000002u) continue;
      b_offered |= f.tag == fw::BatchTag::Offer;
      b_ended |= f.tag == fw::BatchTag::End;
      if (f.tag == fw::BatchTag::Data) of_b.insert(of_b.end(), f.bytes.begin() + fw::kHeaderSize, f.bytes.end());
    }
    ASSERT_FALSE(frames.empty()) << c.what;
    // The last frame is the BatchDone: two sent if b was sent, otherwise one sent and one not
    // sent.
    EXPECT_EQ(frames.back().bytes, fw::batch_done_frame(77, c.sent ? 2 : 1, c.sent ? 0 : 1)) << c.what;
    EXPECT_EQ(b_offered, c.sent) << c.what;
    EXPECT_EQ(b_ended, c.sent) << c.what;
    EXPECT_EQ(of_b, c.sent ? b : std::vector<std::uint8_t>{}) << c.what;
  }
}

TEST(FileRead, PickingKeepsTheFirstHundredRegularFiles) {
  TempDir dir;
  std::vector<std::string> paths{dir.path, dir.path / "missing", "relative/path"};
  for (int i = 0; i < 150; ++i) {
    dir.write(std::to_string(i), std::vector<std::uint8_t>(i));
    paths.push_back(dir.path / std::to_string(i));
  }
  std::filesystem::create_symlink(dir.path / "5", dir.path / "link");
  paths.insert(paths.begin(), dir.path / "link");
  // Paths are taken in order: the link first, then the folder, the missing path and the relative
  // path are dropped, and numbered files fill the rest up to 100.
  auto picked = fw::pick_regular_files(paths);
  ASSERT_EQ(picked.size(), 100u);
  // The link is picked as the file it leads to, 5 bytes long.
  EXPECT_EQ(picked[0].size, 5u);
  // The link and files 0 to 98 make 100, so "98" is the last one kept and 99 to 149 are left out.
  EXPECT_EQ(picked[99].path, dir.path / "98");
}

}  // namespace
