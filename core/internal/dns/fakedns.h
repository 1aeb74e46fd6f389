// Fake-IP DNS: every A question gets an address of its own from 198.18.0.0/15, and the packet
// engine later asks which name stands behind an address, so connections are re-opened by name.
//
// Names are kept exactly as asked (presentation form, trailing dot, the asker's letter case).
// When every address of the range is in use, the mapping used least recently (asked for in DNS,
// or dialled by the packet engine) is recycled: its old name is forgotten and the address goes to
// the new name. An address that a live connection still uses is never recycled.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "core/base/asio.h"
#include "core/base/error.h"
#include "core/base/fake_range.h"
#include "core/base/string_hash.h"

namespace tw::dns {

class FakeDNS {
 public:
  // `listen` is the UDP address to serve on, "host:port" with an IPv4 host (empty host: all).
  // `range_size` is how many addresses from 198.18.0.0 on may be used, at most the whole range;
  // the first two are never handed out.
  FakeDNS(asio::any_io_executor ex, std::string listen, std::uint32_t range_size = kFakeRangeSize);
  ~FakeDNS();
  FakeDNS(const FakeDNS&) = delete;
  FakeDNS& operator=(const FakeDNS&) = delete;

  // The address of a name, handing out the next one for a name not seen before; nothing when
  // the range is used up and every address is held by a live connection.
  std::optional<asio::ip::address_v4> TryAllocate(std::string_view name);
  // The same, with 0.0.0.0 for nothing.
  asio::ip::address_v4 Allocate(std::string_view name);

  // A connection to a fake address starts (+1) or ends (-1): either counts as a use of the
  // mapping, and while any connection holds the address it is not recycled. Addresses never
  // handed out are ignored.
  void Use(asio::ip::address_v4 ip, int change);
  void Use(std::string_view ip, int change);

  // The name behind an address (dotted decimal), if one was handed out for it.
  std::optional<std::string> Hostname(std::string_view ip) const;
  std::optional<std::string> Hostname(asio::ip::address_v4 ip) const;

  // Opens the socket and starts serving on the executor; returns once serving has started.
  Status Start();
  // Closes the socket; serving ends. Safe from any thread, and more than once. Once it returns,
  // no request is being handled and none will be.
  void Shutdown();

  // Where the socket is bound (a port of 0 in `listen` picks one); empty before Start.
  std::optional<udp::endpoint> LocalEndpoint() const;

  // One request through the screening and the handler: the reply's bytes, or nothing when the
  // request is dropped.
  std::optional<std::vector<std::uint8_t>> Answer(std::span<const std::uint8_t> request);

 private:
  struct Server;
  struct Slot {
    const std::string* name = nullptr;  // key in by_name_
    std::uint32_t older = 0;
    std::uint32_t newer = 0;
    std::uint32_t held = 0;  // live connections to the address
  };

  void Unlink(std::uint32_t off);
  void LinkNewest(std::uint32_t off);

  asio::any_io_executor ex_;
  std::string listen_;

  mutable std::mutex mu_;  // leaf: held only for the maps
  std::uint32_t next_ = 2;
  std::uint32_t size_;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> by_name_;
  std::vector<Slot> slots_;  // by offset from the base; the reverse direction
  std::uint32_t newest_ = 0;  // 0: none (offsets 0 and 1 are never used)
  std::uint32_t oldest_ = 0;
  bool recycling_ = false;

  mutable std::mutex server_mu_;
  std::shared_ptr<Server> server_;
};

}  // namespace tw::dns
