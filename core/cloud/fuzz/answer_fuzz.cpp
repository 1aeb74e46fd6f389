// Service answers as the cloud client decodes them: proxy map, heartbeat and error bodies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/cloud/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto map = tw::cloud::DecodeProxyMap(body);
  if (map.Ok()) {
    for (const auto& lane : map->lanes) (void)tw::json::Encode(lane);
  }
  (void)tw::cloud::DecodeHeartbeat(body);
  auto err = tw::cloud::DecodeAPIError(403, body).error();
  if (!tw::cloud::Fatal(err)) __builtin_trap();
  return 0;
}
