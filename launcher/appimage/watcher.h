// A process that outlives the runtime to undo what the runtime set up, for
// the one case the runtime cannot handle itself: being killed outright
// (SIGKILL, the out-of-memory killer). It waits on a pipe whose only
// writer is the runtime; the pipe closing without a word means the runtime
// is gone, and the watcher then detaches the mount lazily and removes the
// folder (or removes the extracted copy). A runtime that ends normally has
// undone it all itself and tells the watcher to stand down.
//
// The watcher holds no /dev/fuse descriptor: the connection ends with the
// runtime, so nothing can hang on a file system nobody serves. It runs in a
// session of its own and ignores the signals a terminal or a session sends,
// so a kill of the runtime's process group or session leaves it there to
// act. A kill of the whole cgroup reaches it too; the next start then takes
// the dead mount away (remove_dead_mounts).
#pragma once
#include <sys/types.h>

#include <string>

#include "appimage/mount.h"
#include "appimage/runtime_error.h"
#include "appimage/system.h"

namespace ov::appimage {

class Watcher {
 public:
  enum class Undo { Unmount, RemoveCopy };

  // Starts watching `folder`. The watcher keeps no descriptor of this
  // process but its pipe and standard error, and no working folder.
  static Result<Watcher> start(const std::string& folder, Undo undo, const Mounter& mounter);

  // The runtime has undone everything itself: the watcher ends and does
  // nothing.
  void stand_down();

  Watcher(Watcher&&) = default;
  Watcher& operator=(Watcher&&) = default;
  // Dropped without standing down, the watcher acts at once.
  ~Watcher() = default;

 private:
  Watcher(Fd pipe, pid_t pid) : pipe_(std::move(pipe)), pid_(pid) {}
  Fd pipe_;
  pid_t pid_ = -1;
};

}  // namespace ov::appimage
