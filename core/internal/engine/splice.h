// One phone connection and its upstream twin, spliced on the engine's thread.
#pragma once

#include <boost/asio/cancellation_signal.hpp>

#include <memory>
#include <optional>
#include <string>

#include "core/base/asio.h"
#include "core/base/error.h"
#include "core/internal/engine/delayed_destruction.h"
#include "core/internal/engine/splice_host.h"
#include "core/internal/engine/turn_line.h"
#include "core/internal/netstack/stack.h"

namespace tw::proxy {
struct Conn;
}
namespace tw::router {
struct Upstream;
}

namespace tw::engine {

// Deletes itself once both sides are done and no handler of its own is still queued: each queued
// handler holds a DelayedDestruction guard, and the delete is posted to the loop after the last.
//
// Accepting (the phone's handshake) -> Dialing (the upstream) -> Pumping (both ways) -> Draining
// (one way has ended; the other goes on) -> Done (torn down, waiting for its own handlers to come
// back). A failure anywhere goes straight to Done. When the upstream ended first, the phone's side
// may not idle forever; when the phone ended first, the answer may take as long as the upstream
// lives (the engine bounds how many such connections are kept).
class Splice final : public netstack::ConnHandler, public DelayedDestruction, public TurnLine::Entry {
 public:
  // `fake`: the fake address dialled, held until teardown (empty: none).
  Splice(SpliceHost& host, std::string phone, std::string target, std::shared_ptr<const router::Upstream> up,
         std::string fake = {});
  ~Splice() override;

  const std::string& Phone() const { return phone_; }
  const std::string& Fake() const { return fake_; }
  TurnShare& Share() const { return share_; }
  netstack::Instant LastActivity() const { return last_activity_; }
  // What the phone's side holds in its buffers.
  std::size_t Buffered() const { return conn_ ? conn_->Buffered() : 0; }

  void OnEstablished(netstack::TcpConnection& c) override;
  void OnReadable(netstack::TcpConnection&) override;
  void OnWritable(netstack::TcpConnection&) override;
  void OnClosed(netstack::TcpConnection&, bool reset) override;

  // Its turn in its phone's line of bulk turns has come (see FairTurns).
  void TakeTurn();
  // The routes changed: a connection whose phone lost its proxy, or has another one now, is
  // reset and its upstream closed; one still in its handshake goes on with the new proxy, or is
  // reset as soon as the handshake is done. Returns whether it was ended.
  bool Reroute(std::shared_ptr<const router::Upstream> now);
  // Routing ends: the phone gets a reset now, unless its handshake is still under way (the
  // stack resets those itself). Returns whether it was ended.
  bool Cut();
  // The engine's bound on half-closed connections ends this one: a reset both ways. Inside a call
  // that settles after it.
  void Evict();

  // Links of the engine's list of open splices (until teardown).
  struct OpenLinks {
    Splice* prev = nullptr;
    Splice* next = nullptr;
    bool listed = false;
  };
  OpenLinks& Links() { return open_; }

 private:
  void Dispose() override;
  void StartDial();
  void OnDialed(Result<proxy::Conn> r);
  // Phone -> upstream: hand over what the phone sent; propagate its end of stream.
  void ToUpstream();
  // Upstream -> phone, straight into the connection's send buffer; segments go out once the
  // socket is drained or the buffer full, so that they are as big as the device takes.
  void FromUpstream();
  void ReadUpstream();
  // The socket is not ready `what` way: flag `waiting` and go on with `resume` once it is.
  void AwaitSocket(tcp::socket::wait_type what, bool& waiting, void (Splice::*resume)());
  // The upstream has ended: from Pumping to Draining, with the idle timer running.
  void EndOneWay();
  void ArmIdle();
  // Bytes moved at `last_activity_`: the phone counts as seen, told at most once a second.
  void MovedNow() {
    last_activity_ = Clock::now();
    if (last_activity_ - seen_told_ >= std::chrono::seconds(1)) TellSeen();
  }
  void TellSeen();
  // Something broke: reset the phone's side and close the upstream.
  void Fail();
  void Teardown(bool reset);

  enum class Phase { kAccepting, kDialing, kPumping, kDraining, kDone };
  struct PhoneToUpstream {
    bool waiting_socket = false;  // the socket was full; a wait for room is queued
    bool ended = false;           // the phone's end of stream went on as a shutdown
  };
  struct UpstreamToPhone {
    bool waiting_socket = false;  // the socket was empty; a wait for bytes is queued
    bool waiting_room = false;    // the phone's send buffer was full; OnWritable resumes
    bool ended = false;           // the upstream's end of stream went on as a FIN
  };

  SpliceHost& host_;
  std::string phone_, target_, fake_;
  std::shared_ptr<const router::Upstream> up_;
  TurnShare& share_;  // its phone's share of the reads from proxies
  netstack::TcpConnection* conn_ = nullptr;
  std::optional<tcp::socket> sock_;
  // Emitted where the dial runs (the loop or the dial thread); shared so that a late emit finds
  // it alive.
  std::shared_ptr<asio::cancellation_signal> dial_cancel_ = std::make_shared<asio::cancellation_signal>();
  bool dial_on_loop_ = false;
  bool in_stack_call_ = false;  // StartDial runs inside the stack's own call
  std::unique_ptr<asio::steady_timer> idle_;  // only once one way has ended: most never need it
  netstack::Instant last_activity_{};
  netstack::Instant seen_told_{};  // when the phone was last told seen for bytes moved
  Guard turn_hold_;  // while it waits in its phone's line of turns
  Phase phase_ = Phase::kAccepting;
  PhoneToUpstream to_up_;
  UpstreamToPhone to_phone_;
  std::size_t from_up_ = 0;  // bytes read from the upstream
  PhoneTraffic* traffic_ = nullptr;  // the phone's byte counts, while the connection is counted
  OpenLinks open_;
  bool cut_when_established_ = false;  // its route ended during the handshake
};

}  // namespace tw::engine
