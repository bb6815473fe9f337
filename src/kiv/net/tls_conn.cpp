#include "kiv/net/tls_conn.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/format.h"
#include "kiv/net/addr.h"
#include "kiv/net/tcp_conn.h"

namespace kiv {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

class TlsConn : public Conn, public std::enable_shared_from_this<TlsConn> {
 public:
  TlsConn(tcp::socket socket, std::shared_ptr<ssl::context> ctx, ssl::stream_base::handshake_type type,
          std::string local, std::string remote)
      : ctx_(std::move(ctx)),
        stream_(std::move(socket), *ctx_),
        type_(type),
        executor_(stream_.get_executor()),
        deadline_timer_(executor_),
        hs_timer_(executor_, std::chrono::steady_clock::time_point::max()),
        local_(std::move(local)),
        remote_(std::move(remote)) {}

  ~TlsConn() override {
    boost::system::error_code ec;
    stream_.lowest_layer().close(ec);
  }

  SSL* NativeHandle() { return stream_.native_handle(); }

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto self = shared_from_this();
    if (closed_) co_return timed_out_ ? TimeoutError() : vorlo::Wrapf("read: %w", vorlo::ErrClosed);
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) co_return TimeoutError();
    read_pending_ = true;
    ArmDeadline();
    auto hs = co_await Handshake();
    if (!hs) {
      read_pending_ = false;
      co_return hs.error();
    }
    if (buf.empty()) {
      read_pending_ = false;
      co_return size_t{0};
    }
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    read_pending_ = false;
    deadline_timer_.cancel();
    if (n > 0) co_return n;
    if (timed_out_) co_return TimeoutError();
    if (!ec || ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return vorlo::ErrEOF;
    co_return FromAsioError(ec, "read", closed_);
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override {
    auto self = shared_from_this();
    if (closed_) co_return vorlo::Wrapf("write: %w", vorlo::ErrClosed);
    auto hs = co_await Handshake();
    if (!hs) co_return hs.error();
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return FromAsioError(ec, "write", closed_);
    co_return n;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    deadline_timer_.cancel();
    hs_timer_.cancel();
    boost::system::error_code ec;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream_.lowest_layer().close(ec);
  }

  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> d) override {
    deadline_ = d;
    if (read_pending_) ArmDeadline();
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  asio::any_io_executor GetExecutor() const override { return executor_; }

 private:
  enum class Hs { kNone, kRunning, kDone, kFailed };

  asio::awaitable<Result<void>> Handshake() {
    while (hs_ == Hs::kRunning) {
      auto [ec] = co_await hs_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    if (hs_ == Hs::kDone) co_return Result<void>();
    if (hs_ == Hs::kFailed) co_return hs_err_;
    hs_ = Hs::kRunning;
    auto [ec] = co_await stream_.async_handshake(type_, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      hs_ = Hs::kFailed;
      if (timed_out_) {
        hs_err_ = TimeoutError();
      } else if (closed_) {
        hs_err_ = vorlo::Wrapf("tls handshake: %w", vorlo::ErrClosed);
      } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        hs_err_ = vorlo::ErrEOF;
      } else {
        hs_err_ = vorlo::Errorf("tls handshake: %s", ec.message());
      }
    } else {
      hs_ = Hs::kDone;
    }
    hs_timer_.cancel();
    if (hs_ == Hs::kFailed) co_return hs_err_;
    co_return Result<void>();
  }

  void ArmDeadline() {
    deadline_timer_.cancel();
    if (!deadline_) return;
    deadline_timer_.expires_at(*deadline_);
    std::weak_ptr<TlsConn> weak = weak_from_this();
    deadline_timer_.async_wait([weak](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || !self->read_pending_) return;
      // A TLS read cannot be cancelled and resumed: the deadline ends the connection.
      self->timed_out_ = true;
      self->Close();
    });
  }

  std::shared_ptr<ssl::context> ctx_;
  ssl::stream<tcp::socket> stream_;
  ssl::stream_base::handshake_type type_;
  asio::any_io_executor executor_;
  asio::steady_timer deadline_timer_;
  asio::steady_timer hs_timer_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string local_, remote_;
  Hs hs_ = Hs::kNone;
  Error hs_err_;
  bool closed_ = false;
  bool read_pending_ = false;
  bool timed_out_ = false;
};

Result<tcp::socket> TakeSocket(const ConnPtr& lower) {
  auto tcpc = std::dynamic_pointer_cast<TcpConn>(lower);
  if (!tcpc) return vorlo::Error::New("tls: the underlying connection is not a TCP connection");
  return std::move(tcpc->Socket());
}

}  // namespace

Result<ConnPtr> NewTlsClientConn(ConnPtr lower, const TlsClientOptions& opts) {
  auto sock = TakeSocket(lower);
  if (!sock) return sock.error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  // No trusted authorities and no verification: any server certificate is accepted.
  ctx->set_verify_mode(ssl::verify_none);
  auto conn = std::make_shared<TlsConn>(std::move(*sock), ctx, ssl::stream_base::client,
                                        lower->LocalAddr(), lower->RemoteAddr());
  if (!opts.server_name.empty() && !IsIPLiteral(opts.server_name)) {
    if (SSL_set_tlsext_host_name(conn->NativeHandle(), opts.server_name.c_str()) != 1) {
      return vorlo::Errorf("tls: cannot set server name %q", opts.server_name);
    }
  }
  return ConnPtr(conn);
}

Result<ConnPtr> NewTlsServerConn(ConnPtr lower, const TlsIdentity& identity) {
  auto sock = TakeSocket(lower);
  if (!sock) return sock.error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->use_certificate_chain(asio::buffer(identity.cert_pem), ec);
  if (!ec) ctx->use_private_key(asio::buffer(identity.key_pem), ssl::context::pem, ec);
  if (ec) return vorlo::Errorf("tls: load identity: %s", ec.message());
  auto conn = std::make_shared<TlsConn>(std::move(*sock), ctx, ssl::stream_base::server,
                                        lower->LocalAddr(), lower->RemoteAddr());
  return ConnPtr(conn);
}

Result<TlsIdentity> GenerateSelfSigned(const std::string& common_name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return vorlo::Error::New("tls: key generation failed");
  X509* cert = X509_new();
  TlsIdentity out;
  bool ok = cert != nullptr;
  if (ok) {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3650L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    ok = X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    out.cert_pem.assign(p, size_t(n));
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    n = BIO_get_mem_data(b, &p);
    out.key_pem.assign(p, size_t(n));
    BIO_free(b);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return vorlo::Error::New("tls: certificate generation failed");
  return out;
}

}  // namespace kiv
