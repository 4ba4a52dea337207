// The tests' waits, each with a limit: for a child process (killed by its
// pid and reaped when the limit passes), for a condition polled until a
// deadline, and for a stretch of code that may block where no poll reaches
// (an event loop, a join). Every failure says in words what was waited for,
// so a test never ends by CTest's time-out with nothing to show.
//
// Header-only: the benchmarks that share the launcher's process fixtures
// use it too.
#pragma once
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/expected.h"
#include "launch/process.h"

namespace ov::test {

// How long a child killed at its deadline may take to be reaped. One that
// SIGKILL cannot end by then (stuck in the kernel) is given up on.
inline constexpr std::chrono::milliseconds kReapLimit{10000};

namespace bounded_detail {

using Clock = std::chrono::steady_clock;

inline std::string seconds(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

// Sleeps a little longer each time, up to 20 ms: a quick child is noticed
// at once, a slow one costs no busy loop.
inline void nap(std::chrono::milliseconds& pause) {
  std::this_thread::sleep_for(pause);
  pause = std::min(pause * 2, std::chrono::milliseconds(20));
}

// Reaps this pid without waiting; the raw status once it has ended.
inline std::optional<int> reaped(pid_t pid, bool& error) {
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  error = r < 0;
  if (r == pid) return status;
  return std::nullopt;
}

inline std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
inline std::vector<pid_t>& registry() {
  static std::vector<pid_t> pids;
  return pids;
}

}  // namespace bounded_detail

// Children that a ScopeDeadline ending the whole program kills first, so
// an X server or a launcher never outlives the test program that started
// it. The owner forgets its child once it has reaped it.
inline void kill_at_deadline(pid_t pid) {
  if (pid <= 0) return;
  std::lock_guard lock(bounded_detail::registry_mutex());
  bounded_detail::registry().push_back(pid);
}
inline void forget_at_deadline(pid_t pid) {
  std::lock_guard lock(bounded_detail::registry_mutex());
  std::erase(bounded_detail::registry(), pid);
}

// Kills the child with this pid (SIGKILL) and reaps it, waiting no longer
// than kReapLimit; the error says when it could not be reaped by then.
inline ov::expected<void, std::string> kill_and_reap(pid_t pid, std::string_view what) {
  using bounded_detail::Clock;
  if (pid <= 0) return {};
  ::kill(pid, SIGKILL);
  const auto until = Clock::now() + kReapLimit;
  auto pause = std::chrono::milliseconds(1);
  bool error = false;
  for (;;) {
    // An error here is a pid already reaped: nothing is left to wait for.
    if (bounded_detail::reaped(pid, error) || error) return {};
    if (Clock::now() >= until) break;
    bounded_detail::nap(pause);
  }
  return ov::unexpected(std::string(what) + " (pid " + std::to_string(pid) + ") was killed but did not end within " +
                        bounded_detail::seconds(kReapLimit));
}

// Waits for the child with this pid and returns its raw wait status. Past
// the limit the child is killed and reaped, and the error reads "gave up
// after 30 s waiting for <what> to end: killed pid 123 and reaped it".
inline ov::expected<int, std::string> wait_for_pid(pid_t pid, std::string_view what, std::chrono::milliseconds limit) {
  using bounded_detail::Clock;
  const std::string waited = "waiting for " + std::string(what) + " to end";
  if (pid <= 0) return ov::unexpected("no process to wait for: " + std::string(what) + " never started");
  const auto until = Clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  bool error = false;
  for (;;) {
    if (auto status = bounded_detail::reaped(pid, error)) return *status;
    if (error) return ov::unexpected(waited + ": pid " + std::to_string(pid) + " is not a child of this process");
    if (Clock::now() >= until) break;
    bounded_detail::nap(pause);
  }
  const std::string gave_up = "gave up after " + bounded_detail::seconds(limit) + " " + waited + ": killed pid " +
                              std::to_string(pid);
  if (auto reaped = kill_and_reap(pid, what); !reaped) return ov::unexpected(gave_up + ", but " + reaped.error());
  return ov::unexpected(gave_up + " and reaped it");
}

// The same for a child handle. The handle is empty afterwards, whatever the
// outcome: its child was reaped here, or given up on after the kill.
inline ov::expected<ExitStatus, std::string> wait_for_child(ChildProcess& child, std::string_view what,
                                                            std::chrono::milliseconds limit) {
  if (auto ended = child.try_wait(); ended && *ended) {
    child.release();
    return **ended;
  }
  if (!child.valid()) return ov::unexpected("no process to wait for: " + std::string(what) + " never started");
  auto status = wait_for_pid(child.release(), what, limit);
  if (!status) return ov::unexpected(std::move(status.error()));
  return ExitStatus{*status};
}

// Kills and reaps the child of a handle unless it has ended already; the
// handle is empty afterwards.
inline ov::expected<void, std::string> kill_and_reap(ChildProcess& child, std::string_view what) {
  if (auto ended = child.try_wait(); ended && *ended) {
    child.release();
    return {};
  }
  return kill_and_reap(child.release(), what);
}

// Polls the check until it holds. Past the limit the error reads "gave up
// after 30 s waiting for <condition>".
template <typename Check>
ov::expected<void, std::string> poll_until(std::string_view condition, std::chrono::milliseconds limit, Check&& check,
                                           std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto until = bounded_detail::Clock::now() + limit;
  for (;;) {
    if (check()) return {};
    if (bounded_detail::Clock::now() >= until)
      return ov::unexpected("gave up after " + bounded_detail::seconds(limit) + " waiting for " + std::string(condition));
    std::this_thread::sleep_for(every);
  }
}

// A limit on a stretch of code that may block where no poll reaches: when
// the scope is still not left after the limit, a watcher thread prints
// "gave up after 60 s waiting for <what>" to standard error, kills the
// children registered with kill_at_deadline and ends the program (SIGABRT,
// so CTest reports the test as failed at once). Not for code that forks:
// the watcher is a thread of its own.
class ScopeDeadline {
 public:
  ScopeDeadline(std::string what, std::chrono::milliseconds limit) {
    auto [sender, receiver] = Channel<std::monostate>::make();
    sender_ = std::move(sender);
    watcher_ = std::thread([what = std::move(what), limit, receiver = std::move(receiver)]() mutable {
      if (!std::holds_alternative<TimedOut>(receiver.recv_for(limit))) return;
      const std::string text = "gave up after " + bounded_detail::seconds(limit) + " waiting for " + what + "\n";
      (void)!::write(STDERR_FILENO, text.data(), text.size());
      {
        std::lock_guard lock(bounded_detail::registry_mutex());
        for (pid_t pid : bounded_detail::registry()) ::kill(pid, SIGKILL);
      }
      std::abort();
    });
  }
  // Closing the channel releases the watcher at once.
  ~ScopeDeadline() {
    sender_ = {};
    watcher_.join();
  }
  ScopeDeadline(const ScopeDeadline&) = delete;
  ScopeDeadline& operator=(const ScopeDeadline&) = delete;

 private:
  Channel<std::monostate>::Sender sender_;
  std::thread watcher_;
};

}  // namespace ov::test
