// Forked children for tests, from a process that runs no other thread, and
// the one wait for a child by its pid with a limit: past it the child is
// killed by its pid and reaped (within a limit too), and the failure names
// what was waited for.
//
// A child forked while another thread holds a lock (malloc's, OpenSSL's, the
// log's) keeps that lock held forever: only the forking thread goes on in
// the child. So a test forks only when it is alone: the support's fork first
// waits a bounded time for threads that end on their own (the detached
// waiters an earlier test left), then refuses, naming the threads it found.
//
// The waits by pid are header-only, like deadline.h: the benchmarks that
// compile the launcher's process fixtures use them without this library.
#pragma once
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "base/posix_io.h"
#include "deadline.h"

namespace ov::test {

// How long a fork waits for the other threads to end.
inline constexpr std::chrono::milliseconds kThreadsEndLimit = std::chrono::seconds(10);
// How long a child may run before it is killed (generous: the suite runs on
// busy machines, with sanitizers).
inline constexpr std::chrono::milliseconds kChildLimit = std::chrono::seconds(30);

// The threads of this process, the caller included, as "<tid> <name>".
std::vector<std::string> running_threads();

// fork(2) once the caller is the process's only thread: the child's pid in
// the parent, 0 in the child. When other threads still run after `limit`,
// nothing is forked and the error names them and `doing`, what the child
// would have done.
ov::expected<pid_t, std::string> fork_alone(std::string_view doing, std::chrono::milliseconds limit = kThreadsEndLimit);

// A program and its arguments, as handed to posix_spawn or a shell.
struct TiedCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// A program's path in the folders of PATH (the usual ones without PATH);
// nothing when none holds it.
inline std::optional<std::filesystem::path> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// setpriv from util-linux (always there on Debian), found on PATH once;
// nothing when it is missing.
inline const std::optional<std::filesystem::path>& setpriv_program() {
  static const std::optional<std::filesystem::path> found = find_on_path("setpriv");
  return found;
}

// `program` with `args`, run through setpriv so that the kernel kills it
// when the thread that started it ends (as when a test program is killed
// outright and cannot stop its children); unchanged without setpriv.
inline TiedCommand tied_to_this_thread(std::filesystem::path program, std::vector<std::string> args) {
  const auto& setpriv = setpriv_program();
  if (!setpriv) return {std::move(program), std::move(args)};
  args.insert(args.begin(), {"--pdeathsig", "KILL", program.string()});
  return {*setpriv, std::move(args)};
}

// One word for /bin/sh, whatever it holds.
inline std::string shell_quoted(std::string_view word) {
  std::string out = "'";
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The command as words of a /bin/sh line.
inline std::string shell_line(const TiedCommand& command) {
  std::string line = shell_quoted(command.program.string());
  for (const auto& arg : command.args) line += " " + shell_quoted(arg);
  return line;
}

// How long a child killed at its deadline may take to be reaped. One that
// SIGKILL cannot end by then (stuck in the kernel) is left unreaped rather
// than waited for without a limit.
inline constexpr std::chrono::milliseconds kReapLimit{10000};

// A wait by pid that gave no status in time: the text names what was waited
// for.
struct WaitFailure {
  std::string text;
  bool killed = false;        // it outlived the limit and was killed by its pid
  std::optional<int> status;  // the raw status it was reaped with after the kill
};

namespace child_detail {

// Reaps the child by its pid once it ends, waiting no later than the
// deadline; its raw wait status, or nothing at the deadline. `error` tells
// that the pid is no child of this process (any more).
inline std::optional<int> reap_by(pid_t pid, bounded_detail::Clock::time_point deadline, bool& error) {
  using namespace std::chrono;
  // glibc's own pidfd_open lacks C linkage in some releases: call the kernel.
  // Without one (an old kernel) the wait naps instead.
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto pause = milliseconds(1);
  error = false;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) {
      error = true;
      return std::nullopt;
    }
    const auto left = ceil<milliseconds>(deadline - bounded_detail::Clock::now());
    if (left <= milliseconds(0)) return std::nullopt;
    if (exited) {
      pollfd p{exited.get(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
      bounded_detail::nap(pause);
    }
  }
}

// SIGKILL by pid, then the reap within kReapLimit; whether it was reaped
// (here, or before: a pid that is no child any more leaves nothing to wait
// for), with the status when reaped here.
inline bool kill_reaped(pid_t pid, std::optional<int>& status) {
  ::kill(pid, SIGKILL);
  bool error = false;
  status = reap_by(pid, bounded_detail::Clock::now() + kReapLimit, error);
  return status || error;
}

inline std::string not_ended(pid_t pid, std::string_view what) {
  return std::string(what) + " (pid " + std::to_string(pid) + ") was killed but did not end within " +
         bounded_detail::seconds(kReapLimit);
}

}  // namespace child_detail

// Kills the child with this pid (SIGKILL) and reaps it, waiting no longer
// than kReapLimit; the error says when it could not be reaped by then.
inline ov::expected<void, std::string> kill_and_reap(pid_t pid, std::string_view what) {
  if (pid <= 0) return {};
  std::optional<int> status;
  if (child_detail::kill_reaped(pid, status)) return {};
  return ov::unexpected(child_detail::not_ended(pid, what));
}

// Waits for the child with this pid and returns its raw wait status. Past
// the limit the child is killed and reaped, and the failure reads "gave up
// after 30 s waiting for <what> to end: killed pid 123 and reaped it".
inline ov::expected<int, WaitFailure> wait_for_pid(pid_t pid, std::string_view what, std::chrono::milliseconds limit) {
  const std::string waited = "waiting for " + std::string(what) + " to end";
  if (pid <= 0)
    return ov::unexpected(
        WaitFailure{"no process to wait for: " + std::string(what) + " never started", false, std::nullopt});
  bool error = false;
  if (auto status = child_detail::reap_by(pid, bounded_detail::Clock::now() + limit, error)) return *status;
  if (error)
    return ov::unexpected(
        WaitFailure{waited + ": pid " + std::to_string(pid) + " is not a child of this process", false, std::nullopt});
  WaitFailure failure{
      "gave up after " + bounded_detail::seconds(limit) + " " + waited + ": killed pid " + std::to_string(pid), true,
      std::nullopt};
  if (child_detail::kill_reaped(pid, failure.status))
    failure.text += " and reaped it";
  else
    failure.text += ", but " + child_detail::not_ended(pid, what);
  return ov::unexpected(std::move(failure));
}

// How a child ended.
struct ChildEnd {
  bool exited = false;  // normal exit; else killed by `signal`
  int status = 0;
  int signal = 0;
  bool timed_out = false;  // ran past its limit and was killed for it
};

// wait_for_pid in the shape of the forking tests, which write their own
// failure: its status -1 when it could not be waited for (or reaped after
// the kill).
ChildEnd wait_child(pid_t pid, std::chrono::milliseconds limit);

}  // namespace ov::test
