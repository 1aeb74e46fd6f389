// Packet-in/packet-out harness for the stack: a fake clock, a phone that builds segments and a
// handler that records what the stack told it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/internal/netstack/stack.h"

namespace tw::netstack::testing {

struct Seg {
  std::uint32_t seq = 0, ack = 0, wnd = 0;
  std::uint8_t flags = 0;
  std::uint16_t mss = 0;
  int wscale = -1;
  bool sack_permitted = false;
  std::vector<SackBlock> sack;
  std::string data;
  Addr src, dst;
  std::uint16_t sport = 0, dport = 0;
  OutMeta meta;  // how a device with offloads was told to treat it
  std::string Str() const;
};

// A segment from the phone, as overrides of the phone-to-stack template (the defaults below):
//   h.Send({.seq = 1006, .ack = iss, .data = "world"});
// The template is a bare ACK of the phone's first byte after its SYN (ISN 1000), full window.
struct PhoneSeg {
  std::uint8_t flags = tcpflag::kAck;
  std::uint32_t seq = 1001;
  std::uint32_t ack = 0;
  std::string data;
  std::uint32_t wnd = 65535;
  std::uint16_t mss = 0;  // 0: no MSS option
  int wscale = -1;        // -1: no window-scale option
  std::vector<SackBlock> sack;
};

// What a segment from the stack must hold, as overrides of the stack-to-phone template, which is
// the harness's flow from the fake address to the phone and takes any value of a field left out:
//   h.ExpectRecv({.flags = kSyn | kAck, .ack = 1001u});
struct StackSeg {
  std::optional<std::uint8_t> flags;
  std::optional<std::uint32_t> seq, ack, wnd;
  std::optional<std::size_t> len;  // payload bytes
  std::optional<std::string> data;
  std::optional<std::uint16_t> mss;
  std::optional<int> wscale;
};

struct Events : ConnHandler {
  int established = 0, readable = 0, writable = 0, closed = 0;
  bool reset = false;
  TcpConnection* conn = nullptr;
  bool auto_read = false;
  std::string got;
  void OnEstablished(TcpConnection& c) override {
    ++established;
    conn = &c;
  }
  void OnReadable(TcpConnection& c) override {
    ++readable;
    if (auto_read) {
      std::string buf(c.Readable(), '\0');
      c.Read({reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()});
      got += buf;
    }
  }
  void OnWritable(TcpConnection&) override { ++writable; }
  void OnClosed(TcpConnection&, bool r) override {
    ++closed;
    reset = r;
    conn = nullptr;
  }
};

// The ways the stack meets a device: with or without offloads, over IPv4 or IPv6.
struct Mode {
  const char* name;
  bool offload;
  bool v6;
};
inline constexpr Mode kModes[] = {{"plain v4", false, false}, {"offload v4", true, false},
                                  {"plain v6", false, true},  {"offload v6", true, true}};
StackOptions Options(const Mode& m);

// Bytes that show where a piece went missing or came twice.
std::string Pattern(std::size_t n);

class Harness {
 public:
  explicit Harness(StackOptions o = {}, bool v6 = false);

  Instant now;
  Events events;  // outlives the stack, which calls it when it closes what is left
  Stack stack;
  bool accept = true;
  Addr phone, fake;
  std::uint16_t phone_port = 40000, port = 443;
  std::vector<ConnRequest> requests;
  // The phone's segments come as a device with offloads hands them over: partial checksum.
  bool partial_in = false;
  // The phone offers SACK in its SYN.
  bool sack_in = false;

  void Advance(Duration d);
  // Injects a segment from the phone, then Flush() as the engine would after a batch.
  void Send(const PhoneSeg& s);
  // The same without the flush: several segments arrive in one batch.
  void SendUnflushed(const PhoneSeg& s);
  // Takes the stack's packets. A partial checksum must hold the pseudo-header sum; it is finished
  // the way the device would before the packet is parsed.
  std::vector<Seg> Take();
  Seg TakeOne();
  // Takes one segment and checks the fields `want` sets; returns it for further checks.
  Seg ExpectRecv(const StackSeg& want);
  void ExpectNothing();
  // Handshake with ISN 1000 from the phone; leaves the connection established. Returns our ISS + 1.
  std::uint32_t Establish(std::uint16_t mss = 1000, int wscale = -1, std::uint32_t wnd = 65535);
  TcpConnection& Conn() { return *events.conn; }
  void Write(const std::string& s) {
    Conn().Write({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }
};

}  // namespace tw::netstack::testing
