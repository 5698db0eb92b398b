// The X11 clipboard of the native layer against a private Xvfb, with xclip
// and xsel as the other applications (every call under a time-out: xsel can
// wait forever on an owner that offers only an image).
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clipboard/app.h"
#include "clipboard/worker.h"
#include "control/link.h"
#include "native/linux/clipboard_image.h"
#include "native/vxm.h"
#include "x11_test_display.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

namespace {

namespace fs = std::filesystem;
using test_x11::Xvfb;
using vxm_linux::ClipBitmap;

Xvfb* g_xvfb = nullptr;
fs::path g_dir;

// The server starts with the first test that needs it: the no-display test
// runs in a child process of its own that must not start one.
bool start_display() {
  if (g_xvfb != nullptr) return true;
  g_dir = fs::temp_directory_path() / ("vxclip-" + std::to_string(getpid()));
  fs::create_directories(g_dir);
  if (!test_x11::have_program("Xvfb") || !test_x11::have_program("xclip") || !test_x11::have_program("xsel")) {
    return false;
  }
  g_xvfb = new Xvfb();
  if (g_xvfb->start().empty()) return true;
  delete g_xvfb;
  g_xvfb = nullptr;
  return false;
}

class ClipboardDisplay : public ::testing::Environment {
 public:
  void TearDown() override {
    delete g_xvfb;
    g_xvfb = nullptr;
    if (!g_dir.empty()) fs::remove_all(g_dir);
  }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ClipboardDisplay);

std::string display_prefix() { return "DISPLAY=:" + std::to_string(g_xvfb->number()) + " timeout 10 "; }

// Output of a command against the test display (binary safe).
std::string out_of(const std::string& command) {
  std::string out;
  FILE* pipe = popen((display_prefix() + command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 65536> chunk{};
  size_t n = 0;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
  pclose(pipe);
  return out;
}

fs::path file_with(const std::string& name, const std::string& bytes) {
  const fs::path p = g_dir / name;
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// Another application copies: xclip takes CLIPBOARD and serves it from the background.
void copy(const std::string& bytes, const std::string& target = "UTF8_STRING") {
  const fs::path p = file_with("copy", bytes);
  const int64_t before = vxm_clipboard_change();
  // Its messages are kept: an owner that leaves the clipboard says why.
  ASSERT_TRUE(g_xvfb->run("timeout 10 sh -c \"exec xclip -selection clipboard -t '" + target + "' -i " + p.string() +
                          " 2>>" + (g_dir / "xclip.log").string() + "\""));
  // xclip takes the selection in its background child, maybe after the parent has left.
  for (int i = 0; i < 200 && vxm_clipboard_change() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string paste(const std::string& target = "UTF8_STRING") {
  return out_of("xclip -selection clipboard -t '" + target + "' -o");
}

struct Text {
  int64_t count = 0;
  bool present = false;
  std::string text;
};

Text read_text() {
  Text t;
  char* s = vxm_clipboard_read(&t.count);
  if (s != nullptr) {
    t.present = true;
    t.text = s;
    vxm_free(s);
  }
  return t;
}

struct Image {
  int64_t count = 0;
  bool has_image = false;
  std::string png;
};

Image read_image() {
  Image i;
  size_t len = 0;
  int has = 0;
  uint8_t* p = vxm_clipboard_image_read(&i.count, &len, &has);
  i.has_image = has != 0;
  if (p != nullptr) {
    i.png.assign(reinterpret_cast<char*>(p), len);
    vxm_free(p);
  }
  return i;
}

// An owner has 1 s per step; on a loaded machine xclip can miss it, and the
// read then gives no content by design, nor asks that ownership for the type
// again. Tests of the content have the owner copy again (a new ownership,
// asked afresh) and read again.
Image read_decoded_image(const std::function<void()>& copy_again) {
  Image i = read_image();
  for (int tries = 1; tries < 3 && i.png.empty(); ++tries) {
    copy_again();
    i = read_image();
  }
  return i;
}

ClipBitmap noise_bitmap(uint32_t w, uint32_t h, uint32_t seed) {
  ClipBitmap b{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  uint32_t s = seed * 2654435761u + 1;
  for (size_t i = 0; i < b.rgba.size(); ++i) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    b.rgba[i] = (i % 4 == 3) ? 255 : static_cast<uint8_t>(s);
  }
  return b;
}

std::string png_of(const ClipBitmap& b) {
  auto png = vxm_linux::clip_encode_png(b);
  return png ? std::string(png->begin(), png->end()) : std::string();
}

std::vector<uint8_t> pixels_of(const std::string& png) {
  auto b = vxm_linux::clip_decode_png({reinterpret_cast<const uint8_t*>(png.data()), png.size()});
  return b ? b->rgba : std::vector<uint8_t>();
}

// A 24-bit BMP file: bottom-up rows, each padded to 4 bytes.
std::string bmp_of(const ClipBitmap& b) {
  std::string bmp(54, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) bmp[at + k] = static_cast<char>(v >> (8 * k));
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  put32(10, 54);
  put32(14, 40);
  put32(18, b.width);
  put32(22, b.height);
  bmp[26] = 1;
  bmp[28] = 24;
  for (uint32_t y = b.height; y-- > 0;) {
    for (uint32_t x = 0; x < b.width; ++x) {
      const uint8_t* px = &b.rgba[(y * b.width + x) * 4];
      bmp += {static_cast<char>(px[2]), static_cast<char>(px[1]), static_cast<char>(px[0])};
    }
    bmp += std::string((4 - b.width * 3 % 4) % 4, '\0');
  }
  return bmp;
}

// A progressive grayscale JPEG of one DC scan and then `ac_scans` AC scans,
// each one end-of-band run over the whole picture: valid and small, and as
// slow to decode as it has scans over its area.
std::string scan_bomb(uint16_t width, uint16_t height, int ac_scans) {
  std::string j = "\xFF\xD8";
  auto segment = [&](uint8_t marker, const std::string& body) {
    const size_t n = body.size() + 2;
    j += {'\xFF', static_cast<char>(marker), static_cast<char>(n >> 8), static_cast<char>(n & 255)};
    j += body;
  };
  auto bytes = [](std::initializer_list<int> v) {
    std::string out;
    for (int b : v) out += static_cast<char>(b);
    return out;
  };
  // A Huffman table whose one code, "0", stands for `symbol`.
  auto table = [](char class_and_id, char symbol) {
    std::string t(17, '\0');
    t[0] = class_and_id;
    t[1] = 1;
    return t + symbol;
  };
  segment(0xDB, std::string(1, '\0') + std::string(64, '\1'));
  segment(0xC2, bytes({8, height >> 8, height & 255, width >> 8, width & 255, 1, 1, 0x11, 0}));
  // DC: difference 0. AC: an end-of-band run of 2^14 blocks plus fourteen more bits.
  segment(0xC4, table(0x00, 0x00) + table(0x10, '\xE0'));
  const size_t blocks = static_cast<size_t>((width + 7) / 8) * ((height + 7) / 8);
  segment(0xDA, bytes({1, 1, 0x00, 0, 0, 0}));
  j += std::string((blocks + 7) / 8, '\0');
  // Runs of 32,767 blocks ("0" and fourteen ones) until the picture is covered,
  // padded with ones, each 0xFF byte followed by a stuffed 0.
  std::string runs;
  unsigned acc = 0, bits = 0;
  auto put = [&](unsigned bit) {
    acc = acc << 1 | bit;
    if (++bits < 8) return;
    runs += static_cast<char>(acc);
    if (acc == 0xFF) runs += '\0';
    acc = bits = 0;
  };
  for (size_t covered = 0; covered < blocks; covered += 32767)
    for (int b = 0; b < 15; ++b) put(b == 0 ? 0 : 1);
  while (bits != 0) put(1);
  const std::string ac = bytes({0xFF, 0xDA, 0, 8, 1, 1, 0x00, 1, 63, 0}) + runs;
  for (int i = 0; i < ac_scans; ++i) j += ac;
  return j + "\xFF\xD9";
}

std::span<const uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

int keep_wanted(const void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; }

int64_t write_image(const std::string& png, int64_t expected, const std::atomic<bool>& wanted) {
  return vxm_clipboard_image_write(reinterpret_cast<const uint8_t*>(png.data()), png.size(), expected, &wanted,
                                   keep_wanted);
}

#define NEED_DISPLAY() ASSERT_TRUE(start_display()) << "Xvfb did not start, or xclip or xsel is missing"

TEST(ClipboardNative, WithoutADisplayCountIsZeroReadsGiveNothingWritesFail) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        int64_t count = -5;
        size_t len = 9;
        int has = 9;
        const std::atomic<bool> wanted{true};
        const std::string png = png_of(noise_bitmap(2, 2, 1));
        const bool ok = vxm_clipboard_change() == 0 && vxm_clipboard_read(&count) == nullptr && count == 0 &&
                        vxm_clipboard_write("x", -1, 1) == -1 &&
                        vxm_clipboard_image_read(&count, &len, &has) == nullptr && len == 0 && has == 0 &&
                        write_image(png, 0, wanted) == -1;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ClipboardNative, TextFromAnotherApplicationAndCountsItsChanges) {
  NEED_DISPLAY();
  const int64_t before = vxm_clipboard_change();
  EXPECT_GT(before, 1'600'000'000'000) << "the count starts from the Unix time in milliseconds";
  copy("안녕 clipboard");
  const int64_t after = vxm_clipboard_change();
  EXPECT_GT(after, before);
  Text t = read_text();
  EXPECT_TRUE(t.present);
  EXPECT_EQ(t.text, "안녕 clipboard");
  EXPECT_EQ(t.count, after);
  EXPECT_EQ(vxm_clipboard_change(), after) << "reading changes nothing";
  copy("again");
  EXPECT_GT(vxm_clipboard_change(), after);
}

TEST(ClipboardNative, TextLimitsAndBadBytesGiveNoTextButACount) {
  NEED_DISPLAY();
  struct Case {
    std::string bytes;
    bool read;
  };
  const Case cases[] = {
      {std::string(32768, 'a'), true},
      {std::string(32769, 'a'), false},
      {std::string(40000, 'b'), false},
      {std::string("nul\0inside", 10), false},
      {"bad \xff utf-8", false},
      {"\xed\xa0\x80 surrogate", false},
  };
  for (const auto& c : cases) {
    copy(c.bytes);
    Text t = read_text();
    EXPECT_EQ(t.present, c.read) << c.bytes.size();
    if (c.read) {
      EXPECT_EQ(t.text, c.bytes);
    }
    EXPECT_EQ(t.count, vxm_clipboard_change()) << "the change can be consumed";
  }
}

TEST(ClipboardNative, OwnTextIsServedToXclipAndXsel) {
  NEED_DISPLAY();
  const std::string text = "viewer 텍스트 " + std::string(300, 'x');
  const int64_t n = vxm_clipboard_write(text.c_str(), -1, 1);
  ASSERT_GE(n, 0);
  EXPECT_EQ(vxm_clipboard_change(), n) << "the write returns the count of its own change";
  EXPECT_EQ(paste(), text);
  EXPECT_EQ(paste("text/plain;charset=utf-8"), text);
  EXPECT_EQ(out_of("xsel --clipboard --output"), text);
  const std::string targets = paste("TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_NE(targets.find("TIMESTAMP"), std::string::npos) << targets;
  Text back = read_text();
  EXPECT_EQ(back.text, text);
  EXPECT_EQ(back.count, n);
  // A foreign change right after our write is counted beyond our own.
  copy("foreign");
  EXPECT_GT(vxm_clipboard_change(), n);
  EXPECT_EQ(vxm_clipboard_write("\xc3", -1, 1), -1) << "not UTF-8";
}

// Any client can send any event to the clipboard's window: a faked
// SelectionClear does not make it drop the text it still owns, and faked
// XFixes ownership notices are not counted as changes.
TEST(ClipboardNative, SentEventsAreNotTheServers) {
  NEED_DISPLAY();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  int fixes_event = 0;
  int fixes_error = 0;
  ASSERT_TRUE(XFixesQueryExtension(d, &fixes_event, &fixes_error));
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  struct Case {
    const char* name;
    int events;
    std::function<void(XEvent&, Window)> make;
  };
  const Case cases[] = {
      {"SelectionClear", 1,
       [&](XEvent& ev, Window w) {
         ev.xselectionclear = XSelectionClearEvent{SelectionClear, 0, True, d, w, clipboard, 0xffffffff};
       }},
      {"XFixes selection notices", 1000,
       [&](XEvent& ev, Window w) {
         auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
         n.type = fixes_event + XFixesSelectionNotify;
         n.display = d;
         n.window = w;
         n.subtype = XFixesSetSelectionOwnerNotify;
         n.owner = DefaultRootWindow(d);
         n.selection = clipboard;
         n.timestamp = n.selection_timestamp = 0xffffffff;
       }},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("still mine: ") + c.name;
    const int64_t n = vxm_clipboard_write(text.c_str(), -1, 1);
    ASSERT_GE(n, 0) << c.name;
    const Window w = XGetSelectionOwner(d, clipboard);
    ASSERT_NE(w, static_cast<Window>(None)) << c.name;
    for (int i = 0; i < c.events; ++i) {
      XEvent ev{};
      c.make(ev, w);
      ASSERT_NE(XSendEvent(d, w, False, NoEventMask, &ev), 0) << c.name;
    }
    XSync(d, False);
    EXPECT_EQ(vxm_clipboard_change(), n) << c.name << ": no change counted";
    EXPECT_EQ(paste(), text) << c.name << ": the text is still served";
    EXPECT_EQ(read_text().text, text) << c.name;
  }
  XCloseDisplay(d);
}

TEST(ClipboardNative, UnforcedWritesRespectForeignContentAndTheCount) {
  NEED_DISPLAY();
  struct Case {
    const char* name;
    std::string content;  // what the other application copied
    std::string target;   // its target ("" leaves the clipboard to our own earlier write)
    bool stale;           // expected is a count from before the copy
    bool force;
    bool written;
  };
  const std::string png = png_of(noise_bitmap(4, 4, 1));
  const Case cases[] = {
      {"text, current count", "t", "UTF8_STRING", false, false, true},
      {"text, stale count", "t", "UTF8_STRING", true, false, false},
      {"text, stale count, forced", "t", "UTF8_STRING", true, true, true},
      {"image", png, "image/png", false, false, false},
      {"image, forced", png, "image/png", false, true, true},
      {"file list", "file:///tmp/a\n", "text/uri-list", false, false, false},
      {"file manager files", "copy\nfile:///tmp/a", "x-special/gnome-copied-files", false, false, false},
      {"pdf", "%PDF-1.4", "application/pdf", false, false, false},
  };
  for (const auto& c : cases) {
    const int64_t old = vxm_clipboard_change();
    copy(c.content, c.target);
    const int64_t now = vxm_clipboard_change();
    const int64_t r = vxm_clipboard_write("from viewer", c.stale ? old : now, c.force ? 1 : 0);
    if (c.written) {
      EXPECT_GT(r, now) << c.name;
      EXPECT_EQ(paste(), "from viewer") << c.name;
    } else {
      EXPECT_EQ(r, -2) << c.name;
      EXPECT_EQ(vxm_clipboard_change(), now) << c.name << ": nothing written";
    }
  }
  // Over text, expected -1 means no count check; our own count matches itself.
  copy("plain");
  const int64_t mine = vxm_clipboard_write("mine", -1, 0);
  ASSERT_GE(mine, 0);
  EXPECT_GT(vxm_clipboard_write("mine again", mine, 0), mine);
  copy("later");
  EXPECT_EQ(vxm_clipboard_write("stale", mine, 0), -2);
  EXPECT_GE(vxm_clipboard_write("no check", -1, 0), 0);
}

TEST(ClipboardNative, ImagesFromAnotherApplicationArriveAsPng) {
  NEED_DISPLAY();
  struct Case {
    const char* name;
    ClipBitmap bitmap;
  };
  const Case cases[] = {
      {"tiny", noise_bitmap(2, 2, 7)},
      {"5 MB, by INCR", noise_bitmap(1300, 1000, 8)},
  };
  for (const auto& c : cases) {
    const std::string png = png_of(c.bitmap);
    copy(png, "image/png");
    Image i = read_decoded_image([&] { copy(png, "image/png"); });
    EXPECT_TRUE(i.has_image) << c.name;
    EXPECT_EQ(i.count, vxm_clipboard_change()) << c.name;
    EXPECT_EQ(pixels_of(i.png), c.bitmap.rgba) << c.name;
    EXPECT_FALSE(read_text().present) << c.name;
  }
  // JPEG and BMP are decoded and handed on as PNG.
  const ClipBitmap small = noise_bitmap(16, 8, 9);
  {
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long jpeg_len = 0;
    ASSERT_EQ(tjCompress2(tj, small.rgba.data(), 16, 0, 8, TJPF_RGBA, &jpeg, &jpeg_len, TJSAMP_444, 90, 0), 0);
    const std::string bytes(reinterpret_cast<char*>(jpeg), jpeg_len);
    tjFree(jpeg);
    tjDestroy(tj);
    copy(bytes, "image/jpeg");
    Image i = read_decoded_image([&] { copy(bytes, "image/jpeg"); });
    auto decoded = vxm_linux::clip_decode_png({reinterpret_cast<const uint8_t*>(i.png.data()), i.png.size()});
    ASSERT_TRUE(decoded.has_value()) << i.count << " " << i.has_image << " " << i.png.size();
    EXPECT_EQ(decoded->width, 16u);
    EXPECT_EQ(decoded->height, 8u);
  }
  {
    const ClipBitmap tiny = noise_bitmap(3, 2, 10);
    copy(bmp_of(tiny), "image/bmp");
    EXPECT_EQ(pixels_of(read_decoded_image([&] { copy(bmp_of(tiny), "image/bmp"); }).png), tiny.rgba);
  }
  // A type we cannot decode: no image, but the clipboard does hold one.
  copy("GIF89a-not-really", "image/gif");
  Image gif = read_image();
  EXPECT_TRUE(gif.has_image);
  EXPECT_TRUE(gif.png.empty());
  // A file list hides images.
  copy("file:///tmp/x.png\n", "text/uri-list");
  Image files = read_image();
  EXPECT_TRUE(files.has_image);
  EXPECT_TRUE(files.png.empty());
  // Only text: no image.
  copy("words");
  Image text = read_image();
  EXPECT_FALSE(text.has_image);
  EXPECT_TRUE(text.png.empty());
}

TEST(ClipboardNative, ViewerPngIsServedByteForByteAndSurvivesAKilledRequestor) {
  NEED_DISPLAY();
  const std::atomic<bool> wanted{true};
  for (const auto& bitmap : {noise_bitmap(3, 3, 2), noise_bitmap(1300, 1000, 3)}) {
    const std::string png = png_of(bitmap);
    const int64_t c = vxm_clipboard_change();
    const int64_t n = write_image(png, c, wanted);
    ASSERT_GT(n, c);
    EXPECT_EQ(paste("image/png"), png) << png.size();
    const std::string targets = paste("TARGETS");
    EXPECT_NE(targets.find("image/png"), std::string::npos);
    EXPECT_EQ(targets.find("UTF8_STRING"), std::string::npos);
  }
  const std::string big = paste("image/png");
  ASSERT_GT(big.size(), 4'000'000u);
  // A requestor that takes the first INCR chunk and dies.
  {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    const Atom prop = XInternAtom(d, "VX_TEST", False);
    XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "image/png", False), prop, w,
                      CurrentTime);
    XEvent ev{};
    do XNextEvent(d, &ev);
    while (ev.type != SelectionNotify);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, w, prop, 0, 1, True, AnyPropertyType, &type, &format, &items, &after, &data);
    XFree(data);
    EXPECT_EQ(type, XInternAtom(d, "INCR", False));
    do XNextEvent(d, &ev);
    while (!(ev.type == PropertyNotify && ev.xproperty.state == PropertyNewValue));
    XCloseDisplay(d);
  }
  EXPECT_EQ(paste("image/png"), big) << "still serving";
  EXPECT_FALSE(read_text().present);
}

TEST(ClipboardNative, ImageWriteChecksCountAndStillWantedAndThePng) {
  NEED_DISPLAY();
  copy("keep me");
  const int64_t c = vxm_clipboard_change();
  const std::string png = png_of(noise_bitmap(5, 5, 4));
  const std::atomic<bool> wanted{true};
  const std::atomic<bool> unwanted{false};
  EXPECT_EQ(write_image(png, c - 1, wanted), -1) << "stale count";
  EXPECT_EQ(write_image(png, c, unwanted), -1) << "no longer wanted";
  EXPECT_EQ(write_image(png.substr(0, png.size() - 20), c, wanted), -1) << "broken PNG";
  EXPECT_EQ(write_image("", c, wanted), -1);
  EXPECT_EQ(vxm_clipboard_change(), c);
  EXPECT_EQ(paste(), "keep me");
  EXPECT_GT(write_image(png, c, wanted), c);
  EXPECT_EQ(read_decoded_image([] {}).png.empty(), false);  // its own copy, read without a fetch
}

// Another application that owns CLIPBOARD, written by hand so that it can do
// what xclip cannot: offer several image types (the first of them broken),
// feed a "slow" type by INCR in small chunks, each just in time, until the
// test lets it go, have the server cut the reader off once it has read a
// "cut" type, and answer its first TARGETS request late (busy for a moment).
class TestOwner {
 public:
  struct Offer {
    std::string target;
    std::string data;
    bool slow = false;
    bool cut = false;
  };

  explicit TestOwner(std::vector<Offer> offers, std::chrono::milliseconds late_targets = {})
      : offers_(std::move(offers)), late_targets_(late_targets) {
    const int64_t before = vxm_clipboard_change();
    thread_ = std::thread([this] { run(); });
    for (int i = 0; i < 200 && vxm_clipboard_change() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~TestOwner() { stop(); }

  // Leaves the clipboard (a slow transfer stops where it is).
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Takes the clipboard again: a new ownership, which a reader asks afresh.
  void renew() {
    const int64_t before = vxm_clipboard_change();
    renew_ = true;
    for (int i = 0; i < 200 && vxm_clipboard_change() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Whether a reader was cut off after reading a "cut" type.
  bool cut_done() const { return cut_done_; }

  // Waits until the slow type was asked for; false when it was not within 30 s.
  bool wait_slow_asked() {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return slow_asked_; });
  }

  // How often a type was asked for.
  int asked(const std::string& target) {
    std::lock_guard l(m_);
    return asked_[target];
  }

  // Waits until a type was served whole; false when it was not within 30 s.
  bool wait_served(const std::string& target) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return served_.contains(target); });
  }

 private:
  void run() {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return;
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom targets = XInternAtom(d, "TARGETS", False);
    const Atom incr = XInternAtom(d, "INCR", False);
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    XSync(d, False);
    Window slow_window = None;
    Atom slow_property = None;
    Atom slow_type = None;
    Window cut_window = None;
    Atom cut_property = None;
    while (!stop_) {
      if (renew_.exchange(false)) {
        XSetSelectionOwner(d, clipboard, w, CurrentTime);
        XSync(d, False);
      }
      while (XPending(d) > 0) {
        XEvent ev{};
        XNextEvent(d, &ev);
        if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete && ev.xproperty.window == cut_window &&
            ev.xproperty.atom == cut_property) {
          // The reader has taken the data: the server closes its connection.
          XKillClient(d, cut_window);
          XSync(d, False);
          cut_window = None;
          cut_done_ = true;
          continue;
        }
        if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete && ev.xproperty.window == slow_window &&
            ev.xproperty.atom == slow_property) {
          // The next chunk, in time for the reader's step limit.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          const std::string chunk(16, 'x');
          XChangeProperty(d, slow_window, slow_property, slow_type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<int>(chunk.size()));
          XFlush(d);
          continue;
        }
        if (ev.type != SelectionRequest) continue;
        const XSelectionRequestEvent& req = ev.xselectionrequest;
        XSelectionEvent note = test_x11::selection_answer(req);
        std::string served;
        if (req.target == targets) {
          std::this_thread::sleep_for(std::exchange(late_targets_, {}));
          std::vector<Atom> list{targets};
          for (const auto& o : offers_) list.push_back(XInternAtom(d, o.target.c_str(), False));
          XChangeProperty(d, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        } else if (auto o = std::find_if(offers_.begin(), offers_.end(),
                                         [&](const Offer& x) { return XInternAtom(d, x.target.c_str(), False) == req.target; });
                   o == offers_.end()) {
          note.property = None;
        } else if (o->slow) {
          {
            std::lock_guard l(m_);
            ++asked_[o->target];
          }
          XSelectInput(d, req.requestor, PropertyChangeMask);
          // The size it announces: that of its data, when it has any.
          const long size = o->data.empty() ? 1 << 20 : static_cast<long>(o->data.size());
          XChangeProperty(d, req.requestor, req.property, incr, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          slow_window = req.requestor;
          slow_property = req.property;
          slow_type = req.target;
          std::lock_guard l(m_);
          slow_asked_ = true;
          cv_.notify_all();
        } else {
          if (o->cut && !cut_done_) {
            XSelectInput(d, req.requestor, PropertyChangeMask);
            cut_window = req.requestor;
            cut_property = req.property;
          }
          XChangeProperty(d, req.requestor, req.property, req.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(o->data.data()), static_cast<int>(o->data.size()));
          served = o->target;
        }
        XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&note));
        XFlush(d);
        if (!served.empty()) {
          XSync(d, False);
          std::lock_guard l(m_);
          served_.insert(served);
          cv_.notify_all();
        }
      }
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      poll(&fd, 1, 20);
    }
    XCloseDisplay(d);
  }

