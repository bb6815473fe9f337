/*
 * Checks the encryption layer from the bottom up: key derivation, the AES-128 cipher in CFB mode,
 * then the writer and reader built on both. A writer derives its key from the token, sends a
 * 16-byte IV before its first data and then bare ciphertext; a reader takes the IV from the stream
 * and decrypts what follows with state kept across calls. The stream carries no length and no
 * check value, so a wrong token shows up only as different plaintext. Fake connections script
 * short writes and errors, and an in-memory pipe joins both ends for the round trips.
 */
#include "kiv/crypto/crypto.h"

#include <gtest/gtest.h>

#include <random>

#include <boost/asio/detached.hpp>

#include "../testutil.h"
#include "kiv/net/pipe_conn.h"

using namespace kiv;
using namespace kiv::crypto;
using kivtest::FakeConn;
using kivtest::FromHex;
using kivtest::RunCo;
using kivtest::ToHex;

namespace {

const char* kNistPlain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51 "
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char* kNistCipher =
    "3b3fd92eb72dad20333449f8e83cfb4a c8a64537a0b3a93fcde3cdad9f1ce58b "
    "26751f67a3cbb140b1808cf187a4f4df c04b05357c5d1c0eeac4c66f9ff7f2e6";
const IV kCountingIV = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

TEST(Crypto, PBKDF2KnownAnswers) {
  struct Case {
    std::string password, salt;
    int iterations;
    size_t length;
    std::string key;
  } cases[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"", "qzt", 64, 16, "c9fa29c32eeb6bbcc309306c5b3eb9a1"},
  };
  for (const auto& c : cases) {
    // Lengths are in bytes: 20 is one whole SHA-1 result and prints as 40 digits, 16 takes only
    // its start.
    EXPECT_EQ(ToHex(PBKDF2SHA1(c.password, c.salt, c.iterations, c.length)), c.key)
        << c.password << "/" << c.salt << "/" << c.iterations;
  }
  // The layer key of the empty token: the process-wide salt is "qzt", 64 rounds, 16 bytes.
  EXPECT_EQ(Salt(), "qzt");
  EXPECT_EQ(ToHex(DeriveKey("")), "c9fa29c32eeb6bbcc309306c5b3eb9a1");
}

TEST(Crypto, CFB128KnownAnswerAcrossArbitrarySplits) {
  auto plain = FromHex(kNistPlain);
  Key key;
  auto kb = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  std::copy(kb.begin(), kb.end(), key.begin());
  // Full-block feedback must keep its state across calls of any size.
  for (size_t split : {size_t{64}, size_t{1}, size_t{5}, size_t{15}, size_t{17}}) {
    auto enc = CFBStream::New(key, kCountingIV, CFBStream::Mode::kEncrypt);
    ASSERT_TRUE(enc);
    std::vector<uint8_t> out(plain.size());
    for (size_t i = 0; i < plain.size(); i += split) {
      // The last piece may be shorter: 64 bytes in steps of 17 give 17, 17, 17 and 13, so the
      // calls begin at different places within a 16-byte block.
      size_t n = std::min(split, plain.size() - i);
      ASSERT_TRUE((*enc)->Apply(std::span(plain).subspan(i, n), std::span(out).subspan(i, n)));
    }
    EXPECT_EQ(ToHex(out), ToHex(FromHex(kNistCipher))) << "split " << split;
    auto dec = CFBStream::New(key, kCountingIV, CFBStream::Mode::kDecrypt);
    // Decrypts in place. The feedback is the ciphertext, so Apply must keep it before the
    // plaintext overwrites it.
    ASSERT_TRUE((*dec)->Apply(out, out));
    EXPECT_EQ(out, plain);
  }
}

