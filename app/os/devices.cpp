#include "app/os/devices.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>

#include "app/os/platform.h"
#include "core/base/json.h"
#include "core/base/lines.h"

namespace tw::app {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    line = TrimSpace(line);
    if (line.empty()) return out;
    auto end = line.find_first_of(" \t\r\n\v\f");
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return out;
    line.remove_prefix(end);
  }
}

}  // namespace

std::string NormalizeMAC(std::string_view mac) {
  std::vector<std::string_view> parts;
  while (true) {
    auto colon = mac.find(':');
    parts.push_back(mac.substr(0, colon));
    if (colon == std::string_view::npos) break;
    mac.remove_prefix(colon + 1);
  }
  if (parts.size() != 6) return {};
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ':';
    if (parts[i].size() == 1) out += '0';
    out += parts[i];
  }
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::uint8_t> ParseHexByte(std::string_view s) {
  std::uint8_t v = 0;
  for (char c : Lower(s)) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    v = static_cast<std::uint8_t>(v * 16 + digit);
  }
  return v;
}

bool IsPrivateMAC(std::string_view mac) {
  if (mac.size() < 2) return false;
  auto b = ParseHexByte(mac.substr(0, 2));
  return b && (*b & 0x02) != 0;
}

std::string CleanHost(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (auto dot = name.find('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  // Names like a UUID are made up by a device or a DHCP server, not chosen by a person.
  if (name.size() >= 32 && std::count(name.begin(), name.end(), '-') >= 4) return {};
  return std::string(name);
}

std::string PlatformOf(std::string_view host) {
  static constexpr std::array<std::string_view, 2> kIos = {"iphone", "ipad"};
  static constexpr std::array<std::string_view, 9> kAndroid = {"android", "galaxy", "pixel",  "samsung",  "oneplus",
                                                               "xiaomi",  "redmi",  "huawei", "motorola"};
  const std::string h = Lower(host);
  auto any = [&](const auto& words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return h.find(w) != std::string::npos; });
  };
  if (any(kIos)) return "ios";
  if (any(kAndroid)) return "android";
  return {};
}

// ---- the neighbour table ---------------------------------------------------------------------

NeighbourTable ParseArpLines(std::string_view output) {
  NeighbourTable out;
  ForEachLine(output, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() < 4 || f[2] != "at" || !f[1].starts_with("(")) return true;
    std::string_view ip = f[1];
    while (!ip.empty() && (ip.front() == '(' || ip.front() == ')')) ip.remove_prefix(1);
    while (!ip.empty() && (ip.back() == '(' || ip.back() == ')')) ip.remove_suffix(1);
    // "(incomplete)" and the like normalize to nothing.
    if (auto mac = NormalizeMAC(f[3]); !mac.empty()) out[std::string(ip)] = std::move(mac);
    return true;
  });
  return out;
}

NeighbourTable ParseIpNeighJson(std::string_view output) {
  NeighbourTable out;
  auto list = json::Parse(output);
  if (!list || !list->is_array()) return out;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    auto dst = e.find("dst");
    auto lladdr = e.find("lladdr");
    if (dst == e.end() || !dst->is_string() || lladdr == e.end() || !lladdr->is_string()) continue;
    bool unresolved = false;
    if (auto st = e.find("state"); st != e.end() && st->is_array()) {
      for (const auto& s : *st) unresolved = unresolved || s == "INCOMPLETE" || s == "FAILED";
    }
    if (unresolved) continue;
    if (auto mac = NormalizeMAC(lladdr->get<std::string>()); !mac.empty()) out[dst->get<std::string>()] = std::move(mac);
  }
  return out;
}

NeighbourTable ArpTable(Runner& runner) {
  auto out = runner.Run(NeighbourCommand());
  if (!out.Ok()) return {};
  return NeighbourOutput() == NeighbourFormat::kArpLines ? ParseArpLines(out.out) : ParseIpNeighJson(out.out);
}

// ---- reverse names ---------------------------------------------------------------------------

std::optional<std::vector<std::string>> WithinLimit(std::function<std::vector<std::string>()> work,
                                                    std::chrono::milliseconds limit) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::vector<std::string>> answer;
  };
  auto s = std::make_shared<Shared>();
  try {
    std::thread([s, work = std::move(work)] {
      auto names = work();
      {
        std::lock_guard lk(s->mu);
        s->answer = std::move(names);
      }
      s->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;  // no thread to be had: no name
  }
  std::unique_lock lk(s->mu);
  if (!s->cv.wait_for(lk, limit, [&] { return s->answer.has_value(); })) return std::nullopt;
  return std::move(s->answer);
}

std::vector<std::string> SystemReverseLookup(const std::string& ip, std::chrono::milliseconds limit) {
  // A numeric-only parse builds the socket address the way the platform wants it (with its length
  // field where there is one) and never asks a resolver.
  in6_addr any{};
  if (::inet_pton(AF_INET, ip.c_str(), &any) != 1 && ::inet_pton(AF_INET6, ip.c_str(), &any) != 1) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* parsed = nullptr;
  if (::getaddrinfo(ip.c_str(), nullptr, &hints, &parsed) != 0) return {};
  sockaddr_storage ss{};
  const socklen_t len = parsed->ai_addrlen;
  std::memcpy(&ss, parsed->ai_addr, std::min<std::size_t>(len, sizeof ss));
  ::freeaddrinfo(parsed);
  auto names = WithinLimit(
      [ss, len]() -> std::vector<std::string> {
        char host[NI_MAXHOST] = {};
        if (::getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0) {
          return {};
        }
        return {host};
      },
      limit);
  return names ? std::move(*names) : std::vector<std::string>{};
}

std::string NameCache::Hostname(const std::string& ip, const ReverseLookup& lookup, std::chrono::milliseconds limit) {
  {
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(ip); it != entries_.end() && clock_() - it->second.at < kNameMaxAge) {
      return it->second.name;
    }
  }
  auto names = lookup(ip, limit);
  std::string name = names.empty() ? std::string() : CleanHost(names.front());
  std::lock_guard lk(mu_);
  entries_[ip] = Entry{name, clock_()};
  return name;
}

std::shared_ptr<NameCache> ProcessNameCache() {
  // Never destroyed: a lookup may still be storing while the process exits.
  static auto* cache = new std::shared_ptr<NameCache>(std::make_shared<NameCache>());
  return *cache;
}

}  // namespace tw::app
