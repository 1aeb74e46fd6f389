// Builds DNS requests byte by byte and reads replies back as text, for the tests.
#pragma once

#include "core/internal/dns/ldns_cxx.h"

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/asio.h"

namespace tw::dns::testutil {

using Bytes = std::vector<std::uint8_t>;

inline void Put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

inline Bytes Header(std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an, std::uint16_t ns,
                    std::uint16_t ar) {
  Bytes b;
  for (auto v : {id, flags, qd, an, ns, ar}) Put16(b, v);
  return b;
}

// A name in dotted form, without compression.
inline void PutName(Bytes& b, std::string_view name) {
  while (!name.empty()) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    b.push_back(static_cast<std::uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  b.push_back(0);
}

inline void PutQuestion(Bytes& b, std::string_view name, std::uint16_t qtype, std::uint16_t qclass = 1) {
  PutName(b, name);
  Put16(b, qtype);
  Put16(b, qclass);
}

// A root-owned A record, appended to any section the counts announce.
inline void Record(Bytes& b) {
  PutName(b, "");
  Put16(b, 1);
  Put16(b, 1);
  b.insert(b.end(), {0, 0, 0, 60, 0, 4, 192, 0, 2, 1});
}

inline Bytes Query(std::string_view name, std::uint16_t qtype, std::uint16_t flags = 0x0100, std::uint16_t id = 1,
                   std::uint16_t qclass = 1) {
  Bytes b = Header(id, flags, 1, 0, 0, 0);
  PutQuestion(b, name, qtype, qclass);
  return b;
}

// An OPT record appended to the additional section: the asker's UDP size, a version, DO set.
inline Bytes WithOpt(Bytes b, std::uint8_t version = 0) {
  b[11] = static_cast<std::uint8_t>(b[11] + 1);
  PutName(b, "");
  Put16(b, 41);
  Put16(b, 4096);
  b.insert(b.end(), {0, version, 0x80, 0, 0, 0});
  return b;
}

// A message with its two-byte length in front, as it goes over TCP.
inline Bytes Framed(const Bytes& msg) {
  Bytes b{static_cast<std::uint8_t>(msg.size() >> 8), static_cast<std::uint8_t>(msg.size())};
  b.insert(b.end(), msg.begin(), msg.end());
  return b;
}

// Reads exactly `n` bytes from a blocking stream socket; false on its end, an error or its time limit.
inline bool ReadExactly(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

struct Reply {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  int rcode = 0;
  std::vector<std::string> questions, answers, authority, additional;
  bool edns = false;  // an OPT record came back
  std::uint16_t udp_size = 0;
  std::uint8_t edns_version = 0;
  std::uint8_t ext_rcode = 0;  // the upper eight bits of the code
};

inline std::vector<std::string> RrTexts(const ldns_rr_list* list) {
  std::vector<std::string> out;
  for (std::size_t i = 0; list != nullptr && i < ldns_rr_list_rr_count(list); ++i) {
    char* s = ldns_rr2str(ldns_rr_list_rr(list, i));
    std::string t = s != nullptr ? s : "";
    std::free(s);
    while (!t.empty() && t.back() == '\n') t.pop_back();
    out.push_back(t);
  }
  return out;
}

inline std::optional<Reply> ParseReply(std::span<const std::uint8_t> wire) {
  ldns_pkt* p = nullptr;
  if (wire.size() < 12 || ldns_wire2pkt(&p, wire.data(), wire.size()) != LDNS_STATUS_OK) {
    ldns_pkt_free(p);
    return std::nullopt;
  }
  Reply r;
  r.id = static_cast<std::uint16_t>((wire[0] << 8) | wire[1]);
  r.flags = static_cast<std::uint16_t>((wire[2] << 8) | wire[3]);
  r.rcode = wire[3] & 0xF;
  r.questions = RrTexts(ldns_pkt_question(p));
  r.answers = RrTexts(ldns_pkt_answer(p));
  r.authority = RrTexts(ldns_pkt_authority(p));
  r.additional = RrTexts(ldns_pkt_additional(p));
  r.edns = ldns_pkt_edns(p);
  r.udp_size = ldns_pkt_edns_udp_size(p);
  r.edns_version = ldns_pkt_edns_version(p);
  r.ext_rcode = ldns_pkt_edns_extended_rcode(p);
  ldns_pkt_free(p);
  return r;
}

// An event loop on a thread of its own for a server under test; Stop (after the server is gone)
// lets it run out of work and joins it.
class LoopThread {
 public:
  LoopThread() : thread_([this] { io_.run(); }) {}
  ~LoopThread() { Stop(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  asio::any_io_executor Executor() { return io_.get_executor(); }
  void Stop() {
    guard_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
};

}  // namespace tw::dns::testutil
