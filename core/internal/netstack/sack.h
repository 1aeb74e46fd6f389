// What the peer told us it holds beyond the cumulative ACK (SACK, RFC 2018), and the loss
// recovery questions asked of it (RFC 6675): which bytes count as lost, what to resend next, and
// how much is still in the network.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace tw::netstack {

struct SackBlock {
  std::uint32_t start = 0, end = 0;  // [start, end)
  friend bool operator==(const SackBlock&, const SackBlock&) = default;
};

class SackScoreboard {
 public:
  static constexpr std::size_t kMaxRanges = 32;

  void Clear() { count_ = 0; }
  bool Empty() const { return count_ == 0; }
  // The cumulative ACK is `una`; `blocks` as the peer sent them. Blocks outside (una, snd_max]
  // are ignored; what `una` covers is dropped.
  void Update(std::uint32_t una, std::span<const SackBlock> blocks, std::uint32_t snd_max);
  std::span<const SackBlock> Ranges() const { return {ranges_.get(), count_}; }
  std::uint32_t HighSacked() const { return count_ ? ranges_[count_ - 1].end : 0; }
  // Bytes SACKed in [from, to).
  std::uint32_t SackedIn(std::uint32_t from, std::uint32_t to) const;
  // The end of the SACKed range holding `seq`, if one does.
  std::optional<std::uint32_t> SackedEnd(std::uint32_t seq) const;
  // The start of the next SACKed range above `seq`, if any.
  std::optional<std::uint32_t> NextSackedStart(std::uint32_t seq) const;

  // Un-SACKed bytes below the returned sequence count as lost: more than `dup_bytes` SACKed above
  // them, or `dup_ranges` separate ranges (RFC 6675 IsLost with DupThresh). `una` when none is.
  std::uint32_t LostBelow(std::uint32_t una, std::uint32_t dup_bytes, std::uint32_t dup_ranges) const;
  // The first lost hole at or after `from` (below `lost_below`), at most `max` bytes of it.
  std::optional<SackBlock> NextLostHole(std::uint32_t una, std::uint32_t from, std::uint32_t lost_below,
                                        std::uint32_t max) const;
  // Bytes in the network (RFC 6675 SetPipe): un-SACKed bytes not lost, plus those resent
  // (below `high_rxt`).
  std::uint32_t Pipe(std::uint32_t una, std::uint32_t snd_max, std::uint32_t high_rxt, std::uint32_t lost_below) const;

 private:
  void Insert(SackBlock b);

  // Sorted, disjoint, not touching; taken from the heap at the first SACK block, as most
  // connections never see one.
  std::unique_ptr<SackBlock[]> ranges_;
  std::size_t count_ = 0;
};

}  // namespace tw::netstack
