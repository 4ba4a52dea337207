// A step hook for tests: records every named step and, at its k-th step
// (counting from 0), fails once with a chosen errno, fails every step from k
// on, or ends the process at once with _exit (no destructors, no flushing:
// what a power cut leaves behind).
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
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

// A child forked alone (see child_process.h) running `body`, which then
// ends with _exit(0) unless the body ends the process itself (a hook's
// status, a failed check's own status). `doing` says what it does, for the
// failures that name it: a refused fork, a child past its limit.
class Child {
 public:
  Child(std::string doing, const std::function<void()>& body);
  ~Child();  // kills and reaps a child not waited for
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reaps the child by its pid; past `limit` kills it and fails the test
  // naming what it was doing. A child that was never forked ends with
  // status -1.
  ChildEnd wait(std::chrono::milliseconds limit = kChildLimit);
  pid_t pid() const { return pid_; }  // -1 once waited for, or when never forked

 private:
  std::string doing_;
  pid_t pid_ = -1;
};

// A Child waited for at once.
ChildEnd run_in_child(std::string doing, const std::function<void()>& body,
                      std::chrono::milliseconds limit = kChildLimit);

}  // namespace ov::test
