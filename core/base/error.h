// Errors as values: a message that reads as a chain of causes, with each cause kept inspectable.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace tw {

// Kinds of failure that callers test for and that no system error code names.
enum class Errc {
  kCanceled = 1,      // the caller gave up (its cancellation signal fired)
  kDeadlineExceeded,  // a time limit ran out
  kNoResponse,        // a peer closed without answering
  kUnauthorized,      // a peer or credential was refused
  kProtocol,          // a peer spoke something we do not understand
  kInvalidArgument,   // input we cannot use
  kExhausted,         // a fixed-size resource is full
  kUnreachable,       // no peer listens where we dial
  kInUse,             // what a server must listen on is another program's
  kRefused,           // a peer understood the request and declined it
};

const std::error_category& tw_category() noexcept;
inline std::error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), tw_category()}; }

class Error {
 public:
  // A plain error: message only, or a message with a kind.
  explicit Error(std::string message, std::error_code code = {});

  // An error whose message already contains the cause's message (the "%w" of the conventions).
  static Error Wrapped(std::string message, Error cause, std::error_code code = {});

  // From an errno value: "<op> <path>: <strerror>", or "<op>: <strerror>" without a path.
  static Error FromErrno(int err, std::string_view op, std::string_view path = {});
  static Error FromCode(std::error_code code, std::string_view op = {});

  const std::string& message() const noexcept { return message_; }
  const std::string& what() const noexcept { return message_; }
  std::error_code code() const noexcept { return code_; }
  const Error* Cause() const noexcept { return cause_.get(); }

  // True when this error or any cause in its chain has the code (or an equivalent condition).
  bool Is(std::error_code code) const noexcept;
  bool Is(std::errc cond) const noexcept;
  bool Is(Errc e) const noexcept { return Is(make_error_code(e)); }

  // The innermost cause.
  const Error& Root() const noexcept;

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

// "prefix: cause", the cause kept inspectable.
Error Wrap(Error cause, std::string_view prefix);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// wrapf(cause, "read config {}", path) -> "read config <path>: <cause>".
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT(implicit)

  bool Ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return Ok(); }

  T& value() & { assert(Ok()); return std::get<0>(v_); }
  const T& value() const& { assert(Ok()); return std::get<0>(v_); }
  T&& value() && { assert(Ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { assert(!Ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!Ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : e_(std::move(err)) {}  // NOLINT(implicit)

  bool Ok() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return Ok(); }
  const Error& error() const& { assert(!Ok()); return *e_; }
  Error&& error() && { assert(!Ok()); return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace tw

template <>
struct std::is_error_code_enum<tw::Errc> : std::true_type {};

template <>
struct fmt::formatter<tw::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tw::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
