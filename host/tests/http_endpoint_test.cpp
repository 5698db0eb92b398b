// The measurement endpoint's routing as one table against the real server,
// with curl as the client and a stand-in for the rtc thread that answers,
// refuses or stays silent as each case asks.
#include "signal/endpoint.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
};

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Status, headers and body of curl -i output (a "100 Continue" block is skipped).
Reply parse(std::string raw) {
  Reply r;
  while (raw.starts_with("HTTP/1.1 100")) raw.erase(0, raw.find("\r\n\r\n") + 4);
  auto end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, end);
  r.body = end == std::string::npos ? "" : raw.substr(end + 4);
  size_t pos = head.find("\r\n");
  if (head.size() > 12) r.status = std::stoi(head.substr(9, 3));
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(": ");
    if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = next;
  }
  return r;
}

// Stands in for the rtc thread: records each offer and answers by its body.
struct FakeRtc {
  std::mutex mutex;
  std::vector<rtc::cmd::Offer> offers;
  std::vector<rtc::OfferReply> held;  // replies never sent
  std::thread thread;

  explicit FakeRtc(core::Receiver<rtc::RtcCommand> rx) {
    thread = std::thread([this, rx = std::move(rx)]() mutable {
      while (auto c = rx.recv()) {
        auto* offer = std::get_if<rtc::cmd::Offer>(&*c);
        if (!offer) continue;
        std::lock_guard lock(mutex);
        offers.push_back(*offer);
        auto& reply = *offer->reply;
        if (offer->sdp.starts_with("silent"))
          held.push_back(reply);
        else if (offer->sdp.starts_with("refuse"))
          reply.send(core::Error("제안을 받을 수 없다"));
        else
          reply.send(std::string("answer to " + offer->sid + " of " + std::to_string(offer->sdp.size())));
      }
    });
  }
  ~FakeRtc() {
    {
      std::lock_guard lock(mutex);
      held.clear();
    }
    thread.join();
  }
  std::optional<rtc::cmd::Offer> last() {
    std::lock_guard lock(mutex);
    if (offers.empty()) return std::nullopt;
    return offers.back();
  }
};

struct Server {
  core::Sender<rtc::RtcCommand> tx;
  std::unique_ptr<FakeRtc> rtc;
  signal_::Listeners listeners;
  std::string token;
  std::thread thread;
  std::unique_ptr<signal_::Endpoint> endpoint;

  Server() {
    auto [t, rx] = core::unbounded<rtc::RtcCommand>();
    rtc = std::make_unique<FakeRtc>(std::move(rx));
    listeners = *signal_::open_http("127.0.0.1:0");
    token = *signal_::new_token();
    control::StreamSettings defaults;
    defaults.fps = 30;
    endpoint = std::make_unique<signal_::Endpoint>(
        signal_::EndpointConfig{.http = "127.0.0.1:0", .defaults = defaults, .udp = "192.0.2.7:50000"}, t, token);
    tx = t;
    thread = std::thread([this] { signal_::serve_requests(listeners, *endpoint); });
  }
  ~Server() {
    shutdown(listeners.fds.front().get(), SHUT_RDWR);
    thread.join();
    endpoint.reset();
    tx = {};
    rtc.reset();
  }

  std::string url(const std::string& path_and_query) const {
    return "'http://127.0.0.1:" + std::to_string(listeners.port()) + path_and_query + "'";
  }
  Reply request(const std::string& method, const std::string& target, const std::string& body_file = "") {
    std::string cmd = "curl -s -i --max-time 20 ";
    cmd += method == "HEAD" ? "-I " : "-X " + method + " ";
    // "chunked:<file>" sends the file with chunked transfer coding.
    std::string file = body_file;
    if (file.starts_with("chunked:")) {
      file = file.substr(8);
      cmd += "-H 'Transfer-Encoding: chunked' ";
    }
    if (!file.empty()) cmd += "-H 'Content-Type: application/sdp' --data-binary @" + file + " ";
    return parse(run(cmd + url(target)));
  }
};

std::string write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

core::Fd connect_to(uint16_t port) {
  core::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  return fd;
}

