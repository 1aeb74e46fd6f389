// The tunnel device: a point-to-point interface that the fake range is routed into, read and
// written by the packet engine one IP packet at a time.
//
// On Linux the device takes segmentation and checksum offloads when the kernel allows them
// (Offloads()): each read may then be a TCP super-segment of up to 64 KB with a partial checksum,
// and each write may be one that the kernel cuts and finishes (see offload.h).
//
// The descriptor is non-blocking and driven by the Asio loop: the engine waits with
// WaitReadable/WaitWritable and then drains with TryRead/TryWrite, which never allocate.
// Read/Write are the batch forms on top of those. Close may come from any thread; a wait in
// progress then ends with an error. A Device must be closed or destroyed before its io_context.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/base/asio.h"
#include "core/base/error.h"
#include "core/base/target_os.h"
#include "core/base/runner.h"
#include "core/internal/tunnel/offload.h"

namespace tw::tunnel {

// The smallest `offset` Read and Write take: each packet starts that many bytes into its buffer,
// and the device never reads or writes the bytes before it (the utun address-family header and
// the virtio-net header travel in buffers of their own), so they are the caller's.
inline constexpr std::size_t kMinOffset = 4;

class Device {
 public:
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& Name() const noexcept { return name_; }
  int MTU() const noexcept { return mtu_; }

  // The largest number of packets one Read may return.
  std::size_t BatchSize() const noexcept;

  // Packets may carry offloads: reads then need room for MaxPacket() bytes.
  bool Offloads() const noexcept { return vnet_hdr_; }
  std::size_t MaxPacket() const noexcept;

  // One packet without any platform header into `packet`; 0 when none is pending. With offloads,
  // what the kernel says about the packet goes to `offload` (left plain otherwise).
  Result<std::size_t> TryRead(std::span<std::uint8_t> packet, Offload* offload = nullptr);
  // One packet; an error of kind Errc::kExhausted when the device cannot take it now. An offload
  // other than plain needs a device with offloads.
  Status TryWrite(std::span<const std::uint8_t> packet, const Offload& offload = {});

  awaitable<Status> WaitReadable();
  awaitable<Status> WaitWritable();

  // Waits for at least one packet, then reads as many as are pending, up to the number of
  // buffers and BatchSize. Packet i lands at `offset` in bufs[i] and its length in sizes[i]; its
  // offload in offloads[i] when that list is given.
  awaitable<Result<std::size_t>> Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                      std::size_t offset, std::span<Offload> offloads = {});
  // Writes packet i, taken from `offset` to the end of bufs[i], with offloads[i] when that list is
  // given; returns how many were written.
  awaitable<Result<std::size_t>> Write(std::span<const std::span<const std::uint8_t>> bufs, std::size_t offset,
                                       std::span<const Offload> offloads = {});

  // Closes the device, which removes the interface with its addresses and routes once every
  // queue taken from it is closed too. Idempotent.
  Status Close();

  // Further queues of the same interface (Linux): the kernel steers each packet to a queue by its
  // source address, so one phone's packets always arrive on the same queue. Each one taken is a
  // Device of its own, driven by `ex`; nullptr once none is left. Untaken ones close with this one.
  std::size_t SpareQueues() const;
  std::unique_ptr<Device> TakeQueue(asio::any_io_executor ex);

  // Drives the device from another loop than the one it was opened on. Only while no wait is in
  // progress.
  void MoveTo(asio::any_io_executor ex);

  // Puts each phone (its address) on a queue for the rest of the device's life: one placed before
  // stays where it is, also when it leaves the list for a while, so its open connections stay
  // with their engine; a new one goes to the queue with the fewest of the listed phones. Without
  // this, a phone's queue follows from its address, and phones numbered in even steps would all
  // share one. Safe from any thread; nothing to do on a device of one queue.
  void PlacePhones(const std::vector<std::string>& phones);
  // The queue a phone was placed on (always 0 on a device of one queue); nullopt when its address
  // picks it. Queue 0 is this device, queue i the i-th taken with TakeQueue. Safe from any thread.
  std::optional<std::size_t> PlacedQueue(const std::string& phone);

