/*
 * Tests how address changes are classified and then confirmed before the host acts.
 * classify_network_change compares bound and current addresses, with callbacks saying whether a
 * bound address can still be bound, and yields Now, WhenIdle or Unchanged; ChangeConfirmer takes a
 * stream of such results and returns a reason only once checks agree.
 */
#include "netwatch/watch.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

using namespace netwatch;

namespace {

in_addr v4(const char* t) {
  in_addr a{};
  inet_pton(AF_INET, t, &a);
  return a;
}
in6_addr v6(const char* t) {
  in6_addr a{};
  inet_pton(AF_INET6, t, &a);
  return a;
}

// Flattens a change to one comparable string, the kind word followed by its reason.
std::string describe(const NetworkChange& c) {
  if (auto* n = std::get_if<change::Now>(&c)) return "now " + n->reason;
  if (auto* w = std::get_if<change::WhenIdle>(&c)) return "idle " + w->reason;
  return "unchanged";
}

}  // namespace

// Each row gives the bound addresses, the current default-route addresses and the two bind
// results. A lost IPv4 bind or a first network after loopback acts now; a moved route with the
// bind intact, a new IPv6 address or a lost IPv6 bind waits for idle; a missing route alone
// changes nothing.
TEST(NetworkChange, Classify) {
  struct Case {
    const char* name;
    const char* bound4;
    std::optional<in6_addr> bound6;
    std::optional<in_addr> cur4;
    std::optional<in6_addr> cur6;
    bool bind4_ok, bind6_ok;
    std::string want;
  } cases[] = {
      {"same", "192.168.77.2", {}, v4("192.168.77.2"), {}, true, true, "unchanged"},
      {"bound address gone", "192.168.77.2", {}, v4("10.0.0.2"), {}, false, true, "now 묶은 IPv4 주소가 사라짐"},
      {"route moved", "192.168.77.2", {}, v4("10.0.0.2"), {}, true, true, "idle 기본 경로의 IPv4 주소가 바뀜"},
      {"no route now", "192.168.77.2", {}, {}, {}, true, true, "unchanged"},
      {"network came", "127.0.0.1", {}, v4("192.168.77.2"), {}, true, true, "now 네트워크가 연결됨"},
      {"still no network", "127.0.0.1", {}, {}, {}, true, true, "unchanged"},
      {"ipv6 came", "192.168.77.2", {}, v4("192.168.77.2"), v6("2001:db8::2"), true, true, "idle IPv6 주소가 생김"},
      {"ipv6 changed, bound one kept", "192.168.77.2", v6("2001:db8::2"), v4("192.168.77.2"), v6("2001:db8::3"), true, true,
       "unchanged"},
      {"bound ipv6 gone", "192.168.77.2", v6("2001:db8::2"), v4("192.168.77.2"), {}, true, false, "idle 묶은 IPv6 주소가 사라짐"},
  };
  for (const auto& c : cases) {
    auto got = classify_network_change(
        v4(c.bound4), c.bound6, c.cur4, c.cur6, [&](const in_addr&) { return c.bind4_ok; },
        [&](const in6_addr&) { return c.bind6_ok; });
    EXPECT_EQ(describe(got), c.want) << c.name;
  }
}

// Each step gives a check's result and the live session count. Two agreeing checks in a row
// confirm, and Now acts even during a session; an Unchanged or a different change in between
// restarts the count. For WhenIdle a check made during a session does not count, so two idle
// checks are needed after it ends.
TEST(NetworkChange, TwoAgreeingChecksConfirm) {
  const NetworkChange gone = change::Now{"묶은 IPv4 주소가 사라짐"};
  const NetworkChange moved = change::WhenIdle{"기본 경로의 IPv4 주소가 바뀜"};
  const NetworkChange same = change::Unchanged{};
  struct Step {
    NetworkChange change;
    uint64_t live;
    std::optional<std::string> act;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"now acts during a session", {{gone, 1, {}}, {gone, 1, "묶은 IPv4 주소가 사라짐"}}},
      {"one check is forgotten", {{gone, 0, {}}, {same, 0, {}}, {gone, 0, {}}}},
      {"x then y acts on neither", {{gone, 0, {}}, {moved, 0, {}}, {moved, 0, "기본 경로의 IPv4 주소가 바뀜"}}},
      {"idle waits for the session's end",
       {{moved, 0, {}}, {moved, 1, {}}, {moved, 0, {}}, {moved, 0, "기본 경로의 IPv4 주소가 바뀜"}}},
  };
  for (const auto& c : cases) {
    ChangeConfirmer confirmer;
    for (size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(confirmer.check(c.steps[i].change, c.steps[i].live), c.steps[i].act) << c.name << " step " << i;
  }
}
