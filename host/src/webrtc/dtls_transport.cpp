/*
 * Runs a DTLS 1.2 handshake and record layer over OpenSSL without a socket. Received datagrams are
 * queued for a custom BIO that OpenSSL reads from, and everything OpenSSL writes is collected for
 * the caller to send. The caller feeds time and datagrams through start, handle_datagram and
 * handle_timeout, then drains poll_outgoing and poll_application_data. Impl holds all shared
 * state, and the BIO and OpenSSL callbacks reach it through the pointer stored as BIO data and SSL
 * app data. The peer is identified by the SHA-256 fingerprint given at construction, and after the
 * handshake SRTP keys are exported.
 */
#include "webrtc/dtls_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <sys/time.h>

#include "core/log.h"

// Time. OpenSSL keeps its DTLS retransmission timer against the wall clock, while this transport only knows
// the injected time. The timer callback tells us whenever OpenSSL (re)starts the timer, and we keep our own
// deadline in injected time (1 s, doubled per retransmission up to 60 s). OpenSSL itself is given a one-hour
// duration so that it never retransmits on its own from inside a read. When our deadline passes we mark
// OpenSSL's timer as expired and call DTLSv1_handle_timeout: OpenSSL 3.0 and 3.1 hand the BIO a pointer to
// their own deadline (BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT), which stays valid for the life of the SSL object.
// From 3.2 on that pointer refers to a temporary; there we give OpenSSL the real duration instead and
// retransmission happens once both the injected and the wall-clock deadline have passed (the same instant in
// production, where injected time is the steady clock; only simulations faster than real time notice).

namespace webrtc {

namespace {

// OpenSSL fragments handshake messages to this size; the same value is both set as the link MTU
// and answered to MTU queries.
constexpr int kLinkMtu = 1200;
// handle_datagram drops larger datagrams unseen.
constexpr size_t kMaxDatagram = 65536;
// This cap applies to both the outgoing and the application queues; anything beyond it is dropped.
constexpr size_t kMaxQueuedDatagrams = 512;
constexpr Duration kInitialRetransmit = std::chrono::seconds(1);
constexpr Duration kMaxRetransmit = std::chrono::seconds(60);
// Used when our injected deadline has passed but OpenSSL's wall-clock deadline has not.
constexpr Duration kRetryWhenWallClockBehind = std::chrono::milliseconds(10);
constexpr unsigned int kOpensslHiddenTimerUs = 3600u * 1000u * 1000u;

constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";
constexpr const char* kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";

// Both the headers compiled against and the library loaded at run time must be older than 3.2.
bool timer_pointer_usable() {
#if OPENSSL_VERSION_NUMBER < 0x30200000L
  return OpenSSL_version_num() < 0x30200000L;
#else
  return false;
#endif
}

// Drains OpenSSL's whole error queue into one "; "-joined string, which is empty when nothing was
// queued.
std::string openssl_errors() {
  std::string out;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

std::shared_ptr<spdlog::logger> dtls_logger() { return core::log::get("webrtc::dtls_transport"); }

}  // namespace

// Keeps only acceptable DTLS records, each with a 13-byte header holding the epoch at bytes 3-4
// and the length at 11-12. It skips records of unknown type, with a first version byte other than
// 0xfe, or carrying application data in epoch 0. A length past the datagram's end stops the scan.
// Example: a 40-byte datagram with one 33-byte record leaves 7 bytes, fewer than a header, so only
// the record is returned.
std::vector<uint8_t> filter_dtls_records(std::span<const uint8_t> datagram) {
  constexpr size_t kHeader = 13;
  constexpr size_t kMaxRecord = 16384 + 2048;
  std::vector<uint8_t> out;
  size_t at = 0;
  while (datagram.size() - at >= kHeader) {
    std::span<const uint8_t> rec = datagram.subspan(at);
    uint8_t type = rec[0];
    uint16_t epoch = static_cast<uint16_t>((rec[3] << 8) | rec[4]);
    size_t length = static_cast<size_t>((rec[11] << 8) | rec[12]);
    if (length > kMaxRecord || length > rec.size() - kHeader) break;  // the rest of the datagram is unusable
    size_t total = kHeader + length;
    at += total;
    bool known_type = type >= 20 && type <= 23;  // change_cipher_spec, alert, handshake, application_data
    bool dtls_version = rec[1] == 0xfe;
    bool plaintext_app_data = type == 23 && epoch == 0;
    if (known_type && dtls_version && !plaintext_app_data) out.insert(out.end(), rec.begin(), rec.begin() + total);
  }
  return out;
}

struct DtlsTransport::Impl {
  std::shared_ptr<const Certificate> cert;
  DtlsRole role;
  std::string remote_fingerprint;

  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* bio = nullptr;  // one BIO for both directions; owned by ssl

