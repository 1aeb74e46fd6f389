// Fake-IP DNS: every A question gets an address of its own from 198.18.0.0/15, and the packet
// engine later asks which name stands behind an address, so connections are re-opened by name.
//
// Names are kept in presentation form with the trailing dot, in lower case: a name in any letter
// case is one name with one address, and each answer spells it as its question did.
// When every address of the range is in use, the mapping used least recently (asked for in DNS,
// or dialled by the packet engine) is recycled: its old name is forgotten and the address goes to
// the new name. An address is never recycled while a live connection uses it or while a phone
// may still hold it from an answer (used within the hold time), else a phone's cached address
// would lead to another phone's chosen name. Each phone may own at most its share of the range;
// past it, its own least recently used names make room, so one phone cannot use the range up.
// When nothing can go safely, new names get SERVFAIL.
//
// Questions come over UDP and over TCP on the same port (RFC 7766: two-byte length, several per
// connection, answered in order). TCP connections are bounded like the names: a lane phone keeps
// room of its own, every other source shares a small part, and a connection idle past its time
// (or sending a message too slowly, or one too long) is closed.
//
// Only phones of the lane list have a share of their own. Every other source on the LAN shares one
// small bucket of the range, and new names per source come from an allowance that refills at a
// fixed rate (a lane phone's far above a stranger's), so no device, however many addresses it
// uses, can take the range from the phones. Names already mapped are answered without limit. A
// new name past either bound gets REFUSED: a policy answer that stub resolvers take as "try
// another server or give up", not as a failure to retry at once, and that no resolver caches as
// an answer for the name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// Bounds on the TCP side.
struct StreamLimits {
  std::uint32_t max_conns = 256;      // open at once, from every source together
  std::uint32_t stranger_conns = 32;  // from all sources without a lane together
  std::uint32_t per_lane = 16;        // from one phone of the lane list
  std::uint32_t per_stranger = 4;     // from one source without a lane
  // No whole request answered for this long: closed (RFC 7766 asks for seconds, not minutes).
  std::chrono::milliseconds idle{10000};
  // A longer request closes the connection; a question with every option fits many times over.
  std::size_t max_message = 4096;
};

struct PoolOptions {
  // How many addresses from 198.18.0.0 on may be used, at most the whole range; the first two are
  // never handed out.
  std::uint32_t range_size = kFakeRangeSize;
  // An address used (answered or dialled) this recently is not recycled: the answer's one-second
  // lifetime plus a margin for resolvers and apps that keep answers longer.
  std::chrono::milliseconds hold{121000};
  // Names one phone may own (it asked first); 0: an eighth of the range.
  std::uint32_t per_phone_share = 0;
  // Whether a source (IPv4, host order) is a phone of the lane list; asked for new names only.
  // Absent: no source is.
  std::function<bool(std::uint32_t)> is_lane;
  // Names all sources without a lane may own together; 0: a thirty-second of the range, at most
  // 4096.
  std::uint32_t stranger_share = 0;
  // New names a source may ask for at once, and how many per second come back.
  struct Rate {
    double burst = 0;
    double per_second = 0;
  };
  Rate lane_rate{1000, 100};     // a page load asks a few dozen; an app start a few hundred at most
  Rate stranger_rate{100, 10};
  // Sources whose allowance is kept at once; past it, idle ones are dropped, and while none is
  // idle a new source without a lane gets no new names.
  std::uint32_t max_sources = 4096;
  // The time for holds and allowances; absent: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  StreamLimits tcp;
};

// New names not answered since the server started, by why.
struct Refusals {
  std::uint64_t limited = 0;     // past a source's allowance or the strangers' bucket: REFUSED
  std::uint64_t no_address = 0;  // no address could go to the name safely: SERVFAIL
};

class FakeDNS {
 public:
  // `listen` is the address to serve on, UDP and TCP, "host:port" with an IPv4 host (empty host:
  // all).
  FakeDNS(asio::any_io_executor ex, std::string listen, PoolOptions pool = {});
  ~FakeDNS();
  FakeDNS(const FakeDNS&) = delete;
  FakeDNS& operator=(const FakeDNS&) = delete;

  // The address of a name (in any letter case), handing out the next one for a name not seen
  // before; nothing when no address can be given safely. `asker` is the asking phone (IPv4, host
  // order); 0 owns nothing and has no share.
  std::optional<asio::ip::address_v4> TryAllocate(std::string_view name, std::uint32_t asker = 0);
  // The same, with 0.0.0.0 for nothing.
  asio::ip::address_v4 Allocate(std::string_view name, std::uint32_t asker = 0);

  Refusals Refused() const;

  // A connection to a fake address starts (+1) or ends (-1): either counts as a use of the
  // mapping, and while any connection holds the address it is not recycled. Addresses never
  // handed out are ignored.
  void Use(asio::ip::address_v4 ip, int change);
  void Use(std::string_view ip, int change);

  // The name behind an address (dotted decimal), in lower case with its trailing dot, if one was
  // handed out for it.
  std::optional<std::string> Hostname(std::string_view ip) const;
  std::optional<std::string> Hostname(asio::ip::address_v4 ip) const;

