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
  ldns_pkt_set_ra(p.get(), true);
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

// The flags of a reply: QR, the request's opcode, RA (stub resolvers want a recursive server, and
// every name is answered here), for QUERY the RD and CD bits, and the code.
std::uint16_t ReplyFlags(std::uint16_t request_flags, std::uint8_t rcode) {
  std::uint16_t f = 0x8000 | (request_flags & 0x7800) | 0x0080 | rcode;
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

bool EqualsNoCase(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() && std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == y;
         });
}

// A decimal octet as a reverse name spells it: 0 to 255, no leading zero.
std::optional<std::uint32_t> Octet(std::string_view l) {
  if (l.empty() || l.size() > 3 || (l.size() > 1 && l[0] == '0')) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : l) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v <= 255 ? std::optional(v) : std::nullopt;
}

enum class NameKind {
  kHost,         // gets a fake address
  kLoopback,     // localhost and names under it: the asker's own loopback (RFC 6761)
  kNoHost,       // no host has this name: NXDOMAIN
  kFakeReverse,  // d.c.18.198.in-addr.arpa (or .19.198): the PTR of a fake address
};

struct NameClass {
  NameKind kind = NameKind::kNoHost;
  std::uint32_t addr = 0;  // for kFakeReverse
};

// What a question's name (presentation form) is. A name no upstream proxy could resolve to a
// host gets NXDOMAIN rather than a fake address: the root, a single label (a LAN or search-list
// name such as "printer", or a top-level domain), labels with bytes no host name has, and
// reverse and other .arpa names other than those of the fake range.
NameClass ClassifyName(std::string_view text) {
  if (IsLocalhostName(text)) return {NameKind::kLoopback};
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return {};
  std::string_view labels[6];
  std::size_t count = 0;
  for (std::string_view rest = text;;) {
    const auto dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabel) return {};
    for (char c : label) {
      if (!PlainNameByte(static_cast<std::uint8_t>(c))) return {};
    }
    if (count < std::size(labels)) labels[count] = label;
    ++count;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  if (count == 1) return {};
  const auto last = text.substr(text.rfind('.') + 1);
  if (!EqualsNoCase(last, "arpa")) return {NameKind::kHost};
  if (count != 6 || !EqualsNoCase(labels[4], "in-addr") || labels[3] != "198" ||
      (labels[2] != "18" && labels[2] != "19")) {
    return {};
  }
  const auto c = Octet(labels[1]), d = Octet(labels[0]);
  if (!c || !d) return {};
  const std::uint32_t b = labels[2] == "18" ? 18 : 19;
  return {NameKind::kFakeReverse, (198u << 24) | (b << 16) | (*c << 8) | *d};
}

constexpr std::uint16_t kUdpPayload = 1232;  // no fragmentation on any usual path (DNS flag day 2020)
constexpr std::uint8_t kBadVersHigh = 1;     // BADVERS (16): its upper eight bits, in the OPT record

// The request's one question when the request has the shape nearly every resolver sends: no
// records but perhaps one OPT, a name of plain labels without compression, nothing after the end.
struct PlainQuestion {
  std::size_t end = 0;  // just past the question's class
  std::uint16_t qtype = 0;
  bool edns = false;
  std::uint8_t edns_version = 0;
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
    q.edns = true;
    q.edns_version = req[at + 6];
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
  if (!ReadPlainQuestion(request, q)) return FromLdns(request, asker, out);
  const std::string_view name(q.text, q.text_size);
  const NameClass kind = ClassifyName(name);
  if (kind.kind == NameKind::kFakeReverse) return FromLdns(request, asker, out);  // rare: ldns builds it

  std::optional<asio::ip::address_v4> addr;
  std::uint8_t rcode = LDNS_RCODE_NOERROR;
  if (q.edns && q.edns_version != 0) {
    rcode = LDNS_RCODE_NOERROR;  // BADVERS, carried in the OPT record; nothing is answered
  } else if (kind.kind == NameKind::kNoHost) {
    rcode = LDNS_RCODE_NXDOMAIN;
  } else if (q.qtype == kTypeA) {
    if (kind.kind == NameKind::kLoopback) {
      addr = asio::ip::address_v4::loopback();
    } else {
      Grant g = Take(name, asker);
      addr = g.addr;
      if (!addr) rcode = RcodeOf(g.refusal);
    }
  }
  // Header, the question as asked, the answer owned by a pointer to the question's name (so it
  // keeps the asker's spelling), and an OPT record when the request had one.
  const std::size_t question = q.end - kHeaderSize;
  constexpr std::size_t kAnswerSize = 16;
  constexpr std::size_t kOptSize = 11;
  out.resize(kHeaderSize + question + (addr ? kAnswerSize : 0) + (q.edns ? kOptSize : 0));
  std::uint8_t* p = out.data();
  p[0] = request[0];
  p[1] = request[1];
  PutBe16(p + 2, ReplyFlags(flags, rcode));
  PutBe16(p + 4, 1);
  PutBe16(p + 6, addr ? 1 : 0);
  PutBe16(p + 8, 0);
  PutBe16(p + 10, q.edns ? 1 : 0);
  std::copy(request.begin() + kHeaderSize, request.begin() + static_cast<std::ptrdiff_t>(q.end), p + kHeaderSize);
  p += kHeaderSize + question;
  if (addr) {
    static constexpr std::uint8_t kAnswerHead[] = {0xC0, kHeaderSize, 0, kTypeA, 0, LDNS_RR_CLASS_IN, 0, 0, 0, 1, 0, 4};
    std::copy(std::begin(kAnswerHead), std::end(kAnswerHead), p);
    const auto bytes = addr->to_bytes();
    std::copy(bytes.begin(), bytes.end(), p + sizeof kAnswerHead);
    p += kAnswerSize;
  }
  if (q.edns) {
    // Root owner, type OPT, our payload size as class, extended code, version 0, no flags, no data.
    const std::uint8_t ext = q.edns_version != 0 ? kBadVersHigh : 0;
    const std::uint8_t opt[kOptSize] = {0, 0, kTypeOpt, kUdpPayload >> 8, kUdpPayload & 0xFF, ext, 0, 0, 0, 0, 0};
    std::copy(std::begin(opt), std::end(opt), p);
  }
  return true;
}

