// The runtime as the machines of players run it, on small images made here
// (a stand-in AppRun that reports what it was given): its form, its run
// mounted as root, mounted by a user through the host's fusermount, and
// extracted (when /dev/fuse is hidden, when a user's mount is refused, and
// when asked), each with the four variables, the arguments, no descriptor
// of the runtime's, the status, signals passed on and nothing left
// afterwards, also when AppRun, the runtime itself or its whole process
// group is killed, and when a stop comes before AppRun starts; a dead mount
// taken away at the next start; damaged images, also where only a read deep
// inside finds it; a TMPDIR that runs no program; the image held mounted
// until interrupted, and stopped before it is; extraction, its refusals and
// its stop; its own options. Every wait has a limit.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "deadline.h"
#include "temp_dir.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr auto kRunLimit = 30s;
constexpr auto kGoneLimit = 10s;
constexpr const char* kImageName = "test.AppImage";

struct Ended {
  int status = -1;  // raw wait status
  std::string out;
  std::string err;
  std::string failure;  // why it could not be waited for, when it could not
  bool exited(int code) const { return failure.empty() && WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool killed_by(int signal) const { return failure.empty() && WIFSIGNALED(status) && WTERMSIG(status) == signal; }
};

std::string how(const Ended& end) {
  if (!end.failure.empty()) return end.failure;
  std::string text = WIFEXITED(end.status) ? "exit " + std::to_string(WEXITSTATUS(end.status))
                                           : "signal " + std::to_string(WTERMSIG(end.status));
  return text + "\nstdout: " + end.out + "\nstderr: " + end.err;
}

// A program started from this (single-threaded) test, its output in files.
class Started {
 public:
  // With `own_group`, the program leads a process group of its own, as a
  // program started by a shell or a desktop does. With a `terminal`, it
  // leads a session of its own on that terminal, reading from it, as a
  // program started from a terminal's shell: the terminal's Ctrl-C is the
  // kernel's SIGINT to it.
  Started(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd,
          const fs::path& streams, bool own_group = false, const std::string& terminal = "")
      : out_(streams.string() + ".out"), err_(streams.string() + ".err") {
    auto pid = fork_alone("starting " + argv.front());
    if (!pid) {
      ADD_FAILURE() << pid.error();
      return;
    }
    if (*pid == 0) {
      int in = -1;
      if (!terminal.empty()) {
        // A session leader without a terminal takes the first it opens.
        if (::setsid() < 0 || (in = ::open(terminal.c_str(), O_RDWR)) < 0 || ::ioctl(in, TIOCSCTTY, 0) != 0)
          ::_exit(125);
      } else if (own_group) {
        ::setpgid(0, 0);
      }
      exec(argv, env, cwd, in);
    }
    // Both sides, so that the group exists whichever runs first.
    if (own_group && terminal.empty()) ::setpgid(*pid, *pid);
    pid_ = *pid;
    own_group_ = own_group || !terminal.empty();
  }
  ~Started() {
    if (pid_ > 0) (void)kill_and_reap(pid_, "a program the test started");
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  pid_t pid() const { return pid_; }
  const fs::path& out_path() const { return out_; }
  // kill(2) to the program; never to a pid of -1 or 0 (everything, the
  // test's group) when the start failed.
  bool send(int signal) const { return pid_ > 0 && ::kill(pid_, signal) == 0; }
  // kill(2) to its whole process group, as a terminal's Ctrl-C or a session
  // ending reaches it.
  bool send_group(int signal) const { return pid_ > 0 && own_group_ && ::kill(-pid_, signal) == 0; }

  Ended wait(std::chrono::milliseconds limit = kRunLimit) {
    Ended end;
    auto status = wait_for_pid(pid_, "the program the test started", limit);
    pid_ = -1;
    if (status) {
      end.status = *status;
    } else {
      end.failure = status.error().text;
    }
    end.out = read_file(out_);
    end.err = read_file(err_);
    return end;
  }

 private:
  [[noreturn]] void exec(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd,
                         int in) {
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::dup2(in >= 0 ? in : ::open("/dev/null", O_RDONLY), STDIN_FILENO);
    // Nothing of the test's reaches the program: what AppRun holds beyond
    // 0 to 2 is then the runtime's doing.
    ::syscall(SYS_close_range, 3, ~0u, 0);
    std::vector<char*> args, vars;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
    args.push_back(nullptr);
    vars.push_back(nullptr);
    ::execvpe(args[0], args.data(), vars.data());
    ::_exit(127);
  }

  fs::path out_, err_;
  pid_t pid_ = -1;
  bool own_group_ = false;
};

// A terminal of the test's own, for a program that runs on it.
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname(master_) == nullptr) {
      ADD_FAILURE() << "no terminal: " << std::strerror(errno);
      return;
    }
    name_ = ::ptsname(master_);
  }
  ~Terminal() {
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The side a program reads, to start it on.
  const std::string& name() const { return name_; }
  // Ctrl-C typed: the kernel sends SIGINT to the terminal's foreground group.
  bool interrupt() const { return type(0x03); }
  // Ctrl-\ typed: SIGQUIT to it.
  bool quit() const { return type(0x1c); }

 private:
  bool type(char key) const { return master_ >= 0 && ::write(master_, &key, 1) == 1; }

  int master_ = -1;
  std::string name_;
};

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return 0;
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// The first open (or exec) of a file by a run, held by the kernel until the
// test lets it go: a point inside the runtime's start where a signal can be
// sent while the start is certainly not done. fanotify's permission events;
// anything any other process opens meanwhile is let through at once.
class HeldOpen {
 public:
  enum class Of {
    FilesOn,  // any file on the file system holding the path
    File,     // the file itself
    Exec,     // the program, when it is executed
  };

  HeldOpen(const fs::path& path, Of of) {
    fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fan_ < 0) {
      why_not_ = std::string("fanotify_init: ") + std::strerror(errno);
      return;
    }
    const unsigned flags = FAN_MARK_ADD | (of == Of::FilesOn ? FAN_MARK_FILESYSTEM : 0u);
    const std::uint64_t mask = of == Of::Exec ? FAN_OPEN_EXEC_PERM : FAN_OPEN_PERM;
    if (::fanotify_mark(fan_, flags, mask, AT_FDCWD, path.c_str()) != 0)
      why_not_ = "fanotify_mark " + path.string() + ": " + std::strerror(errno);
  }
  ~HeldOpen() { release(); }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;

  // Why nothing can be held here (no fanotify, no permission events); empty
  // when ready.
  const std::string& why_not() const { return why_not_; }

  // Waits until the process `run` or a child of it opens, and holds that
  // open; not the exec that made `run` out of this test's fork.
  ov::expected<void, std::string> hold_for(pid_t run, std::chrono::milliseconds limit) {
    const auto of_the_run = [&](pid_t pid) { return of(run, pid); };
    const auto until = std::chrono::steady_clock::now() + limit;
    while (held_ < 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms)
        return ov::unexpected("gave up after " + std::to_string(limit.count()) + " ms waiting for the run's open");
      pollfd ready{fan_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      alignas(fanotify_event_metadata) char buffer[4096];
      const ssize_t n = ::read(fan_, buffer, sizeof buffer);
      if (n <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left_bytes = n; FAN_EVENT_OK(event, left_bytes); event = FAN_EVENT_NEXT(event, left_bytes)) {
        if (event->fd < 0) continue;
        if (held_ < 0 && of_the_run(event->pid)) {
          held_ = event->fd;
          held_pid_ = event->pid;
        } else {
          allow(event->fd);
        }
      }
    }
    return {};
  }

  // The process whose open is held.
  pid_t held_pid() const { return held_pid_; }

  // Lets every open but the one held go on until `done` (asked between
  // them); whether any was the run's, but for those of the process
  // `besides` (one whose open another group held: that open comes here too,
  // once let go there).
  ov::expected<bool, std::string> pass_others_until(pid_t run, const std::function<bool()>& done,
                                                    std::chrono::milliseconds limit, pid_t besides = 0) {
    bool seen = false;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until)
        return ov::unexpected("gave up after " + std::to_string(limit.count()) + " ms passing opens on");
      pollfd ready{fan_, POLLIN, 0};
      if (::poll(&ready, 1, 10) <= 0) continue;
      alignas(fanotify_event_metadata) char buffer[4096];
      const ssize_t n = ::read(fan_, buffer, sizeof buffer);
      if (n <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left_bytes = n; FAN_EVENT_OK(event, left_bytes); event = FAN_EVENT_NEXT(event, left_bytes)) {
        if (event->fd < 0) continue;
        seen = seen || (event->pid != besides && of(run, event->pid));
        allow(event->fd);
      }
    }
    return seen;
  }

  // Lets the held open go on, and every later one.
  void release() {
    if (held_ >= 0) allow(std::exchange(held_, -1));
    if (fan_ >= 0) ::close(std::exchange(fan_, -1));
  }

 private:
  // The process `run` or a child of it; not the test's own fork before its
  // exec.
  static bool of(pid_t run, pid_t pid) {
    std::error_code ignored;
    return (pid == run || parent_of(pid) == run) &&
           fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored) !=
               fs::read_symlink("/proc/self/exe", ignored);
  }

  void allow(int fd) {
    const fanotify_response answer{fd, FAN_ALLOW};
    (void)!::write(fan_, &answer, sizeof answer);
    ::close(fd);
  }

  int fan_ = -1;
  int held_ = -1;
  pid_t held_pid_ = 0;
  std::string why_not_;
};

const std::vector<std::string> kToolEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};