  std::deque<std::vector<uint8_t>> incoming;  // datagrams waiting for OpenSSL to read
  // Datagrams OpenSSL wrote, handed out by poll_outgoing.
  std::vector<std::vector<uint8_t>> outgoing;
  // Decrypted application records waiting for poll_application_data.
  std::vector<std::vector<uint8_t>> app_in;

  Instant now{};
  bool started = false;
  bool handshake_done = false;
  bool is_connected = false;
  bool is_closed = false;
  std::optional<std::string> err;
  std::optional<SrtpKeyMaterial> keys;
  // Set by verify_cb so that drive can report a fingerprint mismatch instead of a generic
  // handshake error.
  bool fingerprint_checked = false;
  bool fingerprint_ok = false;

  bool use_timer_pointer = timer_pointer_usable();
  // OpenSSL's own deadline, kept only when use_timer_pointer holds.
  struct timeval* openssl_deadline = nullptr;
  // The current retransmission interval, reset or doubled by timer_cb.
  Duration interval = kInitialRetransmit;
  // Our deadline in injected time; it is empty while no timer runs.
  std::optional<Instant> deadline;

  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }

  // Injected time never moves backwards here; an older t is ignored.
  void advance(Instant t) { now = std::max(now, t); }

  // Keeps and logs only the first error text. Later calls still mark the transport closed and stop
  // the timer.
  void fail(std::string text) {
    if (!err) {
      dtls_logger()->warn("DTLS failed: {}", text);
      err = std::move(text);
    }
    is_closed = true;
    is_connected = false;
    deadline.reset();
  }

  // Hashes the peer's DER encoding the same way as our own fingerprint. A null certificate or a
  // failed encoding counts as a mismatch.
  bool check_fingerprint(X509* peer) {
    if (!peer) return false;
    unsigned char* der = nullptr;
    int len = i2d_X509(peer, &der);
    if (len <= 0) return false;
    std::string fp = sha256_fingerprint(der, static_cast<size_t>(len));
    OPENSSL_free(der);
    return fingerprints_equal(fp, remote_fingerprint);
  }

  void push_outgoing(const uint8_t* data, size_t len) {
    if (outgoing.size() >= kMaxQueuedDatagrams) return;  // nobody drains: drop rather than grow
    outgoing.emplace_back(data, data + len);
  }

  void drive();
  void finish_handshake();
  void read_application_data();
};

namespace {

// Each write from OpenSSL is treated as one datagram. Returning len reports it as sent even when a
// full queue dropped it.
int bio_write(BIO* b, const char* data, int len) {
  auto* impl = static_cast<DtlsTransport::Impl*>(BIO_get_data(b));
  if (!impl || len < 0) return -1;
  impl->push_outgoing(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len));
  return len;
}

// Hands out one queued datagram per call. An empty queue sets the retry flag, so OpenSSL reports
// WANT_READ instead of an error. A datagram longer than len is cut to len and its tail is lost.
int bio_read(BIO* b, char* out, int len) {
  auto* impl = static_cast<DtlsTransport::Impl*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!impl || impl->incoming.empty()) {
    BIO_set_retry_read(b);
    return -1;
  }
  std::vector<uint8_t> dgram = std::move(impl->incoming.front());
  impl->incoming.pop_front();
  size_t n = std::min(dgram.size(), static_cast<size_t>(std::max(len, 0)));
  std::copy_n(dgram.data(), n, out);
  return static_cast<int>(n);
}

// Answers with the fixed link MTU and no overhead, tracks timer starts and stops, and returns 0
// for any other command.
long bio_ctrl(BIO* b, int cmd, long larg, void* parg) {
  (void)larg;
  auto* impl = static_cast<DtlsTransport::Impl*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return impl && !impl->incoming.empty() ? static_cast<long>(impl->incoming.front().size()) : 0;
    case BIO_CTRL_WPENDING:
      return 0;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return kLinkMtu;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 0;
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT: {
      if (!impl || !parg) return 1;
      auto* tv = static_cast<struct timeval*>(parg);
      // A zero timeval marks the timer as stopped.
      if (tv->tv_sec == 0 && tv->tv_usec == 0) {
        impl->deadline.reset();
        impl->openssl_deadline = nullptr;
      } else {
        // The deadline is measured from injected time using interval, the value timer_cb last set.
        impl->deadline = impl->now + impl->interval;
        if (impl->use_timer_pointer) impl->openssl_deadline = tv;
      }
      return 1;
    }
    default:
      return 0;
  }
}

