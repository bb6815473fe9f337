// The encrypting writer against raw OpenSSL AES-128-CFB128 on the same buffer.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kiv/crypto/crypto.h"

namespace asio = boost::asio;

namespace {

// A sink that takes every write at once.
class NullConn final : public kiv::Conn {
 public:
  explicit NullConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<vorlo::Result<size_t>> ReadSome(std::span<uint8_t>) override {
    co_return vorlo::ErrEOF;
  }
  asio::awaitable<vorlo::Result<size_t>> Write(std::span<const uint8_t> d) override {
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
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncryptingWriter)->Arg(64)->Arg(1024)->Arg(16 * 1024)->Arg(256 * 1024);

void BM_RawOpenSSLCFB128(benchmark::State& state) {
  auto key = kiv::crypto::DeriveKey("token");
  unsigned char iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key.data(), iv);
  size_t n = static_cast<size_t>(state.range(0));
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

void BM_DeriveKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kiv::crypto::DeriveKey(""));
}
BENCHMARK(BM_DeriveKey);

}  // namespace

BENCHMARK_MAIN();