// A tool (mksquashfs, unsquashfs) that must succeed; its standard output.
std::string tool_output(const std::vector<std::string>& argv, const fs::path& scratch) {
  Started tool(argv, kToolEnv, scratch, scratch / "tool");
  const Ended end = tool.wait(60s);
  EXPECT_TRUE(end.exited(0)) << argv.front() << ": " << how(end);
  return end.out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t nl = text.find('\n', from);
    lines.push_back(text.substr(from, nl - from));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return lines;
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

std::string runtime_bytes() { return read_file(OV_APPIMAGE_RUNTIME); }

// The AppDir of the tests' images: AppRun a relative link to the probe, as
// the launcher's is to usr/bin/launcher, and files and folders whose modes
// an extracted copy must keep.
void make_app_dir(const fs::path& dir) {
  fs::create_directories(dir / "usr" / "bin");
  fs::copy_file(OV_APPIMAGE_PROBE, dir / "usr" / "bin" / "probe");
  fs::permissions(dir / "usr" / "bin" / "probe", static_cast<fs::perms>(0755));
  fs::create_symlink("usr/bin/probe", dir / "AppRun");
  write_file(dir / "usr" / "share" / "note.txt", "a note\n", 0640);
  fs::create_directories(dir / "usr" / "share" / "empty");
  fs::permissions(dir / "usr" / "share" / "empty", static_cast<fs::perms>(0750));
  write_file(dir / "usr" / "lib" / "locked" / "inside.txt", "kept\n", 0444);
  fs::permissions(dir / "usr" / "lib" / "locked", static_cast<fs::perms>(0555));
}

// How an image's file system is packed: zstd, or as the launcher's own
// image ships (pack_image), LZ4 at its high compression in blocks of 128 KiB,
// whose decoder the shipped image's every start and its read-ahead go
// through.
enum class Packing { Zstd, Shipped };

std::string squashfs_of(const fs::path& dir, const fs::path& scratch, const std::vector<std::string>& more = {},
                        Packing packing = Packing::Zstd) {
  const fs::path out = scratch / "fs.squashfs";
  std::vector<std::string> argv = {"mksquashfs", dir.string(), out.string(),  "-noappend",
                                   "-all-root",  "-quiet",     "-no-progress"};
  if (packing == Packing::Shipped) {
    argv.insert(argv.end(), {"-comp", "lz4", "-Xhc", "-b", "128K"});
  } else {
    argv.insert(argv.end(), {"-comp", "zstd", "-b", "128K"});
  }
  argv.insert(argv.end(), more.begin(), more.end());
  tool_output(argv, scratch);
  std::string bytes = read_file(out);
  fs::remove(out);
  return bytes;
}

void write_image(const fs::path& path, const std::string& after_runtime) {
  write_file(path, runtime_bytes() + after_runtime, 0755);
}

std::uint64_t le(const std::string& bytes, std::size_t at, int size) {
  std::uint64_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}

enum class Way {
  MountedAsRoot,
  MountedByAUser,        // through fusermount, with a /dev/fuse a user may open, as desktops have it
  ExtractedWithoutFuse,  // /dev/fuse hidden
  ExtractedWhenRefused,  // a user, and fusermount refuses (this machine's /dev/fuse is root's only)
  ExtractedWhenAsked,    // APPIMAGE_EXTRACT_AND_RUN=1
  ExtractedByItsOption,  // --appimage-extract-and-run
};

// A way of running, with the image packed as the tests' other images are
// unless said.
struct Case {
  Case(Way way, Packing packing = Packing::Zstd) : way(way), packing(packing) {}  // NOLINT: a Way is a Case
  operator Way() const { return way; }                                            // NOLINT
  Way way;
  Packing packing;
};

std::string way_text(Way way) {
  switch (way) {
    case Way::MountedAsRoot:
      return "MountedAsRoot";
    case Way::MountedByAUser:
      return "MountedByAUser";
    case Way::ExtractedWithoutFuse:
      return "ExtractedWithoutDevFuse";
    case Way::ExtractedWhenRefused:
      return "ExtractedWhenAUsersMountIsRefused";
    case Way::ExtractedWhenAsked:
      return "ExtractedWhenAsked";
    case Way::ExtractedByItsOption:
      return "ExtractedByItsOption";
  }
  return "unknown";
}

std::string way_name(const ::testing::TestParamInfo<Case>& info) { return way_text(info.param.way); }

bool mounted(Way way) { return way == Way::MountedAsRoot || way == Way::MountedByAUser; }
bool as_user(Way way) { return way == Way::MountedByAUser || way == Way::ExtractedWhenRefused; }
bool falls_back(Way way) { return way == Way::ExtractedWithoutFuse || way == Way::ExtractedWhenRefused; }

// A /dev/fuse anybody may open, in a mount namespace of the run's own (so
// nothing of the machine changes): fusermount opens the device as the user
// who runs it.
std::string user_fuse_script(const struct stat& fuse) {
  return "mount -t tmpfs -o mode=0755 tmpfs \"$0\" && mknod -m 0666 \"$0/fuse\" c " +
         std::to_string(major(fuse.st_rdev)) + " " + std::to_string(minor(fuse.st_rdev)) +
         " && mount --bind \"$0/fuse\" /dev/fuse && exec setpriv --reuid=65534 --regid=65534 --clear-groups -- \"$@\"";
}

// /dev/fuse hidden behind /dev/null (no FUSE device) in a mount namespace
// of the run's own, as in a container without it.
constexpr const char* kHiddenFuseScript =
    "if [ -e /dev/fuse ]; then mount --bind /dev/null /dev/fuse || exit 125; fi; exec \"$@\"";

class Runtime : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the runs need root: a mount namespace, a user to become";
    const bool has_fuse = ::stat("/dev/fuse", &fuse_) == 0 && S_ISCHR(fuse_.st_mode);
    if (mounted(GetParam()) && !has_fuse) GTEST_SKIP() << "no /dev/fuse to mount with";
    if (GetParam() == Way::ExtractedWhenRefused && has_fuse && (fuse_.st_mode & 0006) == 0006)
      GTEST_SKIP() << "/dev/fuse is open to every user here, so no mount is refused";
    fs::permissions(tmp_.path(), static_cast<fs::perms>(0755));
    for (const fs::path& d : {app_, work_}) fs::create_directories(d);
    for (const fs::path& d : {run_, tmpdir_, home_, reports_, dev_}) {
      fs::create_directories(d);
      fs::permissions(d, static_cast<fs::perms>(0700));
      if (as_user(GetParam())) {
        ASSERT_EQ(::chown(d.c_str(), kNobody, kNobody), 0);
      }
    }
    make_app_dir(tmp_ / "AppDir");
    squashfs_ = pack(tmp_ / "AppDir");
    write_image(image_, squashfs_);
  }

  // The folder's squashfs, packed as the test's parameter has it.
  std::string pack(const fs::path& dir) const { return squashfs_of(dir, tmp_.path(), {}, GetParam().packing); }

  // What a failed run may leave mounted here goes, lazily, so that the
  // scratch folder can.
  void TearDown() override {
    std::ifstream table("/proc/self/mountinfo");
    std::vector<std::string> points;
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string word, point;
      for (int i = 0; i < 5 && fields >> word; ++i) point = word;
      if (point.starts_with(tmp_.path().string() + "/")) points.push_back(point);
    }
    for (auto it = points.rbegin(); it != points.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  // The runs of a user who mounts go on in one mount namespace, held open
  // by a process of its own, so that a mount one run leaves is there for
  // the next.
  void share_a_namespace() {
    holder_ = std::make_unique<Started>(
        std::vector<std::string>{"unshare", "-m", "sh", "-c", user_fuse_script(fuse_), dev_.string(), "sleep", "300"},
        std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, tmp_.path(), tmp_ / "holder");
    const auto ready = poll_until("the namespace of the runs", kRunLimit, [&] {
      std::error_code ignored;
      return fs::read_symlink("/proc/" + std::to_string(holder_->pid()) + "/exe", ignored).filename() == "sleep";
    });
    ASSERT_TRUE(ready) << ready.error();
  }

  // The runtime started from work/ as "../app/test.AppImage" ARGS, the way
  // the test's parameter has it; leading a process group of its own when
  // asked, with the `blocked` signals blocked, on a terminal when given.
  std::unique_ptr<Started> start(const std::vector<std::string>& args, const std::vector<std::string>& more_env = {},
                                 bool own_group = false, const std::vector<int>& blocked = {},
                                 const std::string& terminal = "") {
    std::vector<std::string> argv;
    switch (GetParam()) {
      case Way::MountedByAUser:
        argv = {"unshare", "-m", "sh", "-c", user_fuse_script(fuse_), dev_.string()};
        if (holder_)
          argv = {"nsenter",
                  "--mount=/proc/" + std::to_string(holder_->pid()) + "/ns/mnt",
                  "--wd=" + work_.string(),
                  "--",
                  "setpriv",
                  "--reuid=65534",
                  "--regid=65534",
                  "--clear-groups",
                  "--"};
        break;
      case Way::ExtractedWithoutFuse:
        argv = {"unshare", "-m", "sh", "-c", kHiddenFuseScript, "sh"};
        break;
      case Way::ExtractedWhenRefused:
        argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        break;
      case Way::MountedAsRoot:
      case Way::ExtractedWhenAsked:
      case Way::ExtractedByItsOption:
        break;
    }
    // Blocked by the last program before the runtime: a shell on the way
    // unblocks what it was given.
    for (const int signal : blocked) argv.insert(argv.end(), {"env", "--block-signal=" + std::to_string(signal)});
    argv.push_back(argv0_);
    if (GetParam() == Way::ExtractedByItsOption) argv.push_back("--appimage-extract-and-run");
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + home_.string(),
                                    "XDG_RUNTIME_DIR=" + run_.string(), "TMPDIR=" + tmpdir_.string(),
                                    "PROBE_REPORT=" + report_.string()};
    if (GetParam() == Way::ExtractedWhenAsked) env.push_back("APPIMAGE_EXTRACT_AND_RUN=1");
    env.insert(env.end(), more_env.begin(), more_env.end());
    argv.insert(argv.begin(), around_.begin(), around_.end());
    return std::make_unique<Started>(argv, env, work_, tmp_ / ("run" + std::to_string(++runs_)), own_group, terminal);
  }

  // The lines the runtime said after the one a run that could not mount
  // says first: why, and that it runs from a copy instead.
  std::vector<std::string> after_fallback(const Ended& end) const {
    std::vector<std::string> lines = lines_of(end.err);
    if (!falls_back(GetParam())) return lines;
    const std::string ending = "; it runs from an extracted copy instead";
    const bool said = !lines.empty() && lines[0].starts_with(std::string(kImageName) + ": ") &&
                      lines[0].ends_with(ending) && lines[0].size() > std::strlen(kImageName) + 2 + ending.size();
    EXPECT_TRUE(said) << "no reason for not mounting first: " << end.err;
    if (said) lines.erase(lines.begin());
    return lines;
  }

  // What AppRun reported, once it has: "arg" in order, the rest by name.
  std::multimap<std::string, std::string> report(Started& run) {
    const auto written =
        poll_until("AppRun's report", kRunLimit, [&] { return fs::exists(report_) || !alive(run.pid()); });
    EXPECT_TRUE(written) << written.error();
    std::multimap<std::string, std::string> fields;
    for (const std::string& line : lines_of(read_file(report_))) {
      const auto eq = line.find('=');
      std::string value;
      for (std::size_t i = eq + 1; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          value += line[++i] == 'n' ? '\n' : line[i];
        } else {
          value += line[i];
        }
      }
      fields.emplace(line.substr(0, eq), value);
    }
    return fields;
  }

  static std::string field(const std::multimap<std::string, std::string>& fields, const std::string& name) {
    const auto it = fields.find(name);
    return it == fields.end() ? "<unset>" : it->second;
  }

  // AppRun's pid from its report; 0 (and a failure) when it gave none, so no
  // caller ever signals pid -1 or 0.
  static pid_t app_pid(const std::multimap<std::string, std::string>& fields) {
    const std::string text = field(fields, "pid");
    const pid_t pid = std::all_of(text.begin(), text.end(), ::isdigit) ? std::atoi(text.c_str()) : 0;
    EXPECT_GT(pid, 0) << "AppRun reported no pid: " << text;
    return pid;
  }

  // The folder AppRun runs from: a new one of the runtime's own, named as
  // the format's users know it.
  void expect_appdir(const std::string& appdir) const {
    const fs::path parent = mounted(GetParam()) ? run_ : tmpdir_;
    const std::string prefix = mounted(GetParam()) ? ".mount_" : ".extract_";
    EXPECT_EQ(fs::path(appdir).parent_path(), parent) << appdir;
    const std::string name = fs::path(appdir).filename().string();
    EXPECT_TRUE(name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
                std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return std::isalpha(c); }))
        << name;
  }

  // The runtime's mount of the image while AppRun runs, as the runtime's own
  // mount table lists it; nothing for an extracted run.
  std::optional<std::string> mount_of(pid_t runtime, const std::string& appdir) const {
    std::ifstream table("/proc/" + std::to_string(runtime) + "/mountinfo");
    for (std::string line; std::getline(table, line);) {
      std::vector<std::string> f;
      for (std::size_t from = 0; from <= line.size();) {
        const auto space = std::min(line.find(' ', from), line.size());
        f.push_back(line.substr(from, space - from));
        from = space + 1;
      }
      if (f.size() > 4 && f[4] == appdir) return line;
    }
    return std::nullopt;
  }

  // The mounts below the test's runtime folder, in this process's mount
  // namespace or the runs' shared one.
  int mounts_below_run() const {
    std::ifstream table(holder_ ? "/proc/" + std::to_string(holder_->pid()) + "/mountinfo" : "/proc/self/mountinfo");
    int count = 0;
    for (std::string line; std::getline(table, line);)
      if (line.find(" " + run_.string() + "/") != std::string::npos) ++count;
    return count;
  }

  // No mount and no folder of the run's; within a limit, for the watcher of
  // a killed runtime.
  void expect_nothing_left(std::chrono::milliseconds limit = 0ms) const {
    const auto empty = poll_until("the runtime's folders to go", limit, [&] {
      return fs::is_empty(run_) && fs::is_empty(tmpdir_) && mounts_below_run() == 0;
    });
    std::string left;
    for (const fs::path& d : {run_, tmpdir_})
      for (const auto& e : fs::directory_iterator(d)) left += " " + e.path().string();
    EXPECT_TRUE(empty) << "left:" << left << ", mounts below the runtime folder: " << mounts_below_run();
  }

  TempDir tmp_{"ov-appimage"};
  fs::path app_ = tmp_ / "app";
  fs::path work_ = tmp_ / "work";
  fs::path run_ = tmp_ / "run";
  fs::path tmpdir_ = tmp_ / "tmp";
  fs::path home_ = tmp_ / "home";
  fs::path reports_ = tmp_ / "reports";
  fs::path dev_ = tmp_ / "dev";
  fs::path report_ = reports_ / "report";
  fs::path image_ = app_ / kImageName;
  std::string argv0_ = std::string("../app/") + kImageName;
  std::string squashfs_;
  struct stat fuse_ {};
  int runs_ = 0;
  std::unique_ptr<Started> holder_;
  std::vector<std::string> around_;  // a command the run starts inside, before the way's own
};

