#include "kiv/net/tls_conn.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/format.h"
#include "kiv/net/addr.h"
#include "kiv/net/tcp_conn.h"

namespace kiv {

using tcp = asio::ip::tcp;

namespace {

// The socket is read into a buffer of ours of this size, so one system call brings in many
// records, and OpenSSL takes each record from it as it asks (a header, then the body). OpenSSL's own
// read-ahead would do the batching too, but it moves the unread rest of its buffer to the front for
// every record it takes: with a large buffer that costs several copies of every byte.
constexpr size_t kInputBufferLen = 256 * 1024;
// A TLS record header: type, version, length (2 bytes).
constexpr size_t kRecordHeaderLen = 5;

bool HaveAesInstructions() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#else
  return true;  // other targets we build for have AES in hardware
#endif
}

// TLS 1.3 suites in our order of preference: AES-128-GCM is the cheapest per byte where the CPU
// has AES instructions (OpenSSL's default puts AES-256 first); without them ChaCha20 is.
const char* CipherSuites() {
  return HaveAesInstructions()
             ? "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256"
             : "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
}
const char* CipherList() {
  return HaveAesInstructions()
             ? "ECDHE+AESGCM+AES128:ECDHE+AESGCM:ECDHE+CHACHA20:DEFAULT"
             : "ECDHE+CHACHA20:ECDHE+AESGCM+AES128:ECDHE+AESGCM:DEFAULT";
}

void Tune(SSL_CTX* ctx) {
  SSL_CTX_set_ciphersuites(ctx, CipherSuites());
  SSL_CTX_set_cipher_list(ctx, CipherList());
  SSL_CTX_set_read_ahead(ctx, 0);
}

std::string SslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

class TlsConn;

// The write side of the TLS object: records land in the connection's own output buffer, so that
// one send carries every record of a write (a stock socket BIO sends each record on its own).
BIO_METHOD* OutputMethod();
// The read side: OpenSSL takes its bytes from the connection's input buffer, which the
// connection refills from the socket when OpenSSL finds it dry.
BIO_METHOD* InputMethod();

class TlsConn : public Conn, public std::enable_shared_from_this<TlsConn> {
 public:
  TlsConn(tcp::socket socket, std::shared_ptr<SSL_CTX> ctx, bool server, std::string local,
          std::string remote)
      : ctx_(std::move(ctx)),
        socket_(std::move(socket)),
        server_(server),
        executor_(socket_.get_executor()),
        deadline_timer_(executor_),
        hs_timer_(executor_, std::chrono::steady_clock::time_point::max()),
        flush_timer_(executor_, std::chrono::steady_clock::time_point::max()),
        local_(std::move(local)),
        remote_(std::move(remote)) {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    ssl_ = SSL_new(ctx_.get());
    if (ssl_ == nullptr) return;
    SSL_set0_rbio(ssl_, NewBio(InputMethod()));
    SSL_set0_wbio(ssl_, NewBio(OutputMethod()));
    if (server_) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
    }
  }

