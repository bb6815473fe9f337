// Error values and Result<T>: failures travel as values through every layer.
//
// An Error is immutable and cheap to copy. It has a message, an optional cause (kept by Wrapf's
// %w) and an identity, so that Is() can find a sentinel through any number of wraps. A
// default-constructed Error is "no error" (tests false).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>

namespace vorlo {

class Error {
 public:
  Error() = default;

  // A new error with the given text and no cause.
  static Error New(std::string message);
  // A new error with the given text that keeps `cause` inspectable (Is/As look through it).
  static Error Wrap(std::string message, Error cause);
  // An error carrying a typed payload (for errors with fields, e.g. an HTTP status).
  template <class T>
  static Error Typed(std::string message, T payload, Error cause = {});

  explicit operator bool() const { return rep_ != nullptr; }
  bool IsNil() const { return rep_ == nullptr; }

  // The full text ("" for no error).
  const std::string& Message() const;
  // The wrapped cause, or no error.
  Error Cause() const;

  // Identity: two errors are the same error when they share one representation.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

  // The payload of type T of this error or of the nearest cause that has one.
  template <class T>
  const T* As() const;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;

  friend bool Is(const Error& err, const Error& target);
};

struct Error::Rep {
  std::string message;
  Error cause;
  std::shared_ptr<const void> payload;
  const std::type_info* payload_type = nullptr;
};

inline Error Error::Cause() const { return rep_ ? rep_->cause : Error(); }

template <class T>
Error Error::Typed(std::string message, T payload, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->cause = std::move(cause);
  rep->payload = std::make_shared<const T>(std::move(payload));
  rep->payload_type = &typeid(T);
  return Error(std::move(rep));
}

template <class T>
const T* Error::As() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r->payload_type != nullptr && *r->payload_type == typeid(T)) {
      return static_cast<const T*>(r->payload.get());
    }
  }
  return nullptr;
}

// True when err is target or wraps target at any depth.
bool Is(const Error& err, const Error& target);

// Sentinel errors shared by the whole program.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrEOF;               // "EOF"
extern const Error ErrUnexpectedEOF;     // "unexpected EOF"
extern const Error ErrClosed;            // "use of closed network connection"
extern const Error ErrShortWrite;        // "short write"
extern const Error ErrNoProgress;        // "multiple Read calls return no data or error"

// Result<T>: a value or an Error. Implicitly made from either, so `return err;` and
// `return value;` both work.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The error, or no error when a value is held.
  Error error() const { return v_.index() == 1 ? std::get<1>(v_) : Error(); }
  template <class U>
  T value_or(U&& u) const& {
    return has_value() ? value() : T(std::forward<U>(u));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)) {}
  bool has_value() const { return !err_; }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  Error error() const { return err_; }

 private:
  Error err_;
};

}  // namespace vorlo
