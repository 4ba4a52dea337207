/*
 * Forks only from a single-threaded process and turns a child's raw wait status into a ChildEnd.
 * fork_alone polls the kernel's task list for this process until one entry is left, and reads
 * thread names only when it gives up. wait_child leaves waiting and killing to wait_for_pid and
 * translates its result.
 */
#include "child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/posix_io.h"

namespace ov::test {

namespace {

using Clock = std::chrono::steady_clock;

// An unreadable task folder gives 0, which fork_alone treats like extra threads: it waits, then
// refuses.
std::size_t thread_count() {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// On Linux a raw status of 768 becomes exited with status 3, and a raw 9 becomes signal 9.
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
    // The naps run 1, 2, 4, 8, 16, then 20 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  const pid_t pid = ::fork();
  if (pid < 0) return ov::unexpected("fork for " + std::string(doing) + ": " + IoError::last().text());
  return pid;
}

ChildEnd wait_child(pid_t pid, std::chrono::milliseconds limit) {
  auto status = wait_for_pid(pid, "the child", limit);
  if (status) return end_of(*status);
  if (!status.error().killed) return ChildEnd{false, -1, 0, false};
  // A child can exit by itself just before the kill lands, so exited and timed_out may both be
  // true.
  ChildEnd end = status.error().status ? end_of(*status.error().status) : ChildEnd{false, -1, SIGKILL, false};
  end.timed_out = true;
  return end;
}

}  // namespace ov::test
