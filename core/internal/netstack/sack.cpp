#include "core/internal/netstack/sack.h"

#include <algorithm>

#include "core/internal/netstack/seq.h"

namespace tw::netstack {

void SackScoreboard::Update(std::uint32_t una, std::span<const SackBlock> blocks, std::uint32_t snd_max) {
  // Drop what the cumulative ACK now covers.
  std::size_t keep = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    SackBlock r = ranges_[i];
    if (SeqLe(r.end, una)) continue;
    if (SeqLt(r.start, una)) r.start = una;
    ranges_[keep++] = r;
  }
  count_ = keep;
  for (SackBlock b : blocks) {
    // A block must lie above the cumulative ACK and within what was sent; anything else is old
    // (a D-SACK) or bogus.
    if (!SeqLt(b.start, b.end) || SeqGt(b.end, snd_max)) continue;
    if (SeqLe(b.end, una)) continue;
    if (SeqLt(b.start, una)) b.start = una;
    Insert(b);
  }
}

void SackScoreboard::Insert(SackBlock b) {
  if (!ranges_) ranges_ = std::make_unique<SackBlock[]>(kMaxRanges);
  // Find the first range that ends at or after b.start; merge every range b touches.
  std::size_t i = 0;
  while (i < count_ && SeqLt(ranges_[i].end, b.start)) ++i;
  std::size_t j = i;
  while (j < count_ && SeqLe(ranges_[j].start, b.end)) {
    if (SeqLt(ranges_[j].start, b.start)) b.start = ranges_[j].start;
    if (SeqGt(ranges_[j].end, b.end)) b.end = ranges_[j].end;
    ++j;
  }
  const std::size_t merged = j - i;
  if (merged == 0 && count_ == kMaxRanges) {
    // Full: the highest range matters least (the holes below it are what recovery needs).
    if (i == count_) return;
    --count_;
  }
  if (merged == 0) {
    std::copy_backward(ranges_.get() + static_cast<std::ptrdiff_t>(i), ranges_.get() + static_cast<std::ptrdiff_t>(count_),
                       ranges_.get() + static_cast<std::ptrdiff_t>(count_ + 1));
    ++count_;
  } else if (merged > 1) {
    std::copy(ranges_.get() + static_cast<std::ptrdiff_t>(j), ranges_.get() + static_cast<std::ptrdiff_t>(count_),
              ranges_.get() + static_cast<std::ptrdiff_t>(i + 1));
    count_ -= merged - 1;
  }
  ranges_[i] = b;
}

std::uint32_t SackScoreboard::SackedIn(std::uint32_t from, std::uint32_t to) const {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    std::uint32_t s = SeqGt(ranges_[i].start, from) ? ranges_[i].start : from;
    std::uint32_t e = SeqLt(ranges_[i].end, to) ? ranges_[i].end : to;
    if (SeqLt(s, e)) n += e - s;
  }
  return n;
}

std::optional<std::uint32_t> SackScoreboard::SackedEnd(std::uint32_t seq) const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (SeqLe(ranges_[i].start, seq) && SeqLt(seq, ranges_[i].end)) return ranges_[i].end;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> SackScoreboard::NextSackedStart(std::uint32_t seq) const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (SeqGt(ranges_[i].start, seq)) return ranges_[i].start;
  }
  return std::nullopt;
}

std::uint32_t SackScoreboard::LostBelow(std::uint32_t una, std::uint32_t dup_bytes, std::uint32_t dup_ranges) const {
  // SACKed bytes above a hole only grow downwards: walk the ranges from the top until enough lie
  // above; every hole below that range's start is lost.
  std::uint32_t bytes = 0, ranges = 0;
  for (std::size_t i = count_; i-- > 0;) {
    bytes += ranges_[i].end - ranges_[i].start;
    ++ranges;
    if (bytes > dup_bytes || ranges >= dup_ranges) return ranges_[i].start;
  }
  return una;
}

std::optional<SackBlock> SackScoreboard::NextLostHole(std::uint32_t una, std::uint32_t from, std::uint32_t lost_below,
                                                      std::uint32_t max) const {
  std::uint32_t hole_start = una;
  for (std::size_t i = 0; i <= count_; ++i) {
    const std::uint32_t hole_end = i < count_ ? ranges_[i].start : lost_below;
    std::uint32_t s = SeqGt(from, hole_start) ? from : hole_start;
    std::uint32_t e = SeqLt(hole_end, lost_below) ? hole_end : lost_below;
    if (SeqLt(s, e)) return SackBlock{s, e - s > max ? s + max : e};
    if (i == count_ || !SeqLt(ranges_[i].end, lost_below)) break;
    hole_start = ranges_[i].end;
  }
  return std::nullopt;
}

std::uint32_t SackScoreboard::Pipe(std::uint32_t una, std::uint32_t snd_max, std::uint32_t high_rxt,
                                   std::uint32_t lost_below) const {
  const std::uint32_t lost = SeqGt(lost_below, una) ? (SeqLt(lost_below, snd_max) ? lost_below : snd_max) : una;
  std::uint32_t pipe = (snd_max - lost) - SackedIn(lost, snd_max);  // not lost: still out there
  if (SeqGt(high_rxt, una)) {
    const std::uint32_t r = SeqLt(high_rxt, snd_max) ? high_rxt : snd_max;
    pipe += (r - una) - SackedIn(una, r);  // resent: the copy is out there
  }
  return pipe;
}

}  // namespace tw::netstack
