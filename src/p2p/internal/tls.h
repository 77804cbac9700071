// TLS credentials for the direct link. The link's TLS only encrypts and frames QUIC: the host's
// certificate is made afresh for every accept and nobody verifies it, because the code-keyed handshake
// run next over the link authenticates both ends.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>

#include "core/result.h"

namespace corvane::p2p {

struct TlsCreds {
  gnutls_certificate_credentials_t cred = nullptr;
  ~TlsCreds();
};

// A new ECDSA P-256 key and a self-signed certificate: serial 1, no subject, valid from one hour
// before to 24 hours after now.
Result<std::shared_ptr<TlsCreds>> MakeServerCreds();
// Credentials for a client that accepts any server certificate.
Result<std::shared_ptr<TlsCreds>> MakeClientCreds();

}  // namespace corvane::p2p
