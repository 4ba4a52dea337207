#include "launch/watchdog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ov {

struct WatchdogChannelState {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
};

WatchdogRelease& WatchdogRelease::operator=(WatchdogRelease&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

WatchdogRelease::~WatchdogRelease() { release(); }

void WatchdogRelease::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->cv.notify_all();
  state_.reset();
}

bool WatchdogWait::wait(std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(state_->mutex);
  const auto now = std::chrono::steady_clock::now();
  // A limit past what the clock can represent means no limit.
  if (limit > std::chrono::steady_clock::time_point::max() - now) {
    state_->cv.wait(lock, [&] { return state_->released; });
    return true;
  }
  return state_->cv.wait_until(lock, now + limit, [&] { return state_->released; });
}

WatchdogChannel watchdog_channel() {
  auto s = std::make_shared<WatchdogChannelState>();
  return WatchdogChannel{WatchdogRelease(s), WatchdogWait(s)};
}

void exit_watchdog(WatchdogWait wait, std::chrono::steady_clock::duration limit) {
  // A trial that has not proven itself in time ends at once: nothing may
  // run that could hang or write on the way out.
  if (!wait.wait(limit)) ::_exit(kWatchdogExitStatus);
}

WatchdogRelease start_exit_watchdog(std::chrono::steady_clock::duration limit) {
  auto ch = watchdog_channel();
  std::thread([w = std::move(ch.wait), limit]() mutable { exit_watchdog(std::move(w), limit); }).detach();
  return std::move(ch.release);
}

}  // namespace ov
