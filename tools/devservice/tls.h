// TLS for the tunnel server: a self-signed certificate made at start. The connections themselves
// are the engine's TLS connections (kiv::NewTlsServerConn over this context).
#pragma once

#include <memory>
#include <string>

#include <openssl/types.h>

namespace devservice {

// A server context with a fresh self-signed certificate (ECDSA P-256, CN vorlo-devservice, SAN
// localhost, 127.0.0.1 and ::1), TLS 1.2 at least, with the engine's cipher order. Sets
// *fingerprint to the certificate's SHA-256 in hex. nullptr with an error text on failure.
std::shared_ptr<SSL_CTX> MakeServerTLS(std::string* fingerprint, std::string* error);

}  // namespace devservice
