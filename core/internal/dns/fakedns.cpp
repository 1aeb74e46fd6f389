#include "core/internal/dns/fakedns.h"

#include <algorithm>

#include "core/internal/logx/logx.h"

namespace tw::dns {

namespace {
constexpr std::uint32_t kFirst = 2;  // .0 and .1 are never handed out
}  // namespace

FakeDNS::FakeDNS(asio::any_io_executor ex, std::string listen, std::uint32_t range_size)
    : ex_(std::move(ex)), listen_(std::move(listen)), size_(std::clamp(range_size, kFirst + 1, kFakeRangeSize)) {}

FakeDNS::~FakeDNS() { Shutdown(); }

void FakeDNS::Unlink(std::uint32_t off) {
  Slot& s = slots_[off];
  if (s.older != 0) slots_[s.older].newer = s.newer; else oldest_ = s.newer;
  if (s.newer != 0) slots_[s.newer].older = s.older; else newest_ = s.older;
  s.older = s.newer = 0;
}

void FakeDNS::LinkNewest(std::uint32_t off) {
  Slot& s = slots_[off];
  s.older = newest_;
  s.newer = 0;
  if (newest_ != 0) slots_[newest_].newer = off; else oldest_ = off;
  newest_ = off;
}

asio::ip::address_v4 FakeDNS::Allocate(std::string_view name) {
  return TryAllocate(name).value_or(asio::ip::address_v4());
}

std::optional<asio::ip::address_v4> FakeDNS::TryAllocate(std::string_view name) {
  std::lock_guard lk(mu_);
  std::uint32_t off;
  if (auto it = by_name_.find(name); it != by_name_.end()) {
    off = it->second;
    if (off != newest_) {
      Unlink(off);
      LinkNewest(off);
    }
    return asio::ip::address_v4(kFakeBase + off);
  }
  if (next_ < size_) {
    off = next_++;
    if (slots_.size() <= off) slots_.resize(std::max<std::size_t>(off + 1, std::min<std::size_t>(slots_.size() * 2, size_)));
  } else {
    // The range is used up: the name used least recently gives its address away, unless a live
    // connection holds it.
    off = oldest_;
    while (off != 0 && slots_[off].held > 0) off = slots_[off].newer;
    if (off == 0) {
      logx::Warn("dns: fake-ip range used up and every address held by a connection; {} not answered", name);
      return std::nullopt;
    }
    Unlink(off);
    by_name_.erase(by_name_.find(std::string_view(*slots_[off].name)));
    if (!recycling_) {
      recycling_ = true;
      logx::Warn("dns: fake-ip range used up after {} names, recycling the least recently asked", size_ - kFirst);
    }
  }
  auto [it, inserted] = by_name_.emplace(std::string(name), off);
  slots_[off].name = &it->first;
  LinkNewest(off);
  return asio::ip::address_v4(kFakeBase + off);
}

void FakeDNS::Use(asio::ip::address_v4 ip, int change) {
  const std::uint32_t off = ip.to_uint() - kFakeBase;
  std::lock_guard lk(mu_);
  if (off < kFirst || off >= next_ || slots_[off].name == nullptr) return;
  Slot& s = slots_[off];
  if (change > 0) s.held += static_cast<std::uint32_t>(change);
  if (change < 0) s.held -= std::min(s.held, static_cast<std::uint32_t>(-change));
  if (off != newest_) {
    Unlink(off);
    LinkNewest(off);
  }
}

void FakeDNS::Use(std::string_view ip, int change) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(std::string(ip), ec);
  if (!ec) Use(addr, change);
}

std::optional<std::string> FakeDNS::Hostname(asio::ip::address_v4 ip) const {
  const std::uint32_t off = ip.to_uint() - kFakeBase;  // wraps for addresses below the base
  std::lock_guard lk(mu_);
  if (off < kFirst || off >= next_ || slots_[off].name == nullptr) return std::nullopt;
  return *slots_[off].name;
}

std::optional<std::string> FakeDNS::Hostname(std::string_view ip) const {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(std::string(ip), ec);
  if (ec) return std::nullopt;
  return Hostname(addr);
}

}  // namespace tw::dns
