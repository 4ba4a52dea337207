// The trial-run watchdog, which ends a self-update trial that does not prove
// itself in time.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>

#include "base/expected.h"
#include "base/io_error.h"

namespace ov {

struct WatchdogChannelState;

// The sending end: releasing it, or dropping it, releases the watchdog.
class WatchdogRelease {
 public:
  WatchdogRelease() = default;
  explicit WatchdogRelease(std::shared_ptr<WatchdogChannelState> s) : state_(std::move(s)) {}
  WatchdogRelease(WatchdogRelease&&) noexcept = default;
  WatchdogRelease& operator=(WatchdogRelease&& o) noexcept;
  WatchdogRelease(const WatchdogRelease&) = delete;
  WatchdogRelease& operator=(const WatchdogRelease&) = delete;
  ~WatchdogRelease();
  void release();

 private:
  std::shared_ptr<WatchdogChannelState> state_;
};

// The receiving end, held by the watchdog thread.
class WatchdogWait {
 public:
  explicit WatchdogWait(std::shared_ptr<WatchdogChannelState> s) : state_(std::move(s)) {}
  // True when released before the limit passed.
  bool wait(std::chrono::steady_clock::duration limit) const;

 private:
  std::shared_ptr<WatchdogChannelState> state_;
};

struct WatchdogChannel {
  WatchdogRelease release;
  WatchdogWait wait;
};
WatchdogChannel watchdog_channel();

inline constexpr int kWatchdogExitStatus = 70;
inline constexpr std::chrono::seconds kTrialLimit{60};

// The watchdog thread's body: returns when released; when the limit passes
// first, ends the process at once with status 70 (no clean-up runs).
void exit_watchdog(WatchdogWait wait, std::chrono::steady_clock::duration limit);

// Starts the watchdog on a detached thread and hands back its release.
WatchdogRelease start_exit_watchdog(std::chrono::steady_clock::duration limit = kTrialLimit);

}  // namespace ov
