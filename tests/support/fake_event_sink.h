// An EventSink for tests: keeps every posted event in order, and lets a test
// wait for the n-th one when it is posted from another thread.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "engine/commands.h"

namespace ov::test {

class FakeEventSink final : public EventSink {
 public:
  void post(UiEvent event) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }

  std::vector<UiEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<UiEvent::Kind> kinds() const {
    std::lock_guard lock(mutex_);
    std::vector<UiEvent::Kind> out;
    for (const UiEvent& e : events_) out.push_back(e.kind);
    return out;
  }

  // Every state posted, in order.
  std::vector<EngineState> states() const {
    std::lock_guard lock(mutex_);
    std::vector<EngineState> out;
    for (const UiEvent& e : events_)
      if (e.kind == UiEvent::Kind::State) out.push_back(e.state);
    return out;
  }

  // Waits until at least n events were posted; false when the wait ran out.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<UiEvent> events_;
};

}  // namespace ov::test
