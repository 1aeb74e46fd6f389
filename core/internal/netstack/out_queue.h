// The stack's outbound packets, waiting for the device, with what a device with offloads is told
// about each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/internal/netstack/clock.h"

namespace tw::netstack {

// How a device with offloads is to treat an outbound packet.
struct OutMeta {
  std::uint16_t gso_size = 0;          // > 0: a TCP segment of several pieces of this many payload bytes
  bool csum_partial = false;           // the TCP checksum field holds only the pseudo-header sum
  std::uint8_t l3_len = 0, l4_len = 0;  // IP and TCP header bytes, set with csum_partial
};

// Packets, FIFO, in one ring of bytes mapped once: at most `slots` packets, each contiguous,
// small and big ones alike. An empty ring starts again at its front, so bursts reuse the same first
// pages; when it empties after reaching past them, it gives the pages beyond back to the system, so
// a ring that once carried a long transfer holds little while its phone idles.
class PacketRing {
 public:
  // What an empty ring keeps: a burst this big pays no page faults and no system call.
  static constexpr std::size_t kKeep = 256 * 1024;
  // A ring gives pages back at most this often: one that fills and empties again and again would
  // otherwise fault its pages in anew each time.
  static constexpr Duration kReleaseGap = std::chrono::milliseconds(100);

  PacketRing(std::size_t slots, std::size_t bytes);
  // Room for a packet of up to `max` bytes, or nullptr; Commit() what was written into it.
  std::uint8_t* Acquire(std::size_t max);
  bool HasRoom(std::size_t max) const { return Place(max) != kNoRoom; }
  // Room for a data packet that still leaves a sixteenth of the slots and bytes to ACKs, SYN-ACKs
  // and resets, which are never held back.
  bool HasRoomForData(std::size_t max) const {
    return count_ + slots_ / 16 < slots_ && Place(max + bytes_ / 16) != kNoRoom;
  }
  // The biggest data packet that ever fits.
  std::size_t MaxDataPacket() const { return bytes_ - bytes_ / 16; }
  void Commit(std::size_t len, OutMeta meta = {}, std::uint16_t tag = 0);
  bool empty() const { return count_ == 0; }
  bool Full() const { return count_ == slots_; }
  std::size_t size() const { return count_; }
  std::span<const std::uint8_t> front() const { return {mem_.get() + off_[head_], len_[head_]}; }
  const OutMeta& FrontMeta() const { return meta_[head_]; }
  std::uint16_t FrontTag() const { return tag_[head_]; }
  void Pop();
  // An empty ring gives back the pages past kKeep that it wrote since it last did, unless that was
  // less than kReleaseGap ago.
  void Trim() { TrimAfter(kReleaseGap); }
  // Empty and still holding pages past kKeep.
  bool Holds() const { return count_ == 0 && high_ > kKeep; }
  // Gives them back whenever it was last done.
  void TrimNow() { TrimAfter(Duration::zero()); }

 private:
  static constexpr std::size_t kNoRoom = SIZE_MAX;
  std::size_t Place(std::size_t max) const;
  // Trim, unless pages were given back less than `gap` ago.
  void TrimAfter(Duration gap);

  struct Unmap {
    std::size_t len;
    void operator()(std::uint8_t* p) const;
  };
  // Gives back the pages past kKeep up to high_.
  void Release();
  // The pages of [p, p + len) (page aligned) stop counting as the process's memory; what they held
  // is lost. ReusePages() comes before they are written again.
  static void ReleasePages(std::uint8_t* p, std::size_t len);
  static void ReusePages(std::uint8_t* p, std::size_t len);

