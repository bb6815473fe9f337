// yamux (version 0) frame header: the 12-byte header that starts every frame.
//
//   version u8 | type u8 | flags u16 | stream id u32 | length u32   (all big-endian)
//
// Data frames carry `length` payload bytes; for window updates `length` is the window delta,
// for pings the opaque value, for go-away the reason code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace kiv::mux {

inline constexpr uint8_t kProtoVersion = 0;
inline constexpr size_t kHeaderSize = 12;
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

enum FrameType : uint8_t {
  kTypeData = 0,
  kTypeWindowUpdate = 1,
  kTypePing = 2,
  kTypeGoAway = 3,
};

enum Flags : uint16_t {
  kFlagSYN = 1,
  kFlagACK = 2,
  kFlagFIN = 4,
  kFlagRST = 8,
};

enum GoAwayCode : uint32_t {
  kGoAwayNormal = 0,
  kGoAwayProtoErr = 1,
  kGoAwayInternalErr = 2,
};

struct Header {
  uint8_t version = kProtoVersion;
  uint8_t type = kTypeData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
};

using HeaderBytes = std::array<uint8_t, kHeaderSize>;

inline void EncodeHeader(uint8_t* out, uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  out[0] = kProtoVersion;
  out[1] = type;
  out[2] = uint8_t(flags >> 8);
  out[3] = uint8_t(flags);
  out[4] = uint8_t(id >> 24);
  out[5] = uint8_t(id >> 16);
  out[6] = uint8_t(id >> 8);
  out[7] = uint8_t(id);
  out[8] = uint8_t(length >> 24);
  out[9] = uint8_t(length >> 16);
  out[10] = uint8_t(length >> 8);
  out[11] = uint8_t(length);
}

inline HeaderBytes MakeHeader(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  HeaderBytes h;
  EncodeHeader(h.data(), type, flags, id, length);
  return h;
}

inline Header DecodeHeader(const uint8_t* in) {
  Header h;
  h.version = in[0];
  h.type = in[1];
  h.flags = uint16_t(in[2] << 8 | in[3]);
  h.stream_id = uint32_t(in[4]) << 24 | uint32_t(in[5]) << 16 | uint32_t(in[6]) << 8 | in[7];
  h.length = uint32_t(in[8]) << 24 | uint32_t(in[9]) << 16 | uint32_t(in[10]) << 8 | in[11];
  return h;
}

// Checks what every frame must satisfy before it is acted on.
vorlo::Error ValidateHeader(const Header& h);

// Session and stream errors.
extern const vorlo::Error ErrInvalidVersion;          // "invalid protocol version"
extern const vorlo::Error ErrInvalidMsgType;          // "invalid msg type"
extern const vorlo::Error ErrSessionShutdown;         // "session shutdown"
extern const vorlo::Error ErrStreamsExhausted;        // "streams exhausted"
extern const vorlo::Error ErrDuplicateStream;         // "duplicate stream initiated"
extern const vorlo::Error ErrRecvWindowExceeded;      // "recv window exceeded"
extern const vorlo::Error ErrStreamClosed;            // "stream closed"
extern const vorlo::Error ErrUnexpectedFlag;          // "unexpected flag"
extern const vorlo::Error ErrRemoteGoAway;            // "remote end is not accepting connections"
extern const vorlo::Error ErrConnectionReset;         // "connection reset"
extern const vorlo::Error ErrConnectionWriteTimeout;  // "connection write timeout"
extern const vorlo::Error ErrKeepAliveTimeout;        // "keepalive timeout"
extern const vorlo::Error ErrRemoteProtocolError;     // "yamux protocol error" (peer's go-away)
extern const vorlo::Error ErrRemoteInternalError;     // "remote yamux internal error"
extern const vorlo::Error ErrUnexpectedGoAway;        // "unexpected go away received"
extern const vorlo::Error ErrBacklogExceeded;         // "backlog exceeded"

}  // namespace kiv::mux