bool send_text(const core::Fd& fd, std::string_view text) {
  return send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// What the server sends until it closes (at most 10 s).
std::string received(const core::Fd& fd) {
  const timeval wait{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd.get(), buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

const std::vector<std::pair<std::string, std::string>> kCors = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type"},
    {"Access-Control-Allow-Private-Network", "true"},
    {"Cache-Control", "no-store"},
};

}  // namespace

TEST(HttpEndpoint, RoutingTable) {
  ASSERT_EQ(system("curl --version >/dev/null 2>&1"), 0) << "curl is missing (scripts/deps installs it)";
  Server s;
  auto dir = std::filesystem::temp_directory_path() / ("vexlor-http-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string t = "token=" + s.token;
  const std::string sdp = write_file(dir / "sdp", "v=0\r\nanswer-me\r\n");
  const std::string big = write_file(dir / "big", std::string(300000, 'a'));
  const std::string refuse = write_file(dir / "refuse", "refuse");
  const std::string silent = write_file(dir / "silent", "silent");
  const std::string bad_utf8 = write_file(dir / "bad", "v=0\xff\xfe");

  using Check = std::function<void(const Reply&, const std::optional<rtc::cmd::Offer>&)>;
  struct Case {
    std::string method, target, body_file;
    int status;
    std::string content_type, body;
    Check check = nullptr;
  };
  const std::vector<Case> cases = {
      {"OPTIONS", "/anything/at/all", "", 204, "text/plain", ""},
      {"OPTIONS", "/offer", "", 204, "text/plain", ""},
      {"GET", "/health", "", 200, "text/plain", "ok"},
      {"GET", "/health?x=1", "", 200, "text/plain", "ok"},
      {"GET", "/Health", "", 404, "text/plain", "없음"},
      {"HEAD", "/health", "", 404, "text/plain", ""},
      {"PUT", "/offer?" + t, sdp, 404, "text/plain", "없음"},
      {"DELETE", "/status?" + t, "", 404, "text/plain", "없음"},
      {"GET", "/offer?" + t, "", 404, "text/plain", "없음"},
      {"GET", "/status", "", 403, "text/plain", "연결 토큰이 맞지 않다"},
      {"GET", "/status?token=" + s.token.substr(1), "", 403, "text/plain", "연결 토큰이 맞지 않다"},
      {"POST", "/offer", sdp, 403, "text/plain", "연결 토큰이 맞지 않다"},
      {"POST", "/offer?token=", sdp, 403, "text/plain", "연결 토큰이 맞지 않다"},
      {"GET", "/status?" + t, "", 200, "application/json", "",
       [](const Reply& r, auto&) {
         auto j = core::parse_json(r.body);
         ASSERT_TRUE(j) << r.body;
         EXPECT_EQ((*j)["defaults"],
                   core::Json({{"codec", "h264"}, {"fps", 30}, {"kbps", 20000}, {"monitor", "primary"},
                               {"preset", 1}, {"vbv", 1}}));
         EXPECT_TRUE((*j)["monitors"].is_array());
         EXPECT_EQ((*j)["name"], "vexlor-host");
         EXPECT_TRUE((*j)["nvenc"].contains("driver") && (*j)["nvenc"].contains("header"));
         EXPECT_EQ((*j)["udp"], "192.0.2.7:50000");
         EXPECT_EQ((*j)["version"], "0.1.24");
         // Written compactly with its keys sorted, nested ones too.
         EXPECT_EQ(r.body, core::dump_json(*j));
         EXPECT_TRUE(r.body.starts_with(R"({"defaults":{"codec":"h264","fps":30,"kbps":20000,"monitor":"primary")"));
       }},
      {"POST", "/offer?" + t, sdp, 201, "application/sdp", "answer to http-1 of 16",
       [](const Reply&, const auto& o) {
         ASSERT_TRUE(o);
         EXPECT_EQ(o->sid, "http-1");
         EXPECT_EQ(o->sdp, "v=0\r\nanswer-me\r\n");
         EXPECT_EQ(o->settings.fps, 30u);
         EXPECT_FALSE(o->download_dir || o->support);
         EXPECT_EQ(o->features, control::Features{});
       }},
      {"POST", "/offer?fps=0&kbps=999999&codec=HEVC&preset=9&" + t, sdp, 201, "application/sdp",
       "answer to http-2 of 16",
       [](const Reply&, const auto& o) {
         ASSERT_TRUE(o);
         EXPECT_EQ(o->settings.fps, 1u);
         EXPECT_EQ(o->settings.bitrate, 200000000u);
         EXPECT_EQ(o->settings.codec, codec::Codec::H265);
         EXPECT_EQ(o->settings.preset, 7u);
       }},
      {"POST", "/offer?" + t + "&fps=abc&vbv=+12&kbps=1&monitor=2%20", sdp, 201, "application/sdp",
       "answer to http-3 of 16",
       [](const Reply&, const auto& o) {
         ASSERT_TRUE(o);
         EXPECT_EQ(o->settings.fps, 30u);
         EXPECT_EQ(o->settings.vbv_frames, 12u);
         EXPECT_EQ(o->settings.bitrate, 500000u);
         EXPECT_EQ(o->settings.monitor, "2%20");
       }},
      {"POST", "/offer?" + t, big, 201, "application/sdp", "answer to http-4 of 262144"},
      {"POST", "/offer?" + t, "chunked:" + big, 201, "application/sdp", "answer to http-5 of 262144"},
      {"POST", "/offer?" + t, refuse, 400, "text/plain", "제안을 받을 수 없다"},
      {"POST", "/offer?" + t, bad_utf8, 400, "text/plain", "본문을 읽지 못했다"},
      {"POST", "/offer?" + t, silent, 504, "text/plain", "응답 시간 초과"},
      // The next request after a time-out is served normally.
      {"GET", "/health", "", 200, "text/plain", "ok"},
      {"POST", "/offer?" + t, sdp, 201, "application/sdp", "answer to http-8 of 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = s.request(c.method, c.target, c.body_file);
    EXPECT_EQ(r.status, c.status);
    if (!c.check) {
      EXPECT_EQ(r.body, c.body);
    }
    ASSERT_GE(r.headers.size(), 6u);
    EXPECT_EQ(r.headers[0], std::make_pair(std::string("Content-Type"), c.content_type));
    for (size_t i = 0; i < kCors.size(); ++i) EXPECT_EQ(r.headers[i + 1], kCors[i]);
    if (c.check) c.check(r, s.rtc->last());
  }
  std::filesystem::remove_all(dir);
}

// Clients that send nothing, send their head a byte at a time or stop inside
// their body hold only their own connections: /health is answered beside
// them, also past the number of connections whose heads are read at once. The
// bound is generous for a loaded machine; behind each idle client the request
// would wait the whole 10 s that a head may take.
TEST(HttpEndpoint, SlowClientsHoldOnlyThemselves) {
  Server s;
  auto connect_to_server = [&] { return connect_to(s.listeners.port()); };
  auto health = [&] { return parse(run("curl -s -i --max-time 8 " + s.url("/health"))); };

  std::vector<core::Fd> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(connect_to_server());
  core::Fd stalled = connect_to_server();
  ASSERT_TRUE(send_text(stalled, "POST /offer HTTP/1.1\r\nContent-Length: 100\r\n\r\nv=0"));
  core::Fd trickling = connect_to_server();
  std::atomic<bool> stop = false;
  std::thread trickle([&] {
    const std::string_view head = "GET /health HTTP/1.1\r\nHost: x\r\n";
    for (size_t i = 0; !stop && i < head.size() && send_text(trickling, head.substr(i, 1)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  Reply r = health();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  for (int i = 0; i < 40; ++i) idle.push_back(connect_to_server());
  r = health();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  stop = true;
  trickle.join();
}

// The head decides: clients that stop after a complete head, before their
// bodies, hold nobody. Those the head refuses are answered at once without
// their bodies; an authorised offer waits for its body beside the others and
// is answered when the body comes. /health is answered within the curl's
// bound meanwhile; a server that read each body before deciding took a second
// per stalled client (8 s and 30 s here).
TEST(HttpEndpoint, StalledBodiesHoldNobody) {
  Server s;
  const std::string t = "token=" + s.token;
  const struct {
    int clients;
    std::string head;
    const char* answer;  // what each stalled client gets without its body; null: nothing yet
  } cases[] = {
      {8, "POST /anything HTTP/1.1\r\nContent-Length: 100\r\n\r\n", "HTTP/1.1 404"},
      {30, "POST /anything HTTP/1.1\r\nContent-Length: 100\r\n\r\n", "HTTP/1.1 404"},
      {8, "POST /offer HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n", "HTTP/1.1 403"},
      {8, "PUT /offer?" + t + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 404"},
      {8, "POST /offer?" + t + " HTTP/1.1\r\nContent-Length: 100\r\n\r\nv=0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.clients) + " x " + c.head);
    std::vector<core::Fd> stalled;
    for (int i = 0; i < c.clients; ++i) {
      stalled.push_back(connect_to(s.listeners.port()));
      ASSERT_TRUE(send_text(stalled.back(), c.head));
    }
    Reply r = parse(run("curl -s -i --max-time 3 " + s.url("/health")));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    for (auto& fd : stalled) {
      if (c.answer) {
        EXPECT_TRUE(received(fd).starts_with(c.answer));
        continue;
      }
      char byte;
      EXPECT_EQ(recv(fd.get(), &byte, 1, MSG_DONTWAIT), -1) << "answered before its body";
      ASSERT_TRUE(send_text(fd, std::string(97, 'a')));
      EXPECT_TRUE(received(fd).starts_with("HTTP/1.1 201")) << "the body, when it comes, is read";
    }
  }
}

// A client that sends its authorised body as fast as it can, and never ends
// it, holds nobody: /health from another client is answered within a second
// beside it, and the stream is refused and cut off once the drain limit is
// reached. A server that read a body until the socket ran dry held every
// other client for as long as the stream went on; one that let a chunk size
// wrap its count, or counted no trailer bytes, read the stream for as long as
// its body might take (gigabytes).
TEST(HttpEndpoint, FastBodyStreamsHoldNobody) {
  using Clock = std::chrono::steady_clock;
  // What the engine may take of a stream it refuses: the body up to the drain
  // limit, as much again read and dropped after the answer, and what the two
  // sockets hold between (a receive buffer may grow to tens of MiB).
  constexpr uint64_t kMost = 8 * signal_::kDrainLimit;
  Server s;
  const struct {
    const char* name;
    std::string start, unit;  // the body's first bytes, then `unit` without end
  } cases[] = {
      {"a chunk size that wraps the count", "1\r\na\r\nffffffffffffffff\r\n", "a"},
      {"trailer lines without end", "1\r\na\r\n0\r\n", "X-Pad: aaaaaaaaaaaaaaaa\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Fd stream = connect_to(s.listeners.port());
    ASSERT_TRUE(send_text(stream, "POST /offer?token=" + s.token +
                                      " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + c.start));
    std::string block;
    while (block.size() < 65536) block += c.unit;
    std::atomic<uint64_t> sent = 0;
    std::atomic<bool> cut_off = false;
    // The sender gives up after 15 s: long enough that a loop held by the
    // stream shows in /health's wait.
    std::thread sender([&] {
      for (const auto until = Clock::now() + std::chrono::seconds(15); Clock::now() < until;) {
        const ssize_t n = send(stream.get(), block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          cut_off = true;
          return;
        }
        sent += static_cast<uint64_t>(n);
      }
    });
    while (sent == 0 && !cut_off) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const auto asked = Clock::now();
    core::Fd health = connect_to(s.listeners.port());
    ASSERT_TRUE(send_text(health, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    const timeval wait{.tv_sec = 30, .tv_usec = 0};
    setsockopt(health.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte;
    const bool answered = recv(health.get(), &byte, 1, 0) == 1;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    EXPECT_TRUE(answered && (byte + received(health)).starts_with("HTTP/1.1 200"));
    EXPECT_LT(waited, std::chrono::seconds(1)) << "/health waited " << waited.count() << " ms beside the stream";

    sender.join();
    EXPECT_TRUE(cut_off) << "the stream was read for 15 s";
    EXPECT_LE(sent, kMost) << "the stream was read past the drain limit";
  }
}

// A body is taken as its bytes come, here one byte at a time and all at
// once: the same body and state either way.
TEST(HttpWire, BodyArrivesInPieces) {
  using State = signal_::BodyReader::State;
  const std::string big(signal_::kBodyLimit + 10, 'b');
  const struct {
    std::string head, stream;
    State state;
    std::string body;
  } cases[] = {
      {"Content-Length: 5", "hello and more", State::Complete, "hello"},
      {"Content-Length: 5", "hel", State::More, "hel"},
      {"Content-Length: " + std::to_string(big.size()), big, State::Complete, big.substr(0, signal_::kBodyLimit)},
      {"Transfer-Encoding: chunked", "5;x=1\r\nhello\r\n1\r\n!\r\n0\r\nTrailer: t\r\n\r\n", State::Complete, "hello!"},
      {"Transfer-Encoding: chunked", "5\r\nhello\r\n0\r\n", State::More, "hello"},
      {"Transfer-Encoding: chunked", "5\r\nhelloX\r\n", State::Broken, ""},
      {"Transfer-Encoding: chunked", "z\r\n", State::Broken, ""},
      {"Transfer-Encoding: chunked", std::string(300, '1'), State::Broken, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head + " / " + c.stream.substr(0, 40));
    std::string received = "POST /offer HTTP/1.1\r\n" + c.head + "\r\n\r\n";
    auto head = signal_::take_head(received);
    ASSERT_TRUE(head);
    for (bool bytewise : {false, true}) {
      signal_::BodyReader body(*head);
      if (bytewise) {
        for (char ch : c.stream) body.feed(std::string_view(&ch, 1));
      } else {
        body.feed(c.stream);
      }
      EXPECT_EQ(body.state(), c.state) << (bytewise ? "byte by byte" : "at once");
      if (c.state != State::Broken) {
        EXPECT_EQ(body.take_body(), c.body);
      }
    }
  }
}

// Every byte of a chunked stream counts against the drain limit: chunk
// sizes, a size that would wrap the count among them, the size lines with
// their extensions and the trailer lines. Fed without end, each stream is
// settled once that many bytes have come: refused, or complete with its kept
// body when that is already cut.
TEST(HttpWire, EndlessChunkedStreamsEndWithinTheDrainLimit) {
  using State = signal_::BodyReader::State;
  const struct {
    const char* name;
    std::string start, unit;  // the body's first bytes, then `unit` without end
    State state;
  } cases[] = {
      {"a chunk size that wraps the count", "1\r\na\r\nffffffffffffffff\r\n", "a", State::Broken},
      {"size lines with long extensions", "", "1;" + std::string(200, 'x') + "\r\na\r\n", State::Broken},
      {"one-byte chunks past the kept body", "", "1\r\na\r\n", State::Complete},
      {"trailer lines", "1\r\na\r\n0\r\n", "X-Pad: aaaaaaaaaaaaaaaa\r\n", State::Broken},
  };
  std::string received = "POST /offer HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const auto head = signal_::take_head(received);
  ASSERT_TRUE(head);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string block;
    while (block.size() < 16384) block += c.unit;
    signal_::BodyReader body(*head);
    uint64_t fed = c.start.size();
    body.feed(c.start);
    while (body.state() == State::More && fed <= 2 * signal_::kDrainLimit) {
      body.feed(block);
      fed += block.size();
    }
    EXPECT_EQ(body.state(), c.state);
    EXPECT_LE(fed, signal_::kDrainLimit + block.size());
    if (c.state == State::Complete) {
      EXPECT_EQ(body.take_body(), std::string(signal_::kBodyLimit, 'a'));
    }
  }
}

TEST(HttpEndpoint, EngineGoneAnswers503) {
  auto [tx, rx] = core::unbounded<rtc::RtcCommand>();
  { auto gone = std::move(rx); }
  signal_::Endpoint e({.http = "", .defaults = {}, .udp = ""}, tx, "secret");
  signal_::HttpRequest r{.method = "POST", .path = "/offer", .query = "token=secret", .body = "v=0"};
  auto out = e.handle(r, true);
  EXPECT_EQ(out.status, 503);
  EXPECT_EQ(out.body, "엔진이 멈췄다");
  r.body = "v=0";
  EXPECT_EQ(e.handle(r, false).status, 400);  // a body that was not read in full
}

TEST(HttpEndpoint, TokenAndOpenErrors) {
  auto a = *signal_::new_token(), b = *signal_::new_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(signal_::token_equal(a, a));
  EXPECT_FALSE(signal_::token_equal(a + "0", a));
  EXPECT_FALSE(signal_::token_equal("", ""));

  auto bad = signal_::open_http("nonsense");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().context().starts_with("HTTP nonsense 열기 실패: ")) << bad.error().context();
  auto taken = *signal_::open_http("127.0.0.1:0");
  auto again = signal_::open_http("127.0.0.1:" + std::to_string(taken.port()));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().context().find("Address already in use"), std::string::npos);
}