  ~TlsConn() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
    boost::system::error_code ec;
    socket_.close(ec);
  }

  bool Ok() const { return ssl_ != nullptr; }
  // A BIO of one of our methods, bound to this connection.
  BIO* NewBio(BIO_METHOD* method) {
    BIO* b = BIO_new(method);
    BIO_set_data(b, this);
    BIO_set_init(b, 1);
    return b;
  }
  SSL* NativeHandle() { return ssl_; }

  // Called by the output BIO: appends one or more records.
  void Append(const char* data, int len) { out_.insert(out_.end(), data, data + len); }
  size_t Pending() const { return out_.size(); }

  // Called by the input BIO: up to len bytes from the input buffer. 0 is the peer's end of
  // stream; -1 with *retry is "nothing yet" (the caller refills the buffer with FillInput).
  int Take(char* data, int len, bool* retry) {
    *retry = false;
    if (in_pos_ == in_end_) {
      if (in_failed_) return -1;
      if (in_eof_) return 0;
      *retry = true;
      return -1;
    }
    size_t take = std::min(size_t(len), in_end_ - in_pos_);
    std::memcpy(data, in_.data() + in_pos_, take);
    in_pos_ += take;
    return int(take);
  }
  // Reads what the socket has into the input buffer, waiting for it if need be. The event loop's
  // own read: it waits on the descriptor as registered, where a readiness wait would register it
  // again each time (a system call and a spurious wake-up per wait). OpenSSL asks for more only
  // once it has taken everything buffered (Take says "retry" only then), so the buffer is refilled
  // from its start.
  asio::awaitable<boost::system::error_code> FillInput() {
    if (in_.empty()) in_.resize(kInputBufferLen);
    in_pos_ = 0;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_.data(), in_.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    in_end_ = n;
    if (ec == asio::error::eof) {
      in_eof_ = true;  // OpenSSL learns it from the input BIO
      ec = {};
    } else if (ec && ec != asio::error::operation_aborted) {
      in_failed_ = true;  // a failed socket reads as a failed BIO, as OpenSSL's own does
      ec = {};
    }
    co_return ec;
  }
  size_t InputBuffered() const { return in_end_ - in_pos_; }
  // Whether the input buffer holds at least one whole record (so a read needs no system call).
  bool WholeRecordBuffered() const {
    size_t avail = in_end_ - in_pos_;
    if (avail < kRecordHeaderLen) return false;
    const uint8_t* h = in_.data() + in_pos_;
    return avail >= kRecordHeaderLen + ((size_t(h[3]) << 8) | h[4]);
  }

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto self = shared_from_this();
    if (closed_) co_return timed_out_ ? TimeoutError() : vorlo::Wrapf("read: %w", vorlo::ErrClosed);
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) co_return TimeoutError();
    read_pending_ = true;
    ArmDeadline();
    auto r = co_await DoRead(buf);
    read_pending_ = false;
    deadline_timer_.cancel();
    co_return r;
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override {
    auto self = shared_from_this();
    if (closed_) co_return vorlo::Wrapf("write: %w", vorlo::ErrClosed);
    auto hs = co_await Handshake();
    if (!hs) co_return hs.error();
    const std::span<const uint8_t> one[] = {data};
    co_return co_await WriteGather(one);
  }

  // Once the handshake is done every piece is encrypted before the first suspension (the records
  // wait in the output buffer), so nothing is copied into a joined buffer first. A small piece
  // becomes a record of its own: callers join small pieces themselves.
  asio::awaitable<Result<size_t>> WriteGather(std::span<const std::span<const uint8_t>> pieces) override {
    if (hs_ != Hs::kDone) co_return co_await Conn::WriteGather(pieces);
    auto self = shared_from_this();
    if (closed_) co_return vorlo::Wrapf("write: %w", vorlo::ErrClosed);
    if (write_err_) co_return write_err_;
    size_t total = 0;
    for (const auto& p : pieces) {
      if (p.empty()) continue;
      ERR_clear_error();
      size_t n = 0;
      if (SSL_write_ex(ssl_, p.data(), p.size(), &n) != 1 || n != p.size()) {
        write_err_ = vorlo::Errorf("write: tls: %s", SslErrorText());
        co_return write_err_;
      }
      total += n;
    }
    auto f = co_await Flush();
    if (!f) co_return f.error();
    co_return total;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    deadline_timer_.cancel();
    hs_timer_.cancel();
    flush_timer_.cancel();
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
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

  asio::awaitable<Result<size_t>> DoRead(std::span<uint8_t> buf) {
    auto hs = co_await Handshake();
    if (!hs) co_return hs.error();
    if (buf.empty()) co_return size_t{0};
    size_t total = 0;
    for (;;) {
      if (closed_) co_return timed_out_ ? TimeoutError() : vorlo::Wrapf("read: %w", vorlo::ErrClosed);
      ERR_clear_error();
      size_t n = 0;
      int ok = SSL_read_ex(ssl_, buf.data() + total, buf.size() - total, &n);
      if (ok == 1) {
        total += n;
        // Take what is already decrypted or buffered, without another system call.
        if (total < buf.size() && (SSL_has_pending(ssl_) || WholeRecordBuffered())) continue;
        break;
      }
      int err = SSL_get_error(ssl_, ok);
      if (total > 0) break;  // report the data now; the condition comes back on the next read
      if (Pending() > 0) {
        // Reading produced records to send (an alert or a key update answer).
        auto f = co_await Flush();
        if (!f) co_return f.error();
      }
      if (err == SSL_ERROR_WANT_READ) {
        auto ec = co_await FillInput();
        if (ec) {
          if (timed_out_) co_return TimeoutError();
          co_return FromAsioError(ec, "read", closed_);
        }
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN) co_return vorlo::ErrEOF;
      if (err == SSL_ERROR_SYSCALL || (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) ==
                                                                   SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        // The peer closed the TCP connection without close_notify: end of stream, as before.
        ERR_clear_error();
        if (timed_out_) co_return TimeoutError();
        if (closed_) co_return vorlo::Wrapf("read: %w", vorlo::ErrClosed);
        co_return vorlo::ErrEOF;
      }
      co_return vorlo::Errorf("read: tls: %s", SslErrorText());
    }
    if (Pending() > 0 && !flushing_) {
      auto f = co_await Flush();
      if (!f) co_return f.error();
    }
    co_return total;
  }

  // Sends everything in the output buffer. One flush runs at a time; a second caller waits for
  // it and then sends what is left.
  asio::awaitable<Result<void>> Flush() {
    while (!out_.empty()) {
      if (write_err_) co_return write_err_;
      if (closed_) co_return vorlo::Wrapf("write: %w", vorlo::ErrClosed);
      if (flushing_) {
        auto [ec] = co_await flush_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        continue;
      }
      flushing_ = true;
      // Send from a buffer of our own: records produced meanwhile go to the fresh output buffer.
      sending_.swap(out_);
      out_.clear();
      auto [ec, n] = co_await WriteNowThenWait(socket_, sending_);
      sending_.clear();
      flushing_ = false;
      flush_timer_.cancel();
      if (ec) {
        write_err_ = FromAsioError(ec, "write", closed_);
        co_return write_err_;
      }
    }
    co_return Result<void>();
  }

  asio::awaitable<Result<void>> Handshake() {
    while (hs_ == Hs::kRunning) {
      auto [ec] = co_await hs_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    if (hs_ == Hs::kDone) co_return Result<void>();
    if (hs_ == Hs::kFailed) co_return hs_err_;
    hs_ = Hs::kRunning;
    hs_err_ = co_await RunHandshake();
    hs_ = hs_err_ ? Hs::kFailed : Hs::kDone;
    hs_timer_.cancel();
    if (hs_ == Hs::kFailed) co_return hs_err_;
    co_return Result<void>();
  }

  asio::awaitable<Error> RunHandshake() {
    if (ssl_ == nullptr) co_return Error::New("tls handshake: no TLS object");
    for (;;) {
      if (closed_) break;
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      std::string text = err == SSL_ERROR_SSL ? SslErrorText() : "";
      if (Pending() > 0) {
        auto f = co_await Flush();
        if (!f) co_return f.error();
      }
      if (r == 1) co_return Error();
      if (err == SSL_ERROR_WANT_READ) {
        auto ec = co_await FillInput();
        if (ec) break;
        continue;
      }
      if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) co_return vorlo::ErrEOF;
      co_return vorlo::Errorf("tls handshake: %s", text);
    }
    if (timed_out_) co_return TimeoutError();
    co_return vorlo::Wrapf("tls handshake: %w", vorlo::ErrClosed);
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

  std::shared_ptr<SSL_CTX> ctx_;
  tcp::socket socket_;
  bool server_;
  SSL* ssl_ = nullptr;
  asio::any_io_executor executor_;
  asio::steady_timer deadline_timer_;
  asio::steady_timer hs_timer_;
  asio::steady_timer flush_timer_;
  std::vector<uint8_t> in_;       // bytes read from the socket: in_[in_pos_, in_end_) not yet taken
  size_t in_pos_ = 0, in_end_ = 0;
  bool in_eof_ = false;           // the peer ended the TCP stream
  bool in_failed_ = false;        // reading the socket failed
  std::vector<uint8_t> out_;      // records not yet sent
  std::vector<uint8_t> sending_;  // records being sent
  bool flushing_ = false;
  Error write_err_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string local_, remote_;
  Hs hs_ = Hs::kNone;
  Error hs_err_;
  bool closed_ = false;
  bool read_pending_ = false;
  bool timed_out_ = false;
};

int OutputWrite(BIO* b, const char* data, int len) {
  static_cast<TlsConn*>(BIO_get_data(b))->Append(data, len);
  return len;
}

// Both BIOs hold bytes for the connection: a flush succeeds at once, and "pending" is what they
// hold (for the output side, also what waits to be written).
long HeldCtrl(int cmd, size_t held, bool output) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_WPENDING:
      return output ? long(held) : 0;
    case BIO_CTRL_PENDING:
      return long(held);
    default:
      return 0;
  }
}

long OutputCtrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
  return HeldCtrl(cmd, static_cast<TlsConn*>(BIO_get_data(b))->Pending(), true);
}

int InputRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  bool retry = false;
  int n = static_cast<TlsConn*>(BIO_get_data(b))->Take(data, len, &retry);
  if (retry) BIO_set_retry_read(b);
  return n;
}

long InputCtrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
  return HeldCtrl(cmd, static_cast<TlsConn*>(BIO_get_data(b))->InputBuffered(), false);
}

BIO_METHOD* NewMethod(const char* name, int (*read)(BIO*, char*, int), int (*write)(BIO*, const char*, int),
                      long (*ctrl)(BIO*, int, long, void*)) {
  BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  if (read != nullptr) BIO_meth_set_read(meth, read);
  if (write != nullptr) BIO_meth_set_write(meth, write);
  BIO_meth_set_ctrl(meth, ctrl);
  return meth;
}

BIO_METHOD* InputMethod() {
  static BIO_METHOD* m = NewMethod("kiv tls input", InputRead, nullptr, InputCtrl);
  return m;
}

BIO_METHOD* OutputMethod() {
  static BIO_METHOD* m = NewMethod("kiv tls output", nullptr, OutputWrite, OutputCtrl);
  return m;
}

Result<tcp::socket> TakeSocket(const ConnPtr& lower) {
  auto tcpc = std::dynamic_pointer_cast<TcpConn>(lower);
  if (!tcpc) return vorlo::Error::New("tls: the underlying connection is not a TCP connection");
  return std::move(tcpc->Socket());
}

