// Where the helper keeps its files on each platform.
#pragma once

namespace tw::helper {

// The log tests pass this same string as the job name; RedirectLogs leaves the output alone for
// the other names they try.
inline constexpr const char* kServiceName = "com.tarnwick.helper";
inline constexpr const char* kDefaultSocket = "/var/run/tarnwick.sock";

#ifdef __APPLE__
// The directory of the state file also holds main's forwarding file, so a new location here moves
// both.
inline constexpr const char* kDefaultState = "/Library/Application Support/Tarnwick/session.json";
inline constexpr const char* kLogDir = "/Library/Logs/Tarnwick";
inline constexpr const char* kLogFile = "/Library/Logs/Tarnwick/helper.log";
inline constexpr const char* kCrashFile = "/Library/Logs/Tarnwick/helper-crash.log";
#else
inline constexpr const char* kDefaultState = "/var/lib/tarnwick/session.json";
inline constexpr const char* kLogDir = "/var/log/tarnwick";
inline constexpr const char* kLogFile = "/var/log/tarnwick/helper.log";
inline constexpr const char* kCrashFile = "/var/log/tarnwick/helper-crash.log";
#endif

}  // namespace tw::helper