  // What a platform hands over: an open non-blocking descriptor that carries one packet per
  // read or write, and what the system says about it. Exposed so that tests can stand in for
  // the kernel.
  struct Created {
    int fd = -1;
    bool af_header = false;           // each packet carries a 4-byte address-family word in front
    std::optional<std::string> name;  // the name the system gave, when it says
    std::optional<int> mtu;           // the MTU in effect, when it says
    std::size_t batch = 1;            // packets one Read may take
    bool vnet_hdr = false;            // each packet carries a virtio_net_hdr in front (offloads on)
    std::vector<int> queues;          // descriptors of further queues, packets steered by source
    int placement = -1;               // source -> queue table the steering consults first
  };
  static std::unique_ptr<Device> Adopt(asio::any_io_executor ex, Created created, std::string name, int mtu);

 private:
  Device(asio::any_io_executor ex, const Created& created, std::string name, int mtu);
  awaitable<Status> Wait(asio::posix::stream_descriptor::wait_type type);
  Error ClosedError(std::string_view op) const;

  std::string name_;
  int mtu_;
  bool af_header_;
  bool vnet_hdr_;
  std::size_t batch_;
  int fd_;
  // Reads and writes hold it shared; Close takes it alone, so no call uses a closed descriptor.
  mutable std::shared_mutex fd_mu_;
  std::mutex wait_mu_;  // starting a wait vs. Close from another thread
  bool closed_ = false;
  asio::posix::stream_descriptor sd_;
  mutable std::mutex spare_mu_;
  std::vector<int> spare_;  // queues not taken yet
  std::mutex place_mu_;
  int placement_ = -1;
  std::size_t queue_count_ = 1;
  bool one_queue_ = true;
  std::map<std::uint32_t, std::uint32_t> placed_;  // steering key -> queue, for good
};

// Packets the Linux kernel holds for us while the engine is busy (its default, 500, overflows
// under load).
inline constexpr int kTxQueueLen = 4096;

// The system commands that configure an interface, in order. `fatal` steps fail Open.
using tw::Platform;
struct Step {
  std::vector<std::string> argv;
  bool fatal = true;
};
std::vector<Step> ConfigureSteps(Platform platform, const std::string& name, const std::string& addr,
                                 const std::string& peer);

// Runs the steps through `runner`: the first fatal failure is returned; a failing route step is
// only a warning.
Status Configure(Runner& runner, Platform platform, const std::string& name, const std::string& addr,
                 const std::string& peer);

struct DeviceOptions {
  // Ask for segmentation and checksum offloads (Linux); without them, or when the kernel
  // refuses them, every packet is a plain one of at most the MTU.
  bool offload = true;
  // Queues of the device, each for an engine of its own (Linux; see Device::TakeQueue). When the
  // kernel cannot steer packets by source, the device has one.
  std::size_t queues = 1;
};

// The platform this build runs on, and its way of creating a device.
using tw::ThisPlatform;
Result<Device::Created> CreatePlatformDevice(const std::string& name, int mtu);
Result<Device::Created> CreateDevice(const std::string& name, int mtu, const DeviceOptions& opts);
// Sets the queue of packets whose steering key is `key` in a placement table of CreateDevice.
Status SetPlacement(int table, std::uint32_t key, std::uint32_t queue);

// The utun control socket's unit for a requested name: "utun" is 0 (the system picks), "utunN"
// is N+1.
Result<std::uint32_t> UtunUnit(std::string_view name);

// The 4-byte header a utun packet carries: the address family of its IP version, big-endian,
// with macOS' numbers (AF_INET 2, AF_INET6 30).
std::optional<std::uint32_t> UtunFamily(std::span<const std::uint8_t> packet);

using Creator = std::function<Result<Device::Created>(const std::string& name, int mtu)>;
// The platform's creator with options other than the defaults.
Creator PlatformCreator(DeviceOptions opts);

// Creates the device, gives it address and peer, and routes 198.18.0.0/15 into it.
Result<std::unique_ptr<Device>> Open(asio::any_io_executor ex, const std::string& name, const std::string& addr,
                                     const std::string& peer, int mtu, Runner& runner = *DefaultRunner(),
                                     const Creator& create = CreatePlatformDevice, Platform platform = ThisPlatform());

}  // namespace tw::tunnel