TEST_P(Runtime, GivesAppRunTheVariablesTheArgumentsAndSignalsAndEndsWithItsStatus) {
  const std::vector<std::string> args = {"--state", "ready", "", "two words", "--appimage-offset", "line\nbreak", "ü"};
  auto run = start(args, {"PROBE_WAIT=1", "PROBE_EXIT=7"});
  const auto fields = report(*run);
  std::vector<std::string> got;
  for (auto [it, end] = fields.equal_range("arg"); it != end; ++it) got.push_back(it->second);
  EXPECT_EQ(got, args);
  EXPECT_EQ(field(fields, "APPIMAGE"), image_.string());
  EXPECT_EQ(field(fields, "ARGV0"), argv0_);
  EXPECT_EQ(field(fields, "OWD"), work_.string());
  const std::string appdir = field(fields, "APPDIR");
  expect_appdir(appdir);
  EXPECT_EQ(field(fields, "exe"), appdir + "/usr/bin/probe") << "AppRun is not run from the image's files";
  const auto mount = mount_of(run->pid(), appdir);
  EXPECT_EQ(mount.has_value(), mounted(GetParam())) << mount.value_or("no mount at " + appdir);
  if (mount) {
    EXPECT_NE(mount->find(" fuse.appimage "), std::string::npos) << *mount;
    EXPECT_NE(mount->find(" ro,"), std::string::npos) << *mount;
  }

  // Only what AppRun's own starter would give it: no descriptor of the
  // runtime's (the image, /dev/fuse, its signals, the watcher's pipe).
  std::string given;
  for (auto [it, end] = fields.equal_range("fd"); it != end; ++it) given += "\n  " + it->second;
  EXPECT_EQ(given, "") << "descriptors AppRun was given:" << given;

  ASSERT_TRUE(run->send(SIGUSR1));
  const Ended end = run->wait();
  EXPECT_TRUE(end.exited(7)) << how(end);
  EXPECT_EQ(read_file(report_.string() + ".signal"), "signal=" + std::to_string(SIGUSR1) + "\n");
  EXPECT_EQ(after_fallback(end), std::vector<std::string>{}) << end.err;
  expect_nothing_left();
}

TEST_P(Runtime, AppRunKilledEndsTheRuntimeByTheSameSignalAndLeavesNothing) {
  auto run = start({}, {"PROBE_WAIT=1"});
  const pid_t app = app_pid(report(*run));
  ASSERT_GT(app, 0);
  ASSERT_EQ(::kill(app, SIGKILL), 0);
  const Ended end = run->wait();
  EXPECT_TRUE(end.killed_by(SIGKILL)) << how(end);
  expect_nothing_left();
}

// Killed alone, or with its whole process group (a session ending, systemd
// stopping a scope, which reaches AppRun too): the watcher, in a session of
// its own, still takes the mount or the copy away.
TEST_P(Runtime, KilledItselfItTakesAppRunAndTheMountAlong) {
  for (const bool whole_group : {false, true}) {
    SCOPED_TRACE(whole_group ? "with its whole process group" : "alone");
    auto run = start({}, {"PROBE_WAIT=1"}, whole_group);
    const pid_t app = app_pid(report(*run));
    ASSERT_GT(app, 0);
    ASSERT_TRUE(whole_group ? run->send_group(SIGKILL) : run->send(SIGKILL));
    const Ended end = run->wait();
    EXPECT_TRUE(end.killed_by(SIGKILL)) << how(end);
    const auto gone = poll_until("AppRun to end with the runtime", kGoneLimit, [&] { return !alive(app); });
    EXPECT_TRUE(gone) << gone.error();
    expect_nothing_left(kGoneLimit);
    fs::remove(report_);
  }
}

// A kill of the whole cgroup reaches the watcher as well (simulated: the
// watcher killed first, then the group). The dead mount it leaves answers
// "not connected"; the next start takes it away.
class MountingRuntime : public Runtime {
 protected:
  // The helper a user's mounts and unmounts run, to hold its start at.
  static fs::path helper() {
    return fs::exists("/usr/bin/fusermount3") ? "/usr/bin/fusermount3" : "/usr/bin/fusermount";
  }

