/*
 * Makes New return the nftables kill switch behind the Firewall interface.
 */
#include "core/internal/firewall/firewall.h"

namespace tw::firewall {

std::unique_ptr<Firewall> New(Runner& runner, LanSource lan) { return std::make_unique<NftFirewall>(runner, std::move(lan)); }

}  // namespace tw::firewall
