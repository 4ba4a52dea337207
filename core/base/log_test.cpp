// The log (line form, rotation, the process-wide file), the trial watchdog
// and private folders.
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "fault_hook.h"
#include "install_fixture.h"
#include "launch/watchdog.h"
#include "store/commit.h"
#include "store/file_ops.h"
#include "store/install_store.h"
#include "store/state_file.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(LogLine, TimestampsInUtc) {
  // The edges of the calendar arithmetic: a negative time that is clamped, the leap day of a year
  // divisible by 400, the last second before a leap day, and the last second of year 9999, the end
  // of the four-digit range.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00Z"},          {-1, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},  {1709164799, "2024-02-28T23:59:59Z"},
      {1798761600, "2027-01-01T00:00:00Z"}, {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(utc_timestamp(t), text) << t;
}

TEST(LogLine, OneLineWithControlsBlanked) {
  // The literal is split after \x7f and \x85 because a hex escape would otherwise swallow the
  // letters d and e that follow. The two bytes C2 85 are one control character and leave one
  // blank, while the accented letters pass through unchanged.
  EXPECT_EQ(format_log_line(0, LogLevel::Warn,
                            "a\nb\tc\x7f"
                            "d\xc2\x85"
                            "e çã"),
            "1970-01-01T00:00:00Z warn a b c d e çã");
  // An empty message still leaves the blank that follows the level.
  EXPECT_EQ(format_log_line(60, LogLevel::Info, ""), "1970-01-01T00:01:00Z info ");
}

// A log file that believes it holds `written` bytes.
std::unique_ptr<LogFile> log_with(const Path& path, std::uint64_t written) {
  // The filler must be on disk before the file is opened, because LogFile takes its starting count
  // from the size it finds then.
  write_file(path, std::string(written, 'o'));
  auto f = LogFile::open(path);
  EXPECT_TRUE(f);
  // ASSERT macros can't be used in a function that returns a value, so a failed open gives null
  // and the caller asserts on it.
  return f ? std::move(*f) : nullptr;
}

TEST(LogFileRotation, RotatesOnlyWhenTheLineWouldPassTheLimit) {
  const std::string line(100, 'L');  // 101 bytes with its line feed
  struct Case {
    std::string name;
    std::uint64_t written;
    std::string line;
    bool rotated;
  };
  // The ordinary line costs 101 bytes. From 76 below the limit it would end 25 bytes over, so the
  // file rotates; from 101 below it ends exactly on the limit and stays. An empty file takes even
  // a line longer than the limit.
  const std::vector<Case> cases = {
      {"76 bytes below the limit", LogFile::kLimit - 76, line, true},
      {"exactly 101 bytes below", LogFile::kLimit - 101, line, false},
      {"empty file, line over 1 MiB", 0, std::string(LogFile::kLimit + 10, 'b'), false},
      {"already over the limit", LogFile::kLimit + 5, "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const Path p = d / "launcher.log";
    auto f = log_with(p, c.written);
    ASSERT_TRUE(f);
    f->append(c.line);
    if (c.rotated) {
      EXPECT_EQ(read_file(p), c.line + "\n");
      // The old content must have moved whole, without the line that caused the rotation.
      EXPECT_EQ(fs::file_size(d / "launcher.log.1"), c.written);
      EXPECT_EQ(f->written(), c.line.size() + 1);
    } else {
      EXPECT_EQ(fs::file_size(p), c.written + c.line.size() + 1);
      EXPECT_FALSE(fs::exists(d / "launcher.log.1"));
    }
  }
}

TEST(LogFileRotation, AFailedRotationKeepsWritingTheCurrentFile) {
  TempDir d;
  const Path p = d / "launcher.log";
  // A non-empty folder where the previous generation goes: the rename fails.
  write_file(d / "launcher.log.1" / "x", "");
  auto f = log_with(p, LogFile::kLimit);
  ASSERT_TRUE(f);
  f->append("first");
  f->append("second");
  // The 13 bytes are "first" and "second" with a line feed each, 6 and 7, both added to the file
  // that could not be moved.
  EXPECT_EQ(fs::file_size(p), LogFile::kLimit + 13);
  // Once the way is clear, the next line rotates.
  fs::remove_all(d / "launcher.log.1");
  f->append("third");
  EXPECT_EQ(read_file(p), "third\n");
}

TEST(LogFileRotation, ConcurrentLinesStayWhole) {
  TempDir d;
  const Path p = d / "launcher.log";
  // A small limit makes rotation happen while the threads compete. 132 lines of 31 bytes fill 4092
  // of the 4096 bytes, so the 800 lines rotate the file six times.
  auto opened = LogFile::open(p, 4096);
  ASSERT_TRUE(opened);
  LogFile& f = **opened;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 200; ++i) f.append(std::string(30, static_cast<char>('a' + t)));
    });
  for (auto& t : threads) t.join();
  // Only the current file and the one before it survive, so the check covers those two and not the
  // full count of lines.
  for (const Path& file : {p, Path(p.string() + ".1")}) {
    const std::string text = read_file(file);
    ASSERT_FALSE(text.empty());
    EXPECT_LE(text.size(), 4096u);
    // Lines have equal length, so each must start at a multiple of 31. A torn or mixed line would
    // show up as a piece that isn't one letter repeated 30 times.
    for (std::size_t at = 0; at < text.size(); at += 31) {
      const std::string one = text.substr(at, 31);
      EXPECT_EQ(one, std::string(30, one[0]) + "\n");
    }
  }
}

// The descriptors of this process that a child would inherit.
std::vector<int> inheritable_fds() {
  std::vector<int> out;
  // Listing the folder opens a descriptor too, which appears in its own listing; the C library
  // marks it close-on-exec, so the flag test below drops it.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    // Standard input, output and error are meant to be inherited and are left out.
    if (fd <= 2) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) out.push_back(fd);
  }
  return out;
}

