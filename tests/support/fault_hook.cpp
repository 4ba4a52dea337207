#include "fault_hook.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

ChildEnd run_in_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return ChildEnd{false, -1, 0};
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ChildEnd{false, -1, 0};
  }
  ChildEnd end;
  if (WIFEXITED(status)) {
    end.exited = true;
    end.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  }
  return end;
}

}  // namespace ov::test
