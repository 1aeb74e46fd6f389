// A value that must never reach a log line, a status or an error text.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace tw {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : v_(std::move(value)) {}

  // The only way to the clear text; call it where the value goes on the wire.
  const std::string& Reveal() const noexcept { return v_; }
  bool empty() const noexcept { return v_.empty(); }
  friend bool operator==(const Secret&, const Secret&) = default;

 private:
  std::string v_;
};

}  // namespace tw

template <>
struct fmt::formatter<tw::Secret> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tw::Secret& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.empty() ? "" : "xxxxx", ctx);
  }
};
