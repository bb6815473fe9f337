#include "tls.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/format.h"
#include "kiv/net/tls_conn.h"
#include "util.h"

namespace devservice {

using asio::ip::tcp;
using vorlo::Error;
using vorlo::Result;

namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::string EndpointText(const tcp::endpoint& ep) {
  return kiv::JoinHostPort(ep.address().to_string(), ep.port());
}

}  // namespace

std::shared_ptr<asio::ssl::context> MakeServerTLS(std::string* fingerprint, std::string* error) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  if (!key || !cert) {
    *error = "cannot make a key for the tunnel server certificate";
    return nullptr;
  }
  std::string serial = RandomBytes(16);
  serial[0] = static_cast<char>(serial[0] & 0x7f);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 16, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_set_version(cert.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vorlo-devservice"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (!AddExt(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") ||
      !AddExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    *error = "cannot sign the tunnel server certificate";
    return nullptr;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  X509_digest(cert.get(), EVP_sha256(), md, &md_len);
  *fingerprint = vorlo::HexEncode(std::string_view(reinterpret_cast<char*>(md), md_len));

  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  kiv::PreferFastCiphers(native);
  if (SSL_CTX_use_certificate(native, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    *error = "cannot load the tunnel server certificate";
    return nullptr;
  }
  return ctx;
}

std::shared_ptr<asio::ssl::context> MakeClientTLS() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_verify_mode(asio::ssl::verify_none);
  return ctx;
}

TlsConn::TlsConn(tcp::socket sock, asio::ssl::context& ctx)
    : executor_(sock.get_executor()),
      stream_(std::move(sock), ctx),
      deadline_timer_(executor_) {
  boost::system::error_code ec;
  auto l = stream_.next_layer().local_endpoint(ec);
  if (!ec) local_ = EndpointText(l);
  auto r = stream_.next_layer().remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(r);
}

asio::awaitable<Result<void>> TlsConn::Handshake(asio::ssl::stream_base::handshake_type role,
                                                 std::chrono::steady_clock::duration timeout) {
  SetReadDeadline(std::chrono::steady_clock::now() + timeout);
  auto [ec] = co_await stream_.async_handshake(role, asio::as_tuple(asio::use_awaitable));
  SetReadDeadline(std::nullopt);
  if (ec) {
    Close();
    co_return deadline_passed_ ? Error::New("TLS handshake timed out")
                               : Error::New("TLS handshake: " + ec.message());
  }
  co_return Result<void>();
}

asio::awaitable<Result<size_t>> TlsConn::ReadSome(std::span<uint8_t> buf) {
  if (closed_) co_return deadline_passed_ ? vorlo::ErrDeadlineExceeded : vorlo::ErrClosed;
  if (buf.empty()) co_return size_t{0};
  auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  if (n > 0) co_return n;
  if (deadline_passed_) co_return vorlo::ErrDeadlineExceeded;
  if (closed_) co_return vorlo::ErrClosed;
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
      ec == asio::error::connection_reset) {
    co_return vorlo::ErrEOF;
  }
  co_return Error::New("tls read: " + ec.message());
}

asio::awaitable<Result<size_t>> TlsConn::Write(std::span<const uint8_t> data) {
  if (closed_) co_return vorlo::ErrClosed;
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (closed_) co_return vorlo::ErrClosed;
    co_return Error::New("tls write: " + ec.message());
  }
  co_return n;
}

void TlsConn::Close() {
  if (closed_) return;
  closed_ = true;
  deadline_timer_.cancel();
  boost::system::error_code ec;
  stream_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  stream_.next_layer().close(ec);
}

void TlsConn::SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  deadline_timer_.cancel();
  if (!deadline || closed_) return;
  deadline_timer_.expires_at(*deadline);
  std::weak_ptr<TlsConn> weak = weak_from_this();
  deadline_timer_.async_wait([weak, this](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    deadline_passed_ = true;
    Close();
  });
}

}  // namespace devservice
