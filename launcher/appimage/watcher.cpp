#include "appimage/watcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace ov::appimage {

namespace {

constexpr int kPipe = 3;

// Only the pipe (moved to kPipe) and standard error stay open.
void keep_only_pipe(int pipe) {
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
  }
  if (pipe != kPipe) ::dup2(pipe, kPipe);
  if (::syscall(SYS_close_range, kPipe + 1, ~0u, 0) != 0) {
    const long most = ::sysconf(_SC_OPEN_MAX);
    for (int fd = kPipe + 1; fd < (most > 0 && most < 65536 ? most : 65536); ++fd) ::close(fd);
  }
}

void undo(const std::string& folder, Watcher::Undo what, const Mounter& mounter) {
  if (what == Watcher::Undo::RemoveCopy) {
    remove_tree(folder);
    return;
  }
  if (auto unmounting = start_unmount(mounter, folder); unmounting && *unmounting) wait_process(**unmounting);
  ::rmdir(folder.c_str());
}

[[noreturn]] void watch(int pipe, Fd ready, const std::string& folder, Watcher::Undo what, const Mounter& mounter) {
  // A session of its own: a kill of the runtime's session or process group
  // (a session scope stopping, `kill -KILL -PGID`) must not reach it.
  ::setsid();
  for (const int s : forwarded_signals()) ::signal(s, SIG_IGN);
  const char here = 'r';
  (void)write_all(ready.get(), &here, 1);
  ready.reset();
  (void)!::chdir("/");
  keep_only_pipe(pipe);
  char word = 0;
  ssize_t n = 0;
  do {
    n = ::read(kPipe, &word, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) undo(folder, what, mounter);
  ::_exit(0);
}

}  // namespace

Result<Watcher> Watcher::start(const std::string& folder, Undo undo, const Mounter& mounter) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail_errno("pipe", errno);
  Fd reader(ends[0]), writer(ends[1]);
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail_errno("pipe", errno);
  Fd ready_read(ends[0]), ready_write(ends[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return fail_errno("cannot start the mount's watcher", errno);
  if (pid == 0) {
    writer.reset();
    ready_read.reset();
    watch(reader.get(), std::move(ready_write), folder, undo, mounter);
  }
  ready_write.reset();
  // Nothing is made until the watcher is in its own session: a kill of the
  // group that came first would take it along.
  char word = 0;
  ssize_t n = 0;
  do {
    n = ::read(ready_read.get(), &word, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) {
    wait_process(pid);
    return fail(RuntimeError::Kind::System, "the mount's watcher ended at its start");
  }
  return Watcher(std::move(writer), pid);
}

void Watcher::stand_down() {
  if (!pipe_) return;
  const char word = 'd';
  (void)write_all(pipe_.get(), &word, 1);
  pipe_.reset();
  wait_process(pid_);
}

}  // namespace ov::appimage
