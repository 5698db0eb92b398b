// Command-line options and the usage text.
#pragma once

#include "settings/settings.h"
#include "core/error.h"

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace main_ {

struct IpAddress {
  int family = AF_INET;
  in_addr v4{};
  in6_addr v6{};
};

struct Options {
  control::StreamSettings settings;
  std::optional<std::string> http;
  std::vector<std::string> stun;
  std::optional<IpAddress> bind;
  uint16_t udp_port = 0;
  bool list = false;
  bool probe = false;
  bool bench = false;
  bool stdio = false;
};

extern const char* const kDefaultStunServers[2];

// Options with their values before any argument is read (the vdisplay default
// comes from VEXLOR_VDISPLAY).
Options default_options();

struct HelpRequested {};
// Reads the arguments after the program path.
core::Result<std::variant<Options, HelpRequested>> parse_options(const std::vector<std::string>& args);

std::string usage_text();

// The value of the first "--type-lab" among the arguments: the argument after
// it, or "korean" when it is the last; none without the option.
std::optional<std::string> type_lab_value(const std::vector<std::string>& args);

// Decimal with one optional leading "+", digits only; the error is the parser's own text.
core::Result<uint64_t> parse_decimal(std::string_view text, uint64_t max);
core::Result<IpAddress> parse_ip(std::string_view text);

}  // namespace main_