  // A run killed together with its watcher: its mount is left, dead.
  void leave_a_dead_mount() {
    auto run = start({}, {"PROBE_WAIT=1"}, true);
    const auto fields = report(*run);
    const pid_t app = app_pid(fields);
    ASSERT_GT(app, 0);
    std::ifstream children("/proc/" + std::to_string(run->pid()) + "/task/" + std::to_string(run->pid()) + "/children");
    int watchers = 0;
    for (pid_t child = 0; children >> child;)
      if (child != app && ::kill(child, SIGKILL) == 0) ++watchers;
    EXPECT_EQ(watchers, 1) << "the runtime's children other than AppRun";
    // Killed once its read-ahead is done: a runtime killed while a thread of
    // it stores a page the kernel is reading through it never ends (that
    // thread waits on the page for an answer only the killed one could give).
    const auto at_rest = poll_until("the runtime's read-ahead to end", kRunLimit, [&] {
      std::error_code ignored;
      const fs::directory_iterator tasks("/proc/" + std::to_string(run->pid()) + "/task", ignored);
      return std::distance(tasks, fs::directory_iterator()) == 1;
    });
    ASSERT_TRUE(at_rest) << at_rest.error();
    ASSERT_TRUE(run->send_group(SIGKILL));
    EXPECT_TRUE(run->wait().killed_by(SIGKILL));
    const auto dead = poll_until("AppRun to end", kGoneLimit, [&] { return !alive(app); });
    ASSERT_TRUE(dead) << dead.error();
    ASSERT_EQ(mounts_below_run(), 1) << "no dead mount to take away";
    fs::remove(report_);
  }
};

TEST_P(MountingRuntime, ADeadMountLeftWithItsWatcherGoesAtTheNextStart) {
  if (GetParam() == Way::MountedByAUser) share_a_namespace();
  ASSERT_NO_FATAL_FAILURE(leave_a_dead_mount());
  const Ended next = start({})->wait();
  EXPECT_TRUE(next.exited(0)) << how(next);
  EXPECT_TRUE(fs::exists(report_)) << "AppRun did not run";
  expect_nothing_left();
}

// A stop while an earlier start's dead mount is being taken away ends the
// start there: nothing more is mounted, not even for a moment. Held at the
// helper's start for that mount's unmount, and then watched for another.
TEST_P(MountingRuntime, AStopWhileADeadMountGoesEndsTheStartBeforeAnythingIsMounted) {
  if (GetParam() != Way::MountedByAUser) GTEST_SKIP() << "root's tidy starts no program whose start can be held";
  if (!fs::exists(helper())) GTEST_SKIP() << "no fusermount";
  share_a_namespace();
  ASSERT_NO_FATAL_FAILURE(leave_a_dead_mount());
  HeldOpen tidy(helper(), HeldOpen::Of::Exec);
  if (!tidy.why_not().empty()) GTEST_SKIP() << tidy.why_not();
  auto run = start({});
  const auto holding = tidy.hold_for(run->pid(), kRunLimit);
  ASSERT_TRUE(holding) << holding.error();
  HeldOpen after(helper(), HeldOpen::Of::Exec);
  ASSERT_EQ(after.why_not(), "");
  ASSERT_TRUE(run->send(SIGTERM));
  tidy.release();
  const auto helped = after.pass_others_until(
      run->pid(), [&] { return !alive(run->pid()); }, kRunLimit, tidy.held_pid());
  ASSERT_TRUE(helped) << helped.error();
  EXPECT_FALSE(*helped) << "the helper was started again after the stop: a mount was made";
  const Ended end = run->wait();
  EXPECT_TRUE(end.killed_by(SIGTERM)) << how(end);
  EXPECT_FALSE(fs::exists(report_)) << "AppRun started";
  expect_nothing_left();
}

// A held mount whose folder another start took away as dead, in the moment
// between the mount's connection ending and its own unmount (held at the
// helper's start), ends as any other: nothing is said, status 0.
TEST_P(MountingRuntime, AFolderAnotherStartTookAwayAsTheRunEndsIsNoFailure) {
  if (GetParam() != Way::MountedByAUser) GTEST_SKIP() << "root's unmount starts no program whose start can be held";
  if (!fs::exists(helper())) GTEST_SKIP() << "no fusermount";
  share_a_namespace();
  auto held = start({"--appimage-mount"});
  const auto said = poll_until("the mount's folder on standard output", kRunLimit, [&] {
    return read_file(held->out_path()).find('\n') != std::string::npos || !alive(held->pid());
  });
  ASSERT_TRUE(said) << said.error();
  HeldOpen unmount(helper(), HeldOpen::Of::Exec);
  if (!unmount.why_not().empty()) GTEST_SKIP() << unmount.why_not();
  ASSERT_TRUE(held->send(SIGTERM));
  const auto holding = unmount.hold_for(held->pid(), kRunLimit);
  ASSERT_TRUE(holding) << holding.error();
  auto next = start({});
  const auto passed = unmount.pass_others_until(
      next->pid(), [&] { return !alive(next->pid()); }, kRunLimit);
  ASSERT_TRUE(passed) << passed.error();
  const Ended next_end = next->wait();
  EXPECT_TRUE(next_end.exited(0)) << how(next_end);
  EXPECT_TRUE(fs::exists(report_)) << "the next start's AppRun did not run";
  unmount.release();
  const Ended end = held->wait();
  EXPECT_TRUE(end.exited(0)) << how(end);
  EXPECT_EQ(end.err, "");
  expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Ways, MountingRuntime, ::testing::Values(Way::MountedAsRoot, Way::MountedByAUser), way_name);

// As root under `sudo -E` or `su`, with a user's XDG_RUNTIME_DIR and TMPDIR
// kept: the run's folder goes only where no other user could move it and
// put a link or a folder of their own in its place, else into /tmp.
class RootRuntime : public Runtime {
 protected:
  // The folder this way makes its own folder in.
  fs::path parent() const { return mounted(GetParam()) ? run_ : tmpdir_; }
};

TEST_P(RootRuntime, MakesItsFolderOnlyWhereNoOtherUserCouldReplaceIt) {
  const struct {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool used;
  } cases[] = {
      {"another user's own", kNobody, 0700, false},  {"another user's, sticky", kNobody, 01777, false},
      {"root's, anyone may write", 0, 0777, false},  {"root's, its group may write", 0, 0770, false},
      {"root's, sticky as /tmp is", 0, 01777, true}, {"root's own", 0, 0700, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& d : {run_, tmpdir_}) {
      ASSERT_EQ(::chown(d.c_str(), c.owner, 0), 0);
      ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
    }
    fs::remove(report_);
    auto run = start({});
    const fs::path appdir = field(report(*run), "APPDIR");
    const Ended end = run->wait();
    EXPECT_TRUE(end.exited(0)) << how(end);
    EXPECT_EQ(appdir.parent_path(), c.used ? parent() : fs::path("/tmp")) << appdir;
    EXPECT_FALSE(fs::exists(fs::symlink_status(appdir))) << "left: " << appdir;
    EXPECT_TRUE(fs::is_empty(run_) && fs::is_empty(tmpdir_));
  }
  for (const fs::path& d : {run_, tmpdir_}) {
    ASSERT_EQ(::chown(d.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
  }
  expect_nothing_left();
}

// The copy's folder moved away and a link put in its place while the run
// holds between making it and starting AppRun (a file of the copy being
// written): the copy is written into the folder as made, and nothing runs
// from where the link leads. The run ends with status 1 and the reason,
// takes its own folder along, and leaves what was put in its place. (A
// mount's folder gives no point to hold at before the mount: as root
// nothing is opened in between that fanotify can hold.)
class RootRuntimeCopy : public RootRuntime {};

TEST_P(RootRuntimeCopy, AFolderReplacedBeforeItIsUsedIsNeitherWrittenNorRunFrom) {
  const fs::path decoy = tmp_ / "decoy", marker = tmp_ / "decoy-ran";
  write_file(decoy / "AppRun", "#!/bin/sh\necho ran > " + marker.string() + "\n", 0755);
  // A file system of the test's own, so that nothing else opens files on it.
  ASSERT_EQ(::mount("tmpfs", tmpdir_.c_str(), "tmpfs", 0, "mode=0700"), 0) << std::strerror(errno);
  HeldOpen hold(tmpdir_, HeldOpen::Of::FilesOn);
  if (!hold.why_not().empty()) GTEST_SKIP() << hold.why_not();
  auto run = start({});
  const auto holding = hold.hold_for(run->pid(), kRunLimit);
  ASSERT_TRUE(holding) << holding.error();
  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(parent())) made.push_back(e.path());
  ASSERT_EQ(made.size(), 1u);
  fs::rename(made[0], parent() / "moved");
  fs::create_directory_symlink(decoy, made[0]);
  hold.release();
  const Ended end = run->wait();
  EXPECT_TRUE(end.exited(1)) << how(end);
  EXPECT_FALSE(fs::exists(marker)) << "root ran the AppRun the link leads to";
  EXPECT_FALSE(fs::exists(report_)) << "AppRun started";
  const auto lines = lines_of(end.err);
  ASSERT_EQ(lines.size(), 1u) << end.err;
  EXPECT_NE(lines[0].find(made[0].string() + " was moved or replaced before"), std::string::npos) << lines[0];
  EXPECT_FALSE(fs::exists(parent() / "moved")) << "the run's own folder is left";
  EXPECT_TRUE(fs::is_symlink(made[0])) << "the link put in its place was taken";
  std::vector<fs::path> in_decoy;
  for (const auto& e : fs::directory_iterator(decoy)) in_decoy.push_back(e.path().filename());
  EXPECT_EQ(in_decoy, std::vector<fs::path>{"AppRun"});
  fs::remove(made[0]);
  expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Ways, RootRuntime, ::testing::Values(Way::MountedAsRoot, Way::ExtractedWhenAsked), way_name);
INSTANTIATE_TEST_SUITE_P(Ways, RootRuntimeCopy, ::testing::Values(Way::ExtractedWhenAsked), way_name);

// Ctrl-C, a time-out's SIGTERM or a hang-up while the runtime mounts or
// extracts, before AppRun exists: the start ends, whatever was made goes,
// and the runtime ends by that signal. The signal goes to the runtime's
// whole group, as a terminal sends it, so a mount helper gets it too.
TEST_P(Runtime, AStopBeforeAppRunStartsEndsTheStartByThatSignal) {
  // The point held: the mount helper's start for a user, a file of the
  // copy being written for an extracted run, and as root (whose mount
  // opens no file that can be held) the runtime's open of its own image.
  const fs::path helper = fs::exists("/usr/bin/fusermount3") ? "/usr/bin/fusermount3" : "/usr/bin/fusermount";
  fs::path held = image_;
  HeldOpen::Of of = HeldOpen::Of::File;
  if (as_user(GetParam())) {
    if (!fs::exists(helper)) GTEST_SKIP() << "no fusermount";
    held = helper;
    of = HeldOpen::Of::Exec;
  } else if (!mounted(GetParam())) {
    // A file system of the test's own, so that nothing else opens files on it.
    ASSERT_EQ(::mount("tmpfs", tmpdir_.c_str(), "tmpfs", 0, "mode=0700"), 0) << std::strerror(errno);
    held = tmpdir_;
    of = HeldOpen::Of::FilesOn;
  }
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    HeldOpen hold(held, of);
    if (!hold.why_not().empty()) GTEST_SKIP() << hold.why_not();
    fs::remove(report_);
    // Started with the signal blocked (not ignored: the runtime still takes
    // it as a stop), so that an AppRun started all the same would get it
    // only once it has reported, and the test would see that it ran.
    auto run = start({}, {}, true, {signal});
    const auto holding = hold.hold_for(run->pid(), kRunLimit);
    ASSERT_TRUE(holding) << holding.error();
    ASSERT_TRUE(run->send_group(signal));
    hold.release();
    const Ended end = run->wait();
    EXPECT_TRUE(end.killed_by(signal)) << how(end);
    EXPECT_FALSE(fs::exists(report_)) << "AppRun started";
    // Without /dev/fuse the reason for the copy is said before the copy is
    // begun, where this stop comes; a refused mount's stop comes while the
    // helper runs, before any reason is known. Nothing else is said.
    EXPECT_EQ(GetParam() == Way::ExtractedWithoutFuse ? after_fallback(end) : lines_of(end.err),
              std::vector<std::string>{})
        << end.err;
    expect_nothing_left();
  }
}