std::shared_ptr<SSL_CTX> MakeContext(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) return nullptr;
  Tune(ctx);
  return std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
}

}  // namespace

std::shared_ptr<SSL_CTX> NewTlsServerContext(const TlsIdentity& identity, std::string* error) {
  auto ctx = MakeContext(true);
  if (!ctx) {
    *error = "tls: cannot create a context";
    return nullptr;
  }
  BIO* cb = BIO_new_mem_buf(identity.cert_pem.data(), int(identity.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(identity.key_pem.data(), int(identity.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx.get(), cert) == 1 &&
            SSL_CTX_use_PrivateKey(ctx.get(), key) == 1 && SSL_CTX_check_private_key(ctx.get()) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    *error = "tls: load identity: " + SslErrorText();
    return nullptr;
  }
  return ctx;
}

void PreferFastCiphers(SSL_CTX* ctx) { Tune(ctx); }

Result<ConnPtr> NewTlsClientConn(ConnPtr lower, const TlsClientOptions& opts) {
  auto sock = TakeSocket(lower);
  if (!sock) return sock.error();
  // No trusted authorities and no verification: any server certificate is accepted.
  static const std::shared_ptr<SSL_CTX> ctx = MakeContext(false);
  if (!ctx) return vorlo::Error::New("tls: cannot create a context");
  auto conn = std::make_shared<TlsConn>(std::move(*sock), ctx, false, lower->LocalAddr(), lower->RemoteAddr());
  if (!conn->Ok()) return vorlo::Error::New("tls: cannot create a connection");
  if (!opts.server_name.empty() && !IsIPLiteral(opts.server_name)) {
    if (SSL_set_tlsext_host_name(conn->NativeHandle(), opts.server_name.c_str()) != 1) {
      return vorlo::Errorf("tls: cannot set server name %q", opts.server_name);
    }
  }
  return ConnPtr(conn);
}

Result<ConnPtr> NewTlsServerConn(ConnPtr lower, std::shared_ptr<SSL_CTX> ctx) {
  auto sock = TakeSocket(lower);
  if (!sock) return sock.error();
  auto conn = std::make_shared<TlsConn>(std::move(*sock), std::move(ctx), true, lower->LocalAddr(),
                                        lower->RemoteAddr());
  if (!conn->Ok()) return vorlo::Error::New("tls: cannot create a connection");
  return ConnPtr(conn);
}

Result<ConnPtr> NewTlsServerConn(ConnPtr lower, const TlsIdentity& identity) {
  std::string error;
  auto ctx = NewTlsServerContext(identity, &error);
  if (!ctx) return vorlo::Error::New(error);
  return NewTlsServerConn(std::move(lower), std::move(ctx));
}

bool TlsHasAesInstructions() { return HaveAesInstructions(); }

std::string TlsCipherName(const ConnPtr& conn) {
  auto t = std::dynamic_pointer_cast<TlsConn>(conn);
  if (!t || t->NativeHandle() == nullptr) return "";
  const SSL_CIPHER* c = SSL_get_current_cipher(t->NativeHandle());
  return c ? SSL_CIPHER_get_name(c) : "";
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
