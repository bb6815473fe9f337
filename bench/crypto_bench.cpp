// The encrypting writer against raw OpenSSL AES-128-CFB128 on the same buffer; and what a
// multiplexed data frame costs to seal and open in TLS 1.3 (AES-128-GCM) by frame size, where
// the frame's 12-byte header is a record of its own.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kiv/crypto/crypto.h"
#include "kiv/net/tls_conn.h"

namespace asio = boost::asio;

namespace {

// A sink that takes every write at once.
class NullConn final : public kiv::Conn {
 public:
  explicit NullConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<vorlo::Result<size_t>> ReadSome(std::span<uint8_t>) override {
    // Reading ends at once, as the benchmark here is about writing.
    co_return vorlo::ErrEOF;
  }
  asio::awaitable<vorlo::Result<size_t>> Write(std::span<const uint8_t> d) override {
    // Makes the compiler treat the encrypted bytes as used, although nothing reads them.
    benchmark::DoNotOptimize(d.data());
    co_return d.size();
  }
  void Close() override {}
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}
  std::string LocalAddr() const override { return "null"; }
  std::string RemoteAddr() const override { return "null"; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
};

asio::awaitable<void> WriteLoop(benchmark::State& state, std::shared_ptr<kiv::crypto::Writer> w,
                                std::vector<uint8_t> buf) {
  for (auto _ : state) {
    // buf belongs to the coroutine's frame, so the span stays valid while Write is suspended.
    std::span<const uint8_t> data(buf);
    auto n = co_await w->Write(data);
    if (!n) state.SkipWithError("write failed");
  }
}

void BM_EncryptingWriter(benchmark::State& state) {
  asio::io_context io;
  auto sink = std::make_shared<NullConn>(io.get_executor());
  auto w = kiv::crypto::NewWriter(sink, "token");
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)), 0x5a);
  asio::co_spawn(io, WriteLoop(state, *w, std::move(buf)), asio::detached);
  io.run();
  // Counts the caller's bytes, not anything the writer may add on its own, so the figure compares
  // directly with BM_RawOpenSSLCFB128.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncryptingWriter)->Arg(64)->Arg(1024)->Arg(16 * 1024)->Arg(256 * 1024);

void BM_RawOpenSSLCFB128(benchmark::State& state) {
  // The same secret as in BM_EncryptingWriter. EVP reads 16 bytes from key.data() for AES-128, so
  // the derived key must be at least that long.
  auto key = kiv::crypto::DeriveKey("token");
  unsigned char iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Set up once, before the loop: the updates below continue one cipher stream, and no key
  // schedule is timed.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key.data(), iv);
  size_t n = static_cast<size_t>(state.range(0));
  // CFB works as a stream mode without padding, so n bytes in give n bytes out and no final block
  // has to be collected.
  std::vector<uint8_t> in(n, 0x5a), out(n);
  for (auto _ : state) {
    int outl = 0;
    EVP_EncryptUpdate(ctx, out.data(), &outl, in.data(), static_cast<int>(n));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawOpenSSLCFB128)->Arg(64)->Arg(1024)->Arg(16 * 1024)->Arg(256 * 1024);

// Seals a frame (its header, then the payload, as the session's writer hands them over) on one end
// of an in-memory TLS 1.3 pair and opens it on the other. Bytes are payload bytes.
void BM_TlsFrameSealAndOpen(benchmark::State& state) {
  auto id = kiv::GenerateSelfSigned("bench.local");
  if (!id) {
    state.SkipWithError("no certificate");
    // No OpenSSL object exists yet at this point, so there is nothing to free.
    return;
  }
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  // A memory BIO reads the string in place without copying it, so id must outlive both BIOs.
  BIO* cb = BIO_new_mem_buf(id->cert_pem.data(), int(id->cert_pem.size()));
  BIO* kb = BIO_new_mem_buf(id->key_pem.data(), int(id->key_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  // The context takes its own reference to the certificate, and likewise to the key below, which
  // is why both are still freed at the end.
  SSL_CTX_use_certificate(sctx, cert);
  SSL_CTX_use_PrivateKey(sctx, key);
  // With one suite on both ends, a TLS 1.3 handshake has no other cipher to pick.
  for (SSL_CTX* c : {sctx, cctx}) SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256");
  SSL* server = SSL_new(sctx);
  SSL* client = SSL_new(cctx);
  BIO *a = nullptr, *b = nullptr;
  // 1 << 22 is 4 MiB of buffer in each direction. Client and server take turns on one thread, so a
  // whole frame with its record overhead must fit before the server reads; the largest here is 256
  // KiB plus 12 bytes.
  BIO_new_bio_pair(&a, 1 << 22, &b, 1 << 22);
  // Passing the same BIO for reading and writing hands over one reference. SSL_free releases it
  // later, so a and b are not freed by hand.
  SSL_set_bio(client, a, a);
  SSL_set_bio(server, b, b);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  // Each call goes as far as it can before it needs bytes from the other end, so the two sides
  // alternate. The limit of 50 rounds keeps a handshake that cannot finish from looping forever.
  for (int i = 0; i < 50 && !(SSL_is_init_finished(client) && SSL_is_init_finished(server)); ++i) {
    SSL_do_handshake(client);
    SSL_do_handshake(server);
  }
  const size_t frame = size_t(state.range(0));
  std::vector<uint8_t> header(12, 1), payload(frame, 0x5a), out(frame + header.size());
  for (auto _ : state) {
    size_t n = 0;
    // Two calls give the header a record of its own. A record carries at most 16,384 bytes, so a
    // 256 KiB payload adds 16 more, 17 in total.
    SSL_write_ex(client, header.data(), header.size(), &n);
    SSL_write_ex(client, payload.data(), payload.size(), &n);
    size_t got = 0;
    // One read returns data from at most one record, so a frame takes several: for 16 KiB, first
    // 12 bytes, then 16,384, making 16,396.
    while (got < out.size()) {
      if (SSL_read_ex(server, out.data() + got, out.size() - got, &n) != 1) {
        state.SkipWithError("read failed");
        break;
      }
      got += n;
    }
  }
  // The 12 header bytes are left out, so their cost shows up as lower payload throughput.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
}
BENCHMARK(BM_TlsFrameSealAndOpen)->Arg(16 * 1024)->Arg(64 * 1024)->Arg(256 * 1024);

void BM_DeriveKey(benchmark::State& state) {
  // The derivation is repeated in the loop, unlike in BM_RawOpenSSLCFB128, which derives its key
  // once beforehand.
  for (auto _ : state) benchmark::DoNotOptimize(kiv::crypto::DeriveKey(""));
}
BENCHMARK(BM_DeriveKey);

}  // namespace

BENCHMARK_MAIN();
