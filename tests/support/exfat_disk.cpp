#include "exfat_disk.h"

#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include "bounded_wait.h"
#include "launch/process.h"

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

// Runs the tool through the launcher's own spawn, its output into the file
// and its input from nothing: a FUSE daemon that kept the test's standard
// output open would keep CTest waiting for it. The file's name reaches the
// shell as a variable, so no path is ever quoted into its command.
ToolRun run_tool(const fs::path& program, const std::vector<std::string>& args, const fs::path& output_file) {
  ProcessCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", R"(exec "$0" "$@" < /dev/null > "$OV_TOOL_OUTPUT" 2>&1)", program.string()};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"OV_TOOL_OUTPUT", output_file.string()}};
  command.null_stdio = true;
  ToolRun run;
  auto child = spawn_command(command);
  if (!child) {
    run.output = program.string() + " could not start: " + child.error().text();
    return run;
  }
  auto status = wait_for_child(*child, program.string(), kToolLimit);
  run.output = read_file(output_file);
  if (!status) {
    run.output = status.error() + "\n" + run.output;
    return run;
  }
  run.ok = status->exited() && status->code() == 0;
  if (!run.ok) run.output = program.string() + " failed: " + run.output;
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