bool FakeDNS::FromLdns(std::span<const std::uint8_t> request, std::uint32_t asker, std::vector<std::uint8_t>& out) {
  auto reply = AnswerWithLdns(request, asker);
  if (!reply) return false;
  out = std::move(*reply);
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
  // ldns takes OPT records out of the additional section: what is missing from the count were OPTs.
  const std::size_t opts = Be16(request, 10) - ldns_pkt_arcount(req.get());
  if (opts > 1) return Reject(request, LDNS_RCODE_FORMERR);  // RFC 6891: one OPT at most
  const bool edns = opts == 1;

  Pkt reply(ldns_pkt_new());
  if (!reply) return std::nullopt;
  ldns_pkt_set_id(reply.get(), ldns_pkt_id(req.get()));
  ldns_pkt_set_qr(reply.get(), true);
  ldns_pkt_set_ra(reply.get(), true);
  ldns_pkt_set_opcode(reply.get(), ldns_pkt_get_opcode(req.get()));
  if (opcode == kOpQuery) {
    ldns_pkt_set_rd(reply.get(), ldns_pkt_rd(req.get()));
    ldns_pkt_set_cd(reply.get(), ldns_pkt_cd(req.get()));
  }
  ldns_pkt_set_rcode(reply.get(), LDNS_RCODE_NOERROR);
  ldns_pkt_push_rr(reply.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(questions, 0)));
  if (edns) {
    ldns_pkt_set_edns_udp_size(reply.get(), kUdpPayload);
    ldns_pkt_set_edns_version(reply.get(), 0);
    if (ldns_pkt_edns_version(req.get()) != 0) {
      ldns_pkt_set_edns_extended_rcode(reply.get(), kBadVersHigh);
      return Pack(reply.get());
    }
  }

  // Screening left exactly one question.
  const ldns_rr* q = ldns_rr_list_rr(questions, 0);
  std::unique_ptr<char, CFree> name(ldns_rdf2str(ldns_rr_owner(q)));
  if (!name) return std::nullopt;
  const NameClass kind = ClassifyName(name.get());
  auto push = [&](ldns_rr_type type, ldns_rdf* data) {
    ldns_rr* rr = ldns_rr_new();
    ldns_rr_set_owner(rr, ldns_rdf_clone(ldns_rr_owner(q)));
    ldns_rr_set_type(rr, type);
    ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
    ldns_rr_set_ttl(rr, 1);
    ldns_rr_push_rdf(rr, data);
    ldns_pkt_push_rr(reply.get(), LDNS_SECTION_ANSWER, rr);
  };
  switch (kind.kind) {
    case NameKind::kNoHost:
      ldns_pkt_set_rcode(reply.get(), LDNS_RCODE_NXDOMAIN);
      break;
    case NameKind::kFakeReverse: {
      // Only an address handed out has a name; any other in the range is no host.
      auto host = Hostname(asio::ip::address_v4(kind.addr));
      if (!host) {
        ldns_pkt_set_rcode(reply.get(), LDNS_RCODE_NXDOMAIN);
        break;
      }
      if (ldns_rr_get_type(q) != LDNS_RR_TYPE_PTR) break;
      ldns_rdf* target = nullptr;
      if (ldns_str2rdf_dname(&target, host->c_str()) != LDNS_STATUS_OK) {
        ldns_rdf_deep_free(target);
        break;
      }
      push(LDNS_RR_TYPE_PTR, target);
      break;
    }
    case NameKind::kLoopback:
    case NameKind::kHost: {
      if (ldns_rr_get_type(q) != LDNS_RR_TYPE_A) break;
      Grant g;
      if (kind.kind == NameKind::kLoopback) {
        g.addr = asio::ip::address_v4::loopback();
      } else {
        g = Take(name.get(), asker);
      }
      if (!g.addr) {
        ldns_pkt_set_rcode(reply.get(), RcodeOf(g.refusal));
        break;
      }
      const auto bytes = g.addr->to_bytes();
      push(LDNS_RR_TYPE_A, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, bytes.size(), bytes.data()));
      break;
    }
  }
  return Pack(reply.get());
}

}  // namespace tw::dns