  std::vector<Offer> offers_;
  std::chrono::milliseconds late_targets_;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> renew_ = false;
  std::atomic<bool> cut_done_ = false;
  std::mutex m_;
  std::condition_variable cv_;
  bool slow_asked_ = false;
  std::set<std::string> served_;
  std::map<std::string, int> asked_;
  std::thread thread_;
};

// The clipboard's owner (None without one); nothing when the display takes
// no new client.
std::optional<Window> clipboard_owner() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  const Window w = XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False));
  XCloseDisplay(d);
  return w;
}

// Who owns the clipboard now, told against the owner it had before.
std::string clipboard_owner_since(Window before) {
  const std::optional<Window> w = clipboard_owner();
  if (!w) return "owner: unknown, the display takes no new client";
  if (*w == None) {
    std::ifstream in(g_dir / "xclip.log");
    const std::string said{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return "owner: none (the one before has left); xclip said: " + (said.empty() ? "nothing" : said);
  }
  return *w == before ? "owner: the same as before" : "owner: another window, " + std::to_string(*w);
}

// A write whose caller gave up waiting (here the X server stops for longer
// than the caller waits, while the write checks what the clipboard holds)
// is not done when the server goes on: the caller was told it failed.
TEST(ClipboardNative, WriteWhoseCallerGaveUpIsNotDoneLater) {
  NEED_DISPLAY();
  copy("before");
  ASSERT_EQ(read_text().text, "before");
  const Window xclip = clipboard_owner().value_or(None);
  ASSERT_EQ(kill(g_xvfb->pid(), SIGSTOP), 0);
  std::thread resume([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    kill(g_xvfb->pid(), SIGCONT);
  });
  const int64_t r = vxm_clipboard_write("given up", -1, 0);
  resume.join();
  EXPECT_EQ(r, -1) << "the caller gave up";
  // A read runs after the write has ended.
  EXPECT_EQ(read_text().text, "before") << clipboard_owner_since(xclip);
  EXPECT_EQ(paste(), "before") << clipboard_owner_since(xclip);
}

// An owner that hands its text over by INCR, a few bytes at a time and
// never to the end (a stuck application), while the clipboard reads it: a
// count and the application's version are answered meanwhile, and a write
// is done at once (the read gives way to it and is read again later).
TEST(ClipboardNative, SlowOwnerHoldsNeitherCountsNorWrites) {
  NEED_DISPLAY();
  TestOwner owner({{"UTF8_STRING", std::string(1000, 'x'), true}});
  std::atomic<bool> read_done = false;
  Text slow;
  std::thread reader([&] {
    slow = read_text();
    read_done = true;
  });
  ASSERT_TRUE(owner.wait_slow_asked());
  struct Case {
    const char* name;
    std::function<bool()> answered;
  };
  const Case cases[] = {
      {"count", [] { return vxm_clipboard_change() > 0; }},
      {"application's version", [] { return clipboard::clipboard_version_event(1)["version"].is_string(); }},
      {"text write", [] { return vxm_clipboard_write("from the viewer", -1, 1) > 0; }},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(read_done) << c.name << ": the read goes on";
    EXPECT_TRUE(c.answered()) << c.name;
  }
  reader.join();
  EXPECT_EQ(slow.count, -1) << "the read gave way and is read again";
  EXPECT_FALSE(slow.present);
  EXPECT_EQ(paste(), "from the viewer");
  EXPECT_EQ(read_text().text, "from the viewer");
}

// A fetch that timed out is not started again while the same owner holds
// the clipboard: the change is consumed without content. A new owner is read.
TEST(ClipboardNative, OwnerThatDidNotAnswerInTimeIsNotAskedAgain) {
  NEED_DISPLAY();
  TestOwner owner({{"UTF8_STRING", std::string(1000, 'x'), true}});
  const Text first = read_text();
  EXPECT_EQ(owner.asked("UTF8_STRING"), 1);
  EXPECT_FALSE(first.present);
  EXPECT_EQ(first.count, vxm_clipboard_change()) << "the change can be consumed";
  const Text again = read_text();
  EXPECT_FALSE(again.present);
  EXPECT_EQ(again.count, first.count);
  EXPECT_EQ(owner.asked("UTF8_STRING"), 1) << "not asked again";
  owner.stop();
  copy("next owner");
  EXPECT_EQ(read_text().text, "next owner");
}

// An owner busy for a moment answers its first TARGETS request 1.5 s late
// and every later one at once. Whether a read or a write met the late answer,
// the next write asks it again what it holds: text is replaced, an image is
// kept. (A write that the owner keeps waiting goes on: an owner that cannot
// say what it holds cannot hand it to a paste either.)
TEST(ClipboardNative, WriteAsksAnOwnerThatWasLateOnceAgain) {
  NEED_DISPLAY();
  const std::string png = png_of(noise_bitmap(4, 4, 5));
  struct Case {
    const char* name;
    TestOwner::Offer offer;
    bool read_first;  // an image read meets the late answer, else the first write
    bool written;
  };
  const Case cases[] = {
      {"text, late to the first write", {"UTF8_STRING", "local"}, false, true},
      {"text, late to a read", {"UTF8_STRING", "local"}, true, true},
      {"image, late to a read", {"image/png", png}, true, false},
  };
  for (const auto& c : cases) {
    TestOwner owner({c.offer}, std::chrono::milliseconds(1500));
    if (c.read_first) {
      (void)read_image();
    } else {
      (void)vxm_clipboard_write("V1", -1, 0);
    }
    const int64_t r = vxm_clipboard_write("V2", -1, 0);
    if (c.written) {
      EXPECT_GT(r, 0) << c.name;
      EXPECT_EQ(paste(), "V2") << c.name;
    } else {
      EXPECT_EQ(r, -2) << c.name;
      EXPECT_EQ(paste("image/png"), png) << c.name;
    }
  }
}

// The clipboard worker beside that owner: while it reads, the viewer's text
// and a remote paste's text are written and reported, and the application's
// version is answered (each within a bound that a held worker exceeds: it
// was held for up to 10 s).
TEST(ClipboardNative, WorkerBesideASlowOwnerWritesAndAnswers) {
  NEED_DISPLAY();
  clipboard::ClipboardWorker w = clipboard::spawn_clipboard_worker();
  ASSERT_TRUE(w.owner.send("s1"));
  ASSERT_TRUE(w.fence.send(clipboard::ClipboardFence{"s1", "owner set"}));
  ASSERT_TRUE(w.events.recv_for(std::chrono::seconds(10)));
  auto alive = std::make_shared<std::atomic<bool>>(true);
  struct Case {
    const char* name;
    std::optional<clipboard::ClipboardTextWrite> write;  // none: the application asks for the version
  };
  const Case cases[] = {
      {"viewer's text", clipboard::ClipboardTextWrite{"s1", "viewer text", alive, false, 1}},
      {"remote paste", clipboard::ClipboardTextWrite{"s1", "pasted text", alive, true, 2}},
      {"application's version", std::nullopt},
  };
  for (const auto& c : cases) {
    TestOwner owner({{"UTF8_STRING", std::string(1000, 'x'), true}});
    ASSERT_TRUE(owner.wait_slow_asked()) << c.name << ": the worker did not read";
    const auto start = std::chrono::steady_clock::now();
    if (!c.write) {
      EXPECT_TRUE(clipboard::clipboard_version_event(1)["version"].is_string()) << c.name;
    } else {
      ASSERT_TRUE(w.text_writes.send(*c.write));
      auto e = w.events.recv_for(std::chrono::seconds(3));
      ASSERT_TRUE(e) << c.name << ": not reported";
      auto* written = std::get_if<clipboard::clip_event::TextWritten>(&*e);
      ASSERT_TRUE(written) << c.name;
      EXPECT_TRUE(written->ok) << c.name;
      EXPECT_EQ(paste(), c.write->text) << c.name;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.name;
  }
}

// An image type that does not decode gives way to the next offered type.
TEST(ClipboardNative, ImageTypeThatDoesNotDecodeGivesWayToTheNext) {
  NEED_DISPLAY();
  const ClipBitmap tiny = noise_bitmap(5, 3, 11);
  struct Case {
    const char* name;
    std::vector<TestOwner::Offer> offers;
  };
  const Case cases[] = {
      {"broken PNG, then BMP", {{"image/png", "\x89PNG\r\n\x1a\n broken"}, {"image/bmp", bmp_of(tiny)}}},
      {"PNG and JPEG broken, then BMP",
       {{"image/png", png_of(tiny).substr(0, 40)}, {"image/jpeg", "\xff\xd8 no"}, {"image/bmp", bmp_of(tiny)}}},
      {"JPEG of too many scans, then BMP", {{"image/jpeg", scan_bomb(64, 64, 20'000)}, {"image/bmp", bmp_of(tiny)}}},
  };
  for (const auto& c : cases) {
    TestOwner owner(c.offers);
    Image i = read_decoded_image([&] { owner.renew(); });
    EXPECT_TRUE(i.has_image) << c.name;
    EXPECT_EQ(i.count, vxm_clipboard_change()) << c.name;
    EXPECT_EQ(pixels_of(i.png), tiny.rgba) << c.name;
  }
}

// A progressive JPEG of more than 500 scans is refused however small, and a
// decode past its deadline stops there.
TEST(ClipboardImage, JpegScansAndTimeAreBounded) {
  std::string progressive;
  {
    const ClipBitmap b = noise_bitmap(64, 48, 12);
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long jpeg_len = 0;
    ASSERT_EQ(tjCompress2(tj, b.rgba.data(), 64, 0, 48, TJPF_RGBA, &jpeg, &jpeg_len, TJSAMP_420, 90,
                          TJFLAG_PROGRESSIVE),
              0);
    progressive.assign(reinterpret_cast<char*>(jpeg), jpeg_len);
    tjFree(jpeg);
    tjDestroy(tj);
  }
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    std::string jpeg;
    std::chrono::steady_clock::time_point deadline;
    bool decodes;
  };
  const Case cases[] = {
      {"500 scans", scan_bomb(64, 64, 499), now + std::chrono::seconds(60), true},
      {"501 scans", scan_bomb(64, 64, 500), now + std::chrono::seconds(60), false},
      {"20,000 scans", scan_bomb(64, 64, 20'000), now + std::chrono::seconds(60), false},
      {"ordinary progressive", progressive, now + std::chrono::seconds(60), true},
      {"past its deadline", progressive, now, false},
  };
  for (const auto& c : cases) {
    auto b = vxm_linux::clip_decode_jpeg(bytes_of(c.jpeg), c.deadline);
    EXPECT_EQ(b.has_value(), c.decodes) << c.name;
    if (b) {
      EXPECT_EQ(b->rgba.size(), size_t{b->width} * b->height * 4) << c.name;
    }
  }
  auto bomb = vxm_linux::clip_decode_jpeg(bytes_of(scan_bomb(64, 64, 499)));
  ASSERT_TRUE(bomb);
  EXPECT_EQ(bomb->width, 64u);
  EXPECT_EQ(bomb->rgba[3], 255);
}

// libjpeg only warns when the data end before the picture does and fills
// the rest grey: such a JPEG is refused like a broken one.
TEST(ClipboardImage, TruncatedJpegIsRefused) {
  auto jpeg_of = [](const ClipBitmap& b, int flags) {
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long jpeg_len = 0;
    const int r = tjCompress2(tj, b.rgba.data(), static_cast<int>(b.width), 0, static_cast<int>(b.height), TJPF_RGBA,
                              &jpeg, &jpeg_len, TJSAMP_420, 90, flags);
    std::string out = r == 0 ? std::string(reinterpret_cast<char*>(jpeg), jpeg_len) : std::string();
    tjFree(jpeg);
    tjDestroy(tj);
    return out;
  };
  const std::string baseline = jpeg_of(noise_bitmap(256, 128, 13), 0);
  const std::string progressive = jpeg_of(noise_bitmap(256, 128, 14), TJFLAG_PROGRESSIVE);
  const std::string huge = jpeg_of(ClipBitmap{8192, 2048, std::vector<uint8_t>(size_t{8192} * 2048 * 4, 0x80)}, 0);
  ASSERT_FALSE(baseline.empty() || progressive.empty() || huge.empty());
  struct Case {
    const char* name;
    std::string jpeg;
    bool decodes;
  };
  const Case cases[] = {
      {"whole", baseline, true},
      {"whole progressive", progressive, true},
      {"cut in half", baseline.substr(0, baseline.size() / 2), false},
      {"progressive cut in half", progressive.substr(0, progressive.size() / 2), false},
      {"8192x2048 in 700 bytes", huge.substr(0, 700), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vxm_linux::clip_decode_jpeg(bytes_of(c.jpeg)).has_value(), c.decodes) << c.name;
  }
}

// A JPEG that would hold the clipboard worker for minutes (100,000 scans over
// a large picture, 7 MB) is given up, and the viewer's text sent meanwhile is
// written. The bound is generous for a loaded machine.
TEST(ClipboardNative, SlowJpegIsGivenUpAndTheViewersTextIsWrittenMeanwhile) {
  NEED_DISPLAY();
  clipboard::ClipboardWorker w = clipboard::spawn_clipboard_worker();
  ASSERT_TRUE(w.owner.send("s1"));
  ASSERT_TRUE(w.ordered.send(clipboard::ImageChannel{"s1", true}));
  // What is on the clipboard when the image channel opens is not sent: the
  // owner copies only once the worker has taken the channel, which the answer
  // to a write behind it on the same queue shows.
  auto alive = std::make_shared<std::atomic<bool>>(true);
  ASSERT_TRUE(w.ordered.send(clipboard::ClipboardTextWrite{"s1", "before the image", alive, false, 1}));
  auto before = w.events.recv_for(std::chrono::seconds(20));
  ASSERT_TRUE(before && std::holds_alternative<clipboard::clip_event::TextWritten>(*before));
  TestOwner owner({{"image/jpeg", scan_bomb(4096, 4096, 100'000)}});
  ASSERT_TRUE(owner.wait_served("image/jpeg")) << "the worker did not fetch the image";
  ASSERT_TRUE(w.ordered.send(clipboard::ClipboardTextWrite{"s1", "from the viewer", alive, false, 1}));
  auto event = w.events.recv_for(std::chrono::seconds(20));
  ASSERT_TRUE(event) << "the worker is still held";
  auto* written = std::get_if<clipboard::clip_event::TextWritten>(&*event);
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->ok);
  EXPECT_EQ(read_text().text, "from the viewer");
}

// The server closes the clipboard's connection right after it fetched an
// image; while the reader decodes it, another caller has the clipboard
// reconnect. The read ends, and the clipboard works on the new connection.
// (Under the thread sanitizer this is the check that the reader does not look
// at the clipboard thread's state while a reconnection rewrites it.)
TEST(ClipboardNative, ConnectionCutAfterAnImageFetchReconnectsBesideTheReader) {
  NEED_DISPLAY();
  const ClipBitmap bitmap = noise_bitmap(1300, 1000, 12);
  const std::string png = png_of(bitmap);
  TestOwner owner({{"image/png", png, false, true}});
  // The clipboard connects at most once in 2 s: the reconnection must be
  // possible at once when the connection breaks.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  std::atomic<bool> reading = true;
  std::thread other([&] {
    while (reading) (void)vxm_clipboard_change();
  });
  // A read that missed its step on a loaded machine took nothing, so nothing was cut: the
  // owner copies again and the read is done again.
  const Image cut = read_decoded_image([&] { owner.renew(); });
  reading = false;
  other.join();
  EXPECT_TRUE(cut.has_image);
  for (int i = 0; i < 200 && !owner.cut_done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(owner.cut_done()) << "the owner never cut the reader off";
  int64_t count = 0;
  for (int i = 0; i < 100 && count <= 0; ++i) {
    count = vxm_clipboard_change();
    if (count <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(count, 0) << "no reconnection";
  EXPECT_EQ(pixels_of(read_decoded_image([&] { owner.renew(); }).png), bitmap.rgba);
}

// While an image is read from a slow owner, the application link goes on with
// its next commands, and the clipboard version is answered while the read is
// still going on (a version that cannot be read in time answers null:
// ClipboardAppCommands.NoCountAnswersNull).
TEST(ClipboardNative, LinkGoesOnWhileAnImageIsReadAndTheVersionIsAnswered) {
  NEED_DISPLAY();
  TestOwner owner({{"image/png", "", true}});
  std::atomic<bool> read_done = false;
  std::thread reader([&] {
    (void)read_image();
    read_done = true;
  });
  ASSERT_TRUE(owner.wait_slow_asked());
  auto [rtc_tx, rtc_rx] = core::unbounded<rtc::RtcCommand>();
  auto [events_tx, events] = core::unbounded<rtc::ControlEvent>();
  control::Link link{.rtc_tx = rtc_tx, .events_tx = events_tx, .clip_tx = std::nullopt, .defaults = {}, .udp = ""};
  // The count needs the X server. While it is stopped no other thread can
  // answer, so an answer there as soon as the command returns came from the
  // link's thread, which waited for it.
  int stopped = 0;
  ASSERT_EQ(kill(g_xvfb->pid(), SIGSTOP), 0);
  ASSERT_EQ(waitpid(g_xvfb->pid(), &stopped, WUNTRACED), g_xvfb->pid());
  control::handle_line(link, R"({"cmd":"clipboard-version","id":1})");
  const bool answered_at_once = events.try_recv().has_value();
  kill(g_xvfb->pid(), SIGCONT);
  EXPECT_FALSE(answered_at_once) << "not answered on the link's thread";
  control::handle_line(link, R"({"cmd":"status"})");
  EXPECT_TRUE(rtc_rx.try_recv()) << "the next command went on";
  auto answer = events.recv_for(std::chrono::seconds(30));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(read_done) << "the read was still going on";
  EXPECT_EQ(*answer, core::Json({{"ev", "clipboard-version"}, {"id", 1}, {"version", std::to_string(vxm_clipboard_change())}}));
  owner.stop();
  reader.join();
}

}  // namespace