TEST(ProcessLog, LinesGoToStandardErrorAndOnceOpenedToTheFile) {
  TempDir d;
  const Path logs = d / "data" / "logs";
  // The process-wide log is set once: exercise it in a child of its own.
  const auto end = test::run_in_child("writing to the process log", [&] {
    // Stderr into a file, to see what it receives.
    const int err = ::open((d / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // Each failure leaves the child with its own exit status, 10 to 13, so the parent's status
    // check tells which step went wrong.
    if (err < 0 || ::dup2(err, 2) < 0) ::_exit(10);
    // Taken before the log is opened, so that any inheritable descriptor the opening adds shows up
    // as a difference.
    const auto before = inheritable_fds();
    log_info("before {}", "opening");
    if (!open_log_file(logs)) ::_exit(11);
    if (open_log_file(logs).error().code != EEXIST) ::_exit(12);
    log_warn("after\n{}", 1);
    if (inheritable_fds() != before) ::_exit(13);
    ::_exit(0);
  });
  ASSERT_TRUE(end.exited);
  ASSERT_EQ(end.status, 0);
  const std::string err = read_file(d / "stderr");
  const std::string file = read_file(logs / "launcher.log");
  EXPECT_NE(err.find(" info before opening\n"), std::string::npos) << err;
  EXPECT_TRUE(err.starts_with("launcher: ")) << err;
  // Finds the prefix at the start of a later line too, so it isn't printed just once at the
  // beginning.
  EXPECT_NE(err.find("\nlauncher: "), std::string::npos) << err;
  EXPECT_NE(err.find(" warn after 1\n"), std::string::npos) << err;
  EXPECT_EQ(file.find("before"), std::string::npos) << file;
  // The time differs from run to run but its width does not, so comparing lengths proves that the
  // file holds exactly one line.
  ASSERT_EQ(file.size(), std::string("2026-01-01T00:00:00Z warn after 1\n").size()) << file;
  EXPECT_TRUE(file.ends_with("Z warn after 1\n")) << file;
}

TEST(StoreDescriptors, NothingIsLeftOpenOrInheritable) {
  TempDir d;
  const auto before = inheritable_fds();
  auto s = open_install(d / "root");
  ASSERT_TRUE(s);
  ASSERT_TRUE(commit(*s, std::nullopt, std::nullopt, [](StateFields& f) { f.last_sequence = 1; }));
  // The store is still in scope here, so this covers the descriptors it may hold while open as
  // well as those used by the commit.
  EXPECT_EQ(inheritable_fds(), before);
}

TEST(Watchdog, EndsAnUnreleasedTrialWithStatus70) {
  const auto expired = test::run_in_child("waiting for an unreleased watchdog to end it", [] {
    // The result has to be kept in a variable: dropping it releases the watchdog, and the child
    // would then sleep on and end with status 0.
    auto release = start_exit_watchdog(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ::_exit(0);
  });
  EXPECT_TRUE(expired.exited);
  EXPECT_EQ(expired.status, kWatchdogExitStatus);
}

TEST(Watchdog, ReleasedOrDroppedInTimeLetsTheProcessGoOn) {
  for (bool drop : {false, true}) {
    const auto end =
        test::run_in_child(drop ? "dropping its watchdog in time" : "releasing its watchdog in time", [drop] {
          {
            // The inner braces end the handle's life well inside the 150 ms. With drop set, its
            // destruction alone has to call the watchdog off.
            auto release = start_exit_watchdog(std::chrono::milliseconds(150));
            if (!drop) release.release();
          }
          // Sleeps past the 150 ms limit, so a watchdog still running would end the child before
          // it reaches status 0.
          std::this_thread::sleep_for(std::chrono::milliseconds(400));
          ::_exit(0);
        });
    EXPECT_TRUE(end.exited) << drop;
    EXPECT_EQ(end.status, 0) << drop;
  }
  // Without a limit it can represent, the wait simply waits to be released.
  auto ch = watchdog_channel();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ch.release.release();
  });
  // True means released, not timed out. The longest possible duration would overflow if it were
  // simply added to the current time.
  EXPECT_TRUE(ch.wait.wait(std::chrono::steady_clock::duration::max()));
  t.join();
}

TEST(PrivateDir, CreatesParentsPrivatelyAndTightensOpenFolders) {
  TempDir d;
  // With no umask in force, the modes seen below come from create_private_dir itself; a strict
  // umask could hide a folder created too open.
  const mode_t old = ::umask(0);
  const Path deep = d / "a" / "b" / "c";
  ASSERT_TRUE(create_private_dir(deep));
  for (const Path& p : {d / "a", d / "a" / "b", deep}) EXPECT_EQ(test::file_mode(p), 0700u) << p;

  fs::create_directory(d / "open");
  fs::permissions(d / "open", fs::perms(0755));
  ASSERT_TRUE(create_private_dir(d / "open"));
  EXPECT_EQ(test::file_mode(d / "open"), 0700u);

  fs::create_directory(d / "strict");
  fs::permissions(d / "strict", fs::perms(0500));
  ASSERT_TRUE(create_private_dir(d / "strict"));
  // A folder already closed to group and others keeps its mode: 0500 must not be widened to 0700.
  EXPECT_EQ(test::file_mode(d / "strict"), 0500u);
  ::umask(old);

  write_file(d / "file", "");
  EXPECT_EQ(create_private_dir(d / "file").error().code, ENOTDIR);
  // A file in the middle of the path is refused with the same error as a file at its end.
  EXPECT_EQ(create_private_dir(d / "file" / "x").error().code, ENOTDIR);
}

}  // namespace
}  // namespace ov
