// The frame codec: one message per frame.
//
//   offset 0   1 byte   type byte of the message kind
//   offset 1   8 bytes  body length, signed 64-bit big-endian
//   offset 9   length   body: the message as one JSON object
//
// Reading never buffers past the frame (after a successful read the stream stands at the first
// byte after the body) and refuses a length above the limit before reading or allocating any
// body byte. Writing puts the whole frame out with one write call and enforces no limit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/msg/messages.h"
#include "kiv/net/conn.h"

namespace kiv::msg {

using vorlo::Error;
using vorlo::Result;

extern const Error ErrMsgType;       // "message type error"
extern const Error ErrMaxMsgLength;  // "message length exceed the limit"
extern const Error ErrMsgLength;     // "message length error"
extern const Error ErrMsgFormat;     // "message format error"

inline constexpr int64_t kMaxMsgLength = 10240;
inline constexpr size_t kHeaderSize = 9;

// The number of kinds, and the kind of a record type or of a message.
inline constexpr size_t kKindCount = std::variant_size_v<Message>;
namespace detail {
template <class T, class V>
struct IndexOf;
template <class T, class... Ts>
struct IndexOf<T, std::variant<Ts...>> {
  static constexpr size_t value = [] {
    constexpr bool match[] = {std::is_same_v<T, Ts>...};
    for (size_t i = 0; i < sizeof...(Ts); ++i) {
      if (match[i]) return i;
    }
    return sizeof...(Ts);
  }();
};
}  // namespace detail
template <class T>
constexpr Kind KindOf = static_cast<Kind>(detail::IndexOf<T, Message>::value);
inline Kind KindOfMessage(const Message& m) { return static_cast<Kind>(m.index()); }
#define KIV_MSG_KIND_MATCHES(T, byte) static_assert(KindOf<T> == Kind::T);
KIV_MSG_KINDS(KIV_MSG_KIND_MATCHES)
#undef KIV_MSG_KIND_MATCHES

// JSON bodies of the records (declared key order, empty members left out; lenient reading:
// any member order, unknown members ignored, missing members empty; the body must be one
// JSON object).
#define KIV_MSG_CODEC(T, byte)         \
  std::string Marshal(const T& m); \
  Error Unmarshal(std::string_view body, T& out);
KIV_MSG_KINDS(KIV_MSG_CODEC)
#undef KIV_MSG_CODEC
std::string Marshal(const Message& m);
// Decodes into the record `out` currently holds.
Error Unmarshal(std::string_view body, Message& out);

// One frame as read: its (registered) type byte and its body.
struct Frame {
  uint8_t type = 0;
  std::string body;
};

class MsgCtl {
 public:
  // Empty registries, limit kMaxMsgLength.
  MsgCtl() = default;

  void RegisterMsg(uint8_t typeByte, Kind kind);
  template <class T>
  void RegisterMsg(uint8_t typeByte) {
    RegisterMsg(typeByte, KindOf<T>);
  }
  void SetMaxLength(int64_t max) { maxLength_ = max; }

  // The complete frame; ErrMsgType when the kind is not registered.
  Result<std::vector<uint8_t>> Pack(const Message& m) const;

  // Packs (at once, before the returned task runs) and writes the frame with one write.
  asio::awaitable<Error> WriteMsg(Conn& c, const Message& m) const;

  // Reads one frame: the type byte with a single one-byte read, the length, the body.
  asio::awaitable<Result<Frame>> ReadFrame(Conn& c) const;
  // Reads one frame and returns a new record of the kind its type byte names.
  asio::awaitable<Result<Message>> ReadMsg(Conn& c) const;
  // Reads one frame and decodes its body into `out`, whatever registered kind it named.
  template <class T>
  asio::awaitable<Error> ReadMsgInto(Conn& c, T& out) const {
    auto frame = co_await ReadFrame(c);
    if (!frame) co_return frame.error();
    co_return Unmarshal(frame->body, out);
  }

  // Decodes a frame already read into a new record of its kind.
  Result<Message> Decode(const Frame& f) const;

 private:
  std::array<std::optional<Kind>, 256> typeMap_{};
  std::array<std::optional<uint8_t>, kKindCount> typeByteMap_{};
  int64_t maxLength_ = kMaxMsgLength;
};

MsgCtl NewMsgCtl();

// The engine's one codec, every kind registered; never changed after start.
const MsgCtl& Codec();

// The engine-level functions over Codec().
asio::awaitable<Error> WriteMsg(Conn& c, const Message& m);
asio::awaitable<Result<Message>> ReadMsg(Conn& c);
template <class T>
asio::awaitable<Error> ReadMsgInto(Conn& c, T& out) {
  return Codec().ReadMsgInto(c, out);
}

// The name of a kind ("Login", "Pong", ...), for log lines.
std::string_view KindName(Kind kind);
inline std::string_view KindName(const Message& m) { return KindName(KindOfMessage(m)); }

}  // namespace kiv::msg
