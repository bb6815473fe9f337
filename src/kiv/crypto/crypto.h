// Stream encryption: an encrypting Writer and a decrypting Reader, AES-128-CFB128.
//
// One direction of a connection is one continuous CFB stream: the sender draws a random 16-byte
// IV and writes it, as a write of its own, just ahead of the ciphertext of its first Write; the
// receiver takes the first 16 bytes it reads as the peer's IV. Ciphertext is as long as the
// plaintext: no framing, padding or authentication. The key is PBKDF2-HMAC-SHA1 of the caller's
// key material with the process-wide salt, 64 iterations, 16 bytes.
//
// Both layers are Conns over the connection they wrap: a Writer encrypts what is written through
// it and passes reads straight through; a Reader decrypts what is read through it and passes
// writes straight through. Close, deadlines and addresses go to the wrapped connection. Neither
// closes the wrapped connection by itself. Each is used by one task at a time.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/net/conn.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace kiv::crypto {

inline constexpr size_t kKeySize = 16;
inline constexpr size_t kIVSize = 16;
inline constexpr int kIterations = 64;

using Key = std::array<uint8_t, kKeySize>;
using IV = std::array<uint8_t, kIVSize>;

// The key-derivation salt shared by every Writer and Reader of the process ("qzt" unless
// changed). Set it, if at all, at start-up before any layer exists.
void SetSalt(std::string salt);
const std::string& Salt();

// PBKDF2-HMAC-SHA1(keyMaterial, salt, iterations) with an output of `length` bytes.
std::vector<uint8_t> PBKDF2SHA1(std::string_view password, std::string_view salt, int iterations,
                                size_t length);
// The layer key: PBKDF2-HMAC-SHA1(keyMaterial, Salt(), 64, 16). Empty key material is derived
// like any other.
Key DeriveKey(std::string_view keyMaterial);

// A running AES-128-CFB128 state (encrypt or decrypt), kept across calls.
class CFBStream {
 public:
  enum class Mode { kEncrypt, kDecrypt };
  // Fails with OpenSSL's error text when the cipher cannot be set up.
  static Result<std::unique_ptr<CFBStream>> New(const Key& key, const IV& iv, Mode mode);
  ~CFBStream();
  CFBStream(const CFBStream&) = delete;
  CFBStream& operator=(const CFBStream&) = delete;

  // Transforms in into out (same length; in == out is allowed).
  Result<void> Apply(std::span<const uint8_t> in, std::span<uint8_t> out);

 private:
  explicit CFBStream(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}
  EVP_CIPHER_CTX* ctx_;
};

class Writer final : public Conn {
 public:
  // Encrypts and writes. The first call (even with no bytes) first writes the IV on its own.
  // A sink error is kept: every later call returns it without touching the sink. A sink that
  // takes fewer bytes than given without an error gives ErrShortWrite.
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override;

  // Passed through to the wrapped connection.
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  void Close() override;
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  asio::any_io_executor GetExecutor() const override;

  const IV& GetIV() const { return iv_; }

 private:
  friend Result<std::shared_ptr<Writer>> NewWriter(ConnPtr, std::string_view);
  friend Result<std::shared_ptr<Writer>> NewWriterWithIV(ConnPtr, std::string_view, const IV&);
  Writer(ConnPtr w, std::unique_ptr<CFBStream> enc, const Key& key, const IV& iv);

  ConnPtr w_;
  std::unique_ptr<CFBStream> enc_;
  Key key_;
  IV iv_;
  bool ivSend_ = false;
  Error err_;
  std::vector<uint8_t> scratch_;  // ciphertext of the current write, reused between writes
};

class Reader final : public Conn {
 public:
  // Reads the peer's IV first (16 bytes; failing that, ErrEOF, ErrUnexpectedEOF or the
  // source's error, and the next call tries again), then performs one read from the source and
  // decrypts what arrived. A source error after the IV, end of stream included, is kept: every
  // later call returns it at once.
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;

  // Passed through to the wrapped connection.
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override;
  void Close() override;
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  asio::any_io_executor GetExecutor() const override;

 private:
  friend std::shared_ptr<Reader> NewReader(ConnPtr, std::string_view);
  Reader(ConnPtr r, const Key& key) : r_(std::move(r)), key_(key) {}

  ConnPtr r_;
  std::unique_ptr<CFBStream> dec_;
  Key key_;
  IV iv_{};
  Error err_;
};

// Derives the key, draws the IV from the system's secure random source and sets up the cipher.
// Writes nothing. Fails with the random source's or the cipher's error.
Result<std::shared_ptr<Writer>> NewWriter(ConnPtr sink, std::string_view keyMaterial);
// As NewWriter with a given IV (for known-answer tests and benchmarks).
Result<std::shared_ptr<Writer>> NewWriterWithIV(ConnPtr sink, std::string_view keyMaterial,
                                                const IV& iv);
// Derives the key; no I/O, cannot fail.
std::shared_ptr<Reader> NewReader(ConnPtr source, std::string_view keyMaterial);

}  // namespace kiv::crypto
