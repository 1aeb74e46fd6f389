// What a splice asks of the engine that runs it: its loop, where dials go, the bookkeeping of its
// life, and the shared steps after it touched the stack. All calls on the engine's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/base/asio.h"

namespace tw::engine {

class Splice;
class PhoneTraffic;
class TurnShare;

class SpliceHost {
 public:
  // The loop the splice lives on, and the thread where dials run while the loop is busy.
  virtual asio::any_io_executor Loop() = 0;
  virtual asio::any_io_executor DialThread() = 0;
  // Bound on opening the upstream connection; how long a connection whose upstream ended first
  // may stay idle.
  virtual std::chrono::milliseconds DialTimeout() const = 0;
  virtual std::chrono::milliseconds HalfCloseIdle() const = 0;
  // The phone ended its sending side: the connection lives on while its upstream does, within
  // the engine's bound on such connections. Inside a call that settles after it.
  virtual void PhoneHalfClosed(Splice& s) = 0;

  // A splice was made, was torn down, and is gone.
  virtual void SpliceOpened(Splice& s) = 0;
  virtual void SpliceClosed(Splice& s) = 0;
  virtual void SpliceGone(Splice& s) = 0;
  // A phone's connection started (+1) or ended (-1).
  virtual void Track(const std::string& phone, int change) = 0;
  // A phone's connection moved bytes (told at most about once a second per connection).
  virtual void Seen(const std::string& phone) = 0;
  // Where a connection of `phone` counts its bytes while it is open (after Track +1, until -1).
  virtual PhoneTraffic* TrafficOf(const std::string& phone) = 0;

  // A dial begins: true when it runs on the loop itself, then LoopDialDone() follows.
  virtual bool BeginDial() = 0;
  virtual void LoopDialDone() = 0;
  virtual void DialFailed(const std::string& phone, const std::string& label, const std::string& target,
                          const std::string& err) = 0;
  virtual void DialSucceeded(const std::string& phone, const std::string& url) = 0;

  // The share of reads from the proxies that a phone's splices draw on (see FairTurns).
  virtual TurnShare& ReadShare(const std::string& phone) = 0;
  // The splice has more to read than its phone may now: it waits in its phone's line of turns.
  virtual void QueueTurn(Splice& s) = 0;
  // After the splice touched the stack outside the stack's own call.
  virtual void Settle() = 0;

 protected:
  ~SpliceHost() = default;
};

}  // namespace tw::engine
