#include "core/internal/router/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/base/asio.h"
#include "core/internal/proxy/url.h"

namespace tw::router {

namespace {

// The dialer of a lane whose credentials no SOCKS5 proxy can take (an empty user name, or a
// name or password over 255 bytes): each of that phone's dials fails with the reason, while the
// other phones route.
class Unusable final : public proxy::ContextDialer {
 public:
  explicit Unusable(Error why) : why_(std::move(why)) {}
  awaitable<Result<proxy::Conn>> DialContext(std::string, std::string, Deadline) override { co_return why_; }

 private:
  Error why_;
};

}  // namespace

Result<Table> Build(const std::vector<config::Route>& routes) {
  Table table;
  table.reserve(routes.size());
  for (const auto& r : routes) {
    auto up = std::make_shared<Upstream>();
    up->phone_ip = r.phone_ip;
    up->label = r.label;
    up->lane = r.lane;
    up->url = r.proxy_url;
    up->blocked = r.blocked || r.proxy_url.empty();
    if (!up->blocked) {
      auto d = proxy::Build(up->url);
      if (d) {
        up->dialer = std::move(*d);
      } else if (d.error().Is(Errc::kUnauthorized)) {
        up->dialer = std::make_shared<Unusable>(Wrapf(std::move(d).error(), "phone {} ({})", r.phone_ip, r.label));
      } else {
        return Wrapf(std::move(d).error(), "phone {} ({})", r.phone_ip, r.label);
      }
    }
    // A later route for the same address wins (validation rejects duplicates before this).
    table.insert_or_assign(r.phone_ip, std::move(up));
  }
  return table;
}

std::string MaskedURL(std::string_view url) { return proxy::RedactURL(url); }

Router::Router(Table routes) : routes_(std::make_shared<const Table>(std::move(routes))) {}

std::shared_ptr<const Upstream> Router::Lookup(std::string_view phone_ip) const {
  std::shared_lock lock(mu_);
  auto it = routes_->find(phone_ip);
  if (it == routes_->end()) return nullptr;
  return it->second;
}

void Router::Set(Table routes) {
  auto next = std::make_shared<const Table>(std::move(routes));
  std::shared_ptr<const Table> old;
  {
    std::unique_lock lock(mu_);
    old = std::exchange(routes_, std::move(next));
  }
  // The old table is released outside the lock.
}

std::vector<std::string> Router::Phones() const {
  std::vector<std::string> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(routes_->size());
    for (const auto& [ip, up] : *routes_) out.push_back(ip);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::shared_ptr<const Upstream>> Router::Upstreams() const {
  std::vector<std::shared_ptr<const Upstream>> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(routes_->size());
    for (const auto& [ip, up] : *routes_) out.push_back(up);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a->lane != b->lane) return a->lane < b->lane;
    return a->phone_ip < b->phone_ip;
  });
  return out;
}

}  // namespace tw::router
