/*
 * Tests command-line parsing and the process entry: value clamping and defaults, exact error
 * texts, help handling, the usage text, the type-lab argument, and environment-driven defaults for
 * the virtual display and port mapping. Tests that set process environment variables unset them at
 * the end so later tests start clean.
 */
#include "main/entry.h"
#include "main/options.h"
#include "main/run.h"

#include <gtest/gtest.h>

using main_::Options;

namespace {

// Turns a help request into an error so callers get Options or a failure; error_of below returns
// an empty string on success and the full report otherwise.
core::Result<Options> parse(std::vector<std::string> args) {
  auto r = main_::parse_options(args);
  if (!r) return std::unexpected(r.error());
  if (std::holds_alternative<main_::HelpRequested>(*r)) return core::fail("help");
  return std::get<Options>(*r);
}

std::string error_of(std::vector<std::string> args) {
  auto r = parse(std::move(args));
  return r ? "" : r.error().report();
}

}  // namespace

// Out-of-range numbers are clamped rather than refused: kbps is multiplied by 1000 and held
// between 500000 and 200000000, fps between 1 and 240, vbv between 1 and 30, preset at most 7, and
// display sizes are floored at 640x480 and rounded down to even, so 1001x601 becomes 1000x600. A
// leading plus is accepted, empty stun items are dropped and a repeated option keeps its last
// value.
TEST(Options, ValuesAndClamps) {
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const Options&)> check;
  } cases[] = {
      {{"--kbps", "0"}, [](auto& o) { return o.settings.bitrate == 500000; }},
      {{"--kbps", "999999"}, [](auto& o) { return o.settings.bitrate == 200000000; }},
      {{"--kbps", "+5000"}, [](auto& o) { return o.settings.bitrate == 5000000; }},
      {{"--fps", "0"}, [](auto& o) { return o.settings.fps == 1; }},
      {{"--fps", "1000"}, [](auto& o) { return o.settings.fps == 240; }},
      {{"--preset", "9"}, [](auto& o) { return o.settings.preset == 7; }},
      {{"--vbv", "0"}, [](auto& o) { return o.settings.vbv_frames == 1; }},
      {{"--vbv", "31"}, [](auto& o) { return o.settings.vbv_frames == 30; }},
      {{"--display", "1001x601"}, [](auto& o) { return o.settings.display == control::Size{1000, 600}; }},
      {{"--display", "100x100"}, [](auto& o) { return o.settings.display == control::Size{640, 480}; }},
      {{"--codec", "HEVC"}, [](auto& o) { return o.settings.codec == codec::Codec::H265; }},
      {{"--codec", "avc"}, [](auto& o) { return o.settings.codec == codec::Codec::H264; }},
      {{"--vdisplay", "ALWAYS"}, [](auto& o) { return o.settings.vdisplay == control::VdisplayMode::Always; }},
      {{"--max-pixels", "1"}, [](auto& o) { return o.settings.max_pixels == 1u; }},
      {{"--stun", "a,,b"}, [](auto& o) { return o.stun == std::vector<std::string>{"a", "b"}; }},
      {{"--stun", ""}, [](auto& o) { return o.stun.empty(); }},
      {{"--bind", "::1"}, [](auto& o) { return o.bind && o.bind->family == AF_INET6; }},
      {{"--udp-port", "65535"}, [](auto& o) { return o.udp_port == 65535; }},
      {{"--monitor", "2", "--monitor", "3"}, [](auto& o) { return o.settings.monitor == "3"; }},
      {{"--stdio", "--http", "127.0.0.1:1"}, [](auto& o) { return o.stdio && o.http == "127.0.0.1:1"; }},
      {{}, [](auto& o) { return o.stun.size() == 2 && o.settings.fps == 60 && o.settings.bitrate == 20000000; }},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(r) << c.args[0] << ": " << r.error().report();
    EXPECT_TRUE(c.check(*r)) << (c.args.empty() ? "defaults" : c.args[0] + " " + c.args[1]);
  }
}

// A flag's value is the next word even if it looks like an option, so --fps --stdio fails as a
// number. A minus sign is refused while a plus is not; 4294967296 overflows the kbps number and
// 65536 the port. Values are not trimmed, so " on" is refused, and --bind takes only address
// literals. --max-pixels wraps the number error under its own context, which report shows after a
// Caused by line.
TEST(Options, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--fps"}, "--fps 값이 없다"},
      {{"--fps", "--stdio"}, "invalid digit found in string"},
      {{"--kbps", ""}, "cannot parse integer from empty string"},
      {{"--kbps", "+"}, "invalid digit found in string"},
      {{"--kbps", "-5"}, "invalid digit found in string"},
      {{"--kbps", "4294967296"}, "number too large to fit in target type"},
      {{"--udp-port", "65536"}, "number too large to fit in target type"},
      {{"--display", "9000X9000"}, "--display는 1920x1080처럼: 9000X9000"},
      {{"--display", "x600"}, "cannot parse integer from empty string"},
      {{"--codec", "vp8"}, "모르는 코덱 vp8"},
      {{"--vdisplay", " on"}, "--vdisplay는 off·auto·always:  on"},
      {{"--max-pixels", "1e6"}, "--max-pixels는 숫자: 1e6\n\nCaused by:\n    invalid digit found in string"},
      {{"--bind", "localhost"}, "invalid IP address syntax"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.args), c.error) << c.args[0];
  EXPECT_TRUE(error_of({"--clarity-lab"}).starts_with("모르는 옵션 --clarity-lab\n사용법: vexlor-host [옵션]\n"));
}

