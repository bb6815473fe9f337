// TlsConn: a Conn that speaks TLS over a TcpConn (OpenSSL on the non-blocking socket).
//
// The handshake runs on the first read or write (whichever comes first; the other waits for it).
// One read and one write may be outstanding at a time. A read deadline is enforced by closing the
// connection, because a cancelled TLS operation leaves the stream unusable anyway.
//
// Built for bulk data: one system call reads many records into a large buffer of ours, from which
// OpenSSL takes them record by record; a write encrypts all its records into one output buffer that
// goes out in one send (a gathered write encrypts its pieces in place), and the
// cipher order puts AES-128-GCM first where the CPU has AES instructions (ChaCha20 otherwise).
#pragma once

#include <memory>
#include <string>

#include <openssl/types.h>

#include "kiv/net/conn.h"

namespace kiv {

struct TlsClientOptions {
  // Sent as server name indication when it is a DNS name (not for IP literals or "").
  std::string server_name;
};

// Client side: accepts any server certificate, offers no ALPN, library-default versions/ciphers.
// lower must be a TcpConn (its socket is taken over).
vorlo::Result<ConnPtr> NewTlsClientConn(ConnPtr lower, const TlsClientOptions& opts);

// A certificate and key in PEM form.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// A fresh self-signed certificate (EC P-256) for the given common name.
vorlo::Result<TlsIdentity> GenerateSelfSigned(const std::string& common_name);

// Server side, presenting identity. lower must be a TcpConn.
vorlo::Result<ConnPtr> NewTlsServerConn(ConnPtr lower, const TlsIdentity& identity);

// A server context for identity with our cipher order, to share between the
// connections of a listener; nullptr with *error set on failure.
std::shared_ptr<SSL_CTX> NewTlsServerContext(const TlsIdentity& identity, std::string* error);
// Server side over a context of the caller's (NewTlsServerContext, or one tuned with
// PreferFastCiphers).
vorlo::Result<ConnPtr> NewTlsServerConn(ConnPtr lower, std::shared_ptr<SSL_CTX> ctx);
// Applies our cipher order and record reading settings to a context.
void PreferFastCiphers(SSL_CTX* ctx);

// The negotiated cipher suite of a TLS connection made here ("" for other Conns or before the
// handshake), e.g. "TLS_AES_128_GCM_SHA256".
std::string TlsCipherName(const ConnPtr& conn);
// Whether this CPU has AES instructions (and so which suite we put first).
bool TlsHasAesInstructions();

}  // namespace kiv
