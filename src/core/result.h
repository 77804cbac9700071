// Result<T> and Error: the one way a fallible function reports failure.
//
// Result has the member names of std::expected (has_value, value, error, *, ->) and no operator bool, so
// that switching to std::expected later is an alias. No exception crosses a module boundary: wrappers
// around throwing libraries catch at their edge and return an Error.
#pragma once

#include <cassert>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace corvane {

enum class ErrCode {
  kUnknown = 0,
  kCancelled,
  kDeadlineExceeded,
  kUnavailable,
  kInvalidArgument,
  kNotFound,
  kAlreadyExists,
  kPermissionDenied,
  kResourceExhausted,
  kFailedPrecondition,
  kDataLoss,
  kClosed,
  kInternal,
};

const char* ErrCodeName(ErrCode c);

// An error: the text that travels to pages and logs verbatim ("@conn.badCode", "handshake: expected hs3
// got hs1", an operating-system message), a small code, and optionally a system error code.
class Error {
 public:
  Error() = default;
  Error(ErrCode code, std::string text, int sysErr = 0) : code_(code), text_(std::move(text)), sys_(sysErr) {}
  explicit Error(std::string text) : code_(ErrCode::kUnknown), text_(std::move(text)) {}

  ErrCode code() const { return code_; }
  const std::string& text() const { return text_; }
  int sysErr() const { return sys_; }
  bool is(ErrCode c) const { return code_ == c; }

  // A new error whose text is prefix + ": " + this text, keeping the code.
  Error wrap(const std::string& prefix) const { return Error(code_, prefix + ": " + text_, sys_); }

  friend bool operator==(const Error& a, const Error& b) { return a.code_ == b.code_ && a.text_ == b.text_; }

 private:
  ErrCode code_ = ErrCode::kUnknown;
  std::string text_;
  int sys_ = 0;
};

// Common constructors.
inline Error Cancelled(std::string t = "context canceled") { return Error(ErrCode::kCancelled, std::move(t)); }
inline Error DeadlineExceeded(std::string t = "i/o timeout") {
  return Error(ErrCode::kDeadlineExceeded, std::move(t));
}
inline Error InvalidArgument(std::string t) { return Error(ErrCode::kInvalidArgument, std::move(t)); }
inline Error NotFound(std::string t) { return Error(ErrCode::kNotFound, std::move(t)); }
inline Error Unavailable(std::string t) { return Error(ErrCode::kUnavailable, std::move(t)); }
inline Error Internal(std::string t) { return Error(ErrCode::kInternal, std::move(t)); }
inline Error Closed(std::string t = "use of closed connection") { return Error(ErrCode::kClosed, std::move(t)); }

// errno / std::error_code conversion, in one place.
Error ErrnoError(int err, const std::string& what);
Error FromErrorCode(const std::error_code& ec, const std::string& what = "");

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  // Like std::expected: a default-constructed Result holds a value-initialised T.
  Result()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  Result(const T& v) : v_(std::in_place_index<0>, v) {}                    // NOLINT(implicit)
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}               // NOLINT(implicit)
  Result(const Error& e) : v_(std::in_place_index<1>, e) {}                // NOLINT(implicit)
  Result(Error&& e) : v_(std::in_place_index<1>, std::move(e)) {}           // NOLINT(implicit)
  template <typename U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}      // NOLINT(implicit)

  bool has_value() const { return v_.index() == 0; }
  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  const Error& error() const { assert(!has_value()); return std::get<1>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  template <typename U>
  T value_or(U&& u) const& { return has_value() ? value() : T(std::forward<U>(u)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(const Error& e) : err_(e), ok_(false) {}       // NOLINT(implicit)
  Result(Error&& e) : err_(std::move(e)), ok_(false) {}  // NOLINT(implicit)
  bool has_value() const { return ok_; }
  void value() const { assert(ok_); }
  const Error& error() const { assert(!ok_); return err_; }

 private:
  Error err_;
  bool ok_ = true;
};

using Status = Result<void>;
inline Status Ok() { return Status(); }

namespace internal {
inline const Error& errorOf(const Error& e) { return e; }
template <typename T>
const Error& errorOf(const Result<T>& r) { return r.error(); }
}  // namespace internal

}  // namespace corvane

#define CORVANE_CONCAT_INNER(a, b) a##b
#define CORVANE_CONCAT(a, b) CORVANE_CONCAT_INNER(a, b)

// Returns the error of a Result/Status expression from the enclosing function.
#define RETURN_IF_ERROR(expr)                                      \
  do {                                                             \
    auto&& corvane_r_ = (expr);                                    \
    if (!corvane_r_.has_value()) return corvane_r_.error();        \
  } while (0)

// ASSIGN_OR_RETURN(auto x, f()) : declares x from the value, or returns the error.
#define ASSIGN_OR_RETURN(lhs, expr) ASSIGN_OR_RETURN_IMPL(CORVANE_CONCAT(corvane_r_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                          \
  if (!tmp.has_value()) return tmp.error();   \
  lhs = std::move(tmp).value()

// Coroutine forms.
#define CO_RETURN_IF_ERROR(expr)                                   \
  do {                                                             \
    auto&& corvane_r_ = (expr);                                    \
    if (!corvane_r_.has_value()) co_return corvane_r_.error();     \
  } while (0)
#define CO_ASSIGN_OR_RETURN(lhs, expr) CO_ASSIGN_OR_RETURN_IMPL(CORVANE_CONCAT(corvane_r_, __LINE__), lhs, expr)
#define CO_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.has_value()) co_return tmp.error();   \
  lhs = std::move(tmp).value()
