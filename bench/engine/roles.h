// The engine benchmark is one program with four roles: the orchestrator (no arguments) builds the
// namespaces and starts the other three as processes of their own inside them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tw::bench {

// Sink/source server protocol: the first byte of a connection says what it wants.
inline constexpr char kDownload = 'd';  // + 4 bytes big-endian milliseconds: the server sends for that long
// + 4 bytes of milliseconds and 4 of MB/s: a download at that rate, as a far server or proxy sets it.
inline constexpr char kPacedDownload = 'p';
inline constexpr char kUpload = 'u';    // client sends until it half-closes; the server answers 8 bytes of count
inline constexpr char kEcho = 'e';      // the server echoes every later byte until the end of stream
// Requests on a kept-alive connection: each is 4 bytes big-endian of an answer's size, and the
// server answers that many bytes plus kAnswerOverhead (what HTTP headers and TLS records add).
inline constexpr char kRequests = 'q';
inline constexpr std::size_t kAnswerOverhead = 300;
inline constexpr std::size_t kBlock = 256 * 1024;
inline constexpr std::size_t kMessage = 64;  // one small request or answer

int ServerMain(const std::vector<std::string>& args);
int GatewayMain(const std::vector<std::string>& args);
int LoadMain(const std::vector<std::string>& args);

// "--key value" pairs; a key given without a value maps to "1".
std::map<std::string, std::string> ParseFlags(const std::vector<std::string>& args);

// Raises the open-file limit (soft and hard) to `n`, or as far as it goes.
void RaiseNofile(std::uint64_t n);

// VmRSS of a process in KB, or -1.
long RssKb(int pid);

}  // namespace tw::bench
