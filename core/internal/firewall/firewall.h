// The kill switch: while a session runs, forwarded IPv4 traffic that arrives on the LAN interface
// may go only to the fake range, and that only into the tunnel, or to local networks; everything
// else, forwarded IPv6 included, is dropped, and no ICMP redirect leaves on the LAN. The rules
// outlive the helper (a crash, a shutdown that keeps the session), so the phones stay cut off until
// the next Enable replaces them or a stop removes them. After a stop that leaves forwarding on, a
// guard in its own table keeps the lane phones off everything but local networks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/runner.h"
#include "core/config/config.h"
#include "core/lan/lan.h"

namespace tw::firewall {

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Loads the rules for the primary LAN; with enforce_firewall false they are only logged.
  virtual Status Enable(const config::Config& cfg, const std::string& tun_name) = 0;
  // Removes what Enable loaded. Problems are logged, never returned.
  virtual void Disable() = 0;
  // Removes the kill switch and the guard, whoever loaded them; none there is no error.
  virtual Status RemoveLeftovers() = 0;
  // Puts the guard for these phones in place of the kill switch (or an earlier guard), with no
  // moment in which neither holds; without phones everything goes, as RemoveLeftovers.
  virtual Status Guard(const std::vector<std::string>& phones) = 0;
};

// The phones that go into a guard's rule text: IPv4 addresses in their plain form, each once.
std::vector<std::string> GuardPhones(const std::vector<std::string>& phones);

// Where the LAN comes from; lan::Primary outside tests.
using LanSource = std::function<Result<lan::Info>()>;
LanSource PrimaryLan(Runner& runner = *DefaultRunner());

// The platform's kill switch: pf on macOS, nftables on Linux. `runner` must outlive it.
std::unique_ptr<Firewall> New(Runner& runner = *DefaultRunner(), LanSource lan = PrimaryLan());

// The LAN interface name goes into rule text: only [A-Za-z0-9._-] may pass.
Status CheckInterfaceName(std::string_view name);

// The local networks that forwarded traffic may still reach: the LAN subnet (when known) first.
std::vector<std::string> LocalNetworks(const lan::Info& lan);

// ---- macOS pf: anchor "com.apple/tarnwick" with table <tw_local>.

inline constexpr std::string_view kPfAnchor = "com.apple/tarnwick";
inline constexpr std::string_view kPfGuardAnchor = "com.apple/tarnwick_guard";

std::string PfRuleset(const lan::Info& lan, std::string_view tun_name);
std::string PfGuardRuleset(const lan::Info& lan, const std::vector<std::string>& phones);

// The token of `pfctl -E`'s output: what follows "Token :" on the first line holding it, trimmed.
std::string ParsePfToken(std::string_view output);

class PfFirewall final : public Firewall {
 public:
  explicit PfFirewall(Runner& runner = *DefaultRunner(), LanSource lan = PrimaryLan());
  Status Enable(const config::Config& cfg, const std::string& tun_name) override;
  void Disable() override;
  // Flushes both anchors. A dead helper's enable reference cannot be released without its token.
  Status RemoveLeftovers() override;
  // Loads the guard's anchor and takes an enable reference for it (kept while the guard is there:
  // it outlives this object), then flushes the kill switch's anchor and releases its reference.
  Status Guard(const std::vector<std::string>& phones) override;

  bool Enabled() const noexcept { return enabled_; }
  const std::string& Token() const noexcept { return token_; }

 private:
  Status Flush(std::string_view anchor);
  void ReleaseToken();

  Runner& runner_;
  LanSource lan_;
  bool enabled_ = false;
  std::string token_;
  bool loaded_ = false;  // the anchor holds our rules (enforced, with or without a token)
};

// ---- Linux nftables: table "inet tarnwick" with set @tw_local.

inline constexpr std::string_view kNftTable = "inet tarnwick";
inline constexpr std::string_view kNftGuardTable = "inet tarnwick_guard";
// The IPv4-only table of earlier versions, removed wherever a leftover is.
inline constexpr std::string_view kNftOldTable = "ip tarnwick";

// The table on its own.
std::string NftTable(const lan::Info& lan, std::string_view tun_name);
// What `nft -f -` is given: a table (or guard) left behind goes in the same transaction.
std::string NftScript(const lan::Info& lan, std::string_view tun_name);
std::string NftGuardTable(const lan::Info& lan, const std::vector<std::string>& phones);
// Deletes the kill switch and the guard whether or not they are there.
std::string NftRemoveScript();

class NftFirewall final : public Firewall {
 public:
  explicit NftFirewall(Runner& runner = *DefaultRunner(), LanSource lan = PrimaryLan());
  Status Enable(const config::Config& cfg, const std::string& tun_name) override;
  void Disable() override;
  Status RemoveLeftovers() override;
  Status Guard(const std::vector<std::string>& phones) override;

  bool Enabled() const noexcept { return enabled_; }

 private:
  Runner& runner_;
  LanSource lan_;
  bool enabled_ = false;
  bool loaded_ = false;
};

}  // namespace tw::firewall
