// The application's clipboard commands and the PNG check that guards every
// image write, over a fake pasteboard.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "clipboard/app.h"
#include "clipboard/png_check.h"
#include "native/linux/clipboard_image.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bitwise CRC-32 as PNG chunks use it: start from all ones, shift right one bit at a time with the
// reversed polynomial 0xedb88320, and complement at the end.
uint32_t crc32_of(const uint8_t* p, size_t n) {
  uint32_t c = 0xffffffff;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // `0u - (c & 1)` is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only for odd `c`, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}

// Big-endian, as PNG stores integers: 0x01020304 is appended as 01 02 03 04.
void put32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// A chunk is length, four type bytes, data, then a CRC over type and data only. That is why the
// CRC starts 4 bytes in and covers `data.size() + 4` bytes. A 13-byte IHDR gives 4 + 4 + 13 + 4 =
// 25 bytes.
Bytes chunk(const char* type, const Bytes& data) {
  Bytes c;
  put32(c, static_cast<uint32_t>(data.size()));
  c.insert(c.end(), type, type + 4);
  c.insert(c.end(), data.begin(), data.end());
  put32(c, crc32_of(c.data() + 4, data.size() + 4));
  return c;
}

// The size is widened to size_t before multiplying, so 8192 × h × 4 is computed in 64 bits. The
// encoder's result is dereferenced unchecked: these sizes must encode.
Bytes png_of(uint32_t w, uint32_t h) {
  vxm_linux::ClipBitmap b{w, h, Bytes(static_cast<size_t>(w) * h * 4, 0x80)};
  return *vxm_linux::clip_encode_png(b);
}

// Signature (8 bytes) plus an IHDR chunk (25 bytes) makes 33 bytes, with no image data or end
// chunk. The IHDR tail is bit depth 8, colour type 6 (RGBA) and zero compression, filter and
// interlace.
Bytes header_only(uint32_t w, uint32_t h) {
  Bytes png{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  Bytes ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  const Bytes c = chunk("IHDR", ihdr);
  png.insert(png.end(), c.begin(), c.end());
  return png;
}

// An animation-control chunk right after the header: an animated PNG.
Bytes animated() {
  Bytes png = png_of(4, 4);
  Bytes actl;
  put32(actl, 1);
  put32(actl, 0);
  const Bytes c = chunk("acTL", actl);
  // Offset 33 is just past the signature and IHDR, so acTL comes before any image data, where an
  // animated PNG places it.
  png.insert(png.begin() + 33, c.begin(), c.end());
  return png;
}

TEST(ClipboardPng, CheckCases) {
  struct Case {
    const char* what;
    Bytes png;
    bool pass;
  };
  Bytes truncated = png_of(8, 8);
  // Dropping 20 bytes removes the 12-byte end chunk and cuts into the data chunk.
  truncated.resize(truncated.size() - 20);
  Bytes too_long = png_of(1, 1);
  // 8388609 is 8 × 1048576 + 1. Growing pads with zeros, so the check must refuse on size alone.
  too_long.resize(8388609);
  const Bytes small = png_of(1, 1);
  Bytes not_png = png_of(1, 1);
  // The second signature byte is 'P'; replacing it leaves an otherwise valid file.
  not_png[1] = 'X';
  const Case cases[] = {
      {"still PNG", png_of(3, 2), true},
      {"8192 wide", png_of(8192, 1), true},
      {"header only (33 bytes)", header_only(4, 4), false},
      {"animated", animated(), false},
      {"8193 wide", header_only(8193, 1), false},
      {"8193 high", header_only(1, 8193), false},
      {"too many pixels", header_only(8192, 2049), false},
      {"width 0", header_only(0, 1), false},
      {"truncated data", truncated, false},
      {"8 MiB + 1", too_long, false},
      {"23 bytes", Bytes(small.begin(), small.begin() + 23), false},
      {"not a PNG", not_png, false},
  };
  // 8192 wide passes but 8193 fails on either side. 8192 × 2049 keeps each side within 8192 yet
  // fails, so the pixel count is bounded on its own. A 23-byte prefix is shorter than the 33-byte
  // header.
  for (const auto& c : cases) EXPECT_EQ(clipboard::check_clipboard_png(c.png), c.pass) << c.what;
  EXPECT_EQ(header_only(4, 4).size(), 33u);
}

// Canonical padding as traced for "Zh==": Z = 011001 and h = 100001 give 01100110 for "f", leaving
// 0001. Nonzero leftover bits are refused, while "Zg==" leaves 0000 and decodes.
TEST(ClipboardBase64, StandardAlphabetAndCanonicalPadding) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", std::string()},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"Zh==", std::nullopt},  // non-canonical: leftover bits set
      {"Zm9=", std::nullopt},
      {"Zg=", std::nullopt},
      {"Zg", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg=a", std::nullopt},
      {"-_-_", std::nullopt},  // URL alphabet
      {"Zm9v\n", std::nullopt},
      {"Zg==Zg==", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = clipboard::decode_base64(c.text);
    EXPECT_EQ(r.has_value(), c.bytes.has_value()) << c.text;
    if (r && c.bytes) {
      EXPECT_EQ(std::string(r->begin(), r->end()), *c.bytes) << c.text;
    }
  }
}

TEST(ClipboardBase64, RequestLimits) {
  using clipboard::parse_write_image_request;
  // 11184812 is 4 × 2796203, the longest text accepted. Adding four more characters, or even one
  // "=", is refused before any PNG check, since all-'A' text decodes to zeros and still passes
  // here.
  const std::string at_limit(11184812, 'A');
  EXPECT_TRUE(parse_write_image_request({{"id", 1}, {"expected", "5"}, {"png", at_limit}}));
  EXPECT_FALSE(parse_write_image_request({{"id", 1}, {"expected", "5"}, {"png", at_limit + "AAAA"}}));
  EXPECT_FALSE(parse_write_image_request({{"id", 1}, {"expected", "5"}, {"png", at_limit + "="}}))
      << "one character more than the limit";
  // A missing id is accepted; "expected" must be a string of at most 80 characters, and "png" must
  // be present and canonical base64.
  EXPECT_TRUE(parse_write_image_request({{"expected", std::string(80, '1')}, {"png", "Zg=="}}));
  EXPECT_FALSE(parse_write_image_request({{"expected", std::string(81, '1')}, {"png", "Zg=="}}));
  EXPECT_FALSE(parse_write_image_request({{"expected", 5}, {"png", "Zg=="}}));
  EXPECT_FALSE(parse_write_image_request({{"expected", "5"}}));
  EXPECT_FALSE(parse_write_image_request({{"expected", "5"}, {"png", "Zh=="}}));
}

// The count starts at 1000. A write succeeds only when `expected` equals the count and `wanted` is
// set; it then stores the bytes, counts the write and returns the incremented count. Every other
// failure returns -1, and text operations always fail.
struct FakeBoard : clipboard::Pasteboard {
  std::mutex m;
  int64_t count = 1000;
  Bytes png;
  int writes = 0;
  int64_t change() override {
    std::lock_guard l(m);
    return count;
  }
  std::optional<std::string> read_text(int64_t& c) override {
    c = change();
    return std::nullopt;
  }
  int64_t write_text(const std::string&, int64_t, bool) override { return -1; }
  std::optional<Bytes> read_image(int64_t& c, bool& has) override {
    c = change();
    has = false;
    return std::nullopt;
  }
  int64_t write_image(std::span<const uint8_t> p, int64_t expected, const std::atomic<bool>& wanted) override {
    std::lock_guard l(m);
    if (expected != count || !wanted.load()) return -1;
    ++writes;
    png.assign(p.begin(), p.end());
    return ++count;
  }
};

// Each 3-byte group becomes a 24-bit number read out 6 bits at a time, with '=' for missing bytes:
// {0x66} gives 0x660000, "Zg==".
std::string base64(const Bytes& b) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    const uint32_t n = b[i] << 16 | (i + 1 < b.size() ? b[i + 1] << 8 : 0) | (i + 2 < b.size() ? b[i + 2] : 0);
    out += a[n >> 18 & 63];
    out += a[n >> 12 & 63];
    out += i + 1 < b.size() ? a[n >> 6 & 63] : '=';
    out += i + 2 < b.size() ? a[n & 63] : '=';
  }
  return out;
}