// The data pointer is set later by the constructor; until then the callbacks see null and fail or
// return defaults.
int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  BIO_set_data(b, nullptr);
  return 1;
}

// Only the back pointer is cleared; the BIO does not own the Impl.
int bio_destroy(BIO* b) {
  BIO_set_data(b, nullptr);
  return 1;
}

// Built once on first use and never freed; function-local static initialisation is thread-safe.
BIO_METHOD* bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "webrtc dtls datagrams");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    return m;
  }();
  return method;
}

// A previous_us of 0 starts over at 1 s, and each later call doubles the interval up to 60 s,
// giving 1, 2, 4 ... 32, 60. In pointer mode OpenSSL gets the hour-long value; otherwise it gets
// the real interval in microseconds.
unsigned int timer_cb(SSL* ssl, unsigned int previous_us) {
  auto* impl = static_cast<DtlsTransport::Impl*>(SSL_get_app_data(ssl));
  // Without an Impl, OpenSSL gets a plain one-second timer.
  if (!impl) return 1000000;
  if (previous_us == 0) {
    impl->interval = kInitialRetransmit;
  } else {
    impl->interval = std::min(impl->interval * 2, kMaxRetransmit);
  }
  if (impl->use_timer_pointer) return kOpensslHiddenTimerUs;
  return static_cast<unsigned int>(std::chrono::duration_cast<std::chrono::microseconds>(impl->interval).count());
}

// Only the leaf certificate at depth 0 is judged, by its fingerprint, and certificates above it
// are passed. If the Impl cannot be found, the certificate is rejected.
int verify_cb(int preverify_ok, X509_STORE_CTX* store) {
  (void)preverify_ok;  // self-signed certificates are expected; identity is the fingerprint
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* impl = ssl ? static_cast<DtlsTransport::Impl*>(SSL_get_app_data(ssl)) : nullptr;
  if (!impl) return 0;
  impl->fingerprint_checked = true;
  impl->fingerprint_ok = impl->check_fingerprint(X509_STORE_CTX_get_current_cert(store));
  return impl->fingerprint_ok ? 1 : 0;
}

}  // namespace

// Checks the fingerprint again on the final peer certificate and then exports SRTP keys for the
// negotiated profile. The key length is 16 and the salt is 12 bytes for GCM or 14 for CM. With no
// SRTP profile, or an unrecognised one, the connection succeeds without keys.
void DtlsTransport::Impl::finish_handshake() {
  handshake_done = true;
  // The get1 variant takes a reference, which X509_free releases.
  X509* peer = SSL_get1_peer_certificate(ssl);
  bool ok = check_fingerprint(peer);
  X509_free(peer);
  if (!ok) {
    fail("DTLS certificate fingerprint mismatch");
    return;
  }
  if (const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl)) {
    size_t key_len = 16;
    size_t salt_len = 0;
    std::string name;
    if (profile->id == SRTP_AEAD_AES_128_GCM) {
      salt_len = 12;
      name = "SRTP_AEAD_AES_128_GCM";
    } else if (profile->id == SRTP_AES128_CM_SHA1_80) {
      salt_len = 14;
      name = "SRTP_AES128_CM_SHA1_80";
    }
    if (salt_len != 0) {
      std::vector<uint8_t> material(2 * (key_len + salt_len));
      static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
      if (SSL_export_keying_material(ssl, material.data(), material.size(), kLabel, sizeof kLabel - 1, nullptr,
                                     0, 0) == 1) {
        // client key | server key | client salt | server salt (RFC 5764 4.2)
        auto part = [&](size_t key_off, size_t salt_off) {
          std::vector<uint8_t> out(material.begin() + key_off, material.begin() + key_off + key_len);
          out.insert(out.end(), material.begin() + salt_off, material.begin() + salt_off + salt_len);
          return out;
        };
        // Example for SRTP_AES128_CM_SHA1_80 with 60 bytes: the client gets key bytes 0-15 plus
        // salt 32-45, and the server gets key 16-31 plus salt 46-59.
        std::vector<uint8_t> client = part(0, 2 * key_len);
        std::vector<uint8_t> server = part(key_len, 2 * key_len + salt_len);
        bool we_are_client = role == DtlsRole::Client;
        // Our own half goes first, chosen by role, and the peer's half second.
        keys = SrtpKeyMaterial{name, we_are_client ? client : server, we_are_client ? server : client};
      } else {
        fail("DTLS-SRTP keying material export failed: " + openssl_errors());
        return;
      }
    }
  }
  is_connected = true;
  dtls_logger()->info("DTLS connected ({}, {})", SSL_get_version(ssl), SSL_get_cipher_name(ssl));
}

