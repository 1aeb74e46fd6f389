/*
 * Turns messages into finished log lines and passes them to one process-wide sink, or to file
 * descriptor 2 when none is set. Both kinds of line end in WriteLine, whose mutex keeps lines from
 * different threads apart. Values are escaped earlier, while the message is formatted, so nothing
 * here alters a finished message. The rate limiter stands apart, with its own lock and no output.
 */
#include "core/logx/logx.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "core/base/format.h"
#include "core/base/time.h"

namespace tw::logx {

namespace {

std::mutex& SinkMu() {
  // A function-local static is built on first use, so static initialisers elsewhere can log
  // already.
  static std::mutex mu;
  return mu;
}

Sink& TheSink() {
  static Sink s;
  return s;
}

const char* Word(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

void WriteFd2(std::string_view line) {
  // write may take only part of the line; the loop sends the rest. An error other than an
  // interrupted call drops what remains.
  while (!line.empty()) {
    ssize_t n = ::write(2, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

namespace detail {

std::string EscapeControl(std::string_view text) {
  // A value's own final line break (a tool's output, a file's last line) is not part of its text.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto u = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
    if (u >= 0x20 && u != 0x7f) {
      out.push_back(ch);
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", u);
    }
  }
  return out;
}

}  // namespace detail

void SetSink(Sink s) {
  std::lock_guard lk(SinkMu());
  TheSink() = std::move(s);
}

void ResetSink() { SetSink(nullptr); }

void WriteLine(std::string_view line) {
  // The lock is held while the sink runs, so a sink must not log or swap the sink itself: the
  // mutex is not recursive.
  std::lock_guard lk(SinkMu());
  if (TheSink()) {
    TheSink()(line);
  } else {
    WriteFd2(line);
  }
}

std::string FormatLevelled(std::string_view time_of_day, Level level, std::string_view message) {
  std::string line;
  // The 8 is two spaces, five characters of level word and the line break.
  line.reserve(time_of_day.size() + message.size() + 8);
  line.append(time_of_day);
  line += ' ';
  line += PadRight(Word(level), 5);
  line += ' ';
  line.append(message);
  line += '\n';
  return line;
}

void Logf(Level level, std::string message) {
  if (level < kThreshold) return;
  WriteLine(FormatLevelled(LogTimeOfDay(std::chrono::system_clock::now()), level, message));
}

void Plain(std::string message) {
  std::string line = LogDateTime(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteLine(line);
}

// The interval runs from the last line let through, not from the last attempt, so a steady stream
// cannot postpone the next one. A call exactly one interval later passes. `held` is written only
// when the answer is true.
bool Limiter::Allow(std::uint64_t& held, Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (last_ && now - *last_ < every_) {
    ++held_;
    return false;
  }
  last_ = now;
  held = held_;
  held_ = 0;
  return true;
}

}  // namespace tw::logx
