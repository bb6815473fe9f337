/*
 * Represents errors as shared, immutable nodes linked through their causes, with Is walking that
 * chain by address. The sentinels below are such nodes, so a wrap at any depth still leads back to
 * the one object that callers compare with.
 */
#include "base/error.h"

namespace vorlo {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error Error::Wrap(std::string message, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->cause = std::move(cause);
  return Error(std::move(rep));
}

const std::string& Error::Message() const { return rep_ ? rep_->message : kEmpty; }

bool Is(const Error& err, const Error& target) {
  // A target without a representation matches only "no error". For others the loop compares
  // addresses, so an equal message alone is no match.
  if (!target) return !err;
  for (const Error::Rep* r = err.rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");
const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrClosed = Error::New("use of closed network connection");
const Error ErrShortWrite = Error::New("short write");
const Error ErrNoProgress = Error::New("multiple Read calls return no data or error");

}  // namespace vorlo
