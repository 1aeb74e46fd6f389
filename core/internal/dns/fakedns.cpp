/*
 * Hands out addresses of the fake range to names and finds the name behind an address. An address
 * is handled as its offset from the base: the name map leads to an offset, and the slot at that
 * offset points back at the map's own key. Take does the work for a name: a known one is only
 * refreshed, while a new one is charged to its asker and gets a fresh or recycled offset. Slots
 * are also threaded on lists ordered by last use, one for the whole range and one per owner or for
 * strangers, which decide what is recycled. One mutex guards all of this, and the private helpers
 * expect it to be held.
 */
#include "core/internal/dns/fakedns.h"

#include <algorithm>

#include "core/logx/logx.h"

namespace tw::dns {

namespace {
constexpr std::uint32_t kFirst = 2;  // .0 and .1 are never handed out
}  // namespace

// The clamp leaves at least one usable address (a size of 3 has only offset 2). The shares are
// computed from size_, which is declared, and so initialised, before them. For the full range of
// 131072 they come to 16383 names per phone and 4095 for strangers; for tiny ranges the division
// gives 0 and is raised to 1.
FakeDNS::FakeDNS(asio::any_io_executor ex, std::string listen, PoolOptions pool)
    : ex_(std::move(ex)),
      listen_(std::move(listen)),
      pool_(pool),
      size_(std::clamp(pool.range_size, kFirst + 1, kFakeRangeSize)),
      share_(pool.per_phone_share ? pool.per_phone_share : std::max<std::uint32_t>(1, (size_ - kFirst) / 8)),
      stranger_share_(pool.stranger_share ? pool.stranger_share
                                          : std::clamp<std::uint32_t>((size_ - kFirst) / 32, 1, 4096)) {}

FakeDNS::~FakeDNS() { Shutdown(); }

// The template argument picks which pair of links to follow, so one body serves both kinds of
// list. Removing 3 from 2-3-4 joins 2 and 4; a neighbour of 0 means the slot was at an end, so the
// list's own end moves instead. The slot must be on this list, else the ends and the count go
// wrong.
template <FakeDNS::Links FakeDNS::Slot::*L>
void FakeDNS::Unlink(List& list, std::uint32_t off) {
  Links& l = slots_[off].*L;
  if (l.older != 0) (slots_[l.older].*L).newer = l.newer; else list.oldest = l.newer;
  if (l.newer != 0) (slots_[l.newer].*L).older = l.older; else list.newest = l.older;
  l.older = l.newer = 0;
  --list.count;
}

// The slot must not be on the list already. On an empty list it becomes both ends.
template <FakeDNS::Links FakeDNS::Slot::*L>
void FakeDNS::LinkNewest(List& list, std::uint32_t off) {
  Links& l = slots_[off].*L;
  l.older = list.newest;
  l.newer = 0;
  if (list.newest != 0) (slots_[list.newest].*L).newer = off; else list.oldest = off;
  list.newest = off;
  ++list.count;
}

// Moves the slot to the newest end of both its lists, keeping the order that Recyclable relies on.
// A slot already newest stays put.
void FakeDNS::Touch(std::uint32_t off, Clock::time_point now) {
  Slot& s = slots_[off];
  s.used = now;
  if (off != all_.newest) {
    Unlink<&Slot::all>(all_, off);
    LinkNewest<&Slot::all>(all_, off);
  }
  if (List* mine = OwnerList(s); mine != nullptr && off != mine->newest) {
    Unlink<&Slot::mine>(*mine, off);
    LinkNewest<&Slot::mine>(*mine, off);
  }
}

// Null for a name asked for with asker 0, which is only in the list of the whole range.
FakeDNS::List* FakeDNS::OwnerList(const Slot& s) {
  if (s.stranger) return &strangers_;
  if (s.owner == 0) return nullptr;
  auto it = owners_.find(s.owner);
  return it != owners_.end() ? &it->second : nullptr;
}

template <FakeDNS::Links FakeDNS::Slot::*L>
std::uint32_t FakeDNS::Recyclable(const List& list, Clock::time_point now) const {
  // Oldest first; past the first address not held, every later one was used more recently.
  for (std::uint32_t off = list.oldest; off != 0; off = (slots_[off].*L).newer) {
    if (slots_[off].held > 0) continue;
    // The first address without a connection decides: with a hold of 121 s, one used 100 s ago
    // ends the search with 0.
    return now - slots_[off].used >= pool_.hold ? off : 0;
  }
  return 0;
}

void FakeDNS::Forget(std::uint32_t off) {
  Slot& s = slots_[off];
  Unlink<&Slot::all>(all_, off);
  if (s.stranger) {
    Unlink<&Slot::mine>(strangers_, off);
    s.stranger = false;
  } else if (s.owner != 0) {
    auto it = owners_.find(s.owner);
    Unlink<&Slot::mine>(it->second, off);
    // An emptied list is dropped, so a caller must not keep a reference to it across this call.
    if (it->second.count == 0) owners_.erase(it);
    s.owner = 0;
  }
  // The slot's name is the map's own key, so it is read for the lookup before the entry goes;
  // after the erase the pointer dangles until cleared.
  by_name_.erase(by_name_.find(std::string_view(*s.name)));
  s.name = nullptr;
}

asio::ip::address_v4 FakeDNS::Allocate(std::string_view name, std::uint32_t asker) {
  return TryAllocate(name, asker).value_or(asio::ip::address_v4());
}

std::optional<asio::ip::address_v4> FakeDNS::TryAllocate(std::string_view name, std::uint32_t asker) {
  return Take(name, asker).addr;
}

Refusals FakeDNS::Refused() const {
  std::lock_guard lk(mu_);
  return refusals_;
}

// A refilling allowance per source. At 10 per second, an empty one holds 2.5 after a quarter
// second: two names pass and 0.5 stays for later.
bool FakeDNS::Spend(std::uint32_t asker, bool lane, Clock::time_point now) {
  const PoolOptions::Rate& rate = lane ? pool_.lane_rate : pool_.stranger_rate;
  auto it = allowances_.find(asker);
  if (it == allowances_.end()) {
    // The sweep walks the whole table, so it runs at most once a second even when new sources keep
    // arriving.
    if (allowances_.size() >= pool_.max_sources && now - last_sweep_ >= std::chrono::seconds(1)) {
      // Sources whose allowance has come back whole lose nothing by being forgotten.
      last_sweep_ = now;
      std::erase_if(allowances_, [&](const auto& e) {
        const PoolOptions::Rate& r = e.second.lane ? pool_.lane_rate : pool_.stranger_rate;
        return e.second.left + std::chrono::duration<double>(now - e.second.at).count() * r.per_second >= r.burst;
      });
    }
    // Lane phones are few (the lane list); only the rest can crowd the table.
    if (allowances_.size() >= pool_.max_sources && !lane) return false;
    it = allowances_.emplace(asker, Allowance{rate.burst, now, lane}).first;
  }
  Allowance& a = it->second;
  if (a.lane != lane) {
    // The lane list changed: the new bound applies from here, with no more than it allows.
    a.lane = lane;
    // A phone taken off the lane list with 1000 left drops to 100 by default; one added keeps what
    // it had and refills towards the higher burst.
    a.left = std::min(a.left, rate.burst);
  }
  // The time is read before the lock is taken, so it may be older than the last refill; then
  // nothing is added and the stamp does not go back.
  if (now > a.at) {
    a.left = std::min(rate.burst, a.left + std::chrono::duration<double>(now - a.at).count() * rate.per_second);
    a.at = now;
  }
  if (a.left < 1) return false;
  a.left -= 1;
  return true;
}

void FakeDNS::Refuse(std::string_view name, Refusal why, const char* text, Clock::time_point now) {
  ++(why == Refusal::kLimited ? refusals_.limited : refusals_.no_address);
  // Said once a minute at most, with how many went unanswered meanwhile: a flood is not a log.
  ++refused_;
  // A default time point means nothing was logged yet, so the first refusal is logged whatever the
  // clock reads.
  if (now - last_refusal_log_ >= std::chrono::minutes(1) || last_refusal_log_ == Clock::time_point()) {
    logx::Warn("dns: {} not answered: {} ({} new names refused since the last such line)", name, text, refused_);
    last_refusal_log_ = now;
    refused_ = 0;
  }
}

FakeDNS::Grant FakeDNS::Take(std::string_view asked, std::uint32_t asker) {
  // Names are kept in lower case: resolvers that randomise the letter case of their questions
  // (0x20) would otherwise take a new address for every spelling of one name.
  char lowered[256];
  std::string long_name;
  std::string_view name;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (asked.size() <= sizeof lowered) {
    std::transform(asked.begin(), asked.end(), lowered, lower);
    name = std::string_view(lowered, asked.size());
  } else {
    long_name.resize(asked.size());
    std::transform(asked.begin(), asked.end(), long_name.begin(), lower);
    name = long_name;
  }
  const auto now = Now();
  // Call with the lock held. A hit counts as a use whoever asks, but the name's owner stays the
  // same.
  auto known = [&]() -> std::optional<asio::ip::address_v4> {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return std::nullopt;
    Touch(it->second, now);
    return asio::ip::address_v4(kFakeBase + it->second);
  };
  {
    std::lock_guard lk(mu_);
    if (auto addr = known()) return {addr};
  }
  // Outside the map's lock: the check takes the router's, and leaf locks are never nested.
  const bool lane = asker != 0 && pool_.is_lane && pool_.is_lane(asker);
  // An asker of 0 is neither lane nor stranger: it spends no allowance and its names count to no
  // share.
  const bool stranger = asker != 0 && !lane;
  std::lock_guard lk(mu_);
  if (auto addr = known()) return {addr};  // another request gave it meanwhile
  std::uint32_t off;
  // The allowance is spent before an address is looked for, so a name that then finds none still
  // costs one.
  if (asker != 0 && !Spend(asker, lane, now)) {
    Refuse(name, Refusal::kLimited, "this device asks for new names too fast", now);
    return {std::nullopt, Refusal::kLimited};
  }
  const char* why = nullptr;
  Refusal refusal = Refusal::kNoAddress;
  if (stranger && strangers_.count >= stranger_share_) {
    // Devices without a lane have their bucket full: the oldest of its names makes room.
    off = Recyclable<&Slot::mine>(strangers_, now);
    if (off == 0) {
      why = "the names of devices without a lane are all in use";
      refusal = Refusal::kLimited;
    }
  } else if (auto mine = lane ? owners_.find(asker) : owners_.end(); mine != owners_.end() && mine->second.count >= share_) {
    // This phone has its share: it makes room among its own names.
    off = Recyclable<&Slot::mine>(mine->second, now);
    if (off == 0) why = "this phone's share of the range is in use";
  } else if (next_ < size_) {
    off = next_++;
    // Grows by doubling up to size_, so a small set of names needs little memory: offset 2 makes 3
    // slots, offset 3 makes 6.
    if (slots_.size() <= off) slots_.resize(std::max<std::size_t>(off + 1, std::min<std::size_t>(slots_.size() * 2, size_)));
  } else {
    off = Recyclable<&Slot::all>(all_, now);
    if (off == 0) why = "every address is in use or was used too recently to be given to another name";
    if (off != 0 && !recycling_) {
      recycling_ = true;
      logx::Warn("dns: fake-ip range used up after {} names, recycling the least recently used", size_ - kFirst);
    }
  }
  if (off == 0) {
    Refuse(name, refusal, why, now);
    return {std::nullopt, refusal};
  }
  // A recycled slot still carries its old name, which must leave the map and lists before the slot
  // is linked again.
  if (slots_[off].name != nullptr) Forget(off);
  auto [it, inserted] = by_name_.emplace(std::string(name), off);
  Slot& s = slots_[off];
  // Keys of an unordered_map stay where they are when it rehashes, so the pointer holds until the
  // entry is erased.
  s.name = &it->first;
  s.held = 0;
  s.used = now;
  LinkNewest<&Slot::all>(all_, off);
  if (stranger) {
    s.stranger = true;
    LinkNewest<&Slot::mine>(strangers_, off);
  } else if (lane) {
    s.owner = asker;
    // Looked up afresh: with a share of 1, Forget has just erased this phone's list, and this
    // creates it again.
    LinkNewest<&Slot::mine>(owners_[asker], off);
  }
  return {asio::ip::address_v4(kFakeBase + off)};
}

void FakeDNS::Use(asio::ip::address_v4 ip, int change) {
  const std::uint32_t off = ip.to_uint() - kFakeBase;
  const auto now = Now();
  std::lock_guard lk(mu_);
  if (off < kFirst || off >= next_ || slots_[off].name == nullptr) return;
  Slot& s = slots_[off];
  if (change > 0) s.held += static_cast<std::uint32_t>(change);
  // Stops at zero: an end without a start would otherwise wrap the count and hold the address for
  // good.
  if (change < 0) s.held -= std::min(s.held, static_cast<std::uint32_t>(-change));
  // The end of a connection is a use too, so the hold time runs from the close.
  Touch(off, now);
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
  // A copy, since the name may be recycled once the lock is released. Looking it up does not count
  // as a use.
  return *slots_[off].name;
}

std::optional<std::string> FakeDNS::Hostname(std::string_view ip) const {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(std::string(ip), ec);
  if (ec) return std::nullopt;
  return Hostname(addr);
}

}  // namespace tw::dns
