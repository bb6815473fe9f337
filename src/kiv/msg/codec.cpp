/*
 * Packs a Message into a length-prefixed frame and rebuilds Messages from a byte stream, guided by
 * two tables: type byte to kind, and kind to type byte. Writing goes through Pack, which marshals
 * the body and prepends the header, then a single Write. Reading goes through ReadFrame, which
 * checks the type byte and the length before it takes the body, then Decode, which builds an empty
 * record and fills it. RegisterMsg must have filled both tables first; Codec() does so for the
 * shared instance.
 */
#include <utility>

#include "kiv/msg/msg.h"

namespace kiv::msg {

const Error ErrMsgType = Error::New("message type error");
const Error ErrMaxMsgLength = Error::New("message length exceed the limit");
const Error ErrMsgLength = Error::New("message length error");
const Error ErrMsgFormat = Error::New("message format error");

namespace {

// ReadFull, with a read that brings neither data nor an error taken as a malformed frame.
asio::awaitable<Error> ReadFrameBytes(Conn& c, std::span<uint8_t> buf) {
  auto r = co_await ReadFull(c, buf);
  if (r) co_return Error();
  if (vorlo::Is(r.error(), vorlo::ErrNoProgress)) co_return ErrMsgFormat;
  co_return r.error();
}

// Takes the frame by value so that the coroutine owns the bytes while Write is suspended.
asio::awaitable<Error> WriteFrame(Conn& c, Result<std::vector<uint8_t>> frame) {
  if (!frame) co_return frame.error();
  std::span<const uint8_t> bytes(*frame);
  auto n = co_await c.Write(bytes);
  if (!n) co_return n.error();
  if (*n != bytes.size()) co_return vorlo::ErrShortWrite;
  co_return Error();
}

template <size_t... I>
constexpr std::array<Message (*)(), kKindCount> MakeFactories(std::index_sequence<I...>) {
  return {+[]() { return Message(std::in_place_index<I>); }...};
}
constexpr auto kFactories = MakeFactories(std::make_index_sequence<kKindCount>());

}  // namespace

void MsgCtl::RegisterMsg(uint8_t typeByte, Kind kind) {
  const auto index = static_cast<size_t>(kind);
  // Keeps every stored kind below kKindCount, which Decode relies on when it indexes kFactories.
  if (index >= kKindCount) return;
  typeMap_[typeByte] = kind;
  typeByteMap_[index] = typeByte;
}

Result<std::vector<uint8_t>> MsgCtl::Pack(const Message& m) const {
  const auto& tb = typeByteMap_[m.index()];
  if (!tb) return ErrMsgType;
  std::string body = Marshal(m);
  std::vector<uint8_t> frame(kHeaderSize + body.size());
  frame[0] = *tb;
  uint64_t len = body.size();
  // Most significant byte first: a 300-byte body (0x012C) puts 0x01 in frame[7] and 0x2C in
  // frame[8].
  for (int i = 0; i < 8; ++i) frame[1 + i] = static_cast<uint8_t>(len >> (56 - 8 * i));
  std::copy(body.begin(), body.end(), frame.begin() + kHeaderSize);
  return frame;
}

asio::awaitable<Error> MsgCtl::WriteMsg(Conn& c, const Message& m) const {
  return WriteFrame(c, Pack(m));
}

asio::awaitable<Result<Frame>> MsgCtl::ReadFrame(Conn& c) const {
  uint8_t typeByte = 0;
  std::span<uint8_t> one(&typeByte, 1);
  auto n = co_await c.ReadSome(one);
  // A stream that ends between frames surfaces here, with the connection's own error.
  if (!n) co_return n.error();
  if (*n == 0) co_return ErrMsgFormat;
  if (!typeMap_[typeByte]) co_return ErrMsgType;

  std::array<uint8_t, 8> lenBytes{};
  std::span<uint8_t> lenSpan(lenBytes);
  if (Error e = co_await ReadFrameBytes(c, lenSpan)) co_return e;
  uint64_t raw = 0;
  for (uint8_t b : lenBytes) raw = raw << 8 | b;
  auto length = static_cast<int64_t>(raw);
  if (length > maxLength_) co_return ErrMaxMsgLength;
  // A set top bit makes the length negative, which slips under the limit test above, so it needs
  // its own check before the resize.
  if (length < 0) co_return ErrMsgLength;

  Frame f;
  f.type = typeByte;
  f.body.resize(static_cast<size_t>(length));
  std::span<uint8_t> body(reinterpret_cast<uint8_t*>(f.body.data()), f.body.size());
  if (Error e = co_await ReadFrameBytes(c, body)) co_return e;
  co_return f;
}

Result<Message> MsgCtl::Decode(const Frame& f) const {
  const auto& kind = typeMap_[f.type];
  if (!kind) return ErrMsgType;
  Message m = kFactories[static_cast<size_t>(*kind)]();
  if (Error e = Unmarshal(f.body, m)) return e;
  return m;
}

asio::awaitable<Result<Message>> MsgCtl::ReadMsg(Conn& c) const {
  auto frame = co_await ReadFrame(c);
  if (!frame) co_return frame.error();
  co_return Decode(*frame);
}

MsgCtl NewMsgCtl() { return MsgCtl(); }

const MsgCtl& Codec() {
  static const MsgCtl codec = [] {
    MsgCtl c = NewMsgCtl();
// Expands to one registration per kind, so the shared codec knows the whole table.
#define KIV_MSG_REGISTER(T, byte) c.RegisterMsg<T>(Type##T);
    KIV_MSG_KINDS(KIV_MSG_REGISTER)
#undef KIV_MSG_REGISTER
    return c;
  }();
  return codec;
}

asio::awaitable<Error> WriteMsg(Conn& c, const Message& m) { return Codec().WriteMsg(c, m); }
asio::awaitable<Result<Message>> ReadMsg(Conn& c) { return Codec().ReadMsg(c); }

std::string_view KindName(Kind kind) {
#define KIV_MSG_NAME(T, byte) #T,
  static constexpr std::string_view kNames[kKindCount] = {KIV_MSG_KINDS(KIV_MSG_NAME)};
#undef KIV_MSG_NAME
  const auto index = static_cast<size_t>(kind);
  return index < kKindCount ? kNames[index] : std::string_view("unknown");
}

}  // namespace kiv::msg
