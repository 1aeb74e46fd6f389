/*
 * Builds errors whose text is complete at each level while the causes stay linked behind it. A
 * wrapper stores the whole message and shares ownership of its cause, so printing needs no walk,
 * while the searches follow the links from the outermost error inwards.
 */
#include "core/base/error.h"

#include <cstring>

namespace tw {

namespace {
class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tarnwick"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::kCanceled: return "context canceled";
      case Errc::kDeadlineExceeded: return "context deadline exceeded";
      case Errc::kNoResponse: return "no response";
      case Errc::kUnauthorized: return "unauthorized";
      case Errc::kProtocol: return "protocol error";
      case Errc::kInvalidArgument: return "invalid argument";
      case Errc::kExhausted: return "resource exhausted";
      case Errc::kUnreachable: return "unreachable";
      case Errc::kInUse: return "in use";
      case Errc::kRefused: return "refused";
    }
    return "unknown error";
  }
};
}  // namespace

// Categories compare by address, so the codes must share this one instance; a local static is also
// ready for callers that run during static initialization.
const std::error_category& tw_category() noexcept {
  static const Category kC;
  return kC;
}

Error::Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}

Error Error::Wrapped(std::string message, Error cause, std::error_code code) {
  Error e(std::move(message), code);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::FromErrno(int err, std::string_view op, std::string_view path) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  if (!msg.empty()) msg += ": ";
  msg += std::strerror(err);
  return Error(std::move(msg), std::error_code(err, std::generic_category()));
}

Error Error::FromCode(std::error_code code, std::string_view op) {
  std::string msg(op);
  if (!msg.empty()) msg += ": ";
  msg += code.message();
  return Error(std::move(msg), code);
}

bool Error::Is(std::error_code code) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // An error without a code is passed over, so asking for a zero code finds nothing. Comparing
    // default conditions lets ENOENT in the system category match ENOENT in the generic one.
    if (e->code_ && (e->code_ == code || e->code_.default_error_condition() == code.default_error_condition())) {
      return true;
    }
  }
  return false;
}

bool Error::Is(std::errc cond) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->code_ && e->code_ == std::make_error_condition(cond)) return true;
  }
  return false;
}

// The reference points into this error or its chain, so it must not outlive them.
const Error& Error::Root() const noexcept {
  const Error* e = this;
  while (e->Cause() != nullptr) e = e->Cause();
  return *e;
}

Error Wrap(Error cause, std::string_view prefix) {
  std::string msg(prefix);
  msg += ": ";
  msg += cause.message();
  // The text was copied before the cause is moved away. The new level gets no code, so Is() finds
  // the kind on the cause.
  return Error::Wrapped(std::move(msg), std::move(cause));
}

}  // namespace tw
