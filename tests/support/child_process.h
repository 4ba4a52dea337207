// Forked children for tests, from a process that runs no other thread, and
// waited for with a limit.
//
// A child forked while another thread holds a lock (malloc's, OpenSSL's, the
// log's) keeps that lock held forever: only the forking thread goes on in
// the child. So a test forks only when it is alone: the support's fork first
// waits a bounded time for threads that end on their own (the detached
// waiters an earlier test left), then refuses, naming the threads it found.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace ov::test {

// How long a fork waits for the other threads to end.
inline constexpr std::chrono::milliseconds kThreadsEndLimit = std::chrono::seconds(10);
// How long a child may run before it is killed (generous: the suite runs on
// busy machines, with sanitizers).
inline constexpr std::chrono::milliseconds kChildLimit = std::chrono::seconds(30);

// The threads of this process, the caller included, as "<tid> <name>".
std::vector<std::string> running_threads();

// fork(2) once the caller is the process's only thread: the child's pid in
// the parent, 0 in the child. When other threads still run after `limit`,
// nothing is forked and the error names them and `doing`, what the child
// would have done.
ov::expected<pid_t, std::string> fork_alone(std::string_view doing, std::chrono::milliseconds limit = kThreadsEndLimit);

// How a child ended.
struct ChildEnd {
  bool exited = false;  // normal exit; else killed by `signal`
  int status = 0;
  int signal = 0;
  bool timed_out = false;  // ran past its limit and was killed for it
};

// Waits for the child by its pid for up to `limit`; past it, kills it with
// SIGKILL and reaps it. Its status -1 when it could not be waited for.
ChildEnd wait_child(pid_t pid, std::chrono::milliseconds limit);

}  // namespace ov::test
