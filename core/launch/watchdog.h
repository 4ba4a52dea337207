// The trial-run watchdog, which ends a self-update trial that does not prove
// itself in time.
#pragma once
#include <chrono>
#include <utility>

#include "base/channel.h"

namespace ov {

// Nothing is ever sent: the watchdog is released when its sender is gone.
struct WatchdogReleased {};
using WatchdogReleaseChannel = Channel<WatchdogReleased>;

// The sending end: releasing it, or dropping it, releases the watchdog.
class WatchdogRelease {
 public:
  WatchdogRelease() = default;
  explicit WatchdogRelease(WatchdogReleaseChannel::Sender sender) : sender_(std::move(sender)) {}
  WatchdogRelease(WatchdogRelease&&) noexcept = default;
  WatchdogRelease& operator=(WatchdogRelease&&) noexcept = default;
  WatchdogRelease(const WatchdogRelease&) = delete;
  WatchdogRelease& operator=(const WatchdogRelease&) = delete;
  void release() { sender_.reset(); }

 private:
  WatchdogReleaseChannel::Sender sender_;
};

// The receiving end, held by the watchdog thread.
class WatchdogWait {
 public:
  explicit WatchdogWait(WatchdogReleaseChannel::Receiver receiver) : receiver_(std::move(receiver)) {}
  // True when released before the limit passed.
  bool wait(std::chrono::steady_clock::duration limit) const;

 private:
  // Waiting takes nothing out of the channel that a later wait could miss.
  mutable WatchdogReleaseChannel::Receiver receiver_;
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
