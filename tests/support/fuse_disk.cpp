#include "fuse_disk.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "bounded_wait.h"
#include "deadline.h"
#include "launch/process.h"

namespace ov::test {

namespace fs = std::filesystem;

namespace {

// How long one tool may take; mkfs and a FUSE mount take well under a
// second on an idle machine.
constexpr std::chrono::seconds kToolLimit{30};
constexpr long kFuseMagic = 0x65735546;

// What makes and mounts one kind of disk.
struct DiskTools {
  const char* label;
  const char* mkfs;
  std::vector<std::string> mkfs_args;  // before the image
  const char* mount;
  std::vector<std::string> mount_args;  // after the device and the mount point
  const char* packages;
};

DiskTools tools_of(DiskKind kind) {
  switch (kind) {
    case DiskKind::Exfat:
      return {"exFAT", "mkfs.exfat", {}, "mount.exfat-fuse", {}, "exfatprogs, exfat-fuse"};
    case DiskKind::Fat:
      return {"FAT", "mkfs.vfat", {}, "fusefat", {"-o", "rw+"}, "dosfstools, fusefat"};
    case DiskKind::Fat32SmallClusters:
      return {"FAT32", "mkfs.vfat", {"-F", "32", "-s", "1"}, "fusefat", {"-o", "rw+"}, "dosfstools, fusefat"};
  }
  return tools_of(DiskKind::Exfat);
}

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

// What the process has open; nothing once it has ended, even as a zombie,
// whose descriptors are all closed.
std::vector<fs::path> open_files(pid_t pid) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    if (fs::path target = fs::read_symlink(it->path(), link_ec); !link_ec) files.push_back(std::move(target));
  }
  return files;
}

bool holds(pid_t pid, const fs::path& file) {
  const auto files = open_files(pid);
  return std::find(files.begin(), files.end(), file) != files.end();
}

// The FUSE driver, which the mount tool forked and left running: the process
// that has both the device and /dev/fuse open. Another test's losetup may
// hold the device a moment too, when it tried that free device first and
// lost it to ours.
std::optional<pid_t> driver_of(const std::string& device) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (holds(pid, device) && holds(pid, "/dev/fuse")) return pid;
  }
  return std::nullopt;
}