TEST(ClipboardAppCommands, VersionAndImageWriteWithCurrentOrStaleVersion) {
  FakeBoard board;
  EXPECT_EQ(core::dump_json(clipboard::clipboard_version_event(7, board)),
            R"({"ev":"clipboard-version","id":7,"version":"1000"})");
  const Bytes png = png_of(3, 3);
  // Expected "1000" matches the fake's count, so the write returns 1001.
  const core::Json ok = clipboard::clipboard_write_image_event({{"id", "a"}, {"expected", "1000"}, {"png", base64(png)}},
                                                              board);
  EXPECT_EQ(ok, core::Json({{"ev", "clipboard-write-image"}, {"id", "a"}, {"version", "1001"}}));
  EXPECT_EQ(board.png, png);
  // "1000" is now stale against 1001, so the fake refuses and keeps the first PNG.
  const core::Json stale = clipboard::clipboard_write_image_event(
      {{"id", "b"}, {"expected", "1000"}, {"png", base64(png_of(4, 4))}}, board);
  EXPECT_TRUE(stale["version"].is_null());
  EXPECT_EQ(board.png, png) << "unchanged";
  // The count is current, but the 33-byte header fails the PNG check, so `writes` stays 1.
  const core::Json broken =
      clipboard::clipboard_write_image_event({{"id", 3}, {"expected", "1001"}, {"png", base64(header_only(4, 4))}}, board);
  EXPECT_TRUE(broken["version"].is_null());
  EXPECT_EQ(board.writes, 1);
  {
    std::lock_guard l(clipboard::clipboard_lock().mutex);
    EXPECT_TRUE(clipboard::clipboard_lock().app.written);
    EXPECT_EQ(clipboard::clipboard_lock().app.count, 1001);
  }
}