// Damage found before anything is made: one line, status 1, nothing left,
// whichever way the run would have gone. Damage in a file's content is met
// only once the run tries to mount, and after the line on why it could not.
TEST_P(Runtime, ADamagedImageEndsWithOneLineAndStatusOne) {
  const std::string image = squashfs_;
  const std::uint64_t inodes = le(image, 64, 8), folders = le(image, 72, 8);
  std::string garbled_tables = image;
  for (std::uint64_t i = inodes; i < folders + 16 && i < garbled_tables.size(); ++i) garbled_tables[i] = '\xff';
  std::string garbled_data = image;
  for (std::uint64_t i = 96; i < inodes; ++i) garbled_data[i] = '\xa5';
  make_app_dir(tmp_ / "NoAppRun");
  fs::remove(tmp_ / "NoAppRun" / "AppRun");
  const struct {
    const char* what;
    std::string after_runtime;
    const char* says;
    bool past_mount = false;
  } cases[] = {
      {"cut short", image.substr(0, image.size() / 2), "the image is damaged: it is cut short: its file system needs"},
      {"nothing after the runtime", "", "the image is damaged: it holds no file system after its runtime"},
      {"no squashfs", std::string(8192, '\xa5'), "the image is damaged: no squashfs file system follows its runtime"},
      {"garbled tables", garbled_tables, "cannot be read"},
      {"garbled file content", garbled_data, "cannot be read", true},
      {"no AppRun", pack(tmp_ / "NoAppRun"), "the image is damaged: it holds no AppRun"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_image(image_, c.after_runtime);
    const Ended end = start({})->wait();
    EXPECT_TRUE(end.exited(1)) << how(end);
    const auto lines = c.past_mount ? after_fallback(end) : lines_of(end.err);
    ASSERT_EQ(lines.size(), 1u) << end.err;
    EXPECT_TRUE(lines[0].starts_with(std::string(kImageName) + ": the image is damaged: ")) << lines[0];
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
    EXPECT_FALSE(fs::exists(report_)) << "AppRun ran";
    expect_nothing_left();
  }
}

// A block of a file in the middle of the image that no decoder takes, read
// by AppRun through read(2) and through a mapping (as the launcher's own
// pages are read, where the failed read is a SIGBUS): one line from the
// runtime, which ends as AppRun did. An extracted run meets the block
// before AppRun starts.
TEST_P(Runtime, AFailedReadInsideTheImageIsSaidOnceAndTheRunEndsAsAppRunDid) {
  const fs::path dir = tmp_ / "BigDir";
  make_app_dir(dir);
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i)
    text += "line " + std::to_string(i * 7919 % 100003) + " of a big file\n";
  write_file(dir / "usr" / "share" / "big.txt", text, 0644);
  if (GetParam().packing != Packing::Zstd) GTEST_SKIP() << "the broken block is found by zstd's magic";
  std::string squashfs = squashfs_of(dir, tmp_.path());
  // The data's compressed blocks each start with zstd's magic; the one in the
  // middle is the big file's.
  const std::string magic("\x28\xb5\x2f\xfd", 4);
  const std::uint64_t data_end = le(squashfs, 64, 8);
  std::vector<std::size_t> blocks;
  for (std::size_t at = squashfs.find(magic, 96); at < data_end; at = squashfs.find(magic, at + 1))
    blocks.push_back(at);
  ASSERT_GE(blocks.size(), 8u);
  const std::size_t broken = blocks[blocks.size() / 2];
  std::fill_n(squashfs.begin() + static_cast<std::ptrdiff_t>(broken), std::min<std::size_t>(4096, data_end - broken),
              '\xa5');
  write_image(image_, squashfs);

  const struct {
    const char* how;
    std::vector<std::string> env;
    bool killed;  // by SIGBUS, else it reads on and exits with PROBE_EXIT
  } cases[] = {
      {"read", {"PROBE_READ=usr/share/big.txt", "PROBE_EXIT=5"}, false},
      {"mapped", {"PROBE_READ=usr/share/big.txt", "PROBE_MAP=1", "PROBE_EXIT=5"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    fs::remove(report_);
    const Ended end = start({}, c.env)->wait();
    const auto lines = after_fallback(end);
    ASSERT_EQ(lines.size(), 1u) << end.err;
    if (mounted(GetParam())) {
      EXPECT_EQ(lines[0], std::string(kImageName) + ": the image is damaged: a part of its files cannot be read");
      EXPECT_TRUE(c.killed ? end.killed_by(SIGBUS) : end.exited(5)) << how(end);
      if (!c.killed) {
        EXPECT_NE(read_file(report_).find("\nread=Input/output error\n"), std::string::npos);
      }
    } else {
      EXPECT_EQ(lines[0], std::string(kImageName) +
                              ": the image is damaged: the content of \"usr/share/big.txt\" cannot be read");
      EXPECT_TRUE(end.exited(1)) << how(end);
      EXPECT_FALSE(fs::exists(report_)) << "AppRun ran";
    }
    expect_nothing_left();
  }
}

// A TMPDIR on a file system that runs no program (mounted noexec): a run
// from a copy names the folder and the way out before it writes a file; a
// mounted run does not need it.
TEST_P(Runtime, ATmpdirThatRunsNoProgramIsNamedWithTheWayOut) {
  const std::string owner = as_user(GetParam()) ? ",uid=65534,gid=65534" : "";
  const std::string script = "mount -t tmpfs -o noexec,mode=0700" + owner + " tmpfs \"$0\" && exec \"$@\"";
  around_ = {"unshare", "-m", "sh", "-c", script, tmpdir_.string()};
  const Ended end = start({}, {"PROBE_EXIT=3"})->wait();
  const auto lines = after_fallback(end);
  if (mounted(GetParam())) {
    EXPECT_TRUE(end.exited(3)) << how(end);
    EXPECT_EQ(lines, std::vector<std::string>{}) << end.err;
  } else {
    EXPECT_TRUE(end.exited(1)) << how(end);
    EXPECT_EQ(lines, std::vector<std::string>{std::string(kImageName) + ": cannot run the image from a copy in " +
                                              tmpdir_.string() +
                                              ": its file system does not let programs run (noexec); TMPDIR picks "
                                              "another folder"})
        << end.err;
    EXPECT_FALSE(fs::exists(report_)) << "AppRun ran";
  }
  expect_nothing_left();
}

// An AppRun the system will not start (here a script whose interpreter is
// missing): one line naming the folder it was in, from a mount or a copy,
// status 1, and nothing left.
TEST_P(Runtime, AnAppRunThatCannotStartIsSaidWithItsFolder) {
  const fs::path dir = tmp_ / "BadAppRun";
  make_app_dir(dir);
  fs::remove(dir / "AppRun");
  write_file(dir / "AppRun", "#!/nonexistent/interpreter\n", 0755);
  write_image(image_, pack(dir));
  const Ended end = start({})->wait();
  EXPECT_TRUE(end.exited(1)) << how(end);
  const auto lines = after_fallback(end);
  ASSERT_EQ(lines.size(), 1u) << end.err;
  const std::string before = std::string(kImageName) + ": cannot start AppRun in ";
  const std::string after = ": No such file or directory";
  ASSERT_TRUE(lines[0].starts_with(before) && lines[0].ends_with(after)) << lines[0];
  expect_appdir(lines[0].substr(before.size(), lines[0].size() - before.size() - after.size()));
  expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Ways, Runtime,
                         ::testing::Values(Way::MountedAsRoot, Way::MountedByAUser, Way::ExtractedWithoutFuse,
                                           Way::ExtractedWhenRefused, Way::ExtractedWhenAsked,
                                           Way::ExtractedByItsOption),
                         way_name);

// Each signal in turn, in one way only: passing them on is the same code
// whichever way AppRun gets its files.
class MountedRuntime : public Runtime {};

TEST_P(MountedRuntime, PassesOnEachSignalAnotherProcessSends) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR2, SIGALRM}) {
    SCOPED_TRACE(::strsignal(signal));
    fs::remove(report_);
    auto run = start({}, {"PROBE_WAIT=1", "PROBE_EXIT=4"});
    report(*run);
    ASSERT_TRUE(run->send(signal));
    const Ended end = run->wait();
    if (signal == SIGALRM) {
      // AppRun does not catch it: its death is the runtime's.
      EXPECT_TRUE(end.killed_by(SIGALRM)) << how(end);
    } else {
      EXPECT_TRUE(end.exited(4)) << how(end);
      EXPECT_EQ(read_file(report_.string() + ".signal"), "signal=" + std::to_string(signal) + "\n");
    }
    expect_nothing_left();
  }
}

