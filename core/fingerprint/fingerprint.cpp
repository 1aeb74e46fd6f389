/*
 * Derives a device identifier from the platform's own machine ID. DeviceID gets the raw ID from
 * RawID, which each platform defines on top of ParseIoreg or ReadMachineID, and passes it to Hash.
 * Nothing is cached, so the result stays the same only as long as the raw ID and the prefix do.
 */
#include "core/fingerprint/fingerprint.h"

#include <openssl/sha.h>

#include <fstream>
#include <regex>

#include "core/base/lines.h"

namespace tw::fingerprint {

namespace {

// Hashed in front of the platform identifier; the same in every copy of the program, or the
// identifier would change with the build.
constexpr std::string_view kPrefix = "umbra-kestrel-seed:";

}  // namespace

std::string Hash(std::string_view raw) {
  std::string input;
  input.reserve(kPrefix.size() + raw.size());
  input.append(kPrefix).append(raw);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // Half of the 32 digest bytes are used, two digits each with the high half first, so 0xC9
  // becomes "c9".
  for (int i = 0; i < 16; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

Result<std::string> ParseIoreg(std::string_view output) {
  // The value needs at least one character, so an empty UUID counts as not found.
  static const std::regex kUuid(R"re("IOPlatformUUID"\s*=\s*"([^"]+)")re");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(output.begin(), output.end(), m, kUuid)) return Error("IOPlatformUUID not found");
  return m[1].str();
}

Result<std::string> ReadMachineID(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    std::ifstream in(path);
    std::string line;
    // A file that cannot be opened or is empty is passed over, as is one whose first line is
    // blank.
    if (!in || !std::getline(in, line)) continue;
    auto id = TrimSpace(line);
    if (!id.empty()) return std::string(id);
  }
  std::string list;
  for (const auto& p : paths) list += (list.empty() ? "" : " or ") + p;
  return Error("machine-id not found in " + list);
}

Result<std::string> DeviceID(Runner& runner) {
  auto raw = RawID(runner);
  if (!raw) return Wrap(std::move(raw).error(), "fingerprint");
  return Hash(*raw);
}

}  // namespace tw::fingerprint
