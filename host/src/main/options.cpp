/*
 * Turns the argument list into Options and builds the usage text. It starts from defaults that
 * take VEXLOR_VDISPLAY and two STUN servers. parse_options walks the arguments once: flags set
 * booleans, and valued options take the next argument through next_value, which advances the index
 * past it. Numbers go through parse_decimal and then clamp_u32. The first error or a help request
 * ends the walk, and a repeated option keeps its last value.
 */
#include "main/options.h"

#include "codec/codec.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

namespace main_ {

const char* const kDefaultStunServers[2] = {"stun.cloudflare.com:3478", "stun.l.google.com:19302"};

namespace {

core::Result<std::string> next_value(const std::vector<std::string>& args, size_t& i) {
  if (i + 1 >= args.size()) return core::fail(args[i] + " 값이 없다");
  return args[++i];
}

// Clamping in 64 bits before narrowing keeps the result within lo..hi, so --kbps 4000000000
// becomes 200000.
uint32_t clamp_u32(uint64_t v, uint64_t lo, uint64_t hi) { return static_cast<uint32_t>(std::clamp(v, lo, hi)); }

}  // namespace

core::Result<uint64_t> parse_decimal(std::string_view text, uint64_t max) {
  if (text.empty()) return core::fail("cannot parse integer from empty string");
  // A lone "+" leaves no digits and is reported as an invalid digit, not as an empty string.
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty()) return core::fail("invalid digit found in string");
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return core::fail("invalid digit found in string");
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks for overflow without computing value*10+d. With max 65535 and value 6553, digit 6
    // gives (65535-6)/10 = 6552 < 6553, so "65536" overflows, while digit 5 gives a limit of 6553
    // and "65535" passes. Scanning goes on after an overflow, so a later non-digit still reports
    // an invalid digit.
    if (value > (max - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return core::fail("number too large to fit in target type");
  return value;
}

core::Result<IpAddress> parse_ip(std::string_view text) {
  // The text is copied into a string so that inet_pton gets a terminated text; IPv4 is tried
  // first.
  std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), &ip.v4) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), &ip.v6) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return core::fail("invalid IP address syntax");
}

Options default_options() {
  Options o;
  const char* vd = std::getenv("VEXLOR_VDISPLAY");
  // An unset or unparseable VEXLOR_VDISPLAY falls back to Auto.
  auto mode = vd ? control::parse_vdisplay_mode(vd) : std::nullopt;
  o.settings.vdisplay = mode.value_or(control::VdisplayMode::Auto);
  o.stun = {kDefaultStunServers[0], kDefaultStunServers[1]};
  return o;
}

