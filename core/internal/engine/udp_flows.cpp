#include "core/internal/engine/udp_flows.h"

#include <algorithm>
#include <cctype>

namespace tw::engine {

namespace {

bool SameHost(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::size_t UdpFlowKeyHash::operator()(const UdpFlowKey& k) const noexcept {
  std::uint64_t x = (std::uint64_t(k.phone) << 32 | k.fake) ^ (std::uint64_t(k.phone_port) << 16 | k.port) * 0x9e3779b97f4a7c15ULL;
  x ^= x >> 31;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 29;
  return static_cast<std::size_t>(x);
}

UdpFlowTable::UdpFlowTable(UdpLimits limits) : limits_(limits) {}

UdpFlowTable::~UdpFlowTable() { *all_flows_ -= flows_.size(); }

UdpFlow* UdpFlowTable::Find(const UdpFlowKey& k) {
  auto it = flows_.find(k);
  return it == flows_.end() ? nullptr : it->second.get();
}

bool UdpFlowTable::Fits(const Relay& r, const UdpFlow& f) const {
  for (const UdpFlow* o : r.flows) {
    if (o->key.port != f.key.port) continue;
    // Two flows to one port that both wait for their first answer: an answer from that port
    // could be either's, so they never share a relay. Nor do two flows to the same host and port
    // (two sockets of one app), whose answers come from one sender.
    if (!o->learned || *o->host == *f.host) return false;
  }
  return true;
}

UdpRelayId UdpFlowTable::NewRelay(std::uint32_t phone) {
  UdpRelayId id = next_relay_++;
  relays_[id].phone = phone;
  phones_[phone].relays.push_back(id);
  return id;
}

void UdpFlowTable::Attach(UdpFlow& f, UdpRelayId id) {
  f.relay = id;
  relays_[id].flows.push_back(&f);
}

void UdpFlowTable::Detach(UdpFlow& f) {
  if (f.relay == 0) return;
  auto it = relays_.find(f.relay);
  f.relay = 0;
  if (it == relays_.end()) return;
  auto& v = it->second.flows;
  v.erase(std::remove(v.begin(), v.end(), &f), v.end());
  if (!v.empty()) return;
  // Its last flow went: the relay goes with it.
  auto& rs = phones_[it->second.phone].relays;
  rs.erase(std::remove(rs.begin(), rs.end(), it->first), rs.end());
  emptied_.push_back(it->first);
  relays_.erase(it);
}

UdpFlow* UdpFlowTable::OldestOf(std::uint32_t phone) {
  UdpFlow* oldest = nullptr;
  for (auto& [k, f] : flows_) {
    if (phone != 0 && k.phone != phone) continue;
    if (!oldest || f->last < oldest->last) oldest = f.get();
  }
  return oldest;
}

bool UdpFlowTable::MakeRoom(std::uint32_t phone) {
  auto p = phones_.find(phone);
  if (p != phones_.end() && p->second.flows >= limits_.flows_per_phone) {
    UdpFlow* o = OldestOf(phone);
    if (!o) return false;
    Remove(o->key);
  }
  if (*all_flows_ >= limits_.flows) {
    // The other engines' flows are theirs to cut: only one of ours can go.
    UdpFlow* o = OldestOf(0);
    if (!o) return false;
    Remove(o->key);
  }
  return true;
}

UdpFlowTable::Placed UdpFlowTable::Add(const UdpFlowKey& k, std::string host, netstack::Instant now) {
  if (!MakeRoom(k.phone)) return {};
  auto f = std::make_unique<UdpFlow>();
  f->key = k;
  f->host = std::make_shared<const std::string>(std::move(host));
  f->last = now;
  Phone& p = phones_[k.phone];
  UdpRelayId chosen = 0;
  for (UdpRelayId id : p.relays) {
    if (Fits(relays_[id], *f)) {
      chosen = id;
      break;
    }
  }
  bool fresh = chosen == 0;
  if (fresh && p.relays.size() >= limits_.relays_per_phone) return {};
  if (fresh) chosen = NewRelay(k.phone);
  UdpFlow* raw = f.get();
  flows_.emplace(k, std::move(f));
  ++phones_[k.phone].flows;
  ++*all_flows_;
  Attach(*raw, chosen);
  return {raw, fresh};
}

UdpFlowTable::Placed UdpFlowTable::Replace(UdpFlow& f) {
  if (f.relay != 0) return {&f, false};
  if (phones_[f.key.phone].relays.size() >= limits_.relays_per_phone) return {};
  Attach(f, NewRelay(f.key.phone));
  return {&f, true};
}

UdpFlow* UdpFlowTable::Answer(UdpRelayId relay, std::string_view host, std::uint16_t port, netstack::Instant now) {
  auto it = relays_.find(relay);
  if (it == relays_.end()) return nullptr;
  UdpFlow* learned = nullptr;
  UdpFlow* waiting = nullptr;
  std::size_t waiting_count = 0;
  for (UdpFlow* f : it->second.flows) {
    if (f->key.port != port) continue;
    if (!f->learned) {
      waiting = f;
      ++waiting_count;
    } else if (SameHost(f->from_host, host)) {
      learned = f;
    }
  }
  UdpFlow* to = nullptr;
  if (waiting_count == 0) {
    to = learned;
  } else if (!learned && waiting_count == 1) {
    to = waiting;
    to->learned = true;
    to->from_host.assign(host);
    to->from_port = port;
  } else {
    // A flow that knows this sender and one still waiting on its port (their names lead to one
    // address): the answer could be either's and is dropped. The waiting ones leave this relay
    // and get one of their own with their next datagram, where their answers are theirs alone.
    std::vector<UdpFlow*> moving;
    for (UdpFlow* f : it->second.flows) {
      if (f->key.port == port && !f->learned) moving.push_back(f);
    }
    for (UdpFlow* w : moving) Detach(*w);
    return nullptr;
  }
  if (!to) return nullptr;
  to->answered = true;
  to->last = now;
  return to;
}

std::chrono::milliseconds UdpFlowTable::Timeout(const UdpFlow& f) const {
  return f.key.port == 443 && f.sent && f.answered ? limits_.idle_443 : limits_.idle;
}

void UdpFlowTable::Remove(const UdpFlowKey& k) {
  auto it = flows_.find(k);
  if (it == flows_.end()) return;
  Detach(*it->second);
  auto p = phones_.find(k.phone);
  if (p != phones_.end()) {
    --p->second.flows;
    if (p->second.flows == 0 && p->second.relays.empty()) phones_.erase(p);
  }
  --*all_flows_;
  auto gone = std::move(it->second);
  flows_.erase(it);
  if (on_remove_) on_remove_(*gone);
}

void UdpFlowTable::Expire(netstack::Instant now) {
  std::vector<UdpFlowKey> gone;
  for (const auto& [k, f] : flows_) {
    if (now - f->last >= Timeout(*f)) gone.push_back(k);
  }
  for (const auto& k : gone) Remove(k);
}

void UdpFlowTable::DropRelay(UdpRelayId relay) {
  auto it = relays_.find(relay);
  if (it == relays_.end()) return;
  std::vector<UdpFlowKey> gone;
  for (const UdpFlow* f : it->second.flows) gone.push_back(f->key);
  for (const auto& k : gone) Remove(k);
}

void UdpFlowTable::DropPhone(std::uint32_t phone) {
  std::vector<UdpFlowKey> gone;
  for (const auto& [k, f] : flows_) {
    if (k.phone == phone) gone.push_back(k);
  }
  for (const auto& k : gone) Remove(k);
}

std::vector<UdpRelayId> UdpFlowTable::TakeEmptied() {
  std::vector<UdpRelayId> out;
  out.swap(emptied_);
  return out;
}

std::size_t UdpFlowTable::FlowsOf(std::uint32_t phone) const {
  auto p = phones_.find(phone);
  return p == phones_.end() ? 0 : p->second.flows;
}

std::size_t UdpFlowTable::RelaysOf(std::uint32_t phone) const {
  auto p = phones_.find(phone);
  return p == phones_.end() ? 0 : p->second.relays.size();
}

std::uint32_t UdpFlowTable::PhoneOf(UdpRelayId relay) const {
  auto it = relays_.find(relay);
  return it == relays_.end() ? 0 : it->second.phone;
}

std::vector<std::uint32_t> UdpFlowTable::Phones() const {
  std::vector<std::uint32_t> out;
  for (const auto& [phone, p] : phones_) {
    if (p.flows > 0) out.push_back(phone);
  }
  return out;
}

}  // namespace tw::engine