// A count the clipboard could not give (it did not answer in time) is an
// error, not a version.
TEST(ClipboardAppCommands, NoCountAnswersNull) {
  FakeBoard board;
  board.count = -1;
  EXPECT_EQ(core::dump_json(clipboard::clipboard_version_event(7, board)),
            R"({"ev":"clipboard-version","id":7,"version":null})");
  // The fake would accept -1 against its count of -1, yet `writes` stays 0: the event does not
  // hand this write to the board.
  const core::Json write = clipboard::clipboard_write_image_event(
      {{"id", 8}, {"expected", "-1"}, {"png", base64(png_of(3, 3))}}, board);
  EXPECT_TRUE(write["version"].is_null());
  EXPECT_EQ(board.writes, 0);
}

// The commands are answered on the thread "clipboard-app" in order; while it
// is busy, a command beyond its queue is answered at once as failed.
TEST(ClipboardAppCommands, AnsweredInOrderOffTheLinkAndAtOnceWhenTheQueueIsFull) {
  // `change()` signals that it was entered, then blocks until released, holding the app thread
  // inside one command.
  struct SlowBoard : FakeBoard {
    std::mutex gate;
    std::condition_variable cv;
    bool asked = false;
    bool release = false;
    int64_t change() override {
      {
        std::unique_lock l(gate);
        asked = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
      }
      return FakeBoard::change();
    }
  };
  SlowBoard board;
  auto [tx, events] = core::unbounded<core::Json>();
  const auto app = clipboard::spawn_app_clipboard(tx, board);
  ASSERT_TRUE(app);
  auto version = [](int id) { return core::Json{{"cmd", "clipboard-version"}, {"id", id}}; };
  clipboard::hand_app_clipboard(app, version(0), tx);
  {
    std::unique_lock l(board.gate);
    // Once command 0 is being served it is out of the queue, so the commands that follow fill the
    // queue exactly.
    board.cv.wait(l, [&] { return board.asked; });
  }
  // The one past capacity is answered at once; the expected id 5 means four fit.
  for (int id = 1; id <= static_cast<int>(clipboard::kAppCommandsCapacity) + 1; ++id) {
    clipboard::hand_app_clipboard(app, version(id), tx);
  }
  // This overflows too and is answered as failed without its fields being looked at.
  clipboard::hand_app_clipboard(app, {{"cmd", "clipboard-write-image"}, {"id", "w"}}, tx);
  auto now = events.try_recv();
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, core::Json({{"ev", "clipboard-version"}, {"id", 5}, {"version", nullptr}}));
  now = events.try_recv();
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, core::Json({{"ev", "clipboard-write-image"}, {"id", "w"}, {"version", nullptr}}));
  EXPECT_FALSE(events.try_recv());
  {
    std::lock_guard l(board.gate);
    board.release = true;
  }
  board.cv.notify_all();
  // Released, the thread answers ids 0 to 4 in the order they were handed over, each with the
  // fake's count.
  for (int id = 0; id <= 4; ++id) {
    auto e = events.recv();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, core::Json({{"ev", "clipboard-version"}, {"id", id}, {"version", "1000"}}));
  }
}

}  // namespace