// A field of the kernel's mount table, whose spaces, tabs, newlines and
// backslashes are written as three octal digits after a backslash.
std::string unescaped_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto octal = [&](std::size_t k) { return field[k] >= '0' && field[k] <= '7'; };
      if (octal(i + 1) && octal(i + 2) && octal(i + 3)) {
        out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Whether a FUSE file system is mounted at the folder, read from the mount
// table rather than asked of the file system itself: a statfs there waits
// on the driver, which may have stopped answering.
bool fuse_mounted_at(const fs::path& folder) {
  // "source mount-point type options 0 0", a line each.
  std::istringstream table(read_file("/proc/self/mounts"));
  std::string source, target, type, rest;
  while (table >> source >> target >> type && std::getline(table, rest))
    if (type.starts_with("fuse") && unescaped_mount_field(target) == folder.string()) return true;
  return false;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

FuseDisk::FuseDisk(DiskKind kind, std::uintmax_t image_bytes, fs::path mount_at)
    : mount_point_(mount_at.empty() ? scratch_ / "mnt" : std::move(mount_at)) {
  const DiskTools tools = tools_of(kind);
  const std::string label = tools.label;
  if (::geteuid() != 0) {
    why_not_ = "mounting a " + label + " disk through a loop device needs root";
    return;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why_not_ = "no /dev/fuse to mount a " + label + " disk through";
    return;
  }
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
    why_not_ = "no loop device (/dev/loop-control) to hold a " + label + " disk";
    return;
  }
  const auto mkfs = find_tool(tools.mkfs);
  const auto losetup = find_tool("losetup");
  const auto mount = find_tool(tools.mount);
  if (!mkfs || !losetup || !mount) {
    why_not_ =
        std::string(tools.mkfs) + ", losetup or " + tools.mount + " is missing (packages " + tools.packages + ")";
    return;
  }
  const fs::path image = scratch_ / "disk.img";
  const fs::path log = scratch_ / "tool.log";
  {
    std::error_code ec;
    write_file(image, "");
    fs::resize_file(image, image_bytes, ec);
    if (ec) {
      why_not_ = "no room for a " + label + " image: " + ec.message();
      return;
    }
  }
  std::vector<std::string> mkfs_args = tools.mkfs_args;
  mkfs_args.push_back(image.string());
  if (auto made = run_tool(*mkfs, mkfs_args, log); !made.ok) {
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
  fs::create_directory(mount_point_);
  {
    // As the mount table will name it, which unmounting looks it up by.
    std::error_code ec;
    if (fs::path canonical = fs::canonical(mount_point_, ec); !ec) mount_point_ = std::move(canonical);
  }
  const fs::path& mount_point = mount_point_;
  std::vector<std::string> mount_args = {loop_device_, mount_point.string()};
  mount_args.insert(mount_args.end(), tools.mount_args.begin(), tools.mount_args.end());
  if (auto mounted = run_tool(*mount, mount_args, log); !mounted.ok) {
    why_not_ = mounted.output;
    return;
  }
  struct statfs st {};
  if (::statfs(mount_point.c_str(), &st) != 0 || st.f_type != kFuseMagic) {
    why_not_ = std::string(tools.mount) + " ended well but " + mount_point.string() + " is no FUSE mount";
    return;
  }
  mounted_ = mount_point;
  const auto driver = driver_of(loop_device_);
  if (!driver) {
    (void)unmount();
    why_not_ = std::string(tools.mount) + " mounted " + loop_device_ + " but no FUSE driver holds it";
    return;
  }
  driver_ = *driver;
}

ov::expected<void, std::string> FuseDisk::unmount() {
  const fs::path log = scratch_ / "tool.log";
  mounted_.clear();
  const pid_t driver = std::exchange(driver_, -1);
  if (fuse_mounted_at(mount_point_)) {
    const auto umount = find_tool("umount");
    if (!umount) return ov::unexpected(std::string("umount is missing (package mount)"));
    // The mount point is canonical already: umount would otherwise stat it,
    // which waits on the driver.
    if (auto done = run_tool(*umount, {"--no-canonicalize", mount_point_.string()}, log); !done.ok) {
      // Lazily when busy (a test that failed half-way may hold a file open),
      // so that removing the scratch folder never reaches into it.
      (void)run_tool(*umount, {"--no-canonicalize", "-l", mount_point_.string()}, log);
      return ov::unexpected(done.output);
    }
  }
  // umount returns once the kernel has let go of the mount, but the driver
  // learns of it only then and writes its tables back to the device after.
  if (driver <= 0) return {};
  return poll_until(
      "the FUSE driver (pid " + std::to_string(driver) + ") to let go of " + loop_device_ + " after the unmount",
      kToolLimit, [&] { return !holds(driver, loop_device_); }, std::chrono::milliseconds(2));
}

FuseDisk::~FuseDisk() {
  const fs::path log = scratch_ / "tool.log";
  (void)unmount();
  if (!loop_device_.empty())
    if (const auto losetup = find_tool("losetup")) (void)run_tool(*losetup, {"-d", loop_device_}, log);
}

ov::expected<std::uint64_t, std::string> FuseDisk::unmount_and_count_lost_clusters() {
  if (mounted_.empty()) return ov::unexpected("no disk is mounted: " + why_not_);
  if (auto done = unmount(); !done)
    return ov::unexpected("the disk at " + mount_point_.string() + " could not be unmounted: " + done.error());
  const auto fsck = find_tool("fsck.vfat");
  if (!fsck) return ov::unexpected(std::string("fsck.vfat is missing (package dosfstools)"));
  // -n only reads; it exits 1 when it finds anything wrong, so the verdict
  // is read from what it prints: "Reclaimed 12 unused clusters (...)".
  const ToolRun run = run_tool(*fsck, {"-n", loop_device_}, scratch_ / "tool.log");
  const std::string_view out = run.output;
  if (out.find("fsck.fat") == std::string_view::npos) return ov::unexpected(run.output);
  const std::size_t at = out.find("Reclaimed ");
  if (at == std::string_view::npos) return std::uint64_t{0};
  std::uint64_t n = 0;
  for (std::size_t i = at + 10; i < out.size() && out[i] >= '0' && out[i] <= '9'; ++i) n = n * 10 + (out[i] - '0');
  return n;
}

bool disks_required() {
  const char* v = std::getenv("OV_REQUIRE_DISKS");
  return v && std::string_view(v) == "1";
}

bool fill_disk(const fs::path& folder, std::uintmax_t keep, const std::string& name) {
  struct statvfs v {};
  if (::statvfs(folder.c_str(), &v) != 0) return false;
  const std::uintmax_t free = static_cast<std::uintmax_t>(v.f_bavail) * v.f_frsize;
  std::uintmax_t left = free > keep ? free - keep : 0;
  const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::vector<char> zeros(1u << 20, 0);
  bool ok = true;
  while (ok && left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(left, zeros.size()));
    const ssize_t w = ::write(fd, zeros.data(), n);
    if (w < 0 && errno == ENOSPC) break;  // the file system's own records took the rest
    ok = w > 0;
    if (ok) left -= static_cast<std::uintmax_t>(w);
  }
  ok = ::fsync(fd) == 0 && ok;
  return ::close(fd) == 0 && ok;
}

}  // namespace ov::test
