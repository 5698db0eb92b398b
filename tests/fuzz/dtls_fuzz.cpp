// libFuzzer entry for DTLS input: the record filter, then a listening transport fed the datagram.
#include <cstddef>
#include <cstdint>
#include <span>

#include "webrtc/dtls_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  (void)webrtc::filter_dtls_records(input);
  static auto cert = webrtc::Certificate::generate();
  static const std::string fingerprint = cert->fingerprint_sha256();
  webrtc::Instant now = webrtc::Instant{} + std::chrono::seconds(1);
  webrtc::DtlsTransport server(cert, webrtc::DtlsRole::Server, fingerprint);
  server.start(now);
  server.handle_datagram(now, input);
  server.handle_timeout(now + std::chrono::seconds(2));
  (void)server.poll_outgoing();
  (void)server.poll_application_data();
  return 0;
}
