// The out queue's memory and speed: 16 phones on one engine download in turn, then all at once,
// then go idle; the process's resident memory is printed after each, and the cost per packet of a
// ring that fills to a backlog and empties again, over and over.
//
//   ring_bench [--phones N] [--mb M]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/internal/netstack/out_queue.h"

namespace {

using tw::netstack::Band;
using tw::netstack::OutQueue;
using tw::netstack::PacketRing;

constexpr std::size_t kPacket = 65000;  // a super-segment
constexpr std::size_t kBytes = (4u << 20) + 65535 + 256;

long RssKb() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

bool Push(OutQueue& q, std::uint16_t s) {
  if (!q.HasRoomForData(kPacket, Band::kBulk, s)) return false;
  std::uint8_t* p = q.Acquire(kPacket, Band::kBulk, s);
  if (p == nullptr) return false;
  std::memset(p, static_cast<int>(s), kPacket);
  q.Commit(kPacket);
  return true;
}

// The device takes `per_turn` packets while every phone in `phones` keeps its part of the band
// full, until each carried `mb` MB; then the queue drains.
void Download(OutQueue& q, const std::vector<std::uint16_t>& phones, std::size_t mb, std::size_t per_turn) {
  const std::size_t packets = mb * 1000000 / kPacket * phones.size();
  for (std::size_t sent = 0; sent < packets;) {
    for (std::uint16_t s : phones) {
      while (Push(q, s)) {
      }
    }
    for (std::size_t i = 0; i < per_turn && !q.empty(); ++i, ++sent) q.Pop();
  }
  while (!q.empty()) q.Pop();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t phones = 16, mb = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--phones") phones = std::stoul(argv[i + 1]);
    if (std::string(argv[i]) == "--mb") mb = std::stoul(argv[i + 1]);
  }
  std::printf("out queue of %zu bytes per ring, %zu phones, %zu MB each, packets of %zu bytes\n", kBytes, phones, mb,
              kPacket);
  const long start = RssKb();
  OutQueue q(1024, kBytes, 64, 256 * 1024);
  std::vector<std::uint16_t> all;
  for (std::size_t i = 0; i < phones; ++i) all.push_back(q.AddSharer());
  std::printf("  %-44s %8ld KB\n", "RSS with the rings set up", RssKb() - start);
  for (std::uint16_t s : all) Download(q, {s}, mb, 4);
  std::printf("  %-44s %8ld KB\n", "RSS after each phone downloaded alone, idle", RssKb() - start);
  // Downloads last longer than the gap a ring keeps between two releases.
  std::this_thread::sleep_for(PacketRing::kReleaseGap);
  Download(q, all, mb / 4, 16);
  std::printf("  %-44s %8ld KB\n", "RSS after all downloaded at once, idle", RssKb() - start);

  // A ring that fills to a backlog of 1 MB and drains, again and again: what a packet costs.
  const std::uint16_t one = all.front();
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t n = 0;
  for (int round = 0; round < 2000; ++round) {
    for (int i = 0; i < 16 && Push(q, one); ++i) ++n;
    while (!q.empty()) q.Pop();
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  std::printf("  %-44s %8.0f ns per packet (%zu packets)\n", "fill to 1 MB and drain, repeated", ns / n, n);
  return 0;
}
