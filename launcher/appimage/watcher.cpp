#include "appimage/watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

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

// Whether the runtime's own thread has ended while the process lingers.
bool thread_ended(pid_t runtime) {
  // Read without iostreams, which would bring their locales into this
  // static program: half a megabyte of the image.
  auto stat = open_file(("/proc/" + std::to_string(runtime) + "/stat").c_str(), O_RDONLY);
  if (!stat) return true;
  char text[512];
  ssize_t n = 0;
  do {
    n = ::read(stat->get(), text, sizeof text);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return true;
  const std::string_view line(text, static_cast<std::size_t>(n));
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

// Ends the mount's connection, so that every request on it fails at once.
// A runtime killed while a thread of it stores a page for the kernel, which
// the kernel is itself reading through the mount, never ends: that thread
// waits for the page, and the page for an answer only the killed thread
// could give; the process, and with it the connection and the pipe, stays.
void abort_connection(const std::string& folder, const Mounter& mounter) {
  if (mounter.as_root) {
    // A forced unmount of a FUSE mount ends its connection first.
    ::umount2(folder.c_str(), MNT_FORCE | UMOUNT_NOFOLLOW);
    return;
  }
  // A user has the connection's own switch, where the host mounts them.
  struct statx st {};
  if (::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_TYPE, &st) != 0 ||
      st.stx_dev_major != 0)
    return;
  const std::string abort = "/sys/fs/fuse/connections/" + std::to_string(st.stx_dev_minor) + "/abort";
  if (auto fd = open_file(abort.c_str(), O_WRONLY)) (void)write_all(fd->get(), "1", 1);
}

[[noreturn]] void watch(int pipe, Fd ready, const std::string& folder, Watcher::Undo what, const Mounter& mounter,
                        pid_t runtime) {
  // Told when the runtime's thread ends, even when its process lingers.
  const int thread_gone = SIGRTMIN + 1;
  sigset_t told;
  sigemptyset(&told);
  sigaddset(&told, thread_gone);
  ::sigprocmask(SIG_BLOCK, &told, nullptr);
  ::prctl(PR_SET_PDEATHSIG, thread_gone);
  // A session of its own: a kill of the runtime's session or process group
  // (a session scope stopping, `kill -KILL -PGID`) must not reach it.
  ::setsid();
  for (const int s : forwarded_signals()) ::signal(s, SIG_IGN);
  const char here = 'r';
  (void)write_all(ready.get(), &here, 1);
  ready.reset();
  (void)!::chdir("/");
  keep_only_pipe(pipe);
  const int signals = ::signalfd(-1, &told, SFD_CLOEXEC | SFD_NONBLOCK);
  bool aborted = false;
  for (;;) {
    pollfd fds[2] = {{kPipe, POLLIN, 0}, {signals, POLLIN, 0}};
    // The runtime may have gone before the signal was asked for.
    const bool gone = !aborted && what == Watcher::Undo::Unmount && ::getppid() != runtime;
    if (!gone && ::poll(fds, signals >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) continue;
    if (gone || (fds[1].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      while (signals >= 0 && ::read(signals, &info, sizeof info) == sizeof info) {
      }
      if (!aborted && what == Watcher::Undo::Unmount && thread_ended(runtime)) {
        abort_connection(folder, mounter);
        aborted = true;
      }
      continue;
    }
    if (fds[0].revents == 0) continue;
    char word = 0;
    ssize_t n = 0;
    do {
      n = ::read(kPipe, &word, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) undo(folder, what, mounter);
    ::_exit(0);
  }
}

}  // namespace

Result<Watcher> Watcher::start(const std::string& folder, Undo undo, const Mounter& mounter) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail_errno("pipe", errno);
  Fd reader(ends[0]), writer(ends[1]);
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail_errno("pipe", errno);
  Fd ready_read(ends[0]), ready_write(ends[1]);
  const pid_t runtime = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail_errno("cannot start the mount's watcher", errno);
  if (pid == 0) {
    writer.reset();
    ready_read.reset();
    watch(reader.get(), std::move(ready_write), folder, undo, mounter, runtime);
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
