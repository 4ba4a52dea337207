#include "appimage/start.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "appimage/extract.h"
#include "appimage/fuse_server.h"
#include "appimage/mount.h"
#include "appimage/watcher.h"
#include "base/try.h"

namespace ov::appimage {

namespace {

// A new private folder in the folder the variable names, when it names an
// absolute one that no other user could tamper with, else in /tmp.
Result<PrivateFolder> private_folder(const char* variable, std::string_view prefix) {
  const char* named = std::getenv(variable);
  if (named != nullptr && named[0] == '/')
    if (auto made = make_private_folder(named, prefix)) return made;
  return make_private_folder("/tmp", prefix);
}

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The mount folder and its watcher, taken down in order whichever way the
// run ends: the connection first (so nothing waits on a server that no
// longer answers), then the mount, then the folder, then the watcher. Each
// where the folder as made is, so that nothing put at its path is touched.
class MountedFolder {
 public:
  MountedFolder(PrivateFolder folder, Mounter mounter, Watcher watcher)
      : folder_(std::move(folder)), mounter_(std::move(mounter)), watcher_(std::move(watcher)) {}
  MountedFolder(const MountedFolder&) = delete;
  MountedFolder& operator=(const MountedFolder&) = delete;
  ~MountedFolder() {
    server.reset();
    const std::string at = where_now(folder_);
    if (mounted) {
      if (auto unmounting = start_unmount(mounter_, at); unmounting && *unmounting) wait_process(**unmounting);
    }
    // Gone already: another start took it away as a dead mount, in the
    // moment between this run's connection ending and its unmount.
    if (::rmdir(at.c_str()) != 0 && errno != ENOENT && mounted) say("the mount at " + at + " could not be removed");
    watcher_.stand_down();
  }

  const PrivateFolder& folder() const { return folder_; }
  const std::string& path() const { return folder_.path; }
  const Mounter& mounter() const { return mounter_; }

  bool mounted = false;
  std::optional<FuseServer> server;

 private:
  PrivateFolder folder_;
  Mounter mounter_;
  Watcher watcher_;
};

// The folders mounts are made in, as the mount table names them.
std::vector<std::string> mount_parents() {
  std::vector<std::string> parents;
  for (const char* named : {static_cast<const char*>(std::getenv("XDG_RUNTIME_DIR")), "/tmp"}) {
    if (named == nullptr || named[0] != '/') continue;
    char resolved[PATH_MAX];
    // Only where no other user could have put a mount point of their own.
    if (::realpath(named, resolved) != nullptr && private_to_us(resolved)) parents.emplace_back(resolved);
  }
  return parents;
}

// The image mounted at a new private folder for `use`, and taken down once
// it returns.
template <typename Use>
Result<int> with_mount(const Image& image, const Squashfs& files, Use use) {
  Mounter mounter = OV_TRY(find_mounter());
  // A stop asked while the dead mounts of earlier starts went ends the start
  // before anything is made.
  OV_TRY(unless_stopped());
  PrivateFolder folder = OV_TRY(private_folder("XDG_RUNTIME_DIR", ".mount_"));
  auto watcher = Watcher::start(folder.path, Watcher::Undo::Unmount, mounter);
  if (!watcher) {
    ::rmdir(folder.path.c_str());
    return std::unexpected(std::move(watcher).error());
  }
  MountedFolder mount(std::move(folder), std::move(mounter), std::move(*watcher));
  Fd device = OV_TRY(mount_fuse(mount.mounter(), mount.folder(), image.path));
  mount.mounted = true;
  // Once mounted on, the folder cannot be moved; before, it could have been,
  // and its path would lead AppRun elsewhere.
  if (!still_at_its_path(mount.folder(), true))
    return fail(RuntimeError::Kind::System, "the folder " + mount.path() +
                                                " was moved or replaced before the image was mounted on it; "
                                                "nothing is run from it");
  OV_TRY(unless_stopped());
  mount.server = OV_TRY(FuseServer::start(files, std::move(device)));
  return use(mount);
}

bool asks_to_stop(std::uint32_t signal) {
  return signal == SIGINT || signal == SIGTERM || signal == SIGHUP || signal == SIGQUIT;
}

// Only the runtime's own loop: no AppRun to pass signals to or wait for.
// A loop that can no longer wait cannot tell a stop from a request: the
// mount is taken down, and that is an error.
Result<void> serve_until_stopped(Signals& signals, FuseServer& server) {
  for (;;) {
    pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {server.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return fail_errno("cannot wait for the mount's requests", errno);
    while (const auto signal = signals.next())
      if (asks_to_stop(signal->ssi_signo)) return {};
    if (fds[1].revents != 0 && !server.serve_one()) return {};
  }
}

}  // namespace

void remove_dead_mounts() {
  if (auto mounter = find_mounter()) remove_dead_mounts(*mounter, mount_parents());
}

Result<int> run_mounted(const Image& image, const Squashfs& files, AppStart start, Signals& signals) {
  return with_mount(image, files, [&](MountedFolder& mount) {
    start.appdir = mount.path();
    return run_app(start, signals, &*mount.server);
  });
}

Result<int> hold_mounted(const Image& image, const Squashfs& files, Signals& signals) {
  std::string folder;
  OV_TRY(with_mount(image, files, [&](MountedFolder& mount) -> Result<int> {
    folder = mount.path();
    // Until the folder is said, a stop still ends the start as any other
    // (by its signal, the mount gone); from here on it is the way to end.
    OV_TRY(unless_stopped());
    std::printf("%s\n", folder.c_str());
    std::fflush(stdout);
    OV_TRY(serve_until_stopped(signals, *mount.server));
    return 0;
  }));
  // The folder goes only once nothing is mounted on it; the line saying it
  // could not was said as it was taken down.
  return ::access(folder.c_str(), F_OK) == 0 ? 1 : 0;
}

Result<int> run_extracted(const Squashfs& files, AppStart start, Signals& signals) {
  const PrivateFolder folder = OV_TRY(private_folder("TMPDIR", ".extract_"));
  const std::string& path = folder.path;
  // Found before a single file is written: AppRun could not start there.
  if (!runs_programs(path)) {
    ::rmdir(path.c_str());
    return fail(RuntimeError::Kind::System, "cannot run the image from a copy in " + parent_of(path) +
                                                ": its file system does not let programs run (noexec); "
                                                "TMPDIR picks another folder");
  }
  auto watcher = Watcher::start(path, Watcher::Undo::RemoveCopy, Mounter{});
  if (!watcher) {
    remove_tree(path);
    return std::unexpected(std::move(watcher).error());
  }
  auto ran = [&]() -> Result<int> {
    // Into the folder as made, whatever its path leads to.
    Fd into = OV_TRY(open_at(folder.made.get(), ".", O_RDONLY | O_DIRECTORY));
    OV_TRY(extract(files, into.get()));
    // AppRun starts by the path, which must still lead to this copy.
    if (!still_at_its_path(folder, false))
      return fail(
          RuntimeError::Kind::System,
          "the copy at " + path + " was moved or replaced before AppRun could start from it; it is not started");
    start.appdir = path;
    return run_app(start, signals, nullptr);
  }();
  remove_tree(where_now(folder));
  watcher->stand_down();
  return ran;
}

}  // namespace ov::appimage