  std::unique_ptr<std::uint8_t, Unmap> mem_;  // untouched pages cost nothing until a burst needs them
  std::vector<std::uint32_t> off_, len_;
  std::vector<OutMeta> meta_;
  std::vector<std::uint16_t> tag_;  // whose packet it is (OutQueue's sharers)
  std::size_t slots_, bytes_, head_ = 0, count_ = 0;
  std::size_t end_ = 0;      // just past the newest packet
  std::size_t pending_ = 0;  // where the acquired packet goes
  std::size_t high_ = 0;     // the furthest byte written since pages were last given back
  std::size_t given_from_ = 0, given_to_ = 0;  // the pages given back, until written again
  std::size_t unchecked_ = 0;  // bytes written since the clock was last read
  Instant released_at_{};
};

// Which ring a packet waits in. Prompt packets leave first: ACKs, handshakes, resets and the first
// bytes of each connection, so that a new connection or a small answer never waits behind the
// super-segments of a bulk transfer. A connection's data moves from prompt to bulk once and never
// back, so its own segments keep their order.
enum class Band : std::uint8_t { kPrompt, kBulk };

// Outbound packets in two bands; front() is the prompt band's oldest packet while there is one.
// The bulk band is one ring per sharer (a phone), set up on the sharer's first connection, and
// its rings take turns by deficit round robin: each turn a sharer may send a quantum of bytes, and
// what its prompt packets took counts against its next turns, so every phone with bulk work gets
// an equal share of the device whatever the sizes of its answers. A sharer's ring holds at most its
// part of `bytes` among the sharers with bulk packets, so that many phones cost little more memory
// than one.
class OutQueue {
 public:
  static constexpr std::uint16_t kMaxSharers = 64;
  // What a packet costs the device besides its bytes, in bytes: the write and the packet's way to
  // the phone, which a small packet pays as a big one does. A phone of many small answers pays for
  // each, so that the share is one of the device's time rather than of bytes alone.
  static constexpr std::int64_t kPacketCost = 40 * 1024;
  // What a sharer may spend per turn: at least the biggest packet and its cost.
  static constexpr std::int64_t kQuantum = 64 * 1024 + kPacketCost;

  OutQueue(std::size_t slots, std::size_t bytes, std::size_t prompt_slots, std::size_t prompt_bytes);
  // A new sharer's index; past kMaxSharers, sharers share rings. Sharer 0 stands for every packet
  // of no one in particular.
  std::uint16_t AddSharer();
  // Control packets take the prompt band, or the bulk one when it is full: they are small and
  // carry no data whose order could suffer.
  std::uint8_t* Acquire(std::size_t max, Band band = Band::kPrompt, std::uint16_t sharer = 0);
  bool HasRoomForData(std::size_t max, Band band = Band::kBulk, std::uint16_t sharer = 0) const {
    return Ring(band, sharer).HasRoomForData(max) && (band == Band::kPrompt || WithinPart(*sharers_[sharer], max));
  }
  std::size_t MaxDataPacket() const { return sharers_[0]->ring.MaxDataPacket(); }
  void Commit(std::size_t len, OutMeta meta = {});
  bool empty() const { return prompt_.empty() && bulk_count_ == 0; }
  std::size_t size() const { return prompt_.size() + bulk_count_; }
  std::span<const std::uint8_t> front() const { return Front().front(); }
  const OutMeta& FrontMeta() const { return Front().FrontMeta(); }
  // The packet at the front waits in the bulk band.
  bool FrontIsBulk() const { return prompt_.empty(); }
  void Pop();
  // A ring emptied too soon after it last gave pages back, and holds them still.
  bool Untrimmed() const { return untrimmed_; }
  // Every empty ring gives back its pages past PacketRing::kKeep: for a queue that has been idle
  // a while, as no Pop comes to do it.
  void TrimIdle();

 private:
  struct Sharer {
    Sharer(std::size_t slots, std::size_t bytes) : ring(slots, bytes) {}
    PacketRing ring;
    std::size_t queued = 0;  // bytes in the ring
    std::int64_t deficit = 0;
    Sharer* next = nullptr;  // in the circle of sharers with bulk packets
  };
  bool WithinPart(const Sharer& s, std::size_t max) const {
    std::size_t sharing = circle_ + (s.ring.empty() ? 1 : 0);
    return s.queued == 0 || s.queued + max <= std::max(bytes_ / sharing, bytes_ / 16);
  }
  const PacketRing& Ring(Band b, std::uint16_t sharer) const {
    return b == Band::kPrompt ? prompt_ : sharers_[sharer]->ring;
  }
  const PacketRing& Front() const { return prompt_.empty() ? turn_->ring : prompt_; }
  void Charge(Sharer& s, std::size_t len);
  // Moves the turn on until its sharer may send its front packet.
  void FindTurn();

  std::size_t slots_, bytes_;
  PacketRing prompt_;
  std::vector<std::unique_ptr<Sharer>> sharers_;
  std::size_t bulk_count_ = 0;
  std::size_t circle_ = 0;  // sharers with bulk packets
  Sharer* turn_ = nullptr;  // whose bulk packet leaves next; the circle goes on from it
  Sharer* last_ = nullptr;  // the one before it in the circle
  std::size_t sweep_ = 0;    // the next idle ring to trim
  std::size_t unswept_ = 0;  // bulk bytes sent since a ring was last looked at
  PacketRing* acquired_ = nullptr;
  std::uint16_t acquired_tag_ = 0;
  bool untrimmed_ = false;
};

}  // namespace tw::netstack
