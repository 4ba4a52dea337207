// A step hook for tests: records every named step and, at its k-th step
// (counting from 0), fails once with a chosen errno, fails every step from k
// on, or ends the process at once with _exit (no destructors, no flushing:
// what a power cut leaves behind).
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/step_hook.h"

namespace ov::test {

// The status a crashed child ends with.
inline constexpr int kCrashStatus = 86;

class FaultHook final : public StepHook {
 public:
  enum class Mode { Record, FailOnce, FailFrom, Exit };

  static std::shared_ptr<FaultHook> recorder();
  static std::shared_ptr<FaultHook> fail_once(std::size_t k, int errnum);
  static std::shared_ptr<FaultHook> fail_from(std::size_t k, int errnum);
  static std::shared_ptr<FaultHook> exit_at(std::size_t k, int status = kCrashStatus);

  FaultHook(Mode mode, std::size_t k, int value) : mode_(mode), k_(k), value_(value) {}

  ov::expected<void, IoError> step(std::string_view name) override;

  // Every step seen, the failing one included.
  std::vector<std::string> trace() const;
  // Whether the fault has been injected at least once.
  bool fired() const;

 private:
  Mode mode_;
  std::size_t k_;
  int value_;
  mutable std::mutex mutex_;
  std::vector<std::string> trace_;
  bool fired_ = false;
};

// How a child ended.
struct ChildEnd {
  bool exited = false;  // normal exit; else killed by `signal`
  int status = 0;
  int signal = 0;
};

// Runs `body` in a forked child, which then ends with _exit(0) (or with the
// status body's hook chose), and reaps it by its pid. A body that throws or
// fails an assertion should end with a non-zero status of its own.
ChildEnd run_in_child(const std::function<void()>& body);

}  // namespace ov::test
