#include "launch/watchdog.h"

#include <unistd.h>

#include <thread>
#include <variant>

namespace ov {

bool WatchdogWait::wait(std::chrono::steady_clock::duration limit) const {
  return !std::holds_alternative<TimedOut>(receiver_.recv_for(limit));
}

WatchdogChannel watchdog_channel() {
  auto [sender, receiver] = WatchdogReleaseChannel::make();
  return WatchdogChannel{WatchdogRelease(std::move(sender)), WatchdogWait(std::move(receiver))};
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
