#include "appimage/mount.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "base/try.h"

namespace ov::appimage {

namespace {

constexpr const char* kSubtype = "appimage";

std::unexpected<RuntimeError> refused(std::string detail) {
  return fail(RuntimeError::Kind::MountRefused, std::move(detail));
}

// The image's path as the mount's source in the mount table; a comma or a
// backslash would end or escape the option list the helper parses.
std::string source_name(const std::string& image_path) {
  std::string name = image_path;
  for (char& c : name)
    if (c == ',' || c == '\\') c = '_';
  return name;
}

Result<Fd> mount_as_root(const PrivateFolder& folder, const std::string& image_path) {
  auto device = open_file("/dev/fuse", O_RDWR);
  if (!device) return refused(device.error().detail);
  const std::string options = "fd=" + std::to_string(device->get()) +
                              ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                              ",group_id=" + std::to_string(::getgid());
  const std::string type = std::string("fuse.") + kSubtype;
  const auto mount_on = [&](const std::string& point) {
    return ::mount(source_name(image_path).c_str(), point.c_str(), type.c_str(), MS_RDONLY | MS_NOSUID | MS_NODEV,
                   options.c_str()) == 0;
  };
  // The folder as made, not whatever its path leads to by now.
  const std::string made = "/proc/self/fd/" + std::to_string(folder.made.get());
  if (mount_on(made)) return std::move(*device);
  int err = errno;
  // A root without /proc: the path, in a parent no other user may write.
  if (err == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
    if (mount_on(folder.path)) return std::move(*device);
    err = errno;
  }
  return refused(std::string("mount: ") + std::strerror(err));
}

// The descriptor the helper passed, or an empty one when it ended without.
Fd receive_descriptor(int socket) {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = 0;
  do {
    n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return Fd();
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return Fd(fd);
  }
  return Fd();
}

// The helper's first line of complaint, read once it has closed its end.
std::string first_line(int pipe) {
  std::string text;
  char piece[512];
  for (;;) {
    const ssize_t n = ::read(pipe, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() < 4096) text.append(piece, static_cast<std::size_t>(n));
  }
  text = text.substr(0, text.find('\n'));
  return text;
}

std::string ended_how(int status) {
  if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
  return "signal " + std::to_string(WTERMSIG(status));
}

Result<Fd> mount_through_helper(const std::string& helper, const std::string& folder, const std::string& image_path) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail_errno("socketpair", errno);
  Fd ours(pair[0]), theirs(pair[1]);
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) return fail_errno("pipe", errno);
  Fd complaint(errors[0]), complaint_end(errors[1]);
  Command command;
  command.program = helper;
  command.argv = {helper, "-o", "ro,nosuid,nodev,fsname=" + source_name(image_path) + ",subtype=" + kSubtype, "--",
                  folder};
  command.set_env = {{"_FUSE_COMMFD", std::to_string(theirs.get())}};
  command.fds = {{theirs.get(), theirs.get()}, {complaint_end.get(), STDERR_FILENO}};
  const pid_t pid = OV_TRY(start_process(command));
  theirs.reset();
  complaint_end.reset();
  Fd device = receive_descriptor(ours.get());
  const std::string said = first_line(complaint.get());
  const int status = wait_process(pid);
  if (device) return device;
  return refused(said.empty() ? helper + " ended with " + ended_how(status) + " and no mount" : said);
}

// A mount table's path, its \ooo escapes (space, tab, newline, backslash)
// undone.
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto space = std::min(line.find(' '), line.size());
    if (space > 0) out.push_back(line.substr(0, space));
    line.remove_prefix(std::min(space + 1, line.size()));
  }
  return out;
}

struct ImageMount {
  std::string point;
  dev_t device;  // of its file system, as the table gives it
};

// This user's image mounts directly in one of the folders, as this
// process's mount table lists them.
std::vector<ImageMount> own_image_mounts(const std::vector<std::string>& parents) {
  std::vector<ImageMount> found;
  auto table = open_file("/proc/self/mountinfo", O_RDONLY);
  if (!table) return found;
  std::string text;
  char piece[8192];
  for (;;) {
    const ssize_t n = ::read(table->get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(piece, static_cast<std::size_t>(n));
  }
  const std::string type = std::string("fuse.") + kSubtype;
  const std::string owner = "user_id=" + std::to_string(::getuid());
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t end = std::min(text.find('\n', from), text.size());
    const auto f = words(std::string_view(text).substr(from, end - from));
    from = end + 1;
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER-OPTIONS
    const auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    if (f.size() < 5 || f.end() - dash < 4 || dash[1] != type) continue;
    const std::string super = "," + std::string(dash[3]) + ",";
    if (super.find("," + owner + ",") == std::string::npos) continue;
    const std::string point = unescaped(f[4]);
    const auto slash = point.rfind('/');
    if (slash == std::string::npos || !point.substr(slash + 1).starts_with(".mount_")) continue;
    const std::string parent = slash == 0 ? "/" : point.substr(0, slash);
    unsigned major_number = 0, minor_number = 0;
    if (std::sscanf(std::string(f[2]).c_str(), "%u:%u", &major_number, &minor_number) != 2) continue;
    if (std::find(parents.begin(), parents.end(), parent) != parents.end())
      found.push_back({point, makedev(major_number, minor_number)});
  }
  return found;
}