// -h is acted on as soon as it is read, so later words are never checked, while an unknown option
// before it still fails.
TEST(Options, HelpStopsReadingAtOnce) {
  auto r = main_::parse_options({"-h", "--bogus"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<main_::HelpRequested>(*r));
  EXPECT_FALSE(main_::parse_options({"--bogus", "-h"}));
}

// The usage text is 25 lines with no final newline; after C++ escapes the searched sample reads
// \\.\DISPLAYN.
TEST(Options, UsageText) {
  auto usage = main_::usage_text();
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 24);
  EXPECT_NE(usage.find("N은 \\\\.\\DISPLAYN의 숫자"), std::string::npos);
  EXPECT_NE(usage.back(), '\n');
  // The measurement endpoint asks for the token made at start.
  const auto http = usage.find("  --http ");
  ASSERT_NE(http, std::string::npos);
  const std::string line = usage.substr(http, usage.find('\n', http) - http);
  EXPECT_NE(line.find("토큰"), std::string::npos) << line;
  EXPECT_EQ(line.find("인증 없는"), std::string::npos) << line;
}

// Arguments include the program name. The word after --type-lab is its value whatever it looks
// like, korean when nothing follows, and the first --type-lab wins.
TEST(Options, TypeLabValue) {
  using Args = std::vector<std::string>;
  const struct {
    Args args;
    std::optional<std::string> value;
  } cases[] = {
      {{"vexlor-host", "--type-lab"}, "korean"},
      {{"vexlor-host", "--type-lab", "english"}, "english"},
      {{"vexlor-host", "--type-lab", "--stdio"}, "--stdio"},  // refused by the test itself
      {{"vexlor-host", "--type-lab", "english", "--type-lab"}, "english"},
      {{"vexlor-host", "--stdio"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(main_::type_lab_value(c.args), c.value) << c.args.back();
}

// Case is ignored in VEXLOR_VDISPLAY and an unknown word falls back to Auto.
TEST(Options, VdisplayDefaultFromEnvironment) {
  setenv("VEXLOR_VDISPLAY", "Off", 1);
  EXPECT_EQ(main_::default_options().settings.vdisplay, control::VdisplayMode::Off);
  setenv("VEXLOR_VDISPLAY", "sometimes", 1);
  EXPECT_EQ(main_::default_options().settings.vdisplay, control::VdisplayMode::Auto);
  unsetenv("VEXLOR_VDISPLAY");
}

// Port mapping in application mode: only an explicit VEXLOR_PORT_MAPPING=1
// maps a port for an engine that records input instead of injecting it.
TEST(Options, PortMappingWanted) {
  struct Case {
    const char* mapping;  // VEXLOR_PORT_MAPPING, null for unset
    const char* quiet;    // VEXLOR_TEST_QUIET, null for unset
    bool recording;
    bool wanted;
  };
  // An explicit 1 maps even while recording or quiet; otherwise mapping is on only when not
  // recording and VEXLOR_TEST_QUIET is unset, and 0 turns it off.
  const Case cases[] = {
      {nullptr, nullptr, false, true}, {nullptr, nullptr, true, false}, {"1", nullptr, true, true},
      {"0", nullptr, false, false},    {nullptr, "1", false, false},    {"1", "1", false, true},
  };
  for (const auto& c : cases) {
    if (c.mapping) setenv("VEXLOR_PORT_MAPPING", c.mapping, 1);
    else unsetenv("VEXLOR_PORT_MAPPING");
    if (c.quiet) setenv("VEXLOR_TEST_QUIET", c.quiet, 1);
    else unsetenv("VEXLOR_TEST_QUIET");
    EXPECT_EQ(main_::port_mapping_wanted(c.recording), c.wanted)
        << (c.mapping ? c.mapping : "-") << " " << (c.quiet ? c.quiet : "-") << " " << c.recording;
  }
  unsetenv("VEXLOR_PORT_MAPPING");
  unsetenv("VEXLOR_TEST_QUIET");
}

// EXPECT_EXIT runs each call in a child process and matches its stderr: success exits 0, an error
// exits 1 printing the error with its cause chain, and an escaping exception exits 101 with a
// message containing panicked.
TEST(ProcessEntry, ExitStatuses) {
  EXPECT_EXIT(main_::run_process({}, [](auto&) -> core::Result<void> { return {}; }), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(main_::run_process({}, [](auto&) -> core::Result<void> {
                return std::unexpected(core::Error("UDP 소켓 열기").caused_by("boom"));
              }),
              testing::ExitedWithCode(1), "Error: UDP 소켓 열기\n\nCaused by:\n    boom");
  EXPECT_EXIT(main_::run_process({}, [](auto&) -> core::Result<void> { throw std::runtime_error("fault"); }),
              testing::ExitedWithCode(101), "panicked");
}
