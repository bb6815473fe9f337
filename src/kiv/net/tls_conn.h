// TlsConn: a Conn that speaks TLS over a TcpConn (Asio SSL over OpenSSL).
//
// The handshake runs on the first read or write (whichever comes first; the other waits for it).
// One read and one write may be outstanding at a time. A read deadline is enforced by closing the
// connection, because a cancelled TLS operation leaves the stream unusable anyway.
#pragma once

#include <memory>
#include <string>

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

}  // namespace kiv
