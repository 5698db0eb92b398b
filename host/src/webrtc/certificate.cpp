/*
 * Creates a self-signed ECDSA P-256 certificate and computes and compares SHA-256 fingerprints.
 * generate holds the key and certificate in unique_ptr wrappers, so every failing step frees them.
 * It computes the fingerprint once from the DER encoding and only then hands raw ownership to a
 * Certificate, whose destructor frees both. fingerprints_equal compares that stored form with the
 * text a peer supplies.
 */
#include "webrtc/certificate.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cctype>

#include "core/log.h"

namespace webrtc {

namespace {

// These deleters let unique_ptr free the OpenSSL objects on every early return in generate.
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace

// Each digest byte becomes two upper-case hex digits, and the pairs are joined by ':'. A 32-byte
// SHA-256 digest gives 95 characters. An empty result means the digest call failed.
std::string sha256_fingerprint(const unsigned char* der, size_t len) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(der, len, digest, &digest_len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(digest_len * 3);
  for (unsigned int i = 0; i < digest_len; ++i) {
    if (i != 0) out.push_back(':');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

// Both inputs are trimmed of surrounding whitespace and then compared byte by byte after
// upper-casing.
bool fingerprints_equal(std::string_view a, std::string_view b) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  a = trim(a);
  b = trim(b);
  // An empty side never matches, so two blank fingerprints do not compare equal.
  if (a.empty() || a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<const Certificate> Certificate::generate() {
  auto log = core::log::get("webrtc::certificate");
  // The same key is later placed in the certificate as its public key and used to sign it.
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_EC_gen("P-256"));
  if (!key) {
    log->error("ECDSA P-256 key generation failed");
    return nullptr;
  }
  std::unique_ptr<X509, X509Deleter> x509(X509_new());
  if (!x509) return nullptr;

  // Version value 2 denotes an X.509 v3 certificate.
  bool ok = X509_set_version(x509.get(), 2) == 1;
  // Random positive 63-bit serial number.
  unsigned char serial_bytes[8];
  ok = ok && RAND_bytes(serial_bytes, sizeof serial_bytes) == 1;
  // Clearing the top bit keeps the serial positive when read as a big-endian integer.
  serial_bytes[0] &= 0x7f;
  BIGNUM* serial_bn = ok ? BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr) : nullptr;
  // serial_bn is freed right after the copy; BN_free accepts null, so this also holds when
  // conversion failed.
  ok = ok && serial_bn != nullptr && BN_to_ASN1_INTEGER(serial_bn, X509_get_serialNumber(x509.get())) != nullptr;
  BN_free(serial_bn);
  // Valid from a day ago (clock skew) for thirty days.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(x509.get()), -24L * 3600) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(x509.get()), 30L * 24 * 3600) != nullptr;
  X509_NAME* name = X509_get_subject_name(x509.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("vexlor-host"), -1, -1, 0) == 1;
  // Issuer and subject are the same name, because the certificate signs itself with its own key.
  ok = ok && X509_set_issuer_name(x509.get(), name) == 1;
  ok = ok && X509_set_pubkey(x509.get(), key.get()) == 1;
  ok = ok && X509_sign(x509.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) {
    log->error("self-signed certificate creation failed");
    return nullptr;
  }

  unsigned char* der = nullptr;
  // Given a null output pointer, i2d_X509 allocates the buffer, which is released with
  // OPENSSL_free once hashed.
  int der_len = i2d_X509(x509.get(), &der);
  if (der_len <= 0) return nullptr;
  std::string fingerprint = sha256_fingerprint(der, static_cast<size_t>(der_len));
  OPENSSL_free(der);
  if (fingerprint.empty()) return nullptr;

  // The constructor is private, so make_shared could not reach it. The raw handles move into the
  // object, which now owns and frees them.
  std::shared_ptr<Certificate> cert(new Certificate());
  cert->x509_ = x509.release();
  cert->pkey_ = key.release();
  cert->fingerprint_ = std::move(fingerprint);
  return cert;
}

std::string Certificate::fingerprint_sha256() const { return fingerprint_; }

Certificate::~Certificate() {
  X509_free(x509_);
  EVP_PKEY_free(pkey_);
}

}  // namespace webrtc
