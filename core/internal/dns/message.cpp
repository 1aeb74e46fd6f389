// Request screening and the fake-IP handler: replies to the common request shapes are built by
// hand, everything else goes through ldns, and both give the same bytes for the same request.
#include "core/internal/dns/ldns_cxx.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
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

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeOpt = 41;
constexpr std::size_t kMaxNameWire = 255;
constexpr std::size_t kMaxLabel = 63;

// The flags of a reply: QR, the request's opcode, for QUERY its RD and CD bits, and the code.
std::uint16_t ReplyFlags(std::uint16_t request_flags, std::uint8_t rcode) {
  std::uint16_t f = 0x8000 | (request_flags & 0x7800) | rcode;
  if (((request_flags >> 11) & 0xF) == kOpQuery) f |= request_flags & 0x0110;
  return static_cast<std::uint16_t>(f);
}

void PutBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void HeaderOnly(std::span<const std::uint8_t> req, std::uint8_t rcode, std::vector<std::uint8_t>& out) {
  out.assign(kHeaderSize, 0);
  out[0] = req[0];
  out[1] = req[1];
  PutBe16(&out[2], ReplyFlags(Be16(req, 2), rcode));
}

// Bytes ldns prints as they are in a name; anything else is escaped, which is left to ldns.
bool PlainNameByte(std::uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The request's one question when the request has the shape nearly every resolver sends: no
// records but perhaps one OPT, a name of plain labels without compression, nothing after the end.
struct PlainQuestion {
  std::size_t end = 0;  // just past the question's class
  std::uint16_t qtype = 0;
  std::size_t text_size = 0;
  char text[kMaxNameWire];  // presentation form with the trailing dot
};

bool ReadPlainQuestion(std::span<const std::uint8_t> req, PlainQuestion& q) {
  const std::uint16_t an = Be16(req, 6), ns = Be16(req, 8), ar = Be16(req, 10);
  if (an != 0 || ns != 0 || ar > 1) return false;
  std::size_t at = kHeaderSize;
  std::size_t t = 0;
  for (;;) {
    if (at >= req.size()) return false;
    const std::size_t len = req[at];
    if (len == 0) break;
    if (len > kMaxLabel || at + 1 + len > req.size() || at + 1 + len - kHeaderSize >= kMaxNameWire) return false;
    for (std::size_t i = at + 1; i <= at + len; ++i) {
      if (!PlainNameByte(req[i])) return false;
      q.text[t++] = static_cast<char>(req[i]);
    }
    q.text[t++] = '.';
    at += 1 + len;
  }
  if (t == 0) return false;  // the root
  ++at;
  if (at + 4 > req.size()) return false;
  q.qtype = Be16(req, at);
  q.end = at + 4;
  q.text_size = t;
  at = q.end;
  if (ar == 1) {
    // An OPT record: root owner, type, class, TTL, then its data.
    if (at + 11 > req.size() || req[at] != 0 || Be16(req, at + 1) != kTypeOpt) return false;
    at += 11 + Be16(req, at + 9);
  }
  return at == req.size();
}

}  // namespace

// No address can go to a new name safely now: SERVFAIL, the phone asks again later. A source past
// its bounds: REFUSED, which sends it elsewhere or makes it give up rather than ask again at once.
std::uint8_t FakeDNS::RcodeOf(Refusal why) {
  return why == Refusal::kLimited ? LDNS_RCODE_REFUSED : LDNS_RCODE_SERVFAIL;
}

std::optional<std::vector<std::uint8_t>> FakeDNS::Answer(std::span<const std::uint8_t> request, std::uint32_t asker) {
  std::vector<std::uint8_t> out;
  if (!AnswerInto(request, asker, out)) return std::nullopt;
  return out;
}

bool FakeDNS::AnswerInto(std::span<const std::uint8_t> request, std::uint32_t asker, std::vector<std::uint8_t>& out) {
  // The same screening as the ldns path, on the header alone.
  if (request.size() < kHeaderSize) return false;
  const std::uint16_t flags = Be16(request, 2);
  if ((flags & 0x8000) != 0) return false;
  const unsigned opcode = (flags >> 11) & 0xF;
  if (opcode != kOpQuery && opcode != kOpNotify) {
    HeaderOnly(request, LDNS_RCODE_NOTIMPL, out);
    return true;
  }
  if (Be16(request, 4) != 1 || Be16(request, 6) > 1 || Be16(request, 8) > 1 || Be16(request, 10) > 2) {
    HeaderOnly(request, LDNS_RCODE_FORMERR, out);
    return true;
  }
  PlainQuestion q;
  if (!ReadPlainQuestion(request, q)) {
    auto reply = AnswerWithLdns(request, asker);
    if (!reply) return false;
    out = std::move(*reply);
    return true;
  }

  std::optional<asio::ip::address_v4> addr;
  std::uint8_t rcode = LDNS_RCODE_NOERROR;
  if (q.qtype == kTypeA) {
    const std::string_view name(q.text, q.text_size);
    if (IsLocalhostName(name)) {
      addr = asio::ip::address_v4::loopback();
    } else {
      Grant g = Take(name, asker);
      addr = g.addr;
      if (!addr) rcode = RcodeOf(g.refusal);
    }
  }
  // Header, the question as asked, and the answer owned by a pointer to the question's name.
  const std::size_t question = q.end - kHeaderSize;
  constexpr std::size_t kAnswerSize = 16;
  out.resize(kHeaderSize + question + (addr ? kAnswerSize : 0));
  std::uint8_t* p = out.data();
  p[0] = request[0];
  p[1] = request[1];
  PutBe16(p + 2, ReplyFlags(flags, rcode));
  PutBe16(p + 4, 1);
  PutBe16(p + 6, addr ? 1 : 0);
  PutBe16(p + 8, 0);
  PutBe16(p + 10, 0);
  std::copy(request.begin() + kHeaderSize, request.begin() + static_cast<std::ptrdiff_t>(q.end), p + kHeaderSize);
  if (addr) {
    static constexpr std::uint8_t kAnswerHead[] = {0xC0, kHeaderSize, 0, kTypeA, 0, LDNS_RR_CLASS_IN, 0, 0, 0, 1, 0, 4};
    p += kHeaderSize + question;
    std::copy(std::begin(kAnswerHead), std::end(kAnswerHead), p);
    const auto bytes = addr->to_bytes();
    std::copy(bytes.begin(), bytes.end(), p + sizeof kAnswerHead);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> FakeDNS::AnswerWithLdns(std::span<const std::uint8_t> request,
                                                                 std::uint32_t asker) {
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
    Grant g;
    if (IsLocalhostName(name.get())) {
      g.addr = asio::ip::make_address_v4("127.0.0.1");
    } else {
      g = Take(name.get(), asker);
    }
    if (!g.addr) {
      ldns_pkt_set_rcode(reply.get(), RcodeOf(g.refusal));
      continue;
    }
    const auto& addr = g.addr;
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
