// Canned answers of the local network for the app's tests: the neighbour table and pings as the
// Linux tools give them, and reverse names from a map.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/os/devices.h"
#include "core/base/json.h"
#include "core/base/runner.h"

namespace tw::app::testing {

using Argv = std::vector<std::string>;
inline const Argv kNeigh = {"ip", "-4", "-j", "neigh", "show"};

inline Argv Ping(const std::string& ip) { return {"ping", "-c", "1", "-W", "1", ip}; }

// The addresses pinged, in order; every other command must be the neighbour table's.
inline std::vector<std::string> Pinged(const RecordingRunner& runner) {
  std::vector<std::string> out;
  for (const auto& c : runner.Commands()) {
    if (c == kNeigh) continue;
    EXPECT_EQ(c, Ping(c.back()));
    out.push_back(c.back());
  }
  return out;
}

inline std::string NeighJson(const std::vector<std::string>& ips) {
  json::Value list = json::Value::array();
  for (const auto& ip : ips) list.push_back({{"dst", ip}, {"dev", "eth0"}, {"lladdr", "d8:bb:cc:0:0:1"}, {"state", {"STALE"}}});
  return json::Dump(list);
}

// A reverse lookup that counts its calls and answers from a table.
struct FakeLookup {
  std::map<std::string, std::string> names;
  std::map<std::string, int> calls;
  std::mutex mu;
  ReverseLookup Fn() {
    return [this](const std::string& ip, std::chrono::milliseconds limit) -> std::vector<std::string> {
      EXPECT_EQ(limit, kLookupLimit);
      std::lock_guard lk(mu);
      ++calls[ip];
      auto it = names.find(ip);
      if (it == names.end()) return {};
      return {it->second, "second.example."};
    };
  }
};

}  // namespace tw::app::testing