  // Opens the socket and starts serving on the executor; returns once serving has started.
  Status Start();
  // Closes the socket; serving ends. Safe from any thread, and more than once. Once it returns,
  // no request is being handled and none will be.
  void Shutdown();

  // Where the socket is bound (a port of 0 in `listen` picks one, the same for UDP and TCP);
  // empty before Start.
  std::optional<udp::endpoint> LocalEndpoint() const;
  // TCP connections open now.
  std::size_t StreamConnections() const;

  // One request through the screening and the handler: the reply's bytes, or nothing when the
  // request is dropped. `asker` as for TryAllocate.
  std::optional<std::vector<std::uint8_t>> Answer(std::span<const std::uint8_t> request, std::uint32_t asker = 0);
  // The whole requests at the front of a TCP stream, each after its two-byte length, answered
  // into `out` the same way until it holds `flush_at` bytes; `used` says how much of `stream` was
  // taken. False when the connection must close: a length over `max_message`, or a request that
  // screening drops (whatever follows it would go unanswered too).
  bool AnswerStream(std::span<const std::uint8_t> stream, std::uint32_t asker, std::size_t max_message,
                    std::size_t flush_at, std::size_t& used, std::vector<std::uint8_t>& out);
  // The same, built with ldns alone: the general path Answer takes for anything but the common
  // request shapes, and the reference the hand-built replies are compared against.
  std::optional<std::vector<std::uint8_t>> AnswerWithLdns(std::span<const std::uint8_t> request,
                                                          std::uint32_t asker = 0);

 private:
  struct Server;
  struct Stream;
  struct Conn;
  // The TCP side of Start, on the port the UDP socket got.
  Status StartStream(const udp::endpoint& at);
  static awaitable<void> AcceptLoop(FakeDNS* self, std::shared_ptr<Stream> s);
  static awaitable<void> Serve(FakeDNS* self, std::shared_ptr<Stream> s, std::shared_ptr<Conn> c);
  static awaitable<void> Sweep(std::shared_ptr<Stream> s);
  static void ShutdownStream(Stream& s);
  using Clock = std::chrono::steady_clock;
  enum class Refusal { kNone, kLimited, kNoAddress };
  struct Grant {
    std::optional<asio::ip::address_v4> addr;
    Refusal refusal = Refusal::kNone;
  };
  Grant Take(std::string_view name, std::uint32_t asker);
  static std::uint8_t RcodeOf(Refusal why);
  // Takes one new name from the source's allowance; false when there is none.
  bool Spend(std::uint32_t asker, bool lane, Clock::time_point now);
  void Refuse(std::string_view name, Refusal why, const char* text, Clock::time_point now);
  // Answer into `out` (its capacity reused); false when the request is dropped.
  bool AnswerInto(std::span<const std::uint8_t> request, std::uint32_t asker, std::vector<std::uint8_t>& out);
  bool FromLdns(std::span<const std::uint8_t> request, std::uint32_t asker, std::vector<std::uint8_t>& out);
  struct Links {
    std::uint32_t older = 0;
    std::uint32_t newer = 0;
  };
  // A list from least to most recently used; 0 ends it (offsets 0 and 1 are never used).
  struct List {
    std::uint32_t oldest = 0;
    std::uint32_t newest = 0;
    std::uint32_t count = 0;
  };
  struct Slot {
    const std::string* name = nullptr;  // key in by_name_
    Links all;                          // in all_
    Links mine;                         // in its owner's list
    std::uint32_t owner = 0;
    bool stranger = false;  // in strangers_ through `mine`
    std::uint32_t held = 0;  // live connections to the address
    Clock::time_point used;
  };

  template <Links Slot::*L>
  void Unlink(List& list, std::uint32_t off);
  template <Links Slot::*L>
  void LinkNewest(List& list, std::uint32_t off);
  void Touch(std::uint32_t off, Clock::time_point now);
  // The least recently used address of `list` that may go to a new name; 0 when none may.
  template <Links Slot::*L>
  std::uint32_t Recyclable(const List& list, Clock::time_point now) const;
  void Forget(std::uint32_t off);
  // The list a slot is in through `mine`, if any.
  List* OwnerList(const Slot& s);
  Clock::time_point Now() const { return pool_.clock ? pool_.clock() : Clock::now(); }
  struct Allowance {
    double left = 0;
    Clock::time_point at;
    bool lane = false;
  };

  asio::any_io_executor ex_;
  std::string listen_;
  PoolOptions pool_;

  mutable std::mutex mu_;  // leaf: held only for the maps
  std::uint32_t next_ = 2;
  std::uint32_t size_;
  std::uint32_t share_;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> by_name_;
  std::vector<Slot> slots_;  // by offset from the base; the reverse direction
  List all_;
  std::unordered_map<std::uint32_t, List> owners_;  // phones that own names
  std::uint32_t stranger_share_;
  List strangers_;  // names of sources without a lane, together
  std::unordered_map<std::uint32_t, Allowance> allowances_;
  Clock::time_point last_sweep_;
  Refusals refusals_;
  bool recycling_ = false;
  Clock::time_point last_refusal_log_;
  std::uint64_t refused_ = 0;  // new names not answered since the last log line

  mutable std::mutex server_mu_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<Stream> stream_;
};

}  // namespace tw::dns
