/*
 * Injects faults at numbered steps and runs code in forked children that may end abruptly. Code
 * under test calls step(), which records the name and then succeeds, fails or ends the process, as
 * the mode says. A Child owns its forked pid until wait() gives it up, and its destructor waits
 * with a zero limit for one left over.
 */
#include "fault_hook.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace ov::test {

std::shared_ptr<FaultHook> FaultHook::recorder() { return std::make_shared<FaultHook>(Mode::Record, 0, 0); }
std::shared_ptr<FaultHook> FaultHook::fail_once(std::size_t k, int errnum) {
  return std::make_shared<FaultHook>(Mode::FailOnce, k, errnum);
}
std::shared_ptr<FaultHook> FaultHook::fail_from(std::size_t k, int errnum) {
  return std::make_shared<FaultHook>(Mode::FailFrom, k, errnum);
}
std::shared_ptr<FaultHook> FaultHook::exit_at(std::size_t k, int status) {
  return std::make_shared<FaultHook>(Mode::Exit, k, status);
}

ov::expected<void, IoError> FaultHook::step(std::string_view name) {
  std::lock_guard lock(mutex_);
  // The size before the push is this step's number: with k = 2, FailOnce lets steps 0 and 1 pass,
  // fails the third and lets later ones pass again. A run of k steps or fewer leaves fired_ false.
  const std::size_t index = trace_.size();
  trace_.emplace_back(name);
  switch (mode_) {
    case Mode::Record:
      return {};
    case Mode::FailOnce:
      if (index != k_) return {};
      break;
    case Mode::FailFrom:
      if (index < k_) return {};
      break;
    case Mode::Exit:
      if (index == k_) ::_exit(value_);
      return {};
  }
  fired_ = true;
  return ov::unexpected(IoError::from_errno(value_));
}

std::vector<std::string> FaultHook::trace() const {
  std::lock_guard lock(mutex_);
  return trace_;
}

bool FaultHook::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

Child::Child(std::string doing, const std::function<void()>& body) : doing_(std::move(doing)) {
  auto pid = fork_alone(doing_);
  if (!pid) {
    ADD_FAILURE() << pid.error();
    return;
  }
  if (*pid == 0) {
    body();
    ::_exit(0);
  }
  pid_ = *pid;
}

Child::~Child() {
  if (pid_ > 0) (void)wait(std::chrono::milliseconds(0));
}

ChildEnd Child::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return ChildEnd{false, -1, 0, false};
  // The pid is given up before the wait, so neither a second call nor the destructor can signal a
  // number the kernel may have reused.
  const pid_t pid = std::exchange(pid_, -1);
  const ChildEnd end = wait_child(pid, limit);
  if (end.timed_out)
    ADD_FAILURE() << "the child " << doing_ << " (pid " << pid << ") was still running after " << limit.count()
                  << " ms: killed";
  else if (!end.exited && end.status < 0)
    ADD_FAILURE() << "the child " << doing_ << " (pid " << pid << ") could not be waited for";
  return end;
}

ChildEnd run_in_child(std::string doing, const std::function<void()>& body, std::chrono::milliseconds limit) {
  return Child(std::move(doing), body).wait(limit);
}

}  // namespace ov::test
