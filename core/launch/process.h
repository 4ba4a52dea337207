// Starting child processes and reaping them by their own pid.
//
// A child that is never waited for keeps its /proc entry as a zombie, and a
// zombie with the recorded start time would still read as a running game.
// So every ChildProcess is reaped: by its owner through wait()/try_wait(),
// or, when the handle is dropped first, by a detached reaper thread that
// waits for exactly that pid.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "base/io_error.h"

namespace ov {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// How a child ended, from waitpid's status.
struct ExitStatus {
  int raw = 0;
  bool exited() const;
  int code() const;  // exit code when exited()
  bool signaled() const;
  int signal() const;  // the terminating signal when signaled()
  // "exit status: 3", "signal: 9 (SIGKILL)" style, as shown to the player.
  std::string text() const;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Hands a still-unreaped child to a reaper thread.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }
  // Non-blocking: the exit status once the child has ended (and been reaped),
  // nothing while it runs. An error of waitpid itself is returned as such.
  ov::expected<std::optional<ExitStatus>, IoError> try_wait();
  // Blocks until the child ends.
  ov::expected<ExitStatus, IoError> wait();
  // SIGKILL; a child already reaped is left alone.
  void kill();
  // Gives up the handle without reaping (for tests and hand-overs that reap
  // elsewhere). The caller takes over the duty to wait.
  pid_t release() { return std::exchange(pid_, -1); }

 private:
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

// What a child is started with. The environment is exactly `env` (nothing
// inherited); descriptors other than the three standard streams are never
// inherited: the child closes them, whoever opened them.
struct ProcessCommand {
  std::filesystem::path program;  // executed as given, no PATH search
  std::vector<std::string> args;  // argv[1..]; argv[0] is the program path
  EnvPairs env;
  std::optional<std::filesystem::path> cwd;
  bool null_stdio = false;  // stdin, stdout, stderr on /dev/null; else inherited
};

// Appends each argument as one argument, in order.
void command_add_args(ProcessCommand& cmd, const std::vector<std::string>& args);

// posix_spawn with default signal dispositions and an empty signal mask.
// The error is the errno of the failed start (ENOENT, EACCES, ETXTBSY, …).
ov::expected<ChildProcess, IoError> spawn_command(const ProcessCommand& cmd);

// The launcher's own environment as (name, value) pairs, in environ order.
EnvPairs current_environment();

}  // namespace ov
