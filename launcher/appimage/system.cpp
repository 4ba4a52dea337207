/*
 * Wraps the system calls for descriptors, private folders, child processes and signals, turning
 * many failures into a Result. Folders are handled through open descriptors where possible, so a
 * path renamed midway does not redirect the work. The signal state is shared:
 * keep_inherited_signals records it once, ignored_at_start reads it, and each child forked by
 * start_process puts it back before its exec. Stops are only looked at here, in the pending set,
 * and stay there for whoever reads them later.
 */
#include "appimage/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/try.h"

namespace ov::appimage {

// The held descriptor is closed before the new one is stored, so passing the number already held
// would leave a closed descriptor here.
void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Fd> open_file(const char* path, int flags, mode_t mode) { return open_at(AT_FDCWD, path, flags, mode); }

Result<Fd> open_at(int dir, const char* name, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return fail_errno(std::string("cannot open ") + name, errno);
  }
}

// Uses pread, so the descriptor's own file position never moves. Asked for 96 bytes at 1000 in a
// file of 1050, the first pass takes 50, the next gets 0, and the error names byte 1050.
Result<void> read_exact_at(int fd, void* buf, std::size_t size, std::uint64_t at) {
  auto* out = static_cast<char*>(buf);
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno("cannot read the image", errno);
    if (n == 0) return fail(RuntimeError::Kind::BadImage, "it ends at byte " + std::to_string(at));
    out += n;
    at += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> write_all(int fd, const void* buf, std::size_t size) {
  const auto* in = static_cast<const char*>(buf);
  while (size > 0) {
    const ssize_t n = ::write(fd, in, size);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 sets no errno, so it is reported as EIO; going round again could loop forever.
    if (n <= 0) return fail_errno("cannot write", n < 0 ? errno : EIO);
    in += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

// Built on first use, so say works before set_program_name has been called.
std::string& program_name() {
  static std::string name = "appimage";
  return name;
}

}  // namespace

void set_program_name(std::string name) { program_name() = std::move(name); }

void say(const std::string& line) {
  // Joined first, so the line normally goes out in one write and does not mix with the output of
  // other processes.
  const std::string text = program_name() + ": " + line + "\n";
  (void)write_all(STDERR_FILENO, text.data(), text.size());
}

std::string random_letters(std::size_t count) {
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::getrandom(bytes.data() + got, count - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    if (n < 0 && errno != EINTR) {
      // No random source (a kernel before 3.17): the clock still makes a
      // name unlikely to be taken, and a taken one is drawn again.
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      // Fills whatever is still lacking, which also ends the outer loop. The low bits of such a
      // sequence repeat after few steps, so each byte is taken from bit 33 up.
      for (std::uint64_t seed = static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(::getpid());
           got < count; ++got, seed = seed * 6364136223846793005u + 1442695040888963407u)
        bytes[got] = static_cast<char>(seed >> 33);
    }
  }
  // Maps each byte to one of 52 letters: 60 gives 60 % 52 = 8, the letter I.
  for (char& c : bytes) c = kLetters[static_cast<unsigned char>(c) % kLetters.size()];
  return bytes;
}

namespace {

// Root's 1777 /tmp passes through its sticky bit and a 0755 folder of root's passes as unshared,
// but a 0775 folder is refused even when this user owns it.
bool private_to_us(const struct stat& st) {
  const bool owned = st.st_uid == ::geteuid() || st.st_uid == 0;
  const bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return S_ISDIR(st.st_mode) && owned && (!shared || (st.st_mode & S_ISVTX) != 0);
}

}  // namespace

bool private_to_us(const std::string& folder) {
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && private_to_us(st);
}

namespace {

// The path the kernel has for an open descriptor; nothing without /proc.
std::optional<std::string> path_of(int fd) {
  char link[PATH_MAX];
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(name.c_str(), link, sizeof link);
  // readlink cuts a long path without an error and adds no terminator, so a completely filled
  // buffer counts as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return std::nullopt;
  return std::string(link, static_cast<std::size_t>(n));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<PrivateFolder> make_private_folder(const std::string& parent, std::string_view prefix) {
  // Opened once and used for the check, the making and the reopening, so all three concern the
  // same parent even if its path changes meanwhile.
  Fd in = OV_TRY(open_file(parent.c_str(), O_PATH | O_DIRECTORY));
  const std::string resolved = path_of(in.get()).value_or(parent);
  // Asked of the folder now open, which is the one every name below is made in.
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !private_to_us(st))
    return fail(RuntimeError::Kind::System, "cannot make a folder in " + parent + ": another user may write it");
  // Only a taken name is tried again; any other error ends at once. Six letters give about 19.8
  // billion names, so 100 draws are ample.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = std::string(prefix) + random_letters(6);
    if (::mkdirat(in.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail_errno("cannot make a folder in " + parent, errno);
    }
    std::string path = (resolved == "/" ? "" : resolved) + "/" + name;
    // mkdirat returns no descriptor, so the name has to be opened again. O_NOFOLLOW refuses a link
    // put there in between, and the owner check refuses another user's folder.
    auto made = open_at(in.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (!made || ::fstat(made->get(), &st) != 0 || st.st_uid != ::geteuid()) {
      ::unlinkat(in.get(), name.c_str(), AT_REMOVEDIR);
      return fail(RuntimeError::Kind::System, "the folder made at " + path + " was replaced at once");
    }
    return PrivateFolder{std::move(path), std::move(*made)};
  }
  return fail_errno("cannot make a folder in " + parent, EEXIST);
}

std::string where_now(const PrivateFolder& folder) {
  const auto now = path_of(folder.made.get());
  // A folder removed meanwhile is named "PATH (deleted)".
  return now && now->front() == '/' && !now->ends_with(" (deleted)") ? *now : folder.path;
}

bool still_at_its_path(const PrivateFolder& folder, bool mounted_on) {
  // The kernel's own name for the folder as made: a folder moved away (or
  // removed) is named otherwise, whatever now lies at the path.
  if (const auto now = path_of(folder.made.get())) return *now == folder.path;
  // Without /proc the mount was made by the path itself.
  if (mounted_on) return true;
  struct stat made {
  }, there{};
  auto at = open_file(folder.path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  return at && ::fstat(folder.made.get(), &made) == 0 && ::fstat(at->get(), &there) == 0 && same_file(made, there);
}

bool runs_programs(const std::string& folder) {
  struct statvfs st {};
  return ::statvfs(folder.c_str(), &st) != 0 || (st.f_flag & ST_NOEXEC) == 0;
}

namespace {

// Empties the folder open at `dir`; whether everything in it went.
bool empty_folder(int dir) {
  ::fchmod(dir, 0700);
  // A second descriptor for the same folder, because closedir closes the one it was given while
  // dir stays the caller's. Opening "." needs search permission, hence the mode change first.
  const int listing_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return false;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return false;
  }
  bool all = true;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Tried without asking for the type: files and links go here, and a link is removed itself,
    // not its target.
    if (::unlinkat(dir, entry->d_name, 0) == 0) continue;
    // A folder (EISDIR), or something whose type readdir did not give.
    const int sub = ::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      all = false;
      continue;
    }
    const bool emptied = empty_folder(sub);
    ::close(sub);
    // The old value of all comes last, so an earlier failure does not keep this folder from being
    // removed.
    all = emptied && ::unlinkat(dir, entry->d_name, AT_REMOVEDIR) == 0 && all;
  }
  ::closedir(listing);
  return all;
}

}  // namespace

bool remove_tree(const std::string& path) {
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A folder that is already gone counts as removed.
  if (dir < 0) return errno == ENOENT;
  const bool emptied = empty_folder(dir);
  ::close(dir);
  return emptied && ::rmdir(path.c_str()) == 0;
}

std::optional<std::string> find_program(std::string_view name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/bin:/bin";
  std::size_t from = 0;
  while (from <= dirs.size()) {
    // Without a colon left, find gives npos and min turns it into the end of the text. With PATH
    // unset the text is ":/usr/bin:/bin", 14 long: an empty entry is skipped, then both folders
    // are tried, and from becomes 15, which ends the loop.
    const std::size_t colon = std::min(dirs.find(':', from), dirs.size());
    const std::string dir = dirs.substr(from, colon - from);
    from = colon + 1;
    // An empty or relative entry would name a program in whatever folder the
    // runtime was started from: never for a setuid helper.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + std::string(name);
    struct stat st {};
    // The type is checked too, since a folder with search permission also passes X_OK.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

const std::vector<int>& forwarded_signals() {
  static const std::vector<int> signals{SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGWINCH};
  return signals;
}

// sigpending takes nothing out of the set, so asking repeatedly gives the same answer. With
// several waiting, SIGINT is named before SIGTERM and SIGTERM before SIGHUP.
std::optional<int> stop_pending() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return std::nullopt;
  for (const int s : {SIGINT, SIGTERM, SIGHUP})
    if (sigismember(&pending, s) == 1) return s;
  return std::nullopt;
}

Result<void> unless_stopped() {
  if (const auto s = stop_pending()) return fail(RuntimeError::Kind::Stopped, ::strsignal(*s));
  return {};
}

namespace {

struct InheritedSignals {
  sigset_t mask;
  std::vector<std::pair<int, struct sigaction>> actions;
};

InheritedSignals& inherited() {
  static InheritedSignals state;
  return state;
}

}  // namespace

// Meant for a single call: a second would append a second set of actions, and ignored_at_start
// would answer from the first while a child ended up with the last.
void keep_inherited_signals() {
  InheritedSignals& state = inherited();
  ::sigprocmask(SIG_SETMASK, nullptr, &state.mask);
  std::vector<int> kept = forwarded_signals();
  kept.insert(kept.end(), {SIGPIPE, SIGCHLD});
  for (const int s : kept) {
    struct sigaction action {};
    ::sigaction(s, nullptr, &action);
    state.actions.emplace_back(s, action);
  }
}

bool ignored_at_start(int signal) {
  for (const auto& [s, action] : inherited().actions)
    if (s == signal) return action.sa_handler == SIG_IGN;
  return false;
}

namespace {

[[noreturn]] void exec_in_child(const Command& command, pid_t parent) {
  if (command.die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have gone between the fork and the line above.
    if (::getppid() != parent) ::_exit(127);
  }
  if (command.wait_fd >= 0) {
    char go = 0;
    ssize_t n = 0;
    do {
      n = ::read(command.wait_fd, &go, 1);
    } while (n < 0 && errno == EINTR);
    // Reading 0 means no write end is open any more, so the go-ahead can never come and the
    // program is not run.
    if (n != 1) ::_exit(127);
  }
  // Actions go back before the mask: a signal arriving while blocked is then delivered under the
  // inherited action, not the runtime's.
  for (const auto& [s, action] : inherited().actions) ::sigaction(s, &action, nullptr);
  ::sigprocmask(SIG_SETMASK, &inherited().mask, nullptr);
  // Done before the descriptors below, so an entry for number 1 or 2 still replaces /dev/null.
  if (command.quiet) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      if (null > STDERR_FILENO) ::close(null);
    }
  }
  // Handled in order, so a target must not be the source of a later entry: after {5, 3}, an entry
  // {3, 4} would hand on 5 again. dup2 onto the same number does nothing and would leave
  // close-on-exec set, so that case clears the flag itself.
  for (const auto& [here, there] : command.fds) {
    if (here == there) {
      ::fcntl(here, F_SETFD, 0);
    } else {
      ::dup2(here, there);
    }
  }
  for (const auto& [name, value] : command.set_env) ::setenv(name.c_str(), value.c_str(), 1);
  std::vector<char*> argv;
  for (const auto& arg : command.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(command.program.c_str(), argv.data());
  // Saved at once, as the write below may change errno.
  const int err = errno;
  if (command.exec_error_fd >= 0) (void)write_all(command.exec_error_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

// Success means only that the fork worked; a failed exec shows as exit code 127 and through
// exec_error_fd. The pid is taken before the fork so the child can tell whether its parent is
// still there.
Result<pid_t> start_process(const Command& command) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail_errno("cannot start " + command.program, errno);
  if (pid == 0) exec_in_child(command, parent);
  return pid;
}

// A pid that cannot be waited for gives 0, the same as a clean exit.
int wait_process(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

std::optional<int> poll_process(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    // Not (or no longer) a child: treat it as ended, so no loop waits on it.
    if (r < 0) return 0;
    // waitpid gave 0: the child is still running.
    return std::nullopt;
  }
}

}  // namespace ov::appimage