// Ctrl-C at the terminal the image was started from: the kernel's SIGINT
// to the whole foreground group. Before AppRun exists it ends the start;
// once AppRun runs, AppRun has it from the kernel too, and handles it. A
// key the terminal sends before AppRun exists that does not end the start
// (Ctrl-\, as a Ctrl-C after the start's last look for a stop) reached the
// runtime alone, and goes on to AppRun as it starts: here its SIGQUIT ends
// AppRun before it has a handler, and the runtime by it.
TEST_P(MountedRuntime, CtrlCAtItsTerminalEndsTheStartOrReachesAppRun) {
  {
    SCOPED_TRACE("before AppRun starts");
    const Terminal terminal;
    HeldOpen hold(image_, HeldOpen::Of::File);
    if (!hold.why_not().empty()) GTEST_SKIP() << hold.why_not();
    auto run = start({}, {}, true, {}, terminal.name());
    const auto holding = hold.hold_for(run->pid(), kRunLimit);
    ASSERT_TRUE(holding) << holding.error();
    ASSERT_TRUE(terminal.interrupt());
    hold.release();
    const Ended end = run->wait();
    EXPECT_TRUE(end.killed_by(SIGINT)) << how(end);
    EXPECT_FALSE(fs::exists(report_)) << "AppRun started";
    expect_nothing_left();
  }
  {
    SCOPED_TRACE("Ctrl-\\ before AppRun starts");
    fs::remove(report_);
    const Terminal terminal;
    HeldOpen hold(image_, HeldOpen::Of::File);
    if (!hold.why_not().empty()) GTEST_SKIP() << hold.why_not();
    auto run = start({}, {"PROBE_EXIT=4"}, true, {}, terminal.name());
    const auto holding = hold.hold_for(run->pid(), kRunLimit);
    ASSERT_TRUE(holding) << holding.error();
    ASSERT_TRUE(terminal.quit());
    hold.release();
    const Ended end = run->wait();
    EXPECT_TRUE(end.killed_by(SIGQUIT)) << how(end);
    EXPECT_FALSE(fs::exists(report_)) << "AppRun ran on without the signal";
    expect_nothing_left();
  }
  {
    SCOPED_TRACE("once AppRun runs");
    fs::remove(report_);
    const Terminal terminal;
    auto run = start({}, {"PROBE_WAIT=1", "PROBE_EXIT=4"}, true, {}, terminal.name());
    report(*run);
    ASSERT_TRUE(terminal.interrupt());
    const Ended end = run->wait();
    EXPECT_TRUE(end.exited(4)) << how(end);
    EXPECT_EQ(read_file(report_.string() + ".signal"), "signal=" + std::to_string(SIGINT) + "\n");
    expect_nothing_left();
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, MountedRuntime, ::testing::Values(Way::MountedAsRoot), way_name);

// --appimage-mount, in the ways that mount and in those that cannot. It
// ends when interrupted, or when the mount is taken away from outside
// (signal 0 below), and then leaves nothing; killed with its whole group,
// its watcher takes the mount away.
class HeldMount : public Runtime {};

TEST_P(HeldMount, PrintsTheMountAndKeepsItUntilInterruptedThenTakesItAway) {
  const struct {
    int signal;
    bool whole_group;
  } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGQUIT, false}, {0, false}, {SIGKILL, true}};
  for (const auto& c : cases) {
    const int signal = c.signal;
    SCOPED_TRACE(signal == 0 ? "unmounted from outside"
                             : ::strsignal(signal) + std::string(c.whole_group ? " to its whole group" : ""));
    auto run = start({"--appimage-mount"}, {}, c.whole_group);
    if (!mounted(GetParam())) {
      const Ended end = run->wait();
      EXPECT_TRUE(end.exited(1)) << how(end);
      ASSERT_EQ(lines_of(end.err).size(), 1u) << end.err;
      EXPECT_NE(end.err.find("mount"), std::string::npos) << end.err;
      EXPECT_EQ(end.out, "");
      expect_nothing_left();
      return;
    }
    const auto said = poll_until("the mount's folder on standard output", kRunLimit, [&] {
      return read_file(run->out_path()).find('\n') != std::string::npos || !alive(run->pid());
    });
    ASSERT_TRUE(said) << said.error();
    const std::string out = read_file(run->out_path());
    const std::string folder = out.substr(0, out.find('\n'));
    EXPECT_EQ(out, folder + "\n");
    expect_appdir(folder);
    const auto mount = mount_of(run->pid(), folder);
    ASSERT_TRUE(mount) << "nothing mounted at " << folder;
    EXPECT_NE(mount->find(" ro,"), std::string::npos) << *mount;
    // A user's mount is that user's alone: only root's is read from here.
    if (GetParam() == Way::MountedAsRoot) {
      EXPECT_EQ(read_file(fs::path(folder) / "usr/share/note.txt"), "a note\n");
    }
    EXPECT_TRUE(alive(run->pid()));

    if (signal == 0) {
      tool_output({"nsenter", "-t", std::to_string(run->pid()), "-m", "umount", folder}, tmp_.path());
    } else {
      ASSERT_TRUE(c.whole_group ? run->send_group(signal) : run->send(signal));
    }
    const Ended end = run->wait(kGoneLimit);
    if (signal == SIGKILL) {
      EXPECT_TRUE(end.killed_by(SIGKILL)) << how(end);
      expect_nothing_left(kGoneLimit);
      continue;
    }
    EXPECT_TRUE(end.exited(0)) << how(end);
    EXPECT_EQ(end.err, "");
    expect_nothing_left();
  }
}

// A held mount whose wait for requests fails (here: a limit of one open
// file set on it from outside, below the two descriptors it waits on) can no
// longer tell a stop: the mount is taken down, and the runtime ends with
// status 1 and the reason.
class HeldMountAsRoot : public Runtime {};

TEST_P(HeldMountAsRoot, AWaitThatFailsTakesTheMountDownWithStatusOneAndTheReason) {
  auto run = start({"--appimage-mount"});
  const auto said = poll_until("the mount's folder on standard output", kRunLimit, [&] {
    return read_file(run->out_path()).find('\n') != std::string::npos || !alive(run->pid());
  });
  ASSERT_TRUE(said) << said.error();
  rlimit files{};
  ASSERT_EQ(::prlimit(run->pid(), RLIMIT_NOFILE, nullptr, &files), 0) << std::strerror(errno);
  files.rlim_cur = 1;
  ASSERT_EQ(::prlimit(run->pid(), RLIMIT_NOFILE, &files, nullptr), 0) << std::strerror(errno);
  // A signal that asks no stop, to wake its wait.
  ASSERT_TRUE(run->send(SIGUSR1));
  const Ended end = run->wait(kGoneLimit);
  EXPECT_TRUE(end.exited(1)) << how(end);
  EXPECT_EQ(lines_of(end.err),
            std::vector<std::string>{std::string(kImageName) +
                                     ": cannot wait for the mount's requests: " + std::strerror(EINVAL)})
      << end.err;
  expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Ways, HeldMountAsRoot, ::testing::Values(Way::MountedAsRoot), way_name);

// An AppRun of some MiB, as the launcher is: its file spans many of the
// pieces the runtime reads ahead, the last one short.
class LargeAppRun : public Runtime {
 protected:
  // The probe with a tail it never reads, part repeated text and part noise,
  // so that some blocks are compressed and some stored as they are.
  std::string make_large_app_run() {
    const fs::path probe = tmp_ / "AppDir" / "usr" / "bin" / "probe";
    std::string bytes = read_file(probe);
    std::mt19937 noise(7);
    constexpr std::string_view kText = "a line of text in the tail\n";
    for (std::size_t i = 0; bytes.size() < (12u << 20) + 12345; ++i)
      bytes += (i / 65536) % 3 == 2 ? static_cast<char>(noise()) : kText[i % kText.size()];
    write_file(probe, bytes, 0755);
    write_image(image_, pack(tmp_ / "AppDir"));
    return bytes;
  }
};

// As AppRun starts, the runtime puts its whole file into the kernel's cache
// (the probe itself touches only its first pages), byte for byte as packed.
// Mounted as root only: a user's mount is closed to every other user, the
// test among them.
class LargeAppRunAsRoot : public LargeAppRun {};

