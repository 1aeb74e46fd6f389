/*
 * Builds timestamped log lines and hands each one to a replaceable sink or, when none is set, to
 * file descriptor 2. Both line kinds end in write_line, and one mutex guards the sink there and in
 * set_sink. The lock is held while the sink runs, so lines can't interleave, and a sink must not
 * log or swap sinks itself.
 */
#include "core/internal/logx/logx.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "core/base/format.h"
#include "core/base/time.h"

namespace tw::logx {

namespace {

std::mutex& sink_mu() {
  static std::mutex mu;
  return mu;
}

Sink& sink() {
  static Sink s;
  return s;
}

const char* word(Level l) {
  switch (l) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

void write_fd2(std::string_view line) {
  while (!line.empty()) {
    // A write may take only part of the line, so the loop sends the rest; errors other than EINTR
    // drop it.
    ssize_t n = ::write(2, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void set_sink(Sink s) {
  std::lock_guard lk(sink_mu());
  sink() = std::move(s);
}

void reset_sink() { set_sink(nullptr); }

void write_line(std::string_view line) {
  std::lock_guard lk(sink_mu());
  if (sink()) {
    sink()(line);
  } else {
    write_fd2(line);
  }
}

std::string format_levelled(std::string_view time_of_day, Level level, std::string_view message) {
  std::string line;
  // The 8 covers two spaces, the five-column level and the newline.
  line.reserve(time_of_day.size() + message.size() + 8);
  line.append(time_of_day);
  line += ' ';
  line += pad_right(word(level), 5);
  line += ' ';
  line.append(message);
  line += '\n';
  return line;
}

void logf(Level level, std::string message) {
  if (level < kThreshold) return;
  write_line(format_levelled(log_time_of_day(std::chrono::system_clock::now()), level, message));
}

void plain(std::string message) {
  std::string line = log_date_time(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  write_line(line);
}

}  // namespace tw::logx
