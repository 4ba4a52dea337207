#include "appimage/mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

Result<Fd> mount_as_root(const std::string& folder, const std::string& image_path) {
  auto device = open_file("/dev/fuse", O_RDWR);
  if (!device) return refused(device.error().detail);
  const std::string options = "fd=" + std::to_string(device->get()) +
                              ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                              ",group_id=" + std::to_string(::getgid());
  const std::string type = std::string("fuse.") + kSubtype;
  if (::mount(source_name(image_path).c_str(), folder.c_str(), type.c_str(), MS_RDONLY | MS_NOSUID | MS_NODEV,
              options.c_str()) != 0)
    return refused(std::string("mount: ") + std::strerror(errno));
  return std::move(*device);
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

}  // namespace

Result<Mounter> find_mounter() {
  struct stat st {};
  if (::stat("/dev/fuse", &st) != 0)
    return fail(RuntimeError::Kind::NoFuse, std::string("/dev/fuse: ") + std::strerror(errno));
  if (!S_ISCHR(st.st_mode)) return fail(RuntimeError::Kind::NoFuse, "/dev/fuse is not a device");
  if (::geteuid() == 0) return Mounter{true, {}};
  for (const char* helper : {"fusermount3", "fusermount"})
    if (auto found = find_program(helper)) return Mounter{false, *found};
  return fail(RuntimeError::Kind::NoFuse, "neither fusermount3 nor fusermount is installed");
}

Result<Fd> mount_fuse(const Mounter& mounter, const std::string& folder, const std::string& image_path) {
  if (mounter.as_root) return mount_as_root(folder, image_path);
  return mount_through_helper(mounter.fusermount, folder, image_path);
}

Result<std::optional<pid_t>> start_unmount(const Mounter& mounter, const std::string& folder) {
  if (mounter.as_root) {
    // EINVAL: nothing is mounted there (any more).
    if (::umount2(folder.c_str(), MNT_DETACH) != 0 && errno != EINVAL)
      return fail_errno("cannot unmount " + folder, errno);
    return std::optional<pid_t>();
  }
  Command command;
  command.program = mounter.fusermount;
  command.argv = {mounter.fusermount, "-u", "-z", "--", folder};
  command.quiet = true;
  return std::optional<pid_t>(OV_TRY(start_process(command)));
}

}  // namespace ov::appimage
