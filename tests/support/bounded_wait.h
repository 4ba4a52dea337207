// The tests' waits for child processes, each with a limit: past it the
// child is killed by its pid and reaped (within a limit too), and the
// failure names what was waited for.
//
// Header-only, like deadline.h: the benchmarks that share the launcher's
// process fixtures use it too.
#pragma once
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "deadline.h"
#include "launch/process.h"

namespace ov::test {

// How long a child killed at its deadline may take to be reaped. One that
// SIGKILL cannot end by then (stuck in the kernel) is given up on.
inline constexpr std::chrono::milliseconds kReapLimit{10000};

namespace bounded_detail {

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

}  // namespace bounded_detail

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
  const std::string gave_up =
      "gave up after " + bounded_detail::seconds(limit) + " " + waited + ": killed pid " + std::to_string(pid);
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

}  // namespace ov::test
