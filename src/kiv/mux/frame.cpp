/*
 * Defines the error values that sessions and streams report and RecvLoop matches to choose how a
 * session ends, along with the header check that RecvFrames runs before dispatching a frame.
 */
#include "kiv/mux/frame.h"

namespace kiv::mux {

using vorlo::Error;

const Error ErrInvalidVersion = Error::New("invalid protocol version");
const Error ErrInvalidMsgType = Error::New("invalid msg type");
const Error ErrSessionShutdown = Error::New("session shutdown");
const Error ErrStreamsExhausted = Error::New("streams exhausted");
const Error ErrDuplicateStream = Error::New("duplicate stream initiated");
const Error ErrRecvWindowExceeded = Error::New("recv window exceeded");
const Error ErrStreamClosed = Error::New("stream closed");
const Error ErrUnexpectedFlag = Error::New("unexpected flag");
const Error ErrRemoteGoAway = Error::New("remote end is not accepting connections");
const Error ErrConnectionReset = Error::New("connection reset");
const Error ErrConnectionWriteTimeout = Error::New("connection write timeout");
const Error ErrKeepAliveTimeout = Error::New("keepalive timeout");
const Error ErrRemoteProtocolError = Error::New("yamux protocol error");
const Error ErrRemoteInternalError = Error::New("remote yamux internal error");
const Error ErrUnexpectedGoAway = Error::New("unexpected go away received");
const Error ErrBacklogExceeded = Error::New("backlog exceeded");

// The type is unsigned, so one upper bound suffices: 3 passes and 4 fails. Flags, stream id and
// length are left to the frame handlers. Either error makes RecvLoop send a protocol-error go-away
// before the session closes.
Error ValidateHeader(const Header& h) {
  if (h.version != kProtoVersion) return ErrInvalidVersion;
  if (h.type > kTypeGoAway) return ErrInvalidMsgType;
  return Error();
}

}  // namespace kiv::mux
