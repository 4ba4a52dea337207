#include "appimage/app_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/try.h"

namespace ov::appimage {

Result<Signals> Signals::block() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  // A signal the runtime was started ignoring stays ignored, for it and
  // for AppRun.
  for (const int s : forwarded_signals())
    if (!ignored_at_start(s)) sigaddset(&set, s);
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return fail_errno("sigprocmask", errno);
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return fail_errno("signalfd", errno);
  sigset_t passed = set;
  sigdelset(&passed, SIGCHLD);
  return Signals(Fd(fd), passed);
}

void Signals::pass_waiting_to(pid_t pid) {
  const timespec now{0, 0};
  for (;;) {
    const int number = ::sigtimedwait(&passed_, nullptr, &now);
    if (number < 0 && errno == EINTR) continue;
    if (number < 0) return;
    ::kill(pid, number);
  }
}

std::optional<signalfd_siginfo> Signals::next() {
  signalfd_siginfo info{};
  for (;;) {
    const ssize_t n = ::read(fd_.get(), &info, sizeof info);
    if (n == sizeof info) return info;
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

namespace {

// The one loop of a run: AppRun's signals and end, the mount's requests,
// and the word AppRun's child side leaves when exec failed.
class Supervisor {
 public:
  Supervisor(pid_t app, std::string folder, Signals& signals, FuseServer* server, Fd exec_report)
      : app_(app),
        folder_(std::move(folder)),
        signals_(signals),
        server_(server),
        exec_report_(std::move(exec_report)) {}

  Result<int> run() {
    while (!ended_) wait_once();
    // AppRun's child side may have ended before its word was read.
    if (exec_report_) read_exec_report();
    // A block of AppRun that cannot be read is damage to the image.
    if (exec_error_ == EIO)
      return fail(RuntimeError::Kind::BadImage, std::string("AppRun cannot be read: ") + std::strerror(EIO));
    // The folder tells a mount from a copy, and which TMPDIR the copy was in.
    if (exec_error_ != 0) return fail_errno("cannot start AppRun in " + folder_, exec_error_);
    return *ended_;
  }

 private:
  void wait_once() {
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {signals_.fd(), POLLIN, 0};
    const nfds_t server_at = server_ ? count++ : 0;
    if (server_) fds[server_at] = {server_->fd(), POLLIN, 0};
    const nfds_t report_at = exec_report_ ? count++ : 0;
    if (exec_report_) fds[report_at] = {exec_report_.get(), POLLIN, 0};
    if (::poll(fds, count, -1) < 0) return;
    if (fds[0].revents != 0) take_signals();
    if (server_ && fds[server_at].revents != 0 && !server_->serve_one()) server_ = nullptr;
    if (exec_report_ && fds[report_at].revents != 0) read_exec_report();
  }

  void take_signals() {
    while (const auto signal = signals_.next()) {
      const int number = static_cast<int>(signal->ssi_signo);
      if (number == SIGCHLD) {
        if (!ended_) ended_ = poll_process(app_);
      } else if (!ended_ && signal->ssi_code != SI_KERNEL) {
        ::kill(app_, number);
      }
    }
  }

  // Nothing (the end of the pipe) when exec succeeded; its errno otherwise.
  void read_exec_report() {
    int err = 0;
    ssize_t n = 0;
    do {
      n = ::read(exec_report_.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n == sizeof err) exec_error_ = err;
    exec_report_.reset();
  }

  pid_t app_;
  std::string folder_;
  Signals& signals_;
  FuseServer* server_;
  Fd exec_report_;
  std::optional<int> ended_;
  int exec_error_ = 0;
};

}  // namespace

Result<int> run_app(const AppStart& start, Signals& signals, FuseServer* server) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail_errno("pipe", errno);
  Fd report_read(report[0]), report_write(report[1]);
  Command command;
  command.program = start.appdir + "/AppRun";
  command.argv = {command.program};
  command.argv.insert(command.argv.end(), start.args.begin(), start.args.end());
  command.set_env = {
      {"APPIMAGE", start.image_path}, {"APPDIR", start.appdir}, {"ARGV0", start.argv0}, {"OWD", start.owd}};
  command.die_with_parent = true;
  command.exec_error_fd = report_write.get();
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return fail_errno("pipe", errno);
  Fd gate_read(gate[0]), gate_write(gate[1]);
  command.wait_fd = gate_read.get();
  // The last point where a stop ends the start: from the fork on, a signal
  // the terminal sends the group reaches AppRun too.
  OV_TRY(unless_stopped());
  const pid_t app = OV_TRY(start_process(command));
  report_write.reset();
  gate_read.reset();
  // A signal the terminal sent the group after that point but before the
  // fork (a Ctrl-C) reached the runtime alone, and would be lost: whatever
  // waits here goes on to AppRun while its side of the fork still blocks
  // them all, so that one the terminal also sent it since is had once.
  signals.pass_waiting_to(app);
  const char go = 'g';
  (void)write_all(gate_write.get(), &go, 1);
  gate_write.reset();
  return Supervisor(app, start.appdir, signals, server, std::move(report_read)).run();
}

void end_like(int status) {
  if (WIFEXITED(status)) std::exit(WEXITSTATUS(status));
  const int number = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(number);
  std::exit(128 + number);
}

void end_by_stop() {
  // A raw wait status of a process killed by that signal.
  end_like(stop_pending().value_or(SIGTERM));
}

}  // namespace ov::appimage
