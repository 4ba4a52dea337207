#include "appimage/fuse_server.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "appimage/squashfuse_api.h"

namespace {
bool read_failed = false;
}

// Every error squashfuse answers the kernel with passes here (the link
// wraps fuse_reply_err); EIO is a part of the image that cannot be read.
extern "C" int __real_fuse_reply_err(fuse_req_t req, int err);
extern "C" int __wrap_fuse_reply_err(fuse_req_t req, int err) {
  if (err == EIO) read_failed = true;
  return __real_fuse_reply_err(req, err);
}

namespace ov::appimage {

struct FuseServer::State {
  fuse_session* session = nullptr;
  fuse_buf buffer{};
};

void FuseServer::Close::operator()(State* state) const {
  // Destroying the session closes the descriptor: with no other holder the
  // kernel ends the connection, and a mount left behind answers ENOTCONN.
  if (state->session != nullptr) fuse_session_destroy(state->session);
  std::free(state->buffer.mem);
  delete state;
}

namespace {

fuse_lowlevel_ops squashfuse_operations() {
  fuse_lowlevel_ops ops{};
  ops.lookup = sqfs_ll_op_lookup;
  ops.forget = sqfs_ll_op_forget;
  ops.getattr = sqfs_ll_op_getattr;
  ops.readlink = sqfs_ll_op_readlink;
  ops.open = sqfs_ll_op_open;
  ops.read = sqfs_ll_op_read;
  ops.release = sqfs_ll_op_release;
  ops.opendir = sqfs_ll_op_opendir;
  ops.readdir = sqfs_ll_op_readdir;
  ops.releasedir = sqfs_ll_op_releasedir;
  ops.statfs = stfs_ll_op_statfs;
  ops.getxattr = sqfs_ll_op_getxattr;
  ops.listxattr = sqfs_ll_op_listxattr;
  ops.create = sqfs_ll_op_create;
  return ops;
}

}  // namespace

Result<FuseServer> FuseServer::start(const Squashfs& files, Fd device) {
  static const fuse_lowlevel_ops ops = squashfuse_operations();
  std::unique_ptr<State, Close> state(new State);
  char program[] = "appimage";
  char* argv[] = {program, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, argv);
  state->session = fuse_session_new(&args, &ops, sizeof ops, files.ll());
  fuse_opt_free_args(&args);
  if (state->session == nullptr) return fail(RuntimeError::Kind::MountRefused, "libfuse made no session");
  // libfuse takes a descriptor that is already mounted in this form, and
  // then does no mounting of its own.
  const std::string mounted = "/dev/fd/" + std::to_string(device.get());
  if (fuse_session_mount(state->session, mounted.c_str()) != 0)
    return fail(RuntimeError::Kind::MountRefused, "libfuse did not take the mounted descriptor");
  (void)device.release();
  return FuseServer(std::move(state));
}

bool image_read_failed() { return read_failed; }

int FuseServer::fd() const { return fuse_session_fd(state_->session); }

bool FuseServer::serve_one() {
  const int got = fuse_session_receive_buf(state_->session, &state_->buffer);
  if (got == -EINTR || got == -EAGAIN) return true;
  if (got <= 0) return false;
  fuse_session_process_buf(state_->session, &state_->buffer);
  return !fuse_session_exited(state_->session);
}

}  // namespace ov::appimage
