// The image's files served to the kernel: squashfuse's low-level FUSE
// operations on libfuse 3's session, over a /dev/fuse descriptor that is
// already mounted (by the runtime itself as root, or by fusermount). The
// runtime serves one request at a time from its own loop, in its main
// thread, so the launcher it starts can be tied to that thread's life. Once
// the kernel opens AppRun's file, a few threads of the server's own put that
// file into the kernel's page cache ahead of AppRun's needs; they answer no
// request, and end before the server does.
#pragma once
#include <memory>

#include "appimage/runtime_error.h"
#include "appimage/squashfs.h"
#include "appimage/system.h"

struct fuse_session;

namespace ov::appimage {

class FuseServer {
 public:
  // Takes the mounted descriptor; the file system must outlive the server.
  static Result<FuseServer> start(const Squashfs& files, Fd device);

  // The descriptor to poll; readable when a request waits.
  int fd() const;
  // Answers the request that waits. False once the kernel has closed the
  // connection (the file system was unmounted, or the connection aborted).
  bool serve_one();

 private:
  struct State;
  struct Close {
    void operator()(State* state) const;
  };
  explicit FuseServer(std::unique_ptr<State, Close> state) : state_(std::move(state)) {}
  std::unique_ptr<State, Close> state_;
};

// Whether a read of the image's files failed while it was served: the
// image is damaged, though AppRun, which got the error (or died of SIGBUS
// on a page of its own), may not be able to say so.
bool image_read_failed();

}  // namespace ov::appimage
