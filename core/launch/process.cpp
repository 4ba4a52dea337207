#include "launch/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace ov {

bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WEXITSTATUS(raw); }
bool ExitStatus::signaled() const { return WIFSIGNALED(raw); }
int ExitStatus::signal() const { return WTERMSIG(raw); }

std::string ExitStatus::text() const {
  if (exited()) return fmt::format("exit status: {}", code());
  if (signaled()) {
    const char* abbrev = sigabbrev_np(signal());
    std::string s = abbrev ? fmt::format("signal: {} (SIG{})", signal(), abbrev) : fmt::format("signal: {}", signal());
    if (WCOREDUMP(raw)) s += " (core dumped)";
    return s;
  }
  return fmt::format("unrecognised wait status: {}", raw);
}

namespace {

// Waits for exactly this pid; EINTR is retried.
pid_t wait_pid(pid_t pid, int* status, int options) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, options);
    if (r >= 0 || errno != EINTR) return r;
  }
}

void hand_to_reaper(pid_t pid) {
  // A detached thread per dropped child: the child may run for hours (the
  // game), and nothing else in the process may wait for it.
  try {
    std::thread([pid] {
      int status = 0;
      wait_pid(pid, &status, 0);
    }).detach();
  } catch (...) {
    // Without a thread the child stays a zombie until the launcher exits;
    // that is the best that can be done.
  }
}

}  // namespace

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !status_) hand_to_reaper(pid_);
    pid_ = std::exchange(o.pid_, -1);
    status_ = o.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) hand_to_reaper(pid_);
}

ov::expected<std::optional<ExitStatus>, IoError> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return ov::unexpected(IoError::from_errno(ECHILD));
  int st = 0;
  pid_t r = wait_pid(pid_, &st, WNOHANG);
  if (r < 0) return ov::unexpected(IoError::last());
  if (r == 0) return std::optional<ExitStatus>{};
  status_ = ExitStatus{st};
  return status_;
}

ov::expected<ExitStatus, IoError> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return ov::unexpected(IoError::from_errno(ECHILD));
  int st = 0;
  if (wait_pid(pid_, &st, 0) < 0) return ov::unexpected(IoError::last());
  status_ = ExitStatus{st};
  return *status_;
}

void ChildProcess::kill() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

void command_add_args(ProcessCommand& cmd, const std::vector<std::string>& args) {
  for (const auto& a : args) cmd.args.push_back(a);
}

ov::expected<ChildProcess, IoError> spawn_command(const ProcessCommand& cmd) {
  std::string program = cmd.program.string();
  std::vector<std::string> env_text;
  env_text.reserve(cmd.env.size());
  for (const auto& [name, value] : cmd.env) env_text.push_back(name + "=" + value);
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> args = cmd.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions)) return ov::unexpected(IoError::from_errno(rc));
  if (int rc = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return ov::unexpected(IoError::from_errno(rc));
  }
  int rc = 0;
  if (cmd.null_stdio) {
    if (!rc) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!rc) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!rc) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Close-on-exec alone is not enough: libraries (curl's internal socket
  // pair, for one) open descriptors without it, and the game must never hold
  // the release host's connection, the lock or the log.
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string cwd;
  if (cmd.cwd) {
    cwd = cmd.cwd->string();
    if (!rc) rc = posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }
  // The launcher's threads may block or ignore signals; the child must not
  // inherit that.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (!rc) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (!rc) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (!rc) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  if (!rc) rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc) return ov::unexpected(IoError::from_errno(rc));
  return ChildProcess{pid};
}

EnvPairs current_environment() {
  EnvPairs out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry{*e};
    auto eq = entry.find('=', 1);
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

}  // namespace ov
