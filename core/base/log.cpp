/*
 * Formats log lines and sends them to standard error and, once it has been opened, to a
 * size-limited file. log_line stamps and cleans the message, prints it, then hands the same line
 * to the LogFile held in g_log, if there is one. LogFile keeps its own count of bytes under a
 * mutex and moves the full file aside before a line that would not fit. open_log_file publishes
 * the process-wide file once, and until then lines reach standard error only.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/text.h"
#include "base/try.h"

namespace ov {

std::string_view level_text(LogLevel level) { return level == LogLevel::Warn ? "warn" : "info"; }

std::string utc_timestamp(std::int64_t unix_seconds) {
  if (unix_seconds < 0) unix_seconds = 0;
  const std::int64_t days = unix_seconds / 86400;
  const std::int64_t secs = unix_seconds % 86400;
  // Civil date from a day count (proleptic Gregorian), after H. Hinnant.
  const std::int64_t z = days + 719468;
  // Years are counted from 1 March here, so a leap day comes last in its year. For 951782400, days
  // is 11016 and z 730484, which gives era 4, doe 146096, yoe 399, doy 365 and mp 11. That makes
  // day 29, month 2 and, as January and February belong to the next calendar year, 2000.
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
}

std::string format_log_line(std::int64_t unix_seconds, LogLevel level, std::string_view message) {
  std::string joined = fmt::format("{} {} ", utc_timestamp(unix_seconds), level_text(level));
  joined.reserve(joined.size() + message.size());
  for (std::size_t i = 0; i < message.size();) {
    // next_scalar moves i past what it decoded, so the loop has no step of its own. Working on
    // whole code points turns a two-byte control such as C2 85 into a single blank.
    const char32_t c = next_scalar(message, i);
    append_utf8(joined, is_control(c) ? U' ' : c);
  }
  return joined;
}

namespace {

ov::expected<UniqueFd, IoError> open_append(const std::filesystem::path& path) {
  return open_fd(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
}

}  // namespace

void eprint_line(std::string_view text) {
  std::string line = "launcher: ";
  line += text;
  line += '\n';
  (void)write_all(STDERR_FILENO, line);
}

LogFile::LogFile(std::filesystem::path path, UniqueFd fd, std::uint64_t written, std::uint64_t limit)
    : path_(std::move(path)), fd_(std::move(fd)), written_(written), limit_(limit) {}

ov::expected<std::unique_ptr<LogFile>, IoError> LogFile::open(const std::filesystem::path& path, std::uint64_t limit) {
  UniqueFd fd = OV_TRY(open_append(path));
  struct stat st {};
  // The size is asked of the open descriptor, not the path, so it belongs to the very file that
  // will be written.
  if (::fstat(fd.get(), &st) != 0) return ov::unexpected(IoError::last());
  return std::unique_ptr<LogFile>(new LogFile(path, std::move(fd), static_cast<std::uint64_t>(st.st_size), limit));
}

std::uint64_t LogFile::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

void LogFile::append(std::string_view line) {
  std::lock_guard lock(mutex_);
  const std::uint64_t n = line.size() + 1;
  // A line that lands exactly on the limit still fits. The test for 0 lets an over-long line into
  // an empty file, where rotating would gain no room.
  if (written_ != 0 && written_ + n > limit_) {
    std::filesystem::path old = path_;
    old += ".1";
    // A failed rename or reopen keeps writing to the file already open; the
    // next line tries again.
    if (::rename(path_.c_str(), old.c_str()) == 0) {
      if (auto fd = open_append(path_)) {
        // The assignment closes the descriptor of the file moved aside, and the count restarts
        // with the new file.
        fd_ = std::move(*fd);
        written_ = 0;
      }
    }
  }
  std::string buf(line);
  buf += '\n';
  if (write_all(fd_.get(), buf)) written_ += n;
}

namespace {

std::mutex g_log_set_mutex;
// Atomic so that log_line can read it without taking the mutex, which only keeps two openers
// apart.
std::atomic<LogFile*> g_log{nullptr};

}  // namespace

ov::expected<void, IoError> open_log_file(const std::filesystem::path& logs_folder) {
  std::lock_guard lock(g_log_set_mutex);
  // Checked before the folder is created, so a second call changes nothing on disk.
  if (g_log.load()) return ov::unexpected(IoError::from_errno(EEXIST));
  std::error_code ec;
  std::filesystem::create_directories(logs_folder, ec);
  if (ec) return ov::unexpected(IoError::from(ec));
  std::unique_ptr<LogFile> f = OV_TRY(LogFile::open(logs_folder / "launcher.log"));
  // Lives until the process ends; never replaced.
  g_log.store(f.release());
  return {};
}

void log_line(LogLevel level, std::string_view message) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const std::string line = format_log_line(now, level, message);
  eprint_line(line);
  if (LogFile* f = g_log.load()) f->append(line);
}

}  // namespace ov
