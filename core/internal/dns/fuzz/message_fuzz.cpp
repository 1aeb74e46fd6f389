// Any bytes through screening and handler: a reply that parses, or a drop; never a crash. The
// hand-built replies and ldns' agree byte for byte, on two pools asked the same things.
#include "core/internal/dns/ldns_cxx.h"

#include <cstdint>
#include <cstdlib>

#include "core/internal/dns/fuzz/pools.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [dns, reference] = tw::dns::fuzz::Pools();
  const std::span<const std::uint8_t> request(data, size);
  const std::uint32_t asker = 1 + static_cast<std::uint32_t>(size % 4);
  auto reply = dns.Answer(request, asker);
  if (reply != reference.AnswerWithLdns(request, asker)) std::abort();
  if (!reply) return 0;
  if (reply->size() < 12) std::abort();
  if (size >= 2 && ((*reply)[0] != data[0] || (*reply)[1] != data[1])) std::abort();  // the request's ID
  if (((*reply)[2] & 0x80) == 0) std::abort();                                        // QR set
  ldns_pkt* p = nullptr;
  if (ldns_wire2pkt(&p, reply->data(), reply->size()) != LDNS_STATUS_OK) std::abort();
  ldns_pkt_free(p);
  return 0;
}
