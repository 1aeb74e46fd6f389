// What the local network knows about the device behind a phone address, without any agent on the
// phone: the hardware address from the computer's neighbour (ARP) table and the name reverse DNS
// gives for the address.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/process.h"
#include "core/base/runner.h"

namespace tw::app {

// Address -> normalized hardware address; only entries with a resolved hardware address.
using NeighbourTable = std::map<std::string, std::string>;

// ---- the neighbour table

// The platform's table, read once per call; empty when the tool fails.
NeighbourTable ArpTable(Runner& runner);

// Both platforms' readers, free of the platform so that both are tested here.
// "? (192.168.1.7) at 0:1b:2c:3:4:5f on en0 ifscope [ethernet]" lines (macOS "arp -an").
NeighbourTable ParseArpLines(std::string_view output);
// The JSON list of "ip -j neigh show" (Linux): "dst", "lladdr", "state".
NeighbourTable ParseIpNeighJson(std::string_view output);

// ---- helpers

// "0:1b:2c:3:4:5f" -> "00:1B:2C:03:04:5F"; "" unless there are exactly six parts.
std::string NormalizeMAC(std::string_view mac);
// The locally administered bit of the first byte (a randomised private address).
bool IsPrivateMAC(std::string_view mac);
// Hexadecimal digits, either case, read as one byte (only the last two count); nullopt for any other character.
std::optional<std::uint8_t> ParseHexByte(std::string_view s);
// The first label of a reverse name; "" for generated names (32+ characters with 4+ hyphens).
std::string CleanHost(std::string_view name);
// "ios", "android" or "" from a host name.
std::string PlatformOf(std::string_view host);

// ---- reverse names

using SteadyClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kLookupLimit{800};
inline constexpr std::chrono::seconds kNameMaxAge{300};

// The names a reverse lookup of the address gives, first one first; empty when there are none or
// the limit passes first.
using ReverseLookup = std::function<std::vector<std::string>(const std::string& ip, std::chrono::milliseconds limit)>;

// The system resolver (getnameinfo with a name required). The resolver cannot be interrupted, so
// the query runs on a worker thread of its own that is left to finish when the limit passes.
std::vector<std::string> SystemReverseLookup(const std::string& ip, std::chrono::milliseconds limit);

// Runs `work` on a detached thread and waits for its answer at most `limit`; nullopt when it is
// late. The thread keeps only what it shares with this call, so a late answer harms nothing.
std::optional<std::vector<std::string>> WithinLimit(std::function<std::vector<std::string>()> work,
                                                    std::chrono::milliseconds limit);

// Reverse names by address, kept kNameMaxAge (empty answers too, so that an address without a
// name is asked again only after that). The lock is never held during a lookup: two callers may
// look up the same address at once and both store.
class NameCache {
 public:
  explicit NameCache(std::function<SteadyClock::time_point()> clock = SteadyClock::now) : clock_(std::move(clock)) {}

  // CleanHost of the first reverse name, from the cache when fresh.
  std::string Hostname(const std::string& ip, const ReverseLookup& lookup,
                       std::chrono::milliseconds limit = kLookupLimit);

 private:
  struct Entry {
    std::string name;
    SteadyClock::time_point at;
  };
  std::function<SteadyClock::time_point()> clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The process's one cache; it lives until the process ends and never shrinks.
std::shared_ptr<NameCache> ProcessNameCache();

}  // namespace tw::app
