#pragma once
// DTLS 1.2 over memory buffers: datagrams in, datagrams out, time passed in.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "webrtc/certificate.h"
#include "webrtc/time.h"

namespace webrtc {

enum class DtlsRole { Client, Server };  // Client = we are "setup:active"

struct SrtpKeyMaterial {
  std::string profile;  // "SRTP_AES128_CM_SHA1_80" or "SRTP_AEAD_AES_128_GCM"
  std::vector<uint8_t> local_key_salt, remote_key_salt;  // key||salt for our sending and for receiving
};

// Walks the DTLS records of one datagram and keeps only those that can be valid: complete, a known content
// type, a DTLS version, and no application data in epoch 0. Empty when nothing is left.
std::vector<uint8_t> filter_dtls_records(std::span<const uint8_t> datagram);

class DtlsTransport {
 public:
  DtlsTransport(std::shared_ptr<const Certificate> cert, DtlsRole role, std::string remote_fingerprint_sha256);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  void start(Instant now);  // client: sends ClientHello; server: waits for it
  void handle_datagram(Instant now, std::span<const uint8_t> datagram);  // one UDP datagram of DTLS records
  void handle_timeout(Instant now);
  std::optional<Instant> next_timeout() const;  // retransmission deadline, if any
  std::vector<std::vector<uint8_t>> poll_outgoing();  // datagrams to send to the peer, in order
  bool connected() const;  // handshake done and fingerprint verified
  bool closed() const;     // peer sent close_notify, or fatal error
  const std::optional<std::string>& error() const;  // fatal error text (e.g. fingerprint mismatch)
  bool send_application_data(std::span<const uint8_t> data);  // one SCTP packet -> one DTLS record
  std::vector<std::vector<uint8_t>> poll_application_data();  // received SCTP packets
  std::optional<SrtpKeyMaterial> srtp_keys() const;  // after connected (use_srtp extension)

  // Sends close_notify (queued in poll_outgoing) and marks the transport closed.
  void close();

  DtlsRole role() const;

 struct Impl;  // implementation detail (also reached from OpenSSL callbacks)

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace webrtc
