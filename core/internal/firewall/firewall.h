// The kill switch: while a session runs, forwarded IPv4 traffic that arrives on the LAN interface
// may go only to the fake range (and so into the tunnel) or to local networks; everything else,
// forwarded IPv6 included, is dropped. The rules outlive a crashed helper, so a crash fails closed; the next Enable replaces
// them and Disable removes them.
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
  // Removes rules that a helper which died while routing left loaded; none there is no error.
  virtual Status RemoveLeftovers() = 0;
};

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

std::string PfRuleset(const lan::Info& lan);

// The token of `pfctl -E`'s output: what follows "Token :" on the first line holding it, trimmed.
std::string ParsePfToken(std::string_view output);

class PfFirewall final : public Firewall {
 public:
  explicit PfFirewall(Runner& runner = *DefaultRunner(), LanSource lan = PrimaryLan());
  Status Enable(const config::Config& cfg, const std::string& tun_name) override;
  void Disable() override;
  // Flushes the anchor. The dead helper's enable reference cannot be released without its token.
  Status RemoveLeftovers() override;

  bool Enabled() const noexcept { return enabled_; }
  const std::string& Token() const noexcept { return token_; }

 private:
  Status Flush();

  Runner& runner_;
  LanSource lan_;
  bool enabled_ = false;
  std::string token_;
  bool loaded_ = false;  // the anchor holds our rules (enforced, with or without a token)
};

// ---- Linux nftables: table "inet tarnwick" with set @tw_local.

inline constexpr std::string_view kNftTable = "inet tarnwick";
// The IPv4-only table of earlier versions, removed wherever a leftover is.
inline constexpr std::string_view kNftOldTable = "ip tarnwick";

// The table on its own.
std::string NftTable(const lan::Info& lan);
// What `nft -f -` is given: a table left by a helper that died goes in the same transaction.
std::string NftScript(const lan::Info& lan);
// Deletes the table whether or not there is one.
std::string NftRemoveScript();

class NftFirewall final : public Firewall {
 public:
  explicit NftFirewall(Runner& runner = *DefaultRunner(), LanSource lan = PrimaryLan());
  Status Enable(const config::Config& cfg, const std::string& tun_name) override;
  void Disable() override;
  Status RemoveLeftovers() override;

  bool Enabled() const noexcept { return enabled_; }

 private:
  Runner& runner_;
  LanSource lan_;
  bool enabled_ = false;
  bool loaded_ = false;
};

}  // namespace tw::firewall
