// Mounting the image read-only at its private folder, and taking it down.
//
// As root the runtime makes the mount itself (mount(2) of a fuse file
// system on a descriptor of /dev/fuse). A user needs the host's setuid
// fusermount3 or fusermount: libfuse 3 knows only the first, and hosts with
// FUSE 2 (Debian's exFAT and FAT drivers need it) have only the second, so
// the runtime speaks their protocol itself: the helper mounts and hands the
// /dev/fuse descriptor back over a socket named by _FUSE_COMMFD. Both
// helpers speak it alike.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "appimage/runtime_error.h"
#include "appimage/system.h"

namespace ov::appimage {

// How this machine lets this process mount.
struct Mounter {
  bool as_root = false;
  std::string fusermount;  // the helper's path when not as root
};

// What there is to mount with; NoFuse when nothing (no /dev/fuse, or a user
// without either helper), and for a user where the mount could not be
// taken away again (no /etc/mtab): nothing is mounted that outlives a run.
Result<Mounter> find_mounter();

// Mounts a FUSE file system read-only (and nosuid, nodev) on `folder`; the
// /dev/fuse descriptor to serve it on, close-on-exec. MountRefused with the
// helper's or the kernel's reason when the mount did not happen. As root
// the mount is made on the folder as made, through its descriptor; the
// helper is given the path, which it resolves and checks itself as the
// user, in a parent where no other user can move the folder.
Result<Fd> mount_fuse(const Mounter& mounter, const PrivateFolder& folder, const std::string& image_path);

// Detaches the mount at `folder` lazily, so a file still open there cannot
// keep it, and never through a link put at its place. As root that is done on return (nothing comes back); otherwise
// fusermount -u -z runs as a child, whose pid comes back: the caller keeps
// serving the file system until that child ends.
Result<std::optional<pid_t>> start_unmount(const Mounter& mounter, const std::string& folder);

// Takes away this user's dead image mounts at <parent>/.mount_* for each of
// the folders: those whose runtime was killed along with its watcher (a
// kill of a whole cgroup reaches both), which answer ENOTCONN. Each is
// detached lazily and its folder removed; a mount that is served, or cannot
// answer in time, is left alone, and so is a mount point where another
// mount than the one examined has come to be. A stop asked ends it between
// mounts.
void remove_dead_mounts(const Mounter& mounter, const std::vector<std::string>& parents);

}  // namespace ov::appimage
