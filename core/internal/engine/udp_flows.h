// The UDP flows of one engine's phones and the proxy associations (SOCKS5 UDP ASSOCIATE) that
// carry them, as a table without I/O: datagrams and the current time go in, decisions come out.
// A flow is one (phone, phone port, fake address, port); its datagrams leave through an
// association of its phone, by host name, and answers come back named by the sender the relay
// gives (usually an IP literal), which a flow learns from its first answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/internal/netstack/clock.h"

namespace tw::engine {

struct UdpLimits {
  std::size_t flows_per_phone = 256;
  std::size_t flows = 16384;  // across the engines of a device
  // Associations one phone may hold: more than one only where answers could not be told apart.
  std::size_t relays_per_phone = 16;
  // Datagrams of one flow that wait for its association to open; the rest are dropped.
  std::size_t waiting_per_flow = 4;
  std::chrono::milliseconds idle{30000};
  // Port 443 (QUIC) once the flow has carried traffic both ways.
  std::chrono::milliseconds idle_443{120000};
};

struct UdpFlowKey {
  std::uint32_t phone = 0;  // IPv4, host order
  std::uint16_t phone_port = 0;
  std::uint32_t fake = 0;  // the fake address the phone sent to
  std::uint16_t port = 0;
  friend bool operator==(const UdpFlowKey&, const UdpFlowKey&) = default;
};

struct UdpFlowKeyHash {
  std::size_t operator()(const UdpFlowKey& k) const noexcept;
};

using UdpRelayId = std::uint64_t;

struct UdpFlow {
  UdpFlowKey key;
  std::shared_ptr<const std::string> host;  // the name the fake address stands for
  UdpRelayId relay = 0;  // 0: none (its answers were ambiguous; it gets one of its own)
  bool learned = false;
  std::string from_host;  // the sender the relay names for its answers, once learned
  std::uint16_t from_port = 0;
  bool sent = false, answered = false;
  std::size_t waiting = 0;  // datagrams queued while its association opens
  netstack::Instant last{};
};

class UdpFlowTable {
 public:
  explicit UdpFlowTable(UdpLimits limits);
  ~UdpFlowTable();
  UdpFlowTable(const UdpFlowTable&) = delete;
  UdpFlowTable& operator=(const UdpFlowTable&) = delete;

  // Told of every flow as it goes (idle, evicted, dropped with its relay or phone).
  void SetOnRemove(std::function<void(const UdpFlow&)> f) { on_remove_ = std::move(f); }
  // Counts all flows together with the other engines of a device.
  void ShareAllWith(const UdpFlowTable& first) { all_flows_ = first.all_flows_; }

  UdpFlow* Find(const UdpFlowKey& k);

  struct Placed {
    UdpFlow* flow = nullptr;  // null: no room (the datagram is dropped)
    bool new_relay = false;   // flow->relay is to be opened
  };
  // A new flow to `host`; at a cap the oldest idle flow goes first (its relay may be left empty:
  // see TakeEmptied).
  Placed Add(const UdpFlowKey& k, std::string host, netstack::Instant now);
  // A flow without a relay gets one of its own.
  Placed Replace(UdpFlow& f);

  // The flow an answer through `relay` from host:port belongs to, or null when none does or when
  // it cannot be told which (then dropped).
  UdpFlow* Answer(UdpRelayId relay, std::string_view host, std::uint16_t port, netstack::Instant now);

  void Sent(UdpFlow& f, netstack::Instant now) {
    f.sent = true;
    f.last = now;
  }

  // Removes flows idle past their timeout.
  void Expire(netstack::Instant now);
  // Removes a relay and its flows (it failed or ended).
  void DropRelay(UdpRelayId relay);
  // Removes every flow of a phone; its relays are emptied.
  void DropPhone(std::uint32_t phone);

  // Relays whose last flow went since the last call: to be closed.
  std::vector<UdpRelayId> TakeEmptied();

  std::size_t Flows() const { return flows_.size(); }
  std::size_t FlowsOf(std::uint32_t phone) const;
  std::size_t RelaysOf(std::uint32_t phone) const;
  std::uint32_t PhoneOf(UdpRelayId relay) const;
  bool Empty() const { return flows_.empty(); }
  // Phones with flows.
  std::vector<std::uint32_t> Phones() const;

 private:
  struct Relay {
    std::uint32_t phone = 0;
    std::vector<UdpFlow*> flows;
  };
  struct Phone {
    std::vector<UdpRelayId> relays;  // in the order they were opened
    std::size_t flows = 0;
  };

  bool Fits(const Relay& r, const UdpFlow& f) const;
  UdpRelayId NewRelay(std::uint32_t phone);
  void Attach(UdpFlow& f, UdpRelayId id);
  void Detach(UdpFlow& f);
  void Remove(const UdpFlowKey& k);
  // Makes room for one more flow of `phone`: false when none can be made.
  bool MakeRoom(std::uint32_t phone);
  UdpFlow* OldestOf(std::uint32_t phone);
  std::chrono::milliseconds Timeout(const UdpFlow& f) const;

  UdpLimits limits_;
  std::unordered_map<UdpFlowKey, std::unique_ptr<UdpFlow>, UdpFlowKeyHash> flows_;
  std::unordered_map<UdpRelayId, Relay> relays_;
  std::unordered_map<std::uint32_t, Phone> phones_;
  std::vector<UdpRelayId> emptied_;
  std::function<void(const UdpFlow&)> on_remove_;
  UdpRelayId next_relay_ = 1;
  std::shared_ptr<std::atomic<std::size_t>> all_flows_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace tw::engine