// Whether the root of the mount at the point is the file system the table
// gave, asked of the kernel alone: a dead mount's server cannot answer.
std::optional<Fd> root_of(const ImageMount& mount) {
  auto root = open_file(mount.point.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  struct statx st {};
  if (!root || ::statx(root->get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE, &st) != 0 ||
      makedev(st.stx_dev_major, st.stx_dev_minor) != mount.device)
    return std::nullopt;
  return std::move(*root);
}

// Whether the mount whose root is open answers "not connected": its server
// is gone. Asked in a child, so that a mount whose runtime is stopped
// (Ctrl-Z) and cannot answer holds up nobody: past a second it counts as
// alive.
bool disconnected(const Fd& root) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    struct stat st {};
    ::_exit(::fstat(root.get(), &st) != 0 && errno == ENOTCONN ? 1 : 0);
  }
  for (int waited_ms = 0; waited_ms < 1000; waited_ms += 5) {
    if (const auto status = poll_process(pid)) return WIFEXITED(*status) && WEXITSTATUS(*status) == 1;
    const timespec pause{0, 5'000'000};
    ::nanosleep(&pause, nullptr);
  }
  ::kill(pid, SIGKILL);
  wait_process(pid);
  return false;
}

}  // namespace

Result<Mounter> find_mounter() {
  struct stat st {};
  if (::stat("/dev/fuse", &st) != 0)
    return fail(RuntimeError::Kind::NoFuse, std::string("/dev/fuse: ") + std::strerror(errno));
  if (!S_ISCHR(st.st_mode)) return fail(RuntimeError::Kind::NoFuse, "/dev/fuse is not a device");
  if (::geteuid() == 0) return Mounter{true, {}};
  // The helpers find a user's mount in /etc/mtab to take it away, and a
  // user has no other way to: without one (bare containers, fresh roots)
  // the mount would outlive the run, so the image is extracted instead.
  if (auto mtab = open_file("/etc/mtab", O_RDONLY); !mtab)
    return fail(RuntimeError::Kind::NoFuse, "a user's mount could not be taken away here: " + mtab.error().detail);
  for (const char* helper : {"fusermount3", "fusermount"})
    if (auto found = find_program(helper)) return Mounter{false, *found};
  return fail(RuntimeError::Kind::NoFuse, "neither fusermount3 nor fusermount is installed");
}

Result<Fd> mount_fuse(const Mounter& mounter, const PrivateFolder& folder, const std::string& image_path) {
  if (mounter.as_root) return mount_as_root(folder, image_path);
  return mount_through_helper(mounter.fusermount, folder.path, image_path);
}

Result<std::optional<pid_t>> start_unmount(const Mounter& mounter, const std::string& folder) {
  if (mounter.as_root) {
    // EINVAL: nothing is mounted there (any more).
    if (::umount2(folder.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0 && errno != EINVAL && errno != ENOENT)
      return fail_errno("cannot unmount " + folder, errno);
    return std::optional<pid_t>();
  }
  Command command;
  command.program = mounter.fusermount;
  command.argv = {mounter.fusermount, "-u", "-z", "--", folder};
  command.quiet = true;
  return std::optional<pid_t>(OV_TRY(start_process(command)));
}

void remove_dead_mounts(const Mounter& mounter, const std::vector<std::string>& parents) {
  for (const ImageMount& mount : own_image_mounts(parents)) {
    if (stop_pending()) return;
    const auto root = root_of(mount);
    if (!root || !disconnected(*root)) continue;
    // Taken down by its path, which must lead to the mount examined still.
    if (!root_of(mount)) continue;
    if (auto unmounting = start_unmount(mounter, mount.point); unmounting && *unmounting) wait_process(**unmounting);
    ::rmdir(mount.point.c_str());
  }
}

}  // namespace ov::appimage