core::Result<std::variant<Options, HelpRequested>> parse_options(const std::vector<std::string>& args) {
  Options o = default_options();
  auto& s = o.settings;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Help returns at once, so the arguments after it are not checked.
    if (a == "-h" || a == "--help") return HelpRequested{};
    if (a == "--list") { o.list = true; continue; }
    if (a == "--probe") { o.probe = true; continue; }
    if (a == "--bench") { o.bench = true; continue; }
    if (a == "--stdio") { o.stdio = true; continue; }

    static const char* const kValued[] = {"--monitor", "--codec", "--kbps", "--fps", "--preset", "--vbv", "--vdisplay",
                                          "--display", "--max-pixels", "--http", "--stun", "--bind", "--udp-port"};
    if (std::find(std::begin(kValued), std::end(kValued), a) == std::end(kValued))
      return core::fail("모르는 옵션 " + a + "\n" + usage_text());
    auto value = next_value(args, i);
    if (!value) return std::unexpected(value.error());
    const std::string& v = *value;

    if (a == "--monitor") {
      s.monitor = v;
    } else if (a == "--codec") {
      auto c = codec::parse_codec(v);
      if (!c) return core::fail("모르는 코덱 " + v);
      s.codec = *c;
    } else if (a == "--kbps" || a == "--fps" || a == "--preset" || a == "--vbv") {
      auto n = parse_decimal(v, UINT32_MAX);
      if (!n) return std::unexpected(n.error());
      // Kilobits become bits after clamping: 100 clamps to 500 and yields 500000.
      if (a == "--kbps") s.bitrate = clamp_u32(*n, 500, 200000) * 1000;
      if (a == "--fps") s.fps = clamp_u32(*n, 1, 240);
      if (a == "--preset") s.preset = clamp_u32(*n, 1, 7);
      if (a == "--vbv") s.vbv_frames = clamp_u32(*n, 1, 30);
    } else if (a == "--vdisplay") {
      auto mode = control::parse_vdisplay_mode(v);
      if (!mode) return core::fail("--vdisplay는 off·auto·always: " + v);
      s.vdisplay = *mode;
    } else if (a == "--display") {
      auto x = v.find('x');
      if (x == std::string::npos) return core::fail("--display는 1920x1080처럼: " + v);
      auto w = parse_decimal(std::string_view(v).substr(0, x), UINT32_MAX);
      if (!w) return std::unexpected(w.error());
      auto h = parse_decimal(std::string_view(v).substr(x + 1), UINT32_MAX);
      if (!h) return std::unexpected(h.error());
      // Each side is clamped and then made even: 1921x1081 gives 1920x1080, and 100x100 gives
      // 640x480. The split is at the first x.
      s.display = control::Size{clamp_u32(*w, 640, 7680) & ~1u, clamp_u32(*h, 480, 4320) & ~1u};
    } else if (a == "--max-pixels") {
      auto n = parse_decimal(v, UINT32_MAX);
      // Unlike the other numbers, this one is not clamped; its parse error is wrapped in the
      // option's own message.
      if (!n) return std::unexpected(core::Error("--max-pixels는 숫자: " + v).caused_by(n.error().context()));
      s.max_pixels = static_cast<uint32_t>(*n);
    } else if (a == "--http") {
      o.http = v;
    } else if (a == "--stun") {
      // The list replaces the defaults, and empty pieces are skipped: "a,,b," gives a and b, and
      // an empty value leaves no servers.
      o.stun.clear();
      size_t start = 0;
      while (start <= v.size()) {
        size_t comma = v.find(',', start);
        if (comma == std::string::npos) comma = v.size();
        if (comma > start) o.stun.push_back(v.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (a == "--bind") {
      auto ip = parse_ip(v);
      if (!ip) return std::unexpected(ip.error());
      o.bind = *ip;
    } else if (a == "--udp-port") {
      // The parse itself limits ports to 0..65535 instead of clamping them.
      auto n = parse_decimal(v, UINT16_MAX);
      if (!n) return std::unexpected(n.error());
      o.udp_port = static_cast<uint16_t>(*n);
    }
  }
  return o;
}

std::string usage_text() {
  // The default STUN list in the text is built from the same array that the defaults use.
  std::string stun = std::string(kDefaultStunServers[0]) + "," + kDefaultStunServers[1];
  return "사용법: vexlor-host [옵션]\n"
         "  --list                 모니터 목록과 NVENC 버전을 보여 주고 끝낸다\n"
         "  --probe                인코딩 없이 3초 동안 캡처만 해 본다(Windows는 GDI 화면과 방향도 비교한다)\n"
         "  --bench                네트워크 없이 5초 동안 캡처·인코딩 속도를 잰다\n"
         "  --clarity-lab <작업.json>  시험(Windows): 정해진 그림을 인코딩해 영상·프레임 기록을 남긴다"
         " (방법은 docs/clarity-lab.md, 실행은 scripts/clarity-lab.ps1)\n"
         "  --return-lab           시험(Windows): 실제 모니터를 껐다 켜는 척하며 가상 모니터를 꽂고 빼는지 33초 동안 본다\n"
         "  --dark-lab             시험(Windows, 시험 VM에서만): 실제 모니터가 그리지 않는 척하며 가상 모니터로 바꾸고 "
         "끝나면 되돌리는지 53초 동안 본다. **이 PC 실제 모니터가 꺼진다**\n"
         "  --match-lab [--hold-kill] [--match-scale N]  시험(Windows): 주 모니터를 --display 크기로 맞추고 연결을 끝낸 "
         "뒤 되돌리는지 본다. **이 PC 화면이 바뀐다**\n"
         "  --match-recover        시험(Windows): 엔진이 죽어 남은 화면 맞춤 표식대로 되돌린다(앱 엔진은 켤 때 저절로 한다)\n"
         "  --type-lab <korean|english>  시험(맥): 3초 뒤 앞에 있는 창에 두벌식 '딱딱하네요 빠짜싸 '나 'Vexlor Ab!'를 "
         "물리 키로 친다(방식은 VEXLOR_MAC_KEYS)\n"
         "  --monitor <primary|N>  캡처할 모니터 (기본 primary, N은 \\\\.\\DISPLAYN의 숫자)\n"
         "  --codec <h264|h265>    기본 코덱 (뷰어가 바꿀 수 있다)\n"
         "  --kbps <N>             비트레이트 (기본 20000)\n"
         "  --fps <N>              최대 fps (기본 60)\n"
         "  --preset <1-7>         NVENC 프리셋 P1~P7 (기본 1)\n"
         "  --vbv <N>              VBV 크기, 프레임 단위 (기본 1)\n"
         "  --vdisplay <off|auto|always>  벡슬 가상 모니터를 언제 쓸지 (기본 auto, 환경 변수 VEXLOR_VDISPLAY)\n"
         "  --display <W>x<H>      가상 모니터 크기 (기본 1920x1080, 주사율은 --fps)\n"
         "  --max-pixels <N>       화질 상한(픽셀 수). 화면이 더 크면 줄여 보낸다 (예: 2073600 = 1920x1080)\n"
         "  --stdio                앱 모드: 표준 입출력으로 앱과 연결 정보를 주고받는다\n"
         "  --http <주소:포트>      측정 모드: 켤 때 만든 토큰(시작 로그의 ?token=)이 있어야 쓰는 시험용 연결 창구를 연다 "
         "(예: 127.0.0.1:47800, 주지 않으면 열지 않는다)\n"
         "  --stdio도 --http도 없으면 이 사용법만 보이고 끝낸다\n"
         "  --stun <서버,…>        STUN 서버 (기본 " + stun + ")\n"
         "  --bind <IP>            UDP를 열 IP (기본: 기본 경로의 LAN IP)\n"
         "  --udp-port <N>         UDP 포트 (기본 0 = 자동)";
}

std::optional<std::string> type_lab_value(const std::vector<std::string>& args) {
  // Only the first --type-lab counts, and the next argument is taken as its value whatever it is.
  auto lab = std::find(args.begin(), args.end(), "--type-lab");
  if (lab == args.end()) return std::nullopt;
  return std::next(lab) != args.end() ? *std::next(lab) : "korean";
}

}  // namespace main_
