// UDP to fake addresses, carried through the phone's SOCKS5 proxy (UDP ASSOCIATE) by host name.
// Only for lanes whose proxy was found to carry UDP (UdpLanes); every other datagram is left to
// the stack, which answers it with ICMP port unreachable at once so that apps fall back to TCP.
// Runs on its engine's loop: the relays are opened there and their datagrams sent and received
// there.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/asio.h"
#include "core/base/error.h"
#include "core/base/time.h"
#include "core/internal/engine/activity.h"
#include "core/internal/engine/udp_flows.h"
#include "core/internal/engine/udp_lanes.h"
#include "core/internal/netstack/stack.h"
#include "core/internal/proxy/udp_relay.h"

namespace tw::router {
class Router;
struct Upstream;
}  // namespace tw::router

namespace tw::engine {

// Opens an association through a proxy URL (proxy::OpenUdpRelay; tests fake it).
using UdpRelayOpener =
    std::function<awaitable<Result<std::unique_ptr<proxy::UdpRelay>>>(std::string proxy_url, Deadline deadline)>;

UdpRelayOpener DefaultUdpRelayOpener();

struct UdpOptions {
  UdpLimits limits;
  // Null: no lane carries UDP.
  std::shared_ptr<UdpLanes> lanes;
  UdpRelayOpener open;  // unset: proxy::OpenUdpRelay
  std::chrono::milliseconds open_timeout{10000};
  // After an association failed to open, a phone's new flows wait this long before the next try
  // (their datagrams are dropped meanwhile).
  std::chrono::milliseconds retry_gap{5000};
  // Datagrams waiting to be sent through one association; the rest are dropped.
  std::size_t queue_per_relay = 256;
  // How often idle flows are looked for.
  std::chrono::milliseconds sweep{1000};
};

// One phone's UDP as the status reports it.
struct UdpCounts {
  std::int64_t flows = 0;
  std::int64_t dropped = 0;  // datagrams dropped (no room, waiting past the bound, relay failed)
};

class UdpPath {
 public:
  using Resolver = std::function<std::optional<std::string>(std::string_view ip)>;
  using AddressUse = std::function<void(std::string_view ip, int change)>;

  // `settle` writes what the stack queued to the device. `rtr`, `stack` and `activity` (where the
  // phones' datagrams count as their traffic) outlive the path.
  UdpPath(asio::any_io_executor ex, netstack::Stack& stack, std::shared_ptr<router::Router> rtr, Resolver resolver,
          AddressUse address_use, UdpOptions opts, ActivityBook& activity, std::function<void()> settle);
  ~UdpPath();
  UdpPath(const UdpPath&) = delete;
  UdpPath& operator=(const UdpPath&) = delete;

  // The stack's UDP handler: true when the datagram is carried (or dropped on purpose), false
  // for an ICMP port unreachable.
  bool OnDatagram(const netstack::UdpRequest& r, netstack::Instant now);
  // Routes or lanes changed: associations of phones whose lane no longer carries UDP, or whose
  // proxy changed, are closed with their flows.
  void Revalidate();
  // Closes everything; datagrams after it get the ICMP answer.
  void CloseAll();
  // Coroutines that have not returned yet (the path must outlive them).
  std::size_t Tasks() const { return tasks_; }

  // Counts all flows together with the other engines of a device.
  void ShareAllWith(const UdpPath& first) { table_.ShareAllWith(first.table_); }
  // Per phone with flows or drops; safe from any thread.
  std::map<std::string, UdpCounts> Counts() const;

  // For tests and benchmarks.
  const UdpFlowTable& Table() const { return table_; }
  std::size_t Relays() const { return relays_.size(); }

 private:
  struct Out {
    UdpFlowKey key;
    std::vector<std::uint8_t> data;
  };
  struct Relay {
    explicit Relay(asio::any_io_executor ex) : kick(ex) {}
    UdpRelayId id = 0;
    std::uint32_t phone = 0;
    std::string phone_text;
    std::shared_ptr<const router::Upstream> up;
    std::unique_ptr<proxy::UdpRelay> relay;
    bool opening = true, open = false, closed = false;
    std::deque<Out> queue;
    asio::steady_timer kick;
    asio::cancellation_signal cancel_open;
    // The phone's byte counts while the association is open (its phone is kept known meanwhile).
    PhoneTraffic* traffic = nullptr;
    netstack::Instant seen_told{};  // when the phone was last told seen for datagrams carried
  };
  enum class Fate { kQueued, kDropped, kRefused };

  struct Target {
    std::string host;
    std::shared_ptr<const router::Upstream> up;
  };
  std::optional<Target> TargetOf(const netstack::UdpRequest& r) const;
  bool Usable(const router::Upstream* up, std::string_view phone) const;
  Fate Take(const netstack::UdpRequest& r, netstack::Instant now);
  // Datagrams carried through `rel` at `now`: its phone counts as seen, told at most once a second.
  void Carried(Relay& rel, netstack::Instant now);
  // A datagram of `phone` was refused or dropped: seen, as a refused connection makes it, told at
  // most once a second per phone.
  void SeenUncarried(const netstack::Addr& phone, netstack::Instant now);
  void StartRelay(UdpRelayId id, std::uint32_t phone, std::shared_ptr<const router::Upstream> up);
  awaitable<void> OpenRelay(std::shared_ptr<Relay> rel);
  awaitable<void> Sender(std::shared_ptr<Relay> rel);
  awaitable<void> Receiver(std::shared_ptr<Relay> rel);
  void Spawn(awaitable<void> a);
  // The relay failed or ended: its flows go with it.
  void EndRelay(Relay& rel);
  void CloseRelay(UdpRelayId id);
  void CloseEmptied();
  void Drop(std::uint32_t phone);
  void Publish();
  void ArmSweep();
  std::vector<std::uint8_t> TakeBuffer();
  void GiveBuffer(std::vector<std::uint8_t> b);

  asio::any_io_executor ex_;
  netstack::Stack& stack_;
  std::shared_ptr<router::Router> rtr_;
  Resolver resolver_;
  AddressUse address_use_;
  UdpOptions opts_;
  ActivityBook& activity_;
  std::function<void()> settle_;
  UdpFlowTable table_;
  std::unordered_map<UdpRelayId, std::shared_ptr<Relay>> relays_;
  std::unordered_map<std::uint32_t, netstack::Instant> retry_after_;  // per phone, after a failed open
  std::unordered_map<std::uint32_t, std::int64_t> dropped_;
  std::vector<std::vector<std::uint8_t>> spare_;  // payload buffers for reuse
  // When phones were last told seen for datagrams not carried; a fixed table (a phone may share a
  // slot and be told more often), so that floods of them neither allocate nor lock per datagram.
  struct SeenSlot {
    netstack::Addr phone;
    netstack::Instant told{};
  };
  std::array<SeenSlot, 64> uncarried_seen_{};
  asio::steady_timer sweep_;
  bool sweep_armed_ = false;
  bool counts_dirty_ = false;
  bool closed_ = false;
  std::size_t tasks_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  mutable std::mutex counts_mu_;
  std::map<std::string, UdpCounts> counts_;
};

}  // namespace tw::engine
