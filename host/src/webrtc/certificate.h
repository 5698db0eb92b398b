#pragma once
// Self-signed ECDSA P-256 certificate used as our DTLS identity; made once at start and shared.

#include <memory>
#include <string>
#include <string_view>

struct x509_st;
struct evp_pkey_st;

namespace webrtc {

struct Certificate {
  // New key pair and self-signed certificate; nullptr when OpenSSL fails.
  static std::shared_ptr<const Certificate> generate();

  // "AB:CD:..." upper-case hex pairs of the SHA-256 digest of the DER certificate.
  std::string fingerprint_sha256() const;

  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // OpenSSL handles (X509*, EVP_PKEY*), owned by this object.
  x509_st* x509() const { return x509_; }
  evp_pkey_st* pkey() const { return pkey_; }

 private:
  Certificate() = default;
  x509_st* x509_ = nullptr;
  evp_pkey_st* pkey_ = nullptr;
  std::string fingerprint_;
};

// Upper-case colon-separated SHA-256 fingerprint of a DER blob ("AB:CD:...").
std::string sha256_fingerprint(const unsigned char* der, size_t len);

// Compares two fingerprints ignoring case and surrounding blanks.
bool fingerprints_equal(std::string_view a, std::string_view b);

}  // namespace webrtc
