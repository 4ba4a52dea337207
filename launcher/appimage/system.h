// The runtime's one layer over the kernel for files, folders and processes:
// an owned descriptor, close-on-exec on everything it opens, the private
// folders it makes and removes, programs found and started, children waited
// for by their own pid.
//
// The runtime runs one thread from start to end, so a child it forks may do
// anything before exec (set variables, allocate): no other thread can hold a
// lock at the fork.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appimage/runtime_error.h"

namespace ov::appimage {

// An owned descriptor, closed when dropped. Moves, never copies.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// open(2) and openat(2) with O_CLOEXEC added.
Result<Fd> open_file(const char* path, int flags, mode_t mode = 0);
Result<Fd> open_at(int dir, const char* name, int flags, mode_t mode = 0);

// Exactly `size` bytes at `at`; a file that ends first is an error whose
// text says so.
Result<void> read_exact_at(int fd, void* buf, std::size_t size, std::uint64_t at);
// Every byte, EINTR and short writes retried.
Result<void> write_all(int fd, const void* buf, std::size_t size);

// One line on standard error, after the image's file name: "<name>: <line>".
void set_program_name(std::string name);
void say(const std::string& line);

// Letters drawn from the kernel's random source, for names nobody guesses.
std::string random_letters(std::size_t count);

// Whether no other user could take away or replace what this process puts
// in the folder: it is owned by this process's user or root, and nobody
// else may write it unless it is sticky (as /tmp is, where only an entry's
// owner may rename or remove it). Root keeps a user's XDG_RUNTIME_DIR and
// TMPDIR under `sudo -E` or `su`: that user could otherwise swap root's new
// folder for a link before root mounts on it or runs from it.
bool private_to_us(const std::string& folder);

// A folder made for this run alone: the path it was made at, and a
// descriptor of the folder itself (O_PATH), so that the mount is made on the
// folder as made and a folder moved or put in its place is told apart.
struct PrivateFolder {
  std::string path;
  Fd made;
};

// A new folder `parent/<prefix><letters>` of mode 0700 that did not exist
// before, in a parent that is private_to_us (else an error naming it); a
// name taken is drawn again. Its path is the parent as the kernel resolves
// it (as the mount table names it), and the new name.
Result<PrivateFolder> make_private_folder(const std::string& parent, std::string_view prefix);

// Whether the folder's path still leads to the folder as made: it was not
// moved, and nothing was put in its place. With `mounted_on`, the folder has
// the image mounted on it, and the path shows the mount's root instead.
bool still_at_its_path(const PrivateFolder& folder, bool mounted_on);

// Where the folder as made is now: its path, unless it was moved.
std::string where_now(const PrivateFolder& folder);

// Whether the file system holding the folder lets programs run from it
// (it is not mounted noexec); true when that cannot be told.
bool runs_programs(const std::string& folder);

// Removes a folder and everything below it, never following a link (a link
// is removed, not what it names), and making read-only folders writable on
// the way. What cannot be removed is left; the folder is gone when this
// returns true.
bool remove_tree(const std::string& path);

// The first executable `name` in PATH, then in /usr/bin and /bin.
std::optional<std::string> find_program(std::string_view name);

// A child process to start: the program, its whole argv (argv[0] included),
// variables to set on top of this process's, and descriptors to hand on at
// given numbers. The child gets the signal state this process started with
// (keep_inherited_signals), whatever this process blocks or ignores.
struct Command {
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> set_env;
  std::vector<std::pair<int, int>> fds;  // {descriptor here, number in the child}
  bool quiet = false;                    // standard output and error to /dev/null
  bool die_with_parent = false;          // SIGKILL once this process is gone
  int exec_error_fd = -1;                // receives errno (an int) when exec fails
  int wait_fd = -1;                      // a byte waited for here, signals still blocked, before the rest
};

// Forks and execs; the child's pid.
Result<pid_t> start_process(const Command& command);

// Waits for the child with this pid (EINTR retried); its raw wait status.
int wait_process(pid_t pid);
// The raw status of this child when it has ended, else nothing; never waits.
std::optional<int> poll_process(pid_t pid);

// The signals the runtime passes on to the launcher: blocked from its start
// and read from a signalfd, with SIGCHLD.
const std::vector<int>& forwarded_signals();

// The stop asked of the runtime that waits, if any: a SIGINT, SIGTERM or
// SIGHUP still pending. Blocked from the first line, a stop stays pending
// until AppRun runs, and none is taken before that, so the pending set is
// where it shows (a stop ignored from the start never arrives).
std::optional<int> stop_pending();
// Stopped (naming the signal) when a stop waits; for the points of a start
// where it can still be undone: between files, before and after mounting,
// just before AppRun.
Result<void> unless_stopped();

// Takes the signal state this process was started with (its mask, and what
// it did with the forwarded signals, SIGPIPE and SIGCHLD) before the runtime
// changes any of it; every child gets it back, so AppRun runs as if started
// directly (under nohup it still ignores SIGHUP).
void keep_inherited_signals();
// Whether the signal was ignored when this process started.
bool ignored_at_start(int signal);

}  // namespace ov::appimage