TEST(Crypto, WriterSendsIVAloneThenCiphertextAndNothingWhenUnused) {
  asio::io_context io;
  auto sink = std::make_shared<FakeConn>(io.get_executor());
  {
    auto unused = NewWriter(sink, "");
    ASSERT_TRUE(unused);
  }
  EXPECT_TRUE(sink->writes.empty());

  auto w = NewWriterWithIV(sink, "", kCountingIV);
  ASSERT_TRUE(w);
  // A zero-byte first write still puts the IV out, as a write of its own.
  auto r0 = RunCo(io, (*w)->Write({}));
  ASSERT_TRUE(r0);
  EXPECT_EQ(*r0, 0u);
  auto plain = FromHex(kNistPlain);
  const auto original = plain;
  // 20 bytes end 4 bytes into the second block, so the next write of 44 has to go on in the middle
  // of it.
  auto r1 = RunCo(io, (*w)->Write(std::span(plain).first(20)));
  auto r2 = RunCo(io, (*w)->Write(std::span(plain).subspan(20)));
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(*r1, 20u);
  EXPECT_EQ(plain, original);  // the caller's buffer is left alone
  // The IV, the empty data write, then 20 and 44 bytes: the IV is not repeated for later writes.
  ASSERT_EQ(sink->writes.size(), 4u);
  EXPECT_EQ(ToHex(sink->writes[0]), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(sink->writes[1].size(), 0u);
  EXPECT_EQ(sink->writes[2].size(), 20u);
  EXPECT_EQ(sink->writes[3].size(), 44u);
  // Key c9fa...b9a1 (empty token, salt "qzt"), this IV, the NIST plaintext: computed with the
  // OpenSSL command-line tool (openssl enc -aes-128-cfb).
  std::vector<uint8_t> cipher(sink->writes[2]);
  cipher.insert(cipher.end(), sink->writes[3].begin(), sink->writes[3].end());
  EXPECT_EQ(ToHex(cipher),
            "a07bd8ce7beb0ff185d30415d90915d17313605847b2f5251eb35078a007a6e9"
            "263c2acc25d75f431b4280dfad2508fddd3065c2f12bd05568de8632baa3a91f");
  // Random IVs differ between writers.
  auto wa = NewWriter(sink, ""), wb = NewWriter(sink, "");
  EXPECT_NE((*wa)->GetIV(), (*wb)->GetIV());
}

// After a failed or short write the peer may lack bytes that the cipher state already counts, so
// the writer keeps its first error and returns it without touching the sink again.
TEST(Crypto, WriterErrorsAreSticky) {
  asio::io_context io;
  const auto broken = vorlo::Error::New("broken pipe");
  struct Case {
    const char* name;
    std::deque<FakeConn::WriteStep> answers;
    size_t callsBeforeFailure;
    vorlo::Error want;
  } cases[] = {
      {"iv write fails", {broken}, 1, broken},
      {"data write fails", {size_t{16}, broken}, 2, broken},
      {"short data write", {size_t{16}, size_t{3}}, 2, vorlo::ErrShortWrite},
  };
  for (auto& c : cases) {
    auto sink = std::make_shared<FakeConn>(io.get_executor());
    // Used up in order, one answer a write: 16 accepts the whole IV, so the next answer meets the
    // 8 data bytes, of which 3 makes a short write.
    sink->writeAnswers = c.answers;
    auto w = *NewWriter(sink, "token");
    std::vector<uint8_t> data(8, 'x');
    auto r = RunCo(io, w->Write(data));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(vorlo::Is(r.error(), c.want)) << c.name << ": " << r.error().Message();
    EXPECT_EQ(sink->writes.size(), c.callsBeforeFailure) << c.name;
    auto again = RunCo(io, w->Write(data));
    EXPECT_TRUE(vorlo::Is(again.error(), c.want)) << c.name;
    EXPECT_EQ(sink->writes.size(), c.callsBeforeFailure) << c.name << ": sink touched again";
  }
  // "short write" is the text the caller sees.
  EXPECT_EQ(vorlo::ErrShortWrite.Message(), "short write");
}

TEST(Crypto, ReaderRetriesShortIVAndKeepsLaterErrors) {
  asio::io_context io;
  auto src = std::make_shared<FakeConn>(io.get_executor());
  auto r = NewReader(src, "");
  std::vector<uint8_t> buf(64);

  // Nothing at all: EOF, not kept.
  src->reads.clear();
  auto none = RunCo(io, r->ReadSome(buf));
  EXPECT_TRUE(vorlo::Is(none.error(), vorlo::ErrEOF));

  // 10 IV bytes and then the end: unexpected EOF; the next call reads a whole new IV.
  src->AddRead(std::string(10, 'z'));
  src->AddReadError(vorlo::ErrEOF);
  auto partial = RunCo(io, r->ReadSome(buf));
  EXPECT_TRUE(vorlo::Is(partial.error(), vorlo::ErrUnexpectedEOF));

  // The ten bytes from the failed attempt are dropped. Were they kept, the IV would be made of
  // them and the first 6 bytes here, and the text would come out wrong.
  src->AddRead(std::vector<uint8_t>(kCountingIV.begin(), kCountingIV.end()));
  src->AddRead(FromHex("a07bd8ce7beb0ff185d3"));
  auto n = RunCo(io, r->ReadSome(buf));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(ToHex(std::span(buf).first(*n)), "6bc1bee22e409f96e93d");

  // After the IV, a source error (end of stream included) is kept without further reads.
  auto eof = RunCo(io, r->ReadSome(buf));
  EXPECT_TRUE(vorlo::Is(eof.error(), vorlo::ErrEOF));
  src->AddRead("more");
  // Data is queued now, but the kept end of stream must win; the unchanged call count shows that
  // the source was not asked.
  size_t calls = src->readCalls;
  auto again = RunCo(io, r->ReadSome(buf));
  EXPECT_TRUE(vorlo::Is(again.error(), vorlo::ErrEOF));
  EXPECT_EQ(src->readCalls, calls);
}

// Takes the data by value because the coroutine is spawned detached and outlives the call
// expression. Pieces are 0 to 2999 bytes, so empty writes may occur too; the Close at the end is
// what gives the reader its end of stream.
asio::awaitable<void> WriteInPieces(std::shared_ptr<Writer> w, std::vector<uint8_t> data,
                                    unsigned seed) {
  std::mt19937 rng(seed);
  size_t i = 0;
  while (i < data.size()) {
    size_t n = std::min<size_t>(rng() % 3000, data.size() - i);
    auto piece = std::span<const uint8_t>(data).subspan(i, n);
    auto r = co_await w->Write(piece);
    if (!r) throw std::runtime_error(r.error().Message());
    i += n;
  }
  w->Close();
}

// The buffer has 1 to 2000 bytes, never 0, so a read always has room for progress. End of stream
// is the normal way out; another error is thrown.
asio::awaitable<std::vector<uint8_t>> ReadInPieces(std::shared_ptr<Reader> r, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> got;
  for (;;) {
    std::vector<uint8_t> buf(1 + rng() % 2000);
    auto n = co_await r->ReadSome(buf);
    if (!n) {
      if (!vorlo::Is(n.error(), vorlo::ErrEOF)) throw std::runtime_error(n.error().Message());
      co_return got;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST(Crypto, RoundTripUnderArbitrarySplits) {
  for (unsigned seed : {1u, 2u, 3u}) {
    for (const char* token : {"", "s3cret"}) {
      asio::io_context io;
      auto [a, b] = NewPipe(io.get_executor());
      std::mt19937 rng(seed);
      std::vector<uint8_t> data(100000);
      for (auto& x : data) x = static_cast<uint8_t>(rng());
      auto w = NewWriter(a, token);
      ASSERT_TRUE(w);
      auto r = NewReader(b, token);
      asio::co_spawn(io, WriteInPieces(*w, data, seed), asio::detached);
      // Another seed than the writer's, so that the read sizes do not line up with the write
      // sizes.
      auto got = RunCo(io, ReadInPieces(r, seed + 100));
      EXPECT_EQ(got.size(), data.size());
      EXPECT_TRUE(got == data) << "seed " << seed << " token '" << token << "'";
    }
  }
  // A different key material gives different plaintext (no integrity check, no error).
  asio::io_context io;
  auto [a, b] = NewPipe(io.get_executor());
  auto w = *NewWriter(a, "one");
  auto r = NewReader(b, "two");
  std::vector<uint8_t> data(32, 'q');
  asio::co_spawn(io, WriteInPieces(w, data, 9), asio::detached);
  auto got = RunCo(io, ReadInPieces(r, 9));
  EXPECT_EQ(got.size(), data.size());
  EXPECT_NE(got, data);
}

}  // namespace
