// The tests' waits for child processes, each with a limit, for a child
// handle: the wait by pid of child_process.h, its failure as text.
//
// Header-only, like deadline.h: the benchmarks that share the launcher's
// process fixtures use it too.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "child_process.h"
#include "deadline.h"
#include "launch/process.h"

namespace ov::test {

// Waits for the child of a handle as wait_for_pid does. The handle is empty afterwards, whatever the
// outcome: its child was reaped here, or given up on after the kill.
inline ov::expected<ExitStatus, std::string> wait_for_child(ChildProcess& child, std::string_view what,
                                                            std::chrono::milliseconds limit) {
  if (auto ended = child.try_wait(); ended && *ended) {
    child.release();
    return **ended;
  }
  if (!child.valid()) return ov::unexpected("no process to wait for: " + std::string(what) + " never started");
  auto status = wait_for_pid(child.release(), what, limit);
  if (!status) return ov::unexpected(std::move(status.error().text));
  return ExitStatus{*status};
}

// Kills and reaps the child of a handle unless it has ended already; the
// handle is empty afterwards.
inline ov::expected<void, std::string> kill_and_reap(ChildProcess& child, std::string_view what) {
  if (auto ended = child.try_wait(); ended && *ended) {
    child.release();
    return {};
  }
  return kill_and_reap(child.release(), what);
}

}  // namespace ov::test
