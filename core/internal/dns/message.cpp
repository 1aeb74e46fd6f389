// Request screening and the fake-IP handler, on ldns' wire format.
#include "core/internal/dns/ldns_cxx.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "core/internal/dns/fakedns.h"

namespace tw::dns {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr unsigned kOpQuery = 0;
constexpr unsigned kOpNotify = 4;

struct PktFree {
  void operator()(ldns_pkt* p) const noexcept { ldns_pkt_free(p); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;

struct CFree {
  void operator()(void* p) const noexcept { std::free(p); }
};

std::uint16_t Be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::optional<std::vector<std::uint8_t>> Pack(const ldns_pkt* p) {
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  if (ldns_pkt2wire(&wire, p, &size) != LDNS_STATUS_OK) {
    std::free(wire);
    return std::nullopt;
  }
  std::unique_ptr<std::uint8_t, CFree> owned(wire);
  return std::vector<std::uint8_t>(wire, wire + size);
}

// A reply carrying only the header: ID, QR, the opcode, for QUERY the RD and CD bits, and the code.
std::optional<std::vector<std::uint8_t>> Reject(std::span<const std::uint8_t> req, std::uint8_t rcode) {
  Pkt p(ldns_pkt_new());
  if (!p) return std::nullopt;
  const std::uint16_t flags = Be16(req, 2);
  const unsigned opcode = (flags >> 11) & 0xF;
  ldns_pkt_set_id(p.get(), Be16(req, 0));
  ldns_pkt_set_qr(p.get(), true);
  ldns_pkt_set_opcode(p.get(), static_cast<ldns_pkt_opcode>(opcode));
  if (opcode == kOpQuery) {
    ldns_pkt_set_rd(p.get(), (flags & 0x0100) != 0);
    ldns_pkt_set_cd(p.get(), (flags & 0x0010) != 0);
  }
  ldns_pkt_set_rcode(p.get(), rcode);
  return Pack(p.get());
}

bool IsLocalhostName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  constexpr std::string_view kLocalhost = "localhost";
  if (name.size() < kLocalhost.size()) return false;
  const std::string_view tail = name.substr(name.size() - kLocalhost.size());
  const bool match = std::equal(tail.begin(), tail.end(), kLocalhost.begin(),
                                [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return match && (name.size() == kLocalhost.size() || name[name.size() - kLocalhost.size() - 1] == '.');
}

}  // namespace

std::optional<std::vector<std::uint8_t>> FakeDNS::Answer(std::span<const std::uint8_t> request, std::uint32_t asker) {
  // Screening on the header alone, before anything is parsed.
  if (request.size() < kHeaderSize) return std::nullopt;
  const std::uint16_t flags = Be16(request, 2);
  if ((flags & 0x8000) != 0) return std::nullopt;  // a response: never answered
  const unsigned opcode = (flags >> 11) & 0xF;
  if (opcode != kOpQuery && opcode != kOpNotify) return Reject(request, LDNS_RCODE_NOTIMPL);
  if (Be16(request, 4) != 1 || Be16(request, 6) > 1 || Be16(request, 8) > 1 || Be16(request, 10) > 2) {
    return Reject(request, LDNS_RCODE_FORMERR);
  }
  ldns_pkt* parsed = nullptr;
  if (ldns_wire2pkt(&parsed, request.data(), request.size()) != LDNS_STATUS_OK) {
    ldns_pkt_free(parsed);
    return Reject(request, LDNS_RCODE_FORMERR);
  }
  Pkt req(parsed);
  const ldns_rr_list* questions = ldns_pkt_question(req.get());
  if (questions == nullptr || ldns_rr_list_rr_count(questions) == 0) return Reject(request, LDNS_RCODE_FORMERR);

  Pkt reply(ldns_pkt_new());
  if (!reply) return std::nullopt;
  ldns_pkt_set_id(reply.get(), ldns_pkt_id(req.get()));
  ldns_pkt_set_qr(reply.get(), true);
  ldns_pkt_set_opcode(reply.get(), ldns_pkt_get_opcode(req.get()));
  if (opcode == kOpQuery) {
    ldns_pkt_set_rd(reply.get(), ldns_pkt_rd(req.get()));
    ldns_pkt_set_cd(reply.get(), ldns_pkt_cd(req.get()));
  }
  ldns_pkt_set_rcode(reply.get(), LDNS_RCODE_NOERROR);
  ldns_pkt_push_rr(reply.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(questions, 0)));

  for (std::size_t i = 0; i < ldns_rr_list_rr_count(questions); ++i) {
    const ldns_rr* q = ldns_rr_list_rr(questions, i);
    if (ldns_rr_get_type(q) != LDNS_RR_TYPE_A) continue;
    std::unique_ptr<char, CFree> name(ldns_rdf2str(ldns_rr_owner(q)));
    if (!name) continue;
    // "localhost" and the names under it are the asker's own loopback (RFC 6761), never a name
    // to open through a proxy.
    auto addr = IsLocalhostName(name.get()) ? asio::ip::make_address_v4("127.0.0.1") : TryAllocate(name.get(), asker);
    if (!addr) {
      // No address can go to a new name safely now: the phone asks again later.
      ldns_pkt_set_rcode(reply.get(), LDNS_RCODE_SERVFAIL);
      continue;
    }
    const auto bytes = addr->to_bytes();
    ldns_rr* a = ldns_rr_new();
    ldns_rr_set_owner(a, ldns_rdf_clone(ldns_rr_owner(q)));
    ldns_rr_set_type(a, LDNS_RR_TYPE_A);
    ldns_rr_set_class(a, LDNS_RR_CLASS_IN);
    ldns_rr_set_ttl(a, 1);
    ldns_rr_push_rdf(a, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, bytes.size(), bytes.data()));
    ldns_pkt_push_rr(reply.get(), LDNS_SECTION_ANSWER, a);
  }
  return Pack(reply.get());
}

}  // namespace tw::dns
