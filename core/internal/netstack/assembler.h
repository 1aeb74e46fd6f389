// Out-of-order reassembly bookkeeping: which sequence ranges beyond the next expected byte have
// arrived (at most 16, merged when they overlap or touch), and a FIN that came before the bytes in
// front of it. The bytes themselves sit in the receive buffer at their place; this only remembers
// where. Its ranges are what SACK blocks would report.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace tw::netstack {

class Assembler {
 public:
  struct Range {
    std::uint32_t begin, end;
  };
  static constexpr std::size_t kMaxRanges = 16;

  // Bytes [begin, end) arrived beyond a hole. With every range taken, a new one is dropped.
  void Add(std::uint32_t begin, std::uint32_t end);
  // The in-order data reached `rcv_nxt`: takes every range that now connects and moves
  // `rcv_nxt` to the end of them. True when it took any.
  bool PullIn(std::uint32_t& rcv_nxt);
  std::span<const Range> Ranges() const { return {ranges_.get(), n_}; }

  // A FIN at `fin_seq` arrived while the in-order data reaches `rcv_nxt`: one beyond it is kept
  // for later, one right at it needs no keeping.
  void NoteFin(std::uint32_t fin_seq, std::uint32_t rcv_nxt);
  std::optional<std::uint32_t> Fin() const { return fin_; }
  void TakeFin() { fin_.reset(); }

 private:
  std::unique_ptr<Range[]> ranges_;  // from the heap at the first range: most connections need none
  std::size_t n_ = 0;
  std::optional<std::uint32_t> fin_;
};

}  // namespace tw::netstack