// Reads until OpenSSL wants more input, storing each record as one entry and dropping records once
// app_in holds 512. A close_notify closes the transport without an error; any other failure goes
// through fail.
void DtlsTransport::Impl::read_application_data() {
  // Room for a maximum 16384-byte record plus a margin.
  std::vector<uint8_t> buf(16384 + 512);
  while (!is_closed) {
    ERR_clear_error();
    int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
    if (n > 0) {
      if (app_in.size() < kMaxQueuedDatagrams) app_in.emplace_back(buf.begin(), buf.begin() + n);
      continue;
    }
    int e = SSL_get_error(ssl, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
    if (e == SSL_ERROR_ZERO_RETURN) {
      dtls_logger()->info("DTLS close_notify from peer");
      is_closed = true;
      is_connected = false;
      deadline.reset();
      break;
    }
    fail("DTLS read failed: " + openssl_errors());
    break;
  }
}

// Steps the handshake while it is unfinished and then drains application data. It runs on start
// and after every accepted datagram.
void DtlsTransport::Impl::drive() {
  if (is_closed || !started) return;
  if (!handshake_done) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
      finish_handshake();
    } else {
      int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        // A rejection by verify_cb surfaces as a generic failure, so the flag selects the clearer
        // message.
        if (fingerprint_checked && !fingerprint_ok) {
          ERR_clear_error();
          fail("DTLS certificate fingerprint mismatch");
        } else {
          std::string text = openssl_errors();
          fail("DTLS handshake failed: " + (text.empty() ? std::string("error ") + std::to_string(e) : text));
        }
        return;
      }
    }
  }
  if (handshake_done && !is_closed) read_application_data();
  // Datagrams OpenSSL did not consume (e.g. after a failure) are of no further use.
  incoming.clear();
}

// Any setup failure ends in fail, leaving a closed transport whose error() explains it, and
// nothing is thrown. Only DTLS 1.2 is allowed, and verification demands a peer certificate, so
// verify_cb sees the peer's leaf.
DtlsTransport::DtlsTransport(std::shared_ptr<const Certificate> cert, DtlsRole role,
                             std::string remote_fingerprint_sha256)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.cert = std::move(cert);
  d.role = role;
  d.remote_fingerprint = std::move(remote_fingerprint_sha256);

  if (!d.cert) {
    d.fail("no local certificate");
    return;
  }
  d.ctx = SSL_CTX_new(DTLS_method());
  bool ok = d.ctx != nullptr;
  ok = ok && SSL_CTX_set_min_proto_version(d.ctx, DTLS1_2_VERSION) == 1;
  ok = ok && SSL_CTX_set_max_proto_version(d.ctx, DTLS1_2_VERSION) == 1;
  ok = ok && SSL_CTX_use_certificate(d.ctx, d.cert->x509()) == 1;
  ok = ok && SSL_CTX_use_PrivateKey(d.ctx, d.cert->pkey()) == 1;
  ok = ok && SSL_CTX_check_private_key(d.ctx) == 1;
  ok = ok && SSL_CTX_set_cipher_list(d.ctx, kCipherList) == 1;
  ok = ok && SSL_CTX_set1_groups_list(d.ctx, "X25519:P-256:P-384") == 1;
  ok = ok && SSL_CTX_set_tlsext_use_srtp(d.ctx, kSrtpProfiles) == 0;  // 0 is success here
  if (ok) {
    SSL_CTX_set_verify(d.ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_cb);
    // With NO_QUERY_MTU, OpenSSL uses the link MTU set below.
    SSL_CTX_set_options(d.ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    d.ssl = SSL_new(d.ctx);
    ok = d.ssl != nullptr;
  }
  if (ok) {
    d.bio = BIO_new(bio_method());
    ok = d.bio != nullptr;
  }
  if (!ok) {
    d.fail("DTLS setup failed: " + openssl_errors());
    return;
  }
  // The BIO data and the SSL app data both point at the Impl. Since impl_ holds it on the heap,
  // its address stays fixed for the transport's life.
  BIO_set_data(d.bio, &d);
  SSL_set_bio(d.ssl, d.bio, d.bio);  // ssl owns the BIO now (one reference for both directions)
  SSL_set_app_data(d.ssl, &d);
  DTLS_set_timer_cb(d.ssl, timer_cb);
  DTLS_set_link_mtu(d.ssl, kLinkMtu);
  if (role == DtlsRole::Client) {
    SSL_set_connect_state(d.ssl);
  } else {
    SSL_set_accept_state(d.ssl);
  }
}

