// Any bytes as a TCP stream of length-prefixed requests: never a crash, never more taken than
// given, and the replies are those of each request answered on its own, in order.
#include "core/internal/dns/ldns_cxx.h"

#include <cstdint>
#include <cstdlib>

#include "core/internal/dns/fuzz/pools.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [dns, reference] = tw::dns::fuzz::Pools();
  constexpr std::size_t kMaxMessage = 512, kFlushAt = 1024;
  const std::span<const std::uint8_t> stream(data, size);
  const std::uint32_t asker = 1 + static_cast<std::uint32_t>(size % 4);
  std::size_t used = 0;
  std::vector<std::uint8_t> out;
  const bool open = dns.AnswerStream(stream, asker, kMaxMessage, kFlushAt, used, out);
  if (used > size) std::abort();

  // The same stream cut into its frames by hand, each answered alone.
  std::size_t at = 0, replied = 0;
  while (at < used) {
    if (at + 2 > size) std::abort();
    const std::size_t len = static_cast<std::size_t>(data[at] << 8 | data[at + 1]);
    if (len > kMaxMessage || at + 2 + len > used) std::abort();
    auto want = reference.Answer(stream.subspan(at + 2, len), asker);
    if (!want) std::abort();  // a dropped request ends the stream before it is counted as used
    if (replied + 2 + want->size() > out.size()) std::abort();
    if (static_cast<std::size_t>(out[replied] << 8 | out[replied + 1]) != want->size()) std::abort();
    if (!std::equal(want->begin(), want->end(), out.begin() + static_cast<std::ptrdiff_t>(replied + 2))) std::abort();
    replied += 2 + want->size();
    at += 2 + len;
  }
  if (replied != out.size()) std::abort();
  // What is left is a frame not yet whole, or waits for the replies to be written.
  if (open && size - used >= 2 && out.size() < kFlushAt) {
    const std::size_t len = static_cast<std::size_t>(data[used] << 8 | data[used + 1]);
    if (len > kMaxMessage || size - used - 2 >= len) std::abort();
  }
  return 0;
}
