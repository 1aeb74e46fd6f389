// The stack's outbound packets, waiting for the device, with what a device with offloads is told
// about each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tw::netstack {

// How a device with offloads is to treat an outbound packet.
struct OutMeta {
  std::uint16_t gso_size = 0;          // > 0: a TCP segment of several pieces of this many payload bytes
  bool csum_partial = false;           // the TCP checksum field holds only the pseudo-header sum
  std::uint8_t l3_len = 0, l4_len = 0;  // IP and TCP header bytes, set with csum_partial
};

// Outbound packets, FIFO, in one ring of bytes allocated once: at most `slots` packets, each
// contiguous, small and big ones alike.
class OutQueue {
 public:
  OutQueue(std::size_t slots, std::size_t bytes);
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
  void Commit(std::size_t len, OutMeta meta = {});
  bool empty() const { return count_ == 0; }
  bool Full() const { return count_ == slots_; }
  std::size_t size() const { return count_; }
  std::span<const std::uint8_t> front() const { return {mem_.get() + off_[head_], len_[head_]}; }
  const OutMeta& FrontMeta() const { return meta_[head_]; }
  void Pop();

 private:
  static constexpr std::size_t kNoRoom = SIZE_MAX;
  std::size_t Place(std::size_t max) const;

  std::unique_ptr<std::uint8_t[]> mem_;  // untouched pages cost nothing until a burst needs them
  std::vector<std::uint32_t> off_, len_;
  std::vector<OutMeta> meta_;
  std::size_t slots_, bytes_, head_ = 0, count_ = 0;
  std::size_t end_ = 0;      // just past the newest packet
  std::size_t pending_ = 0;  // where the acquired packet goes
};

}  // namespace tw::netstack
