// The caps on open connections: per phone in one engine, and in all across the engines of one
// device (which share the count). Engine thread only, but for the shared count.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

namespace tw::engine {

class ConnCaps {
 public:
  ConnCaps(std::size_t per_phone, std::size_t all) : per_phone_(per_phone), all_(all) {}

  struct Verdict {
    bool admitted = false;
    std::size_t mine = 0, all = 0;  // open for this phone, and in all, when asked
  };
  Verdict Admit(const std::string& phone) const;
  void Opened(const std::string& phone);
  // Returns true once most of a crowd of connections is gone since the peak: time to hand the
  // memory their buffers held back to the system.
  bool Closed(const std::string& phone);

  // Counts all open connections together with the other engines of a device.
  void ShareAllWith(const ConnCaps& first) { all_open_ = first.all_open_; }

 private:
  std::size_t per_phone_, all_;
  std::unordered_map<std::string, std::size_t> open_by_phone_;
  std::size_t open_ = 0;
  std::size_t peak_open_ = 0;  // since memory was last handed back
  std::shared_ptr<std::atomic<std::size_t>> all_open_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace tw::engine
