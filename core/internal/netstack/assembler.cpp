/*
 * Tracks data that arrived past a hole as a small unsorted set of ranges, using wrap-aware
 * sequence comparisons. Add keeps the stored ranges disjoint and not touching, and PullIn removes
 * those the in-order data has reached.
 */
#include "core/internal/netstack/assembler.h"

#include "core/internal/netstack/seq.h"

namespace tw::netstack {

void Assembler::Add(std::uint32_t begin, std::uint32_t end) {
  Range r{begin, end};
  // Merge with overlapping or touching ranges.
  for (std::size_t i = 0; i < n_;) {
    if (SeqLe(ranges_[i].begin, r.end) && SeqLe(r.begin, ranges_[i].end)) {
      if (SeqLt(ranges_[i].begin, r.begin)) r.begin = ranges_[i].begin;
      if (SeqGt(ranges_[i].end, r.end)) r.end = ranges_[i].end;
      // The last range fills the gap, so i stays put to examine it.
      ranges_[i] = ranges_[--n_];
    } else {
      ++i;
    }
  }
  if (!ranges_) ranges_ = std::make_unique<Range[]>(kMaxRanges);
  if (n_ < kMaxRanges) ranges_[n_++] = r;
}

bool Assembler::PullIn(std::uint32_t& rcv_nxt) {
  bool took = false;
  for (bool again = true; again;) {
    again = false;
    for (std::size_t i = 0; i < n_; ++i) {
      if (SeqLe(ranges_[i].begin, rcv_nxt)) {
        // With rcv_nxt at 100, [90,150) moves it to 150, while [50,80) is just discarded.
        if (SeqGt(ranges_[i].end, rcv_nxt)) rcv_nxt = ranges_[i].end;
        ranges_[i] = ranges_[--n_];
        again = took = true;
        break;
      }
    }
  }
  return took;
}

void Assembler::NoteFin(std::uint32_t fin_seq, std::uint32_t rcv_nxt) {
  if (fin_seq == rcv_nxt) {
    fin_.reset();
  } else if (SeqGt(fin_seq, rcv_nxt)) {
    fin_ = fin_seq;
  }
}

}  // namespace tw::netstack
