#include "appimage/fuse_server.h"

#include <linux/fuse.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

namespace {

// The regular file AppRun leads to through its symbolic links (each relative
// to the image's root, where AppRun lies); nothing when there is none.
std::optional<sqfs_inode> app_run_file(sqfs* fs) {
  std::string path = "AppRun";
  for (int hops = 0; hops < 8; ++hops) {
    sqfs_inode inode{};
    bool found = false;
    if (sqfs_inode_get(fs, &inode, sqfs_inode_root(fs)) != SQFS_OK ||
        sqfs_lookup_path(fs, &inode, path.c_str(), &found) != SQFS_OK || !found)
      return std::nullopt;
    if (S_ISREG(inode.base.mode)) return inode;
    if (!S_ISLNK(inode.base.mode)) return std::nullopt;
    char target[4096];
    size_t size = sizeof target;
    if (sqfs_readlink(fs, &inode, target, &size) != SQFS_OK) return std::nullopt;
    path = target;
    if (path.empty() || path.front() == '/' || path.find("..") != std::string::npos) return std::nullopt;
  }
  return std::nullopt;
}

// Puts the whole of AppRun's file into the kernel's page cache for the mount
// while AppRun starts, so that the pages it runs from are there when it first
// touches them instead of each costing it a round trip through this process
// and a decompression on its way. A program starting misses pages all over
// its file, one request at a time, each answered by the serving thread
// alone; these threads decompress the file in parallel with it (squashfuse's
// caches are not shared between threads, so each has a reader of its own),
// taking its pieces in order, and hand them to the kernel. The serving
// thread goes on answering what the kernel asks meanwhile.
class ReadAhead {
 public:
  ReadAhead(fuse_session* session, const sqfs* served, sqfs_inode_num file, fuse_ino_t node) {
    // One core is the starting program's; a few more are plenty for a file
    // of some MiB.
    const unsigned cores = std::max(std::thread::hardware_concurrency(), 2u);
    for (unsigned i = 0; i < std::min(cores - 1, 4u); ++i) {
      running_.fetch_add(1);
      try {
        threads_.emplace_back([this, session, fd = served->fd, offset = served->offset, file, node] {
          fill(session, fd, offset, file, node);
          running_.fetch_sub(1);
        });
      } catch (const std::system_error&) {
        running_.fetch_sub(1);
        break;
      }
    }
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  void stop() { stop_.store(true); }
  bool done() const { return running_.load() == 0; }
  void join() {
    for (auto& thread : threads_) thread.join();
  }

 private:
  void fill(fuse_session* session, sqfs_fd_t fd, size_t offset, sqfs_inode_num file, fuse_ino_t node) {
    sqfs fs{};
    // Failed, it has freed what it made itself (see Squashfs::open).
    if (sqfs_init(&fs, fd, offset) != SQFS_OK) return;
    std::optional<sqfs_inode> inode = app_run_file(&fs);
    if (inode && inode->base.inode_number == file) {
      // Whole squashfs blocks, so that no block is decompressed twice.
      const sqfs_off_t piece = sqfs_off_t(fs.sb.block_size) * 4;
      const sqfs_off_t size = sqfs_off_t(inode->xtra.reg.file_size);
      std::vector<char> buffer(static_cast<std::size_t>(piece));
      for (sqfs_off_t at = next_.fetch_add(piece); at < size && !stop_.load(); at = next_.fetch_add(piece)) {
        sqfs_off_t got = std::min(piece, size - at);
        if (sqfs_read_range(&fs, &*inode, at, &got, buffer.data()) != SQFS_OK || got <= 0) break;
        fuse_bufvec data = FUSE_BUFVEC_INIT(static_cast<size_t>(got));
        data.buf[0].mem = buffer.data();
        // Any refusal ends it: what is not stored is read on demand.
        if (fuse_lowlevel_notify_store(session, node, at, &data, fuse_buf_copy_flags(0)) != 0) break;
      }
    }
    sqfs_destroy(&fs);
  }

  std::atomic<bool> stop_{false};
  std::atomic<unsigned> running_{0};
  std::atomic<sqfs_off_t> next_{0};
  std::vector<std::thread> threads_;
};

}  // namespace

struct FuseServer::State {
  fuse_session* session = nullptr;
  fuse_buf buffer{};
  sqfs_ll* files = nullptr;
  std::optional<sqfs_inode_num> app_run;  // the inode to read ahead once opened
  std::unique_ptr<ReadAhead> ahead;
};

void FuseServer::Close::operator()(State* state) const {
  if (state->ahead) {
    // A thread may wait on a page the kernel is still reading through this
    // process: the kernel is served until every thread has ended.
    state->ahead->stop();
    while (!state->ahead->done()) {
      pollfd p{fuse_session_fd(state->session), POLLIN, 0};
      const int ready = ::poll(&p, 1, 10);
      if (ready > 0 && (p.revents & POLLIN) && fuse_session_receive_buf(state->session, &state->buffer) > 0) {
        fuse_session_process_buf(state->session, &state->buffer);
      } else if (ready > 0) {
        // The connection is gone, and with it every store the threads try.
        ::poll(nullptr, 0, 1);
      }
    }
    state->ahead->join();
  }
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
  state->files = files.ll();
  if (const auto file = app_run_file(files.fs())) state->app_run = file->base.inode_number;
  return FuseServer(std::move(state));
}

bool image_read_failed() { return read_failed; }

int FuseServer::fd() const { return fuse_session_fd(state_->session); }

bool FuseServer::serve_one() {
  const int got = fuse_session_receive_buf(state_->session, &state_->buffer);
  if (got == -EINTR || got == -EAGAIN) return true;
  if (got <= 0) return false;
  // The kernel's first open of AppRun's file is its start: the file is known
  // to the kernel from then on, so its pages can be stored ahead.
  fuse_ino_t opened = 0;
  if (state_->app_run && !state_->ahead && !(state_->buffer.flags & FUSE_BUF_IS_FD) &&
      static_cast<std::size_t>(got) >= sizeof(fuse_in_header)) {
    const auto* header = static_cast<const fuse_in_header*>(state_->buffer.mem);
    if (header->opcode == FUSE_OPEN) opened = header->nodeid;
  }
  fuse_session_process_buf(state_->session, &state_->buffer);
  if (opened != 0) {
    sqfs_inode inode{};
    if (sqfs_ll_inode(state_->files, &inode, opened) == SQFS_OK && inode.base.inode_number == *state_->app_run)
      state_->ahead = std::make_unique<ReadAhead>(state_->session, &state_->files->fs, *state_->app_run, opened);
  }
  return !fuse_session_exited(state_->session);
}

}  // namespace ov::appimage
