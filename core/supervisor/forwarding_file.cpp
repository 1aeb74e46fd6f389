/*
 * Saves and reads back the settings that must outlive a crashed session, as a small text file.
 * Reading filters strictly: a line that does not parse or names an unknown setting is skipped
 * without an error, and the rest is still used. The forwarding-only functions are thin layers over
 * the general reader and writer, so they share format and checks. Callers write the file before
 * changing the kernel and remove it once the old values are back.
 */
#include "core/supervisor/forwarding_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base/atomic_file.h"
#include "core/base/lines.h"
#include "core/supervisor/system_commands.h"

namespace tw::supervisor {

namespace fs = std::filesystem;

namespace {

bool PlainNumber(std::string_view v) {
  // One to eight digits pass; an empty text, a sign, a space or a dot does not.
  if (v.empty() || v.size() > 8) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool Ipv4(std::string_view s) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address_v4(std::string(s), ec);
  // The address must print back as the same text, so only the usual dotted form passes.
  return !ec && a.to_string() == s;
}

}  // namespace

// The pointer leads into `restore` and is good only until that list changes.
const std::string* KeptSettings::Find(const std::string& name) const {
  for (const auto& [n, v] : restore) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::optional<KeptSettings> ReadKeptSettings(const std::string& path, Platform p) {
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  KeptSettings kept;
  // Earlier versions kept the forwarding value alone.
  if (auto bare = TrimSpace(text); PlainNumber(bare)) {
    kept.restore.emplace_back(ForwardingName(p), std::string(bare));
    return kept;
  }
  ForEachLine(text, [&](std::string_view raw) {
    std::string_view line = TrimSpace(raw);
    if (line.rfind("phone ", 0) == 0) {
      auto ip = TrimSpace(line.substr(6));
      if (Ipv4(ip)) kept.phones.emplace_back(ip);
      return true;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return true;
    std::string name(line.substr(0, eq));
    std::string_view value = line.substr(eq + 1);
    // The first entry for a name wins. Spaces around "=" are not trimmed, so "name = 1" is
    // skipped.
    if (IsKeptSetting(p, name) && PlainNumber(value) && !kept.Find(name)) kept.restore.emplace_back(name, value);
    return true;
  });
  // A file with nothing usable counts as no file, so callers see no leftover session.
  if (kept.restore.empty() && kept.phones.empty()) return std::nullopt;
  return kept;
}

Status WriteKeptSettings(const std::string& path, const KeptSettings& kept) {
  std::error_code ec;
  std::vector<fs::path> missing;
  // Walks upwards from the file's directory, collecting what does not exist, deepest first.
  for (auto p = fs::path(path).parent_path(); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // Made in reverse, outermost first, because mkdir creates one level at a time.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
  std::string text;
  for (const auto& [name, value] : kept.restore) text += name + "=" + value + "\n";
  for (const auto& phone : kept.phones) text += "phone " + phone + "\n";
  return WriteFileAtomic(path, text, 0600, true);
}

std::optional<std::string> ReadForwardingFile(const std::string& path, Platform p) {
  auto kept = ReadKeptSettings(path, p);
  if (!kept) return std::nullopt;
  // A file may hold only phones or other settings; then there is no forwarding value to return.
  if (const std::string* v = kept->Find(ForwardingName(p))) return *v;
  return std::nullopt;
}

Status WriteForwardingFile(const std::string& path, const std::string& value) {
  KeptSettings kept;
  kept.restore.emplace_back(ForwardingName(Platform::kLinux), value);
  return WriteKeptSettings(path, kept);
}

void RemoveForwardingFile(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace tw::supervisor
