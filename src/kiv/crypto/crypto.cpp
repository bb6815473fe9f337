/*
 * Derives keys from a password and the process-wide salt and runs a cipher over the bytes passing
 * through a wrapped connection. A Writer has its key, IV and cipher from construction and sends
 * the IV with its first write; a Reader can build its cipher only once the peer's IV has arrived.
 * Both keep one cipher state for the life of the connection, so bytes must pass through in order,
 * exactly once. Errors are stored in the layer and returned by later calls, except those met while
 * a Reader is still setting up.
 */
#include "kiv/crypto/crypto.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kiv::crypto {

namespace {

std::string& SaltStorage() {
  // A function-local static is constructed on first use, so the salt is ready even for another
  // file's static initialiser.
  static std::string salt = "qzt";
  return salt;
}

// Reports the oldest queued OpenSSL error and clears the rest, so that a later failure does not
// pick up a stale one. With an empty queue the text is just `what`.
Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::New(std::string(what) + ": " + buf);
}

}  // namespace

// Affects later derivations only; layers that already exist keep the key they derived. Both ends
// need the same salt to arrive at the same key.
void SetSalt(std::string salt) { SaltStorage() = std::move(salt); }
const std::string& Salt() { return SaltStorage(); }

std::vector<uint8_t> PBKDF2SHA1(std::string_view password, std::string_view salt, int iterations,
                                size_t length) {
  std::vector<uint8_t> out(length);
  // An empty view may hold a null pointer, so this byte lends a valid address; the length passed
  // is still 0.
  static const char kEmpty = 0;
  const char* pw = password.empty() ? &kEmpty : password.data();
  const char* sa = salt.empty() ? &kEmpty : salt.data();
  // Only fails on allocation failure or absurd arguments, neither of which the layer can cause.
  if (PKCS5_PBKDF2_HMAC(pw, static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(sa), static_cast<int>(salt.size()),
                        iterations, EVP_sha1(), static_cast<int>(length), out.data()) != 1) {
    throw std::runtime_error("PBKDF2-HMAC-SHA1 failed");
  }
  return out;
}

Key DeriveKey(std::string_view keyMaterial) {
  auto bytes = PBKDF2SHA1(keyMaterial, Salt(), kIterations, kKeySize);
  Key key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// ---- CFBStream ----

Result<std::unique_ptr<CFBStream>> CFBStream::New(const Key& key, const IV& iv, Mode mode) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return OpenSSLError("crypto: cipher context");
  int enc = mode == Mode::kEncrypt ? 1 : 0;
  if (EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), enc) != 1) {
    // Until the CFBStream takes ownership below, the context has to be freed by hand on failure.
    EVP_CIPHER_CTX_free(ctx);
    return OpenSSLError("crypto: cipher init");
  }
  return std::unique_ptr<CFBStream>(new CFBStream(ctx));
}

CFBStream::~CFBStream() { EVP_CIPHER_CTX_free(ctx_); }

// Advances the cipher by in.size() bytes, and `out` must have room for as many. How the data is
// split does not matter: 5 bytes and then 11 give the same output as 16 at once. After an error,
// part of `out` may already be written.
Result<void> CFBStream::Apply(std::span<const uint8_t> in, std::span<uint8_t> out) {
  // EVP takes int lengths: feed very large buffers in slices.
  constexpr size_t kSlice = size_t{1} << 30;
  size_t done = 0;
  while (done < in.size()) {
    // For example, 2.5 GiB is processed as slices of 1, 1 and 0.5 GiB.
    size_t n = std::min(kSlice, in.size() - done);
    int outl = 0;
    if (EVP_CipherUpdate(ctx_, out.data() + done, &outl, in.data() + done, static_cast<int>(n)) !=
            1 ||
        static_cast<size_t>(outl) != n) {
      return OpenSSLError("crypto: cipher update");
    }
    done += n;
  }
  return {};
}

// ---- Writer ----

Writer::Writer(ConnPtr w, std::unique_ptr<CFBStream> enc, const Key& key, const IV& iv)
    : w_(std::move(w)), enc_(std::move(enc)), key_(key), iv_(iv) {}

Result<std::shared_ptr<Writer>> NewWriterWithIV(ConnPtr sink, std::string_view keyMaterial,
                                                const IV& iv) {
  Key key = DeriveKey(keyMaterial);
  auto enc = CFBStream::New(key, iv, CFBStream::Mode::kEncrypt);
  if (!enc) return enc.error();
  return std::shared_ptr<Writer>(new Writer(std::move(sink), std::move(*enc), key, iv));
}