TEST_P(LargeAppRunAsRoot, ItsWholeFileIsInTheKernelsCacheAsPackedSoonAfterItStarts) {
  const std::string packed = make_large_app_run();
  auto run = start({}, {"PROBE_WAIT=1"});
  const fs::path file = fs::path(field(report(*run), "APPDIR")) / "usr" / "bin" / "probe";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  void* mapped = ::mmap(nullptr, packed.size(), PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in_cache((packed.size() + page - 1) / page);
  std::size_t cached = 0;
  // Asked before anything here reads the file: only the runtime can have put
  // the tail there.
  const auto whole = poll_until("AppRun's whole file in the kernel's cache", kGoneLimit, [&] {
    if (::mincore(mapped, packed.size(), in_cache.data()) != 0) return false;
    cached = static_cast<std::size_t>(
        std::count_if(in_cache.begin(), in_cache.end(), [](unsigned char c) { return c & 1; }));
    return cached == in_cache.size();
  });
  EXPECT_TRUE(whole) << cached << " of " << in_cache.size() << " pages";
  const std::string_view served(static_cast<const char*>(mapped), packed.size());
  const auto differs = std::mismatch(served.begin(), served.end(), packed.begin()).first;
  EXPECT_TRUE(differs == served.end()) << "the file differs from byte " << (differs - served.begin());
  ::munmap(mapped, packed.size());
  ::close(fd);
  ASSERT_TRUE(run->send(SIGTERM));
  const Ended end = run->wait();
  EXPECT_TRUE(end.exited(0)) << how(end);
  expect_nothing_left();
}

// Killed outright while it reads AppRun's file ahead, the runtime still
// ends, and its watcher takes the mount away: a thread of it that waits on
// a page the kernel is reading through the mount would otherwise keep the
// process, its connection and the watcher's pipe for ever. Whether the kill
// meets such a page is a race, so it runs a few times.
TEST_P(LargeAppRunAsRoot, KilledWhileItReadsAheadItStillEndsAndLeavesNothing) {
  make_large_app_run();
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    fs::remove(report_);
    auto run = start({}, {"PROBE_WAIT=1"});
    const pid_t app = app_pid(report(*run));
    ASSERT_GT(app, 0);
    ASSERT_TRUE(run->send(SIGKILL));
    const Ended end = run->wait(kGoneLimit);
    ASSERT_TRUE(end.killed_by(SIGKILL)) << how(end);
    const auto gone = poll_until("AppRun to end with the runtime", kGoneLimit, [&] { return !alive(app); });
    EXPECT_TRUE(gone) << gone.error();
    expect_nothing_left(kGoneLimit);
  }
}

// An AppRun that ends at once, most likely while its file is still being
// read ahead: the runtime ends with it and leaves nothing. Whether the
// reading is still going on is a race, so it runs a few times.
TEST_P(LargeAppRun, EndingAtOnceEndsTheRunAtOnce) {
  make_large_app_run();
  for (int i = 0; i < 5; ++i) {
    fs::remove(report_);
    const Ended end = start({}, {"PROBE_EXIT=3"})->wait();
    EXPECT_TRUE(end.exited(3)) << how(end);
    expect_nothing_left();
  }
}

// A stop that comes while the image is being mounted, before its folder is
// said: the mount goes and the runtime ends by that signal, as a start
// would; nothing is printed. The points held are those of the start's
// stop above: the helper's start for a user, the image's open for root.
TEST_P(MountingRuntime, AStopBeforeTheHeldMountIsReadyEndsItByThatSignal) {
  const fs::path helper = fs::exists("/usr/bin/fusermount3") ? "/usr/bin/fusermount3" : "/usr/bin/fusermount";
  if (as_user(GetParam()) && !fs::exists(helper)) GTEST_SKIP() << "no fusermount";
  const fs::path held = as_user(GetParam()) ? helper : image_;
  const HeldOpen::Of of = as_user(GetParam()) ? HeldOpen::Of::Exec : HeldOpen::Of::File;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    HeldOpen hold(held, of);
    if (!hold.why_not().empty()) GTEST_SKIP() << hold.why_not();
    auto run = start({"--appimage-mount"}, {}, true, {signal});
    const auto holding = hold.hold_for(run->pid(), kRunLimit);
    ASSERT_TRUE(holding) << holding.error();
    ASSERT_TRUE(run->send_group(signal));
    hold.release();
    const Ended end = run->wait();
    EXPECT_TRUE(end.killed_by(signal)) << how(end);
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(end.err, "");
    expect_nothing_left();
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, HeldMount,
                         ::testing::Values(Way::MountedAsRoot, Way::MountedByAUser, Way::ExtractedWithoutFuse,
                                           Way::ExtractedWhenRefused),
                         way_name);
INSTANTIATE_TEST_SUITE_P(Ways, LargeAppRunAsRoot, ::testing::Values(Way::MountedAsRoot), way_name);
INSTANTIATE_TEST_SUITE_P(Ways, LargeAppRun, ::testing::Values(Way::MountedAsRoot, Way::MountedByAUser), way_name);

// The shipped image's packing where its blocks are decoded: read through the
// mount (the kernel's requests, and the read-ahead over a large AppRun) and
// written out into a copy.
INSTANTIATE_TEST_SUITE_P(PackedAsShipped, Runtime,
                         ::testing::Values(Case(Way::MountedAsRoot, Packing::Shipped),
                                           Case(Way::ExtractedWhenAsked, Packing::Shipped)),
                         way_name);
INSTANTIATE_TEST_SUITE_P(PackedAsShipped, LargeAppRunAsRoot,
                         ::testing::Values(Case(Way::MountedAsRoot, Packing::Shipped)), way_name);
INSTANTIATE_TEST_SUITE_P(PackedAsShipped, LargeAppRun,
                         ::testing::Values(Case(Way::MountedAsRoot, Packing::Shipped),
                                           Case(Way::MountedByAUser, Packing::Shipped)),
                         way_name);

TEST(RuntimeForm, IsAStaticTypeTwoHeadThatFindsItsSquashfsAtItsEnd) {
  TempDir tmp("ov-appimage-form");
  make_app_dir(tmp / "AppDir");
  const fs::path image = tmp / kImageName;
  write_image(image, squashfs_of(tmp / "AppDir", tmp.path()));
  const std::string bytes = read_file(image);
  EXPECT_EQ(bytes.substr(0, 4),
            "\x7f"
            "ELF");
  EXPECT_EQ(bytes.substr(8, 3), std::string("AI\x02", 3));

  // Nothing for a loader to find: no interpreter, no dynamic section.
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, bytes.data() + header.e_phoff + i * header.e_phentsize, sizeof segment);
    EXPECT_NE(segment.p_type, static_cast<std::uint32_t>(PT_INTERP));
    EXPECT_NE(segment.p_type, static_cast<std::uint32_t>(PT_DYNAMIC));
  }

  Started asked({image.string(), "--appimage-offset"}, kToolEnv, tmp.path(), tmp / "offset");
  const Ended said = asked.wait();
  ASSERT_TRUE(said.exited(0)) << how(said);
  EXPECT_EQ(said.out, std::to_string(runtime_bytes().size()) + "\n");
  // A reader of the format agrees: the squashfs at that offset holds the AppDir.
  const std::string listing =
      tool_output({"unsquashfs", "-o", std::to_string(runtime_bytes().size()), "-l", image.string()}, tmp.path());
  for (const char* path : {"squashfs-root/AppRun", "squashfs-root/usr/bin/probe"})
    EXPECT_NE(listing.find(std::string(path) + "\n"), std::string::npos) << listing;
}

constexpr const char* kOwnOptions[] = {"--appimage-extract", "--appimage-extract-and-run", "--appimage-help",
                                       "--appimage-mount",   "--appimage-offset",          "--appimage-version"};

// The image's own options: a wrong one is refused in one line and nothing
// runs; one that is not first is AppRun's (above). Words of other runtimes
// are refused too: this one keeps no signature, update information or
// portable folders.
TEST(RuntimeOptions, UnknownOrMisusedOnesAreRefusedInOneLine) {
  TempDir tmp("ov-appimage-options");
  make_app_dir(tmp / "AppDir");
  const fs::path image = tmp / kImageName;
  write_image(image, squashfs_of(tmp / "AppDir", tmp.path()));
  const std::vector<std::vector<std::string>> wrong = {
      {"--appimage-signature"},       {"--appimage-updateinformation"}, {"--appimage-portable-home"},
      {"--appimage-portable-config"}, {"--appimage-mount", "x"},        {"--appimage-help", "x"},
      {"--appimage-version", "x"},    {"--appimage-offset", "x"},       {"--appimage-extract", "a", "b"}};
  for (const auto& args : wrong) {
    SCOPED_TRACE(args.front());
    std::vector<std::string> argv = {image.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const Ended end = Started(argv, {"PROBE_REPORT=" + (tmp / "report").string()}, tmp.path(), tmp / "options").wait();
    EXPECT_TRUE(end.exited(1)) << how(end);
    ASSERT_EQ(lines_of(end.err).size(), 1u) << end.err;
    EXPECT_TRUE(end.err.starts_with(std::string(kImageName) + ": ")) << end.err;
    EXPECT_NE(end.err.find(args.front()), std::string::npos) << end.err;
    if (args.size() == 1) {
      for (const char* own : kOwnOptions) EXPECT_NE(end.err.find(own), std::string::npos) << own << ": " << end.err;
    }
    EXPECT_FALSE(fs::exists(tmp / "report")) << "AppRun ran";
  }
}

// Help and the version answer with status 0 and need nothing of the image:
// this one holds no file system at all.
TEST(RuntimeOptions, HelpListsTheOptionsAndVersionSaysTheRuntimes) {
  TempDir tmp("ov-appimage-help");
  const fs::path image = tmp / kImageName;
  write_image(image, "");
  const Ended help = Started({image.string(), "--appimage-help"}, kToolEnv, tmp.path(), tmp / "help").wait();
  EXPECT_TRUE(help.exited(0)) << how(help);
  EXPECT_EQ(help.err, "");
  for (const char* own : kOwnOptions) EXPECT_NE(help.out.find("  " + std::string(own) + " "), std::string::npos) << own;
  const Ended version = Started({image.string(), "--appimage-version"}, kToolEnv, tmp.path(), tmp / "version").wait();
  EXPECT_TRUE(version.exited(0)) << how(version);
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.out, "AppImage runtime " OV_RUNTIME_VERSION ", type 2\n");
}

