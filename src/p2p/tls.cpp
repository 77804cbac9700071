/*
 * Builds GnuTLS certificate credentials for the two ends of a connection. The server side makes a
 * fresh P-256 key and a self-signed certificate in memory on each call, while the client side gets
 * credentials with nothing loaded into them. TlsCreds owns the GnuTLS handle and frees it when the
 * last shared_ptr goes; failures return as Internal errors through tlsError.
 */
#include "p2p/internal/tls.h"

#include <gnutls/x509.h>

#include <ctime>

namespace corvane::p2p {

namespace {
Error tlsError(const char* what, int rv) { return Internal(std::string("p2p tls: ") + what + ": " + gnutls_strerror(rv)); }
}  // namespace

TlsCreds::~TlsCreds() {
  if (cred) gnutls_certificate_free_credentials(cred);
}

Result<std::shared_ptr<TlsCreds>> MakeServerCreds() {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Holds references, so it sees handles assigned after its construction and releases them on
  // every return path; handles still null are skipped.
  struct Free {
    gnutls_x509_privkey_t& k;
    gnutls_x509_crt_t& c;
    ~Free() {
      if (c) gnutls_x509_crt_deinit(c);
      if (k) gnutls_x509_privkey_deinit(k);
    }
  } free{key, crt};
  int rv = gnutls_x509_privkey_init(&key);
  if (rv < 0) return tlsError("key", rv);
  rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv < 0) return tlsError("key", rv);
  rv = gnutls_x509_crt_init(&crt);
  if (rv < 0) return tlsError("certificate", rv);
  const unsigned char serial[1] = {1};
  time_t now = time(nullptr);
  // The chain stops at the first failure and leaves its code in rv. Signing comes last because the
  // signature covers every field set before it.
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0 || (rv = gnutls_x509_crt_set_serial(crt, serial, 1)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, now - 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, now + 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt, key)) < 0 || (rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0)) < 0) {
    return tlsError("certificate", rv);
  }
  auto c = std::make_shared<TlsCreds>();
  if ((rv = gnutls_certificate_allocate_credentials(&c->cred)) < 0) return tlsError("credentials", rv);
  // The credentials keep their own copies, so Free can release crt and key on return.
  if ((rv = gnutls_certificate_set_x509_key(c->cred, &crt, 1, key)) < 0) return tlsError("credentials", rv);
  return c;
}

Result<std::shared_ptr<TlsCreds>> MakeClientCreds() {
  auto c = std::make_shared<TlsCreds>();
  int rv = gnutls_certificate_allocate_credentials(&c->cred);
  if (rv < 0) return tlsError("credentials", rv);
  return c;
}

}  // namespace corvane::p2p