// Detaches the BIO before ~Impl frees the SSL, so BIO callbacks made during that teardown see null
// and do nothing.
DtlsTransport::~DtlsTransport() {
  if (impl_ && impl_->bio) BIO_set_data(impl_->bio, nullptr);
}

// Runs only once; later calls, and calls after close, just advance time.
void DtlsTransport::start(Instant now) {
  Impl& d = *impl_;
  d.advance(now);
  if (d.started || d.is_closed) return;
  d.started = true;
  d.drive();  // client: ClientHello; server: nothing to read yet
}

void DtlsTransport::handle_datagram(Instant now, std::span<const uint8_t> datagram) {
  Impl& d = *impl_;
  d.advance(now);
  // Empty or oversized datagrams, and those with no acceptable record, are dropped without raising
  // an error.
  if (d.is_closed || datagram.empty() || datagram.size() > kMaxDatagram) return;
  std::vector<uint8_t> records = filter_dtls_records(datagram);
  if (records.empty()) return;
  if (!d.started) {
    // A ClientHello can arrive before start() on the passive side; it starts the handshake.
    if (d.role == DtlsRole::Client) return;
    d.started = true;
  }
  // Only the filtered records reach OpenSSL, queued as one datagram.
  d.incoming.push_back(std::move(records));
  d.drive();
}

// Does nothing until our injected deadline has passed.
void DtlsTransport::handle_timeout(Instant now) {
  Impl& d = *impl_;
  d.advance(now);
  if (d.is_closed || !d.deadline || d.now < *d.deadline) return;
  if (d.openssl_deadline) {
    // Mark OpenSSL's own deadline as passed (see the note at the top).
    d.openssl_deadline->tv_sec = 1;
    d.openssl_deadline->tv_usec = 0;
  }
  ERR_clear_error();
  // DTLSv1_handle_timeout returns 1 after retransmitting, 0 when no timer was due and a negative
  // value on failure.
  int r = DTLSv1_handle_timeout(d.ssl);
  if (r < 0) {
    d.fail("DTLS handshake timed out: " + openssl_errors());
    return;
  }
  // A retransmission restarts the timer and moves the deadline forward. If the deadline is still
  // in the past, OpenSSL did not act yet.
  if (r == 0 && d.deadline && d.now >= *d.deadline) {
    // OpenSSL's wall clock has not reached its deadline yet: look again shortly.
    d.deadline = d.now + kRetryWhenWallClockBehind;
  }
}

std::optional<Instant> DtlsTransport::next_timeout() const {
  if (impl_->is_closed) return std::nullopt;
  return impl_->deadline;
}

// Hands over the queue and empties it; the caller sends the datagrams in order.
std::vector<std::vector<uint8_t>> DtlsTransport::poll_outgoing() { return std::exchange(impl_->outgoing, {}); }

bool DtlsTransport::connected() const { return impl_->is_connected && !impl_->is_closed; }

bool DtlsTransport::closed() const { return impl_->is_closed; }

const std::optional<std::string>& DtlsTransport::error() const { return impl_->err; }

// Accepts 1 to 16384 bytes, and only while connected. WANT_READ and WANT_WRITE return false
// without closing, while SSL and syscall errors close the transport.
bool DtlsTransport::send_application_data(std::span<const uint8_t> data) {
  Impl& d = *impl_;
  if (!connected() || data.empty() || data.size() > 16384) return false;
  ERR_clear_error();
  int n = SSL_write(d.ssl, data.data(), static_cast<int>(data.size()));
  if (n == static_cast<int>(data.size())) return true;
  int e = SSL_get_error(d.ssl, n);
  if (e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL) d.fail("DTLS write failed: " + openssl_errors());
  return false;
}

std::vector<std::vector<uint8_t>> DtlsTransport::poll_application_data() {
  return std::exchange(impl_->app_in, {});
}

// Keys are withheld until connected and after close.
std::optional<SrtpKeyMaterial> DtlsTransport::srtp_keys() const {
  if (!connected()) return std::nullopt;
  return impl_->keys;
}

// Sends close_notify only after a completed handshake and discards the result of SSL_shutdown. A
// close made here records no error.
void DtlsTransport::close() {
  Impl& d = *impl_;
  if (d.is_closed) return;
  if (d.ssl && d.handshake_done) {
    ERR_clear_error();
    SSL_shutdown(d.ssl);
    ERR_clear_error();
  }
  d.is_closed = true;
  d.is_connected = false;
  d.deadline.reset();
}

DtlsRole DtlsTransport::role() const { return impl_->role; }

}  // namespace webrtc
