// The runtime as the machines of players run it, on small images made here
// (a stand-in AppRun that reports what it was given): its form, its run
// mounted as root, mounted by a user through the host's fusermount, and
// extracted (when /dev/fuse is hidden, when a user's mount is refused, and
// when asked), each with the four variables, the arguments, the status,
// signals passed on and nothing left afterwards, also when AppRun or the
// runtime itself is killed; damaged images; extraction and its refusals;
// its own options. Every wait has a limit.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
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
  Started(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd,
          const fs::path& streams)
      : out_(streams.string() + ".out"), err_(streams.string() + ".err") {
    auto pid = fork_alone("starting " + argv.front());
    if (!pid) {
      ADD_FAILURE() << pid.error();
      return;
    }
    if (*pid == 0) exec(argv, env, cwd);
    pid_ = *pid;
  }
  ~Started() {
    if (pid_ > 0) (void)kill_and_reap(pid_, "a program the test started");
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  pid_t pid() const { return pid_; }
  // kill(2) to the program; never to a pid of -1 or 0 (everything, the
  // test's group) when the start failed.
  bool send(int signal) const { return pid_ > 0 && ::kill(pid_, signal) == 0; }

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
  [[noreturn]] void exec(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const fs::path& cwd) {
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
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

std::string squashfs_of(const fs::path& dir, const fs::path& scratch, const std::vector<std::string>& more = {}) {
  const fs::path out = scratch / "fs.squashfs";
  std::vector<std::string> argv = {"mksquashfs", dir.string(), out.string(), "-comp",  "zstd",        "-b",
                                   "128K",       "-noappend",  "-all-root",  "-quiet", "-no-progress"};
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

std::string way_name(const ::testing::TestParamInfo<Way>& info) {
  switch (info.param) {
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

bool mounted(Way way) { return way == Way::MountedAsRoot || way == Way::MountedByAUser; }
bool as_user(Way way) { return way == Way::MountedByAUser || way == Way::ExtractedWhenRefused; }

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

class Runtime : public ::testing::TestWithParam<Way> {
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
    squashfs_ = squashfs_of(tmp_ / "AppDir", tmp_.path());
    write_image(image_, squashfs_);
  }

  // The runtime started from work/ as "../app/test.AppImage" ARGS, the way
  // the test's parameter has it.
  std::unique_ptr<Started> start(const std::vector<std::string>& args, const std::vector<std::string>& more_env = {}) {
    std::vector<std::string> argv;
    switch (GetParam()) {
      case Way::MountedByAUser:
        argv = {"unshare", "-m", "sh", "-c", user_fuse_script(fuse_), dev_.string()};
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
    argv.push_back(argv0_);
    if (GetParam() == Way::ExtractedByItsOption) argv.push_back("--appimage-extract-and-run");
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + home_.string(),
                                    "XDG_RUNTIME_DIR=" + run_.string(), "TMPDIR=" + tmpdir_.string(),
                                    "PROBE_REPORT=" + report_.string()};
    if (GetParam() == Way::ExtractedWhenAsked) env.push_back("APPIMAGE_EXTRACT_AND_RUN=1");
    env.insert(env.end(), more_env.begin(), more_env.end());
    return std::make_unique<Started>(argv, env, work_, tmp_ / ("run" + std::to_string(++runs_)));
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

  // This process's mounts below the test's runtime folder.
  int mounts_below_run() const {
    std::ifstream table("/proc/self/mountinfo");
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

  ASSERT_TRUE(run->send(SIGUSR1));
  const Ended end = run->wait();
  EXPECT_TRUE(end.exited(7)) << how(end);
  EXPECT_EQ(read_file(report_.string() + ".signal"), "signal=" + std::to_string(SIGUSR1) + "\n");
  EXPECT_EQ(end.err, "");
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

TEST_P(Runtime, KilledItselfItTakesAppRunAndTheMountAlong) {
  auto run = start({}, {"PROBE_WAIT=1"});
  const pid_t app = app_pid(report(*run));
  ASSERT_GT(app, 0);
  ASSERT_TRUE(run->send(SIGKILL));
  const Ended end = run->wait();
  EXPECT_TRUE(end.killed_by(SIGKILL)) << how(end);
  const auto gone = poll_until("AppRun to end with the runtime", kGoneLimit, [&] { return !alive(app); });
  EXPECT_TRUE(gone) << gone.error();
  expect_nothing_left(kGoneLimit);
}

// Damage found before anything is made: one line, status 1, nothing left,
// whichever way the run would have gone.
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
  } cases[] = {
      {"cut short", image.substr(0, image.size() / 2), "the image is damaged: it is cut short: its file system needs"},
      {"nothing after the runtime", "", "the image is damaged: it holds no file system after its runtime"},
      {"no squashfs", std::string(8192, '\xa5'), "the image is damaged: no squashfs file system follows its runtime"},
      {"garbled tables", garbled_tables, "cannot be read"},
      {"garbled file content", garbled_data, "cannot be read"},
      {"no AppRun", squashfs_of(tmp_ / "NoAppRun", tmp_.path()), "the image is damaged: it holds no AppRun"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_image(image_, c.after_runtime);
    const Ended end = start({})->wait();
    EXPECT_TRUE(end.exited(1)) << how(end);
    const auto lines = lines_of(end.err);
    ASSERT_EQ(lines.size(), 1u) << end.err;
    EXPECT_TRUE(lines[0].starts_with(std::string(kImageName) + ": the image is damaged: ")) << lines[0];
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
    EXPECT_FALSE(fs::exists(report_)) << "AppRun ran";
    expect_nothing_left();
  }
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

INSTANTIATE_TEST_SUITE_P(Ways, MountedRuntime, ::testing::Values(Way::MountedAsRoot), way_name);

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
    write_image(image_, squashfs_of(tmp_ / "AppDir", tmp_.path()));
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

INSTANTIATE_TEST_SUITE_P(Ways, LargeAppRunAsRoot, ::testing::Values(Way::MountedAsRoot), way_name);
INSTANTIATE_TEST_SUITE_P(Ways, LargeAppRun, ::testing::Values(Way::MountedAsRoot, Way::MountedByAUser), way_name);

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

// The image's own options: a wrong one is refused in one line and nothing
// runs; one that is not first is AppRun's (above).
TEST(RuntimeOptions, UnknownOrMisusedOnesAreRefusedInOneLine) {
  TempDir tmp("ov-appimage-options");
  make_app_dir(tmp / "AppDir");
  const fs::path image = tmp / kImageName;
  write_image(image, squashfs_of(tmp / "AppDir", tmp.path()));
  const std::vector<std::vector<std::string>> wrong = {
      {"--appimage-mount"}, {"--appimage-help"}, {"--appimage-offset", "x"}, {"--appimage-extract", "a", "b"}};
  for (const auto& args : wrong) {
    SCOPED_TRACE(args.front());
    std::vector<std::string> argv = {image.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const Ended end = Started(argv, {"PROBE_REPORT=" + (tmp / "report").string()}, tmp.path(), tmp / "options").wait();
    EXPECT_TRUE(end.exited(1)) << how(end);
    ASSERT_EQ(lines_of(end.err).size(), 1u) << end.err;
    EXPECT_TRUE(end.err.starts_with(std::string(kImageName) + ": ")) << end.err;
    EXPECT_NE(end.err.find(args.front()), std::string::npos) << end.err;
    EXPECT_FALSE(fs::exists(tmp / "report")) << "AppRun ran";
  }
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
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "into a fresh folder" : "over a copy already there");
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
