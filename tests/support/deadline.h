// Waits with a deadline that need nothing but the base library: a
// condition polled until a limit, and a limit on a stretch of code that may
// block where no poll reaches (an event loop, a join). Each failure says in
// words what was waited for, so a test never ends by CTest's time-out with
// nothing to show. The waits for child processes are in child_process.h
// (by pid) and bounded_wait.h (by handle).
#pragma once
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/expected.h"

namespace ov::test {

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

// Polls the check until it holds. Past the limit the error reads "gave up
// after 30 s waiting for <condition>".
template <typename Check>
ov::expected<void, std::string> poll_until(std::string_view condition, std::chrono::milliseconds limit, Check&& check,
                                           std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto until = bounded_detail::Clock::now() + limit;
  for (;;) {
    if (check()) return {};
    if (bounded_detail::Clock::now() >= until)
      return ov::unexpected("gave up after " + bounded_detail::seconds(limit) + " waiting for " +
                            std::string(condition));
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
