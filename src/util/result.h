#pragma once
// Result<T> / Error: every fallible operation returns one of these instead of throwing.

#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace orv {

// What kind of failure an error is, for loops that decide by kind (retry a timed-out wait,
// never repeat an interrupted one, treat a reset peer as a plain disconnection). Most errors
// are kOther.
enum class ErrorKind {
  kOther,
  kTimedOut,
  kWouldBlock,
  kInterrupted,
  kWriteZero,
  kInvalidData,
  kUnexpectedEof,
  kConnectionReset,
  kConnectionAborted,
};

// An English message with the causes below it, outermost first. The full text joins
// them with ": " and is what users see.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther) : kind_(kind) {
    chain_.push_back(std::move(message));
  }

  ErrorKind kind() const { return kind_; }

  // The outermost message alone.
  const std::string& message() const {
    static const std::string kEmpty;
    return chain_.empty() ? kEmpty : chain_.front();
  }
  // Every message, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // Message and causes joined by ": ".
  std::string full_text() const;

  // Wraps this error in a new outer message; the old one becomes its cause.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
  }
  // Adds a cause below the innermost message; the cause's kind becomes this error's kind.
  Error caused_by(const Error& cause) && {
    chain_.insert(chain_.end(), cause.chain_.begin(), cause.chain_.end());
    kind_ = cause.kind_;
    return std::move(*this);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_ = ErrorKind::kOther;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, T> &&
                                        !std::is_same_v<std::decay_t<U>, Error> &&
                                        !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(std::get<1>(v_)).context(std::move(outer));
  }
  template <typename F>
  Result with_context(F&& make_outer) && {
    if (ok()) return std::move(*this);
    return std::move(std::get<1>(v_)).context(make_outer());
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const { assert(ok_); }
  const Error& error() const& { assert(!ok_); return error_; }
  Error&& error() && { assert(!ok_); return std::move(error_); }

  Result context(std::string outer) && {
    if (ok_) return {};
    return std::move(error_).context(std::move(outer));
  }
  template <typename F>
  Result with_context(F&& make_outer) && {
    if (ok_) return {};
    return std::move(error_).context(make_outer());
  }

 private:
  Error error_;
  bool ok_ = true;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace orv

#define ORV_CONCAT_INNER_(a, b) a##b
#define ORV_CONCAT_(a, b) ORV_CONCAT_INNER_(a, b)

// Returns the error of a Result<void> expression from the enclosing function.
#define ORV_TRY(expr)                                   \
  do {                                                  \
    auto&& orv_try_result_ = (expr);                    \
    if (!orv_try_result_.ok())                          \
      return std::move(orv_try_result_).error();        \
  } while (0)

// `ORV_ASSIGN_OR_RETURN(auto x, f());` declares x from the value or returns the error.
#define ORV_ASSIGN_OR_RETURN(decl, expr) \
  ORV_ASSIGN_OR_RETURN_IMPL_(ORV_CONCAT_(orv_assign_result_, __LINE__), decl, expr)
#define ORV_ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr) \
  auto tmp = (expr);                                \
  if (!tmp.ok()) return std::move(tmp).error();     \
  decl = std::move(tmp).value()