struct Entry {
  std::string path;
  mode_t mode;  // permission bits; 0 for a link
};

const std::vector<Entry> kAppDirEntries = {
    {"AppRun", 0},
    {"usr", 0755},
    {"usr/bin", 0755},
    {"usr/bin/probe", 0755},
    {"usr/share", 0755},
    {"usr/share/note.txt", 0640},
    {"usr/share/empty", 0750},
    {"usr/lib", 0755},
    {"usr/lib/locked", 0555},
    {"usr/lib/locked/inside.txt", 0444},
};

void expect_extracted(const fs::path& root, const fs::path& app_dir, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.path);
    struct stat st {
    }, source{};
    ASSERT_EQ(::lstat((root / e.path).c_str(), &st), 0) << "not extracted";
    ASSERT_EQ(::lstat((app_dir / e.path).c_str(), &source), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, source.st_mode & S_IFMT);
    if (S_ISLNK(st.st_mode)) {
      EXPECT_EQ(fs::read_symlink(root / e.path), fs::read_symlink(app_dir / e.path));
      continue;
    }
    EXPECT_EQ(st.st_mode & 07777, e.mode);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(read_file(root / e.path), read_file(app_dir / e.path));
      EXPECT_EQ(st.st_mtime, source.st_mtime);
    }
  }
}

TEST(RuntimeExtract, WritesTheFilesAsTheyAreIntoSquashfsRootAgainAndAgain) {
  TempDir tmp("ov-appimage-extract");
  make_app_dir(tmp / "AppDir");
  const fs::path image = tmp / kImageName;
  write_image(image, squashfs_of(tmp / "AppDir", tmp.path()));
  fs::create_directories(tmp / "here");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round == 0   ? "into a fresh folder"
                 : round == 1 ? "over a copy already there"
                              : "packed as shipped, into a fresh folder");
    if (round == 2) {
      write_image(image, squashfs_of(tmp / "AppDir", tmp.path(), {}, Packing::Shipped));
      fs::remove_all(tmp / "here" / "squashfs-root");
    }
    const Ended end = Started({image.string(), "--appimage-extract"}, kToolEnv, tmp / "here", tmp / "extract").wait();
    ASSERT_TRUE(end.exited(0)) << how(end);
    EXPECT_EQ(end.err, "");
    for (const Entry& e : kAppDirEntries)
      EXPECT_NE(end.out.find("squashfs-root/" + e.path + "\n"), std::string::npos) << e.path << " not listed";
    expect_extracted(tmp / "here" / "squashfs-root", tmp / "AppDir", kAppDirEntries);
  }

  // With a pattern: what matches, all below a folder that matches, and the
  // folders above it; nothing else.
  fs::create_directories(tmp / "some");
  const Ended some =
      Started({image.string(), "--appimage-extract", "usr/share/*"}, kToolEnv, tmp / "some", tmp / "some").wait();
  ASSERT_TRUE(some.exited(0)) << how(some);
  const fs::path root = tmp / "some" / "squashfs-root";
  expect_extracted(root, tmp / "AppDir", {{"usr/share/note.txt", 0640}, {"usr/share/empty", 0750}});
  for (const char* absent : {"AppRun", "usr/bin", "usr/lib"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / absent))) << absent;
}

// Ctrl-C during --appimage-extract stops it between files: the folder it
// made goes, one that was there before stays with what it held, and the
// runtime ends by the signal.
TEST(RuntimeExtract, AStopEndsItBetweenFilesByThatSignal) {
  if (::geteuid() != 0) GTEST_SKIP() << "holding a write needs root (a file system of its own, fanotify)";
  TempDir tmp("ov-appimage-stop");
  make_app_dir(tmp / "AppDir");
  const fs::path image = tmp / kImageName;
  write_image(image, squashfs_of(tmp / "AppDir", tmp.path()));
  const fs::path here = tmp / "here";
  fs::create_directories(here);
  // A file system of the test's own, so that nothing else opens files on it.
  ASSERT_EQ(::mount("tmpfs", here.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  const struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{here};
  for (const bool there_before : {false, true}) {
    SCOPED_TRACE(there_before ? "into a folder that was there" : "into a folder of its own");
    fs::remove_all(here / "squashfs-root");
    if (there_before) write_file(here / "squashfs-root" / "mine.txt", "the user's\n");
    HeldOpen hold(here, HeldOpen::Of::FilesOn);
    if (!hold.why_not().empty()) GTEST_SKIP() << hold.why_not();
    Started run({image.string(), "--appimage-extract"}, kToolEnv, here, tmp / "extract", true);
    const auto holding = hold.hold_for(run.pid(), kRunLimit);
    ASSERT_TRUE(holding) << holding.error();
    ASSERT_TRUE(run.send_group(SIGINT));
    hold.release();
    const Ended end = run.wait();
    EXPECT_TRUE(end.killed_by(SIGINT)) << how(end);
    EXPECT_LT(lines_of(end.out).size(), kAppDirEntries.size()) << "every file was written:\n" << end.out;
    if (there_before) {
      EXPECT_EQ(read_file(here / "squashfs-root" / "mine.txt"), "the user's\n");
    } else {
      EXPECT_FALSE(fs::exists(here / "squashfs-root")) << "the copy is left";
    }
  }
}

// What squashfs-root held before, where the image's own entries cannot
// replace it: a local error that names the path, never damage of the image,
// and what was there is kept.
TEST(RuntimeExtract, SomethingInSquashfsRootInTheWayIsNamedAsTheFolders) {
  TempDir tmp("ov-appimage-in-the-way");
  make_app_dir(tmp / "AppDir");
  const fs::path image = tmp / kImageName;
  write_image(image, squashfs_of(tmp / "AppDir", tmp.path()));
  const struct {
    const char* what;
    const char* kept;  // made before, below squashfs-root
    const char* says;
  } cases[] = {
      {"a folder where AppRun goes", "AppRun/kept.txt", "cannot write squashfs-root/AppRun: a folder is already there"},
      {"a file where a folder goes", "usr", "cannot write squashfs-root/usr: a file or a link is already there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path here = tmp / "here";
    fs::remove_all(here);
    write_file(here / "squashfs-root" / c.kept, "kept\n");
    const Ended end = Started({image.string(), "--appimage-extract"}, kToolEnv, here, tmp / "extract").wait();
    EXPECT_TRUE(end.exited(1)) << how(end);
    EXPECT_EQ(lines_of(end.err), std::vector<std::string>{std::string(kImageName) + ": " + c.says}) << end.err;
    EXPECT_EQ(read_file(here / "squashfs-root" / c.kept), "kept\n");
  }
}

// A crafted image whose names or links would carry a write out of the
// folder: refused with one line, and nothing is written outside.
TEST(RuntimeExtract, RefusesANameOrLinkThatWouldLeaveItsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "the extracted run's check reads a folder as root";
  TempDir tmp("ov-appimage-crafted");
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  const fs::path dir = tmp / "AppDir";
  write_file(dir / "AppRun", "#!/bin/sh\nexit 0\n", 0755);
  fs::create_symlink(outside, dir / "zA");
  write_file(dir / "zAxq", "x\n");
  write_file(dir / "zB" / "zC", "c\n");
  // Uncompressed tables, so the names can be rewritten in place.
  const std::string plain = squashfs_of(dir, tmp.path(), {"-noI", "-noD", "-noF", "-noX"});
  const auto renamed = [&](const std::string& from, const std::string& to) {
    std::string bytes = plain;
    const auto at = bytes.find(from);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(bytes.find(from, at + 1), std::string::npos) << from << " is not unique";
    return bytes.replace(at, from.size(), to);
  };
  const struct {
    const char* what;
    std::string squashfs;
    const char* says;
  } cases[] = {
      {"a name with a slash, through the link before it", renamed("zAxq", "zA/q"),
       "it holds a file named \"zA/q\", which would leave its folder"},
      {"a folder of the link's name after it", renamed("zB", "zA"), "a link or a file is in the way of folder zA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path image = tmp / kImageName;
    write_image(image, c.squashfs);
    const fs::path here = tmp / "here", tmpdir = tmp / "tmp";
    fs::remove_all(here);
    fs::remove_all(tmpdir);
    fs::create_directories(here);
    fs::create_directories(tmpdir);
    const Ended extracted = Started({image.string(), "--appimage-extract"}, kToolEnv, here, tmp / "extract").wait();
    const Ended ran =
        Started({image.string()}, {"APPIMAGE_EXTRACT_AND_RUN=1", "TMPDIR=" + tmpdir.string()}, here, tmp / "run")
            .wait();
    for (const Ended* end : {&extracted, &ran}) {
      EXPECT_TRUE(end->exited(1)) << how(*end);
      ASSERT_EQ(lines_of(end->err).size(), 1u) << end->err;
      EXPECT_NE(end->err.find(c.says), std::string::npos) << end->err;
    }
    EXPECT_TRUE(fs::is_empty(outside)) << "written through the link";
    EXPECT_TRUE(fs::is_empty(tmpdir)) << "the extracted copy is left";
  }
}

}  // namespace
}  // namespace ov::test
