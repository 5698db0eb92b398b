// The diagnostics timeline header, UTC time text and the Korean plain-text
// diagnostic report with its running-programs section.
#include "core/fd.h"
#include "report/report.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <string_view>
#include <vector>

// Passed to posix_spawn so that ps runs with this process's environment.
extern char** environ;

namespace pipeline {
namespace {

// Several process names may share one label; the report prints each label once.
struct KnownProgram {
  std::string_view process;  // lower case
  std::string_view label;
};

// Programs that are known to hook or take over mouse and keyboard input,
// by process name.
constexpr std::array<KnownProgram, 62> kKnownPrograms{{
    {"discord.exe", "Discord"},
    {"discord", "Discord"},
    {"logioptionsplus_agent.exe", "Logi Options+"},
    {"logioptionsplus_agent", "Logi Options+"},
    {"lghub_agent.exe", "Logitech G HUB"},
    {"lghub.exe", "Logitech G HUB"},
    {"razerappengine.exe", "Razer Synapse"},
    {"rzsynapse.exe", "Razer Synapse"},
    {"razer synapse service process.exe", "Razer Synapse"},
    {"steelseriesgg.exe", "SteelSeries GG"},
    {"steelseriesengine.exe", "SteelSeries GG"},
    {"icue.exe", "Corsair iCUE"},
    {"xmousebuttoncontrol.exe", "X-Mouse Button Control"},
    {"powertoys.exe", "PowerToys(마우스 도구)"},
    {"powertoys.mousewithoutborders.exe", "PowerToys Mouse Without Borders"},
    {"powertoys.mousewithoutbordershelper.exe", "PowerToys Mouse Without Borders"},
    {"autohotkey.exe", "AutoHotkey"},
    {"autohotkey32.exe", "AutoHotkey"},
    {"autohotkey64.exe", "AutoHotkey"},
    {"autohotkeyu32.exe", "AutoHotkey"},
    {"autohotkeyu64.exe", "AutoHotkey"},
    {"autohotkeyux.exe", "AutoHotkey"},
    {"displayfusion.exe", "DisplayFusion"},
    {"displayfusionhookapp64.exe", "DisplayFusion"},
    {"strokesplus.exe", "StrokesPlus"},
    {"strokesplus.net.exe", "StrokesPlus"},
    {"wgestures.exe", "WGestures"},
    {"synergy.exe", "Synergy"},
    {"synergy-core.exe", "Synergy"},
    {"barrier.exe", "Barrier"},
    {"barriers.exe", "Barrier"},
    {"input-leap.exe", "Input Leap"},
    {"deskflow.exe", "Deskflow"},
    {"deskflow-core.exe", "Deskflow"},
    {"teamviewer.exe", "TeamViewer"},
    {"teamviewer", "TeamViewer"},
    {"anydesk.exe", "AnyDesk"},
    {"anydesk", "AnyDesk"},
    {"parsecd.exe", "Parsec"},
    {"parsecd", "Parsec"},
    {"remoting_host.exe", "Chrome 원격 데스크톱"},
    {"rustdesk.exe", "RustDesk"},
    {"sunshine.exe", "Sunshine"},
    {"bdcam.exe", "반디캠"},
    {"ocam.exe", "오캠"},
    {"gomcam.exe", "곰캠"},
    {"alcapture.exe", "알캡처"},
    {"sharex.exe", "ShareX"},
    {"overwolf.exe", "Overwolf"},
    {"medal.exe", "Medal"},
    {"msiafterburner.exe", "MSI Afterburner"},
    {"rtss.exe", "RivaTuner(RTSS)"},
    {"bettertouchtool", "BetterTouchTool"},
    {"karabiner_grabber", "Karabiner-Elements"},
    {"karabiner_console_user_server", "Karabiner-Elements"},
    {"steermouse manager", "SteerMouse"},
    {"linearmouse", "LinearMouse"},
    {"bettermouse", "BetterMouse"},
    {"mos", "Mos"},
    {"smoothscroll", "SmoothScroll"},
    {"scroll reverser", "Scroll Reverser"},
    {"hammerspoon", "Hammerspoon"},
}};

// The most of the process list that is read; the rest is drained unread.
constexpr size_t kMaxProcessListBytes = 4 * 1024 * 1024;

// Returns a view into s, so it is valid only while s's storage lives; an empty or all-space line
// gives an empty view, which callers skip.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// Only A to Z change; every other byte, including those of multibyte UTF-8 names, passes through,
// so matching ignores case only for ASCII letters.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The standard output of `/bin/ps -axco comm=`, or nullopt when it cannot be
// run or exits unsuccessfully.
std::optional<std::string> process_list() {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of ps; the child gets only the copy that adddup2 puts on
  // descriptor 1, and dup2 clears close-on-exec on that copy.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  core::Fd read_end(fds[0]), write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input and error of ps go to /dev/null, so it neither reads this process's input nor
  // writes into its error output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char arg0[] = "/bin/ps";
  char arg1[] = "-axco";
  char arg2[] = "comm=";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/ps", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading: while this process still holds a writer,
  // read would never see end of file after ps exits.
  write_end.reset();
  if (rc != 0) return std::nullopt;
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the cap so that ps never blocks on a full pipe and can exit; bytes
    // beyond 4 MiB are dropped, which can cut the last name short.
    if (out.size() < kMaxProcessListBytes)
      out.append(buf, std::min(static_cast<size_t>(n), kMaxProcessListBytes - out.size()));
  }
  read_end.reset();
  int status = 0;
  // Reaps the child and retries when a signal interrupts; any other waitpid failure gives nullopt
  // even though the output was already read.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  // A ps killed by a signal or exiting nonzero gives nullopt, so its partial output is not
  // reported.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  // The day count is moved to an epoch that starts on a March 1, so the leap day falls at the end
  // of each counted year. Worked example for days 0: 719468, era 4, doe 135080, yoe 369, doy 306,
  // mp 10, day 1, month 1, year 369 + 1600 + 1 = 1970, which gives 1970-01-01.
  days += 719468;
  // Subtracting 146096 first makes the division round toward negative infinity, so dates before
  // the shifted epoch fall in the era below.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so values 10 and 11 are January and February. That is also why
  // the year is raised by one for those two months on the next line.
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

std::string timeline_csv() {
  return "시각(UTC),길,너비,높이,복제fps,보냄fps,시간초과,변화없음,미룸,합성→복사평균ms,합성→복사최대ms,간격최대ms,"
         "인코딩평균ms,인코딩최대ms,Mbps,GDIfps,GDI평균ms,검은확인,검음,가상모니터드라이버fps,드라이버오류,"
         "넘기기대기최대ms,송신스레드바쁨%,송신스레드한번최대ms,받은패킷대기최대ms,보내기최대ms,보내기실패,입력수,"
         "입력평균ms,입력최대ms,입력대기최대ms,입력합침,CPU엔진%,CPU전체%,훅거침수,훅거침평균ms,훅건너뜀,다듬기,"
         "살아있음\n";
}

// Worked example: 90061001 ms is 1 day and 3661001 ms, so 1 h, 1 min, 1 s and 1 ms, giving
// 1970-01-02T01:01:01.001Z.
std::string utc_text(uint64_t unix_ms) {
  const uint64_t ms_per_day = 86'400'000;
  const auto days = static_cast<int64_t>(unix_ms / ms_per_day);
  uint64_t rest = unix_ms % ms_per_day;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  const uint64_t hour = rest / 3'600'000;
  rest %= 3'600'000;
  const uint64_t minute = rest / 60'000;
  rest %= 60'000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, hour, minute, rest / 1000,
                     rest % 1000);
}

// Names are views into ps_output. Lines are split on '\n' and trimmed, and empty lines are
// dropped. When the output is absent or holds no names, the text is the one-line could-not-read
// message.
std::string running_programs_text(const std::optional<std::string>& ps_output) {
  std::vector<std::string_view> names;
  if (ps_output) {
    std::string_view text(*ps_output);
    while (!text.empty()) {
      auto end = text.find('\n');
      auto line = trim(text.substr(0, end));
      if (!line.empty()) names.push_back(line);
      text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
  }
  if (names.empty()) return "목록을 읽지 못했다\n";

  // Each lower-cased name must equal a table entry exactly, with no partial matching. Labels
  // appear in table order and are deduplicated, so two matched processes of one program give one
  // label.
  std::set<std::string> lowered;
  for (auto name : names) lowered.insert(lower_ascii(name));
  std::vector<std::string_view> labels;
  for (const auto& known : kKnownPrograms) {
    if (!lowered.contains(std::string(known.process))) continue;
    if (std::find(labels.begin(), labels.end(), known.label) == labels.end()) labels.push_back(known.label);
  }
  std::string text = fmt::format("입력에 끼어들 수 있는 프로그램(이름으로 짐작): {}\n",
                                 labels.empty() ? std::string("아는 이름 없음") : joined(labels));

  // Counts are keyed by each name as ps gave it and are ordered bytewise by std::map, so names
  // that differ only in case are counted apart. Example: bash, bash and Xorg give "Xorg ×1, bash
  // ×2" and a total of 3 with 2 distinct names.
  std::map<std::string_view, size_t> counts;
  for (auto name : names) ++counts[name];
  std::string all;
  for (const auto& [name, count] : counts) {
    if (!all.empty()) all += ", ";
    all += fmt::format("{} ×{}", name, count);
  }
  text += fmt::format("모두 {}개(이름 {}가지): {}\n", names.size(), counts.size(), all);
  return text;
}

// Builds the report synchronously: it queries permissions and encoder support and spawns ps and
// waits for it. A clock before the epoch is printed as 1970-01-01T00:00:00.000Z.
std::string diagnostic_snapshot() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();

  std::string text = "# 벡슬 엔진 진단 스냅숏\n";
  text += fmt::format("시각: {}\n", utc_text(ms > 0 ? static_cast<uint64_t>(ms) : 0));
  text += fmt::format("엔진: {} ({})\n", kVersion, kPlatform);
  text += "지금 캡처: 없음\n";
  text += "\n## 화면\n" + monitor_list_text();
  text += "\n## 권한\n" + core::dump_json(permissions_json()) + "\n";
  text += "\n## 영상 인코더\n" + encoder_line() + "\n";
  text += "\n## 실행 중인 프로그램\n" + running_programs_text(process_list());
  return text;
}

}  // namespace pipeline