Result<std::shared_ptr<Writer>> NewWriter(ConnPtr sink, std::string_view keyMaterial) {
  // A fresh IV for each Writer matters because the key is the same for equal key material:
  // repeating the IV too would make equal plaintext openings encrypt identically.
  IV iv;
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    return OpenSSLError("crypto: random source");
  }
  return NewWriterWithIV(std::move(sink), keyMaterial, iv);
}

// A first write of 5 bytes puts 16 IV bytes and then 5 ciphertext bytes on the sink, yet returns
// 5, as the IV is not counted.
asio::awaitable<Result<size_t>> Writer::Write(std::span<const uint8_t> data) {
  // Errors are final because the cipher may have advanced past bytes the sink never took; writing
  // on could leave the peer out of step.
  if (err_) co_return err_;
  if (!ivSend_) {
    ivSend_ = true;
    std::span<const uint8_t> iv(iv_);
    auto n = co_await w_->Write(iv);
    if (!n) {
      err_ = n.error();
      co_return err_;
    }
    if (*n != iv.size()) {
      err_ = vorlo::ErrShortWrite;
      co_return err_;
    }
  }
  // The caller's data is const, so the ciphertext needs its own buffer. As a member it also
  // outlives the suspension in the write below.
  scratch_.resize(data.size());
  if (auto r = enc_->Apply(data, scratch_); !r) {
    err_ = r.error();
    co_return err_;
  }
  std::span<const uint8_t> out(scratch_);
  auto n = co_await w_->Write(out);
  if (!n) {
    err_ = n.error();
    co_return err_;
  }
  if (*n != data.size()) {
    err_ = vorlo::ErrShortWrite;
    co_return err_;
  }
  co_return *n;
}

asio::awaitable<Result<size_t>> Writer::ReadSome(std::span<uint8_t> buf) {
  // Not decrypted here: to protect both directions, a connection is wrapped in a Writer and a
  // Reader, in either order.
  co_return co_await w_->ReadSome(buf);
}
void Writer::Close() { w_->Close(); }
void Writer::SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  w_->SetReadDeadline(deadline);
}
std::string Writer::LocalAddr() const { return w_->LocalAddr(); }
std::string Writer::RemoteAddr() const { return w_->RemoteAddr(); }
asio::any_io_executor Writer::GetExecutor() const { return w_->GetExecutor(); }

// ---- Reader ----

std::shared_ptr<Reader> NewReader(ConnPtr source, std::string_view keyMaterial) {
  return std::shared_ptr<Reader>(new Reader(std::move(source), DeriveKey(keyMaterial)));
}

asio::awaitable<Result<size_t>> Reader::ReadSome(std::span<uint8_t> buf) {
  if (err_) co_return err_;
  // A null dec_ doubles as the mark that no IV has been taken yet.
  if (!dec_) {
    IV iv;
    std::span<uint8_t> ivs(iv);
    auto got = co_await ReadFull(*r_, ivs);
    if (!got) co_return got.error();  // not kept: the next call waits for an IV again
    auto dec = CFBStream::New(key_, iv, CFBStream::Mode::kDecrypt);
    if (!dec) co_return dec.error();
    iv_ = iv;
    dec_ = std::move(*dec);
  }
  // Ciphertext lands in the caller's buffer and is decrypted in place, so no second buffer is
  // needed. If 10 bytes arrive in a 4096-byte buffer, only those 10 are transformed, and the
  // cipher advances by 10.
  auto n = co_await r_->ReadSome(buf);
  if (!n) {
    err_ = n.error();
    co_return err_;
  }
  auto part = buf.first(*n);
  if (auto r = dec_->Apply(part, part); !r) {
    err_ = r.error();
    co_return err_;
  }
  co_return *n;
}

asio::awaitable<Result<size_t>> Reader::Write(std::span<const uint8_t> data) {
  // Written as given, without encryption; with a Writer underneath, that layer encrypts it.
  co_return co_await r_->Write(data);
}
void Reader::Close() { r_->Close(); }
void Reader::SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  r_->SetReadDeadline(deadline);
}
std::string Reader::LocalAddr() const { return r_->LocalAddr(); }
std::string Reader::RemoteAddr() const { return r_->RemoteAddr(); }
asio::any_io_executor Reader::GetExecutor() const { return r_->GetExecutor(); }

}  // namespace kiv::crypto
