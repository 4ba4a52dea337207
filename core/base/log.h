// The launcher's one text log. Every line goes to standard error; once
// start-up has opened the log file, to "logs/launcher.log" as well, which is
// moved aside to "launcher.log.1" when it would grow past 1 MiB.
#pragma once
#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/io_error.h"
#include "base/posix_io.h"

namespace ov {

enum class LogLevel { Info, Warn };
std::string_view level_text(LogLevel level);  // "info" / "warn"

// "YYYY-MM-DDTHH:MM:SSZ" for seconds since 1970 (negative gives the epoch).
std::string utc_timestamp(std::int64_t unix_seconds);

// Timestamp, level and message joined by blanks; every control character
// (tab and line feed included) replaced by a blank.
std::string format_log_line(std::int64_t unix_seconds, LogLevel level, std::string_view message);

// "launcher: " + text + "\n" on standard error; failures ignored.
void eprint_line(std::string_view text);

// One log file with its size accounting and rotation. The process-wide one
// is set by open_log_file; tests make their own.
class LogFile {
 public:
  static constexpr std::uint64_t kLimit = 1048576;

  // Opens the file for appending (created 0o666 when missing) and takes its
  // current size as the bytes written.
  static ov::expected<std::unique_ptr<LogFile>, IoError> open(const std::filesystem::path& path,
                                                              std::uint64_t limit = kLimit);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends one finished line (without its "\n"), rotating first when the
  // file holds something and the line would pass the limit. Never fails.
  void append(std::string_view line);

  std::uint64_t written() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  LogFile(std::filesystem::path path, UniqueFd fd, std::uint64_t written, std::uint64_t limit);
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  UniqueFd fd_;
  std::uint64_t written_ = 0;
  std::uint64_t limit_ = kLimit;
};

// Start-up's log opening: creates `logs_folder` with its parents (0o777),
// opens "launcher.log" in it and makes it the process's log. The record is
// set at most once; a second call fails with EEXIST.
ov::expected<void, IoError> open_log_file(const std::filesystem::path& logs_folder);

// Appends one line to the process's log (and standard error). Never fails.
void log_line(LogLevel level, std::string_view message);

template <typename... Args>
void log_info(fmt::format_string<Args...> f, Args&&... args) {
  log_line(LogLevel::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void log_warn(fmt::format_string<Args...> f, Args&&... args) {
  log_line(LogLevel::Warn, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace ov
