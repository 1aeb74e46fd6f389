// An object that may be finished inside one of its own callbacks, with more of them still queued:
// Destroy() says it is done, and the delete waits until the last Guard is gone. A callback that
// captures `this` holds a Guard for as long as it is queued or running, so the object outlives it.
// Single-threaded: guards are taken and dropped on the owner's thread (moving one anywhere is fine).
#pragma once

#include <cassert>
#include <utility>

namespace tw::engine {

class DelayedDestruction {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(DelayedDestruction& o) : o_(&o) { ++o_->guards_; }
    Guard(Guard&& g) noexcept : o_(std::exchange(g.o_, nullptr)) {}
    Guard& operator=(Guard&& g) noexcept {
      if (this != &g) {
        Reset();
        o_ = std::exchange(g.o_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Reset(); }

    explicit operator bool() const { return o_ != nullptr; }
    void Reset() {
      if (DelayedDestruction* o = std::exchange(o_, nullptr); o != nullptr && --o->guards_ == 0) o->MaybeDispose();
    }

   private:
    DelayedDestruction* o_ = nullptr;
  };

  DelayedDestruction() = default;
  DelayedDestruction(const DelayedDestruction&) = delete;
  DelayedDestruction& operator=(const DelayedDestruction&) = delete;

  Guard Hold() { return Guard(*this); }
  // Done: disposed of at once when no guard is held, else when the last one goes. Once only.
  void Destroy() {
    assert(!destroyed_);
    destroyed_ = true;
    if (guards_ == 0) MaybeDispose();
  }
  bool Destroyed() const { return destroyed_; }
  int Guards() const { return guards_; }

 protected:
  virtual ~DelayedDestruction() = default;
  // How the object goes: deleted at once unless the type says otherwise (a loop may free it later).
  virtual void Dispose() { delete this; }

 private:
  void MaybeDispose() {
    if (!destroyed_ || disposed_) return;
    disposed_ = true;  // a guard taken and dropped while a handed-on delete waits must not repeat it
    Dispose();
  }

  int guards_ = 0;
  bool destroyed_ = false;
  bool disposed_ = false;
};

}  // namespace tw::engine
