#include "exfat_disk.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "child_process.h"

extern char** environ;

namespace ov::test {

namespace fs = std::filesystem;

namespace {

// How long one tool may take; mkfs and a FUSE mount take well under a
// second on an idle machine.
constexpr std::chrono::seconds kToolLimit{30};
constexpr std::uintmax_t kImageBytes = 32u << 20;
constexpr long kFuseMagic = 0x65735546;

std::optional<fs::path> find_tool(const char* name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

struct ToolRun {
  bool ok = false;
  std::string output;  // standard output and error together
};

// Runs the tool with nothing of this process's open files but its own
// output file: a FUSE daemon that kept the test's standard output open would
// keep CTest waiting for it.
ToolRun run_tool(const fs::path& program, std::vector<std::string> args, const fs::path& output_file) {
  ToolRun run;
  std::string program_text = program.string();
  std::vector<char*> argv{program_text.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    run.output = program_text + " could not start: " + std::strerror(rc);
    return run;
  }
  auto status = wait_for_pid(pid, program_text, kToolLimit);
  run.output = read_file(output_file);
  if (!status) {
    run.output = status.error().text + "\n" + run.output;
    return run;
  }
  run.ok = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  if (!run.ok) run.output = program_text + " failed: " + run.output;
  return run;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

ExfatDisk::ExfatDisk() {
  if (::geteuid() != 0) {
    why_not_ = "mounting an exFAT disk through a loop device needs root";
    return;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why_not_ = "no /dev/fuse to mount an exFAT disk through";
    return;
  }
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
    why_not_ = "no loop device (/dev/loop-control) to hold an exFAT disk";
    return;
  }
  const auto mkfs = find_tool("mkfs.exfat");
  const auto losetup = find_tool("losetup");
  const auto mount = find_tool("mount.exfat-fuse");
  if (!mkfs || !losetup || !mount) {
    why_not_ = "mkfs.exfat, losetup or mount.exfat-fuse is missing (packages exfatprogs, exfat-fuse)";
    return;
  }
  const fs::path image = scratch_ / "disk.img";
  const fs::path log = scratch_ / "tool.log";
  {
    std::error_code ec;
    write_file(image, "");
    fs::resize_file(image, kImageBytes, ec);
    if (ec) {
      why_not_ = "no room for an exFAT image: " + ec.message();
      return;
    }
  }
  if (auto made = run_tool(*mkfs, {image.string()}, log); !made.ok) {
    why_not_ = made.output;
    return;
  }
  // losetup retries itself when another test takes the free device first.
  auto attached = run_tool(*losetup, {"--find", "--show", image.string()}, log);
  if (!attached.ok) {
    why_not_ = attached.output;
    return;
  }
  loop_device_ = trimmed(attached.output);
  const fs::path mount_point = scratch_ / "mnt";
  fs::create_directory(mount_point);
  if (auto mounted = run_tool(*mount, {loop_device_, mount_point.string()}, log); !mounted.ok) {
    why_not_ = mounted.output;
    return;
  }
  struct statfs st {};
  if (::statfs(mount_point.c_str(), &st) != 0 || st.f_type != kFuseMagic) {
    why_not_ = "mount.exfat-fuse ended well but " + mount_point.string() + " is no FUSE mount";
    return;
  }
  mounted_ = mount_point;
}

ExfatDisk::~ExfatDisk() {
  const fs::path log = scratch_ / "tool.log";
  const fs::path mount_point = scratch_ / "mnt";
  struct statfs st {};
  if (::statfs(mount_point.c_str(), &st) == 0 && st.f_type == kFuseMagic) {
    if (const auto umount = find_tool("umount")) {
      // Lazily when busy (a test that failed half-way may hold a file
      // open), so that removing the scratch folder never reaches into it.
      if (!run_tool(*umount, {mount_point.string()}, log).ok)
        (void)run_tool(*umount, {"-l", mount_point.string()}, log);
    }
  }
  if (!loop_device_.empty())
    if (const auto losetup = find_tool("losetup")) (void)run_tool(*losetup, {"-d", loop_device_}, log);
}

}  // namespace ov::test
