#include "child_process.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/posix_io.h"

namespace ov::test {

namespace {

using Clock = std::chrono::steady_clock;

std::size_t thread_count() {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

ChildEnd end_of(int status) {
  ChildEnd end;
  if (WIFEXITED(status)) {
    end.exited = true;
    end.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  }
  return end;
}

// Whether the child ended (and was reaped into `status`) before the deadline.
bool reap_by(pid_t pid, Clock::time_point deadline, int& status) {
  // glibc's own pidfd_open lacks C linkage in some releases: call the kernel.
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) {
      status = -1;
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return false;
    if (exited) {
      pollfd p{exited.get(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(2)));
    }
  }
}

}  // namespace

std::vector<std::string> running_threads() {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name;
    std::getline(std::ifstream(it->path() / "comm"), name);
    out.push_back(it->path().filename().string() + " " + name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

ov::expected<pid_t, std::string> fork_alone(std::string_view doing, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (thread_count() != 1) {
    if (Clock::now() >= deadline) {
      const auto threads = running_threads();
      std::string names;
      for (const auto& t : threads) names += "\n  " + t;
      return ov::unexpected("refusing to fork for " + std::string(doing) + ": this process runs " +
                            std::to_string(threads.size()) + " threads, not one, after waiting " +
                            std::to_string(limit.count()) + " ms for them to end:" + names);
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  const pid_t pid = ::fork();
  if (pid < 0) return ov::unexpected("fork for " + std::string(doing) + ": " + IoError::last().text());
  return pid;
}

ChildEnd wait_child(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  if (reap_by(pid, Clock::now() + limit, status)) return status < 0 ? ChildEnd{false, -1, 0, false} : end_of(status);
  ::kill(pid, SIGKILL);
  // A killed child ends at once unless the kernel holds it (a stuck disk):
  // then it is left unreaped rather than waited for without a limit.
  if (!reap_by(pid, Clock::now() + std::chrono::seconds(10), status) || status < 0)
    return ChildEnd{false, -1, SIGKILL, true};
  ChildEnd end = end_of(status);
  end.timed_out = true;
  return end;
}

}  // namespace ov::test
