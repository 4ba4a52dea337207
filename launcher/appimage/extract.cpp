#include "appimage/extract.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "appimage/squashfuse_api.h"
#include "appimage/system.h"
#include "base/try.h"

namespace ov::appimage {

namespace {

constexpr std::size_t kPiece = 128 * 1024;

std::unexpected<RuntimeError> damaged(std::string detail) {
  return fail(RuntimeError::Kind::BadImage, std::move(detail));
}

// A name as the error line shows it: control bytes as "?".
std::string shown(std::string_view name) {
  std::string out;
  for (const char c : name) out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  return "\"" + out + "\"";
}

bool leaves_its_folder(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
         name.find('\0') != std::string_view::npos;
}

// A folder of the image on the way down: made (and opened) only once
// something below it is written.
struct Level {
  std::string name;
  std::string path;
  mode_t mode = 0755;
  std::uint32_t mtime = 0;
  bool matched = false;
  Fd fd;
};

class Writer {
 public:
  Writer(sqfs* fs, int into, const ExtractOptions& options) : fs_(fs), into_(into), options_(options) {}

  Result<void> run();

 private:
  Result<void> enter(std::string_view name, const sqfs_inode& inode);
  Result<void> leave();
  Result<void> write_entry(std::string_view name, const sqfs_inode& inode);
  Result<int> open_parent();
  Result<void> write_file(int parent, const char* name, const std::string& path, sqfs_inode inode);
  Result<void> write_link(int parent, const char* name, const std::string& path, sqfs_inode inode);
  Result<void> clear_place(int parent, const char* name, const std::string& path);
  bool matches(const std::string& path) const;
  std::string path_of(std::string_view name) const;
  void written(const std::string& path);
  std::unexpected<RuntimeError> in_the_way(const std::string& path, const std::string& damage,
                                           std::string_view there) const;

  sqfs* fs_;
  int into_;
  const ExtractOptions& options_;
  std::vector<Level> levels_;
  // What this run wrote, to tell an image that names a thing twice from a
  // folder that held something before.
  std::unordered_set<std::string> written_;
  std::vector<char> piece_ = std::vector<char>(kPiece);
};

mode_t kept_mode(const sqfs_inode& inode) { return inode.base.mode & 0777 & ~mode_t{S_ISUID | S_ISGID}; }

timespec mtime_of(std::uint32_t mtime) { return timespec{static_cast<time_t>(mtime), 0}; }

bool is_folder(const sqfs_inode& inode) {
  return inode.base.inode_type == SQUASHFS_DIR_TYPE || inode.base.inode_type == SQUASHFS_LDIR_TYPE;
}

std::string Writer::path_of(std::string_view name) const {
  return levels_.empty() ? std::string(name) : levels_.back().path + "/" + std::string(name);
}

bool Writer::matches(const std::string& path) const {
  if (!options_.pattern) return true;
  if (!levels_.empty() && levels_.back().matched) return true;
  return ::fnmatch(options_.pattern->c_str(), path.c_str(), 0) == 0;
}

void Writer::written(const std::string& path) {
  written_.insert(path);
  if (options_.list_as) std::printf("%s%s\n", options_.list_as->c_str(), path.c_str());
}

// Something where the image has an entry of its own: the image's fault
// when this run wrote it (a name given twice), else the folder's, which held
// it before; that path is named as the user sees it.
std::unexpected<RuntimeError> Writer::in_the_way(const std::string& path, const std::string& damage,
                                                 std::string_view there) const {
  if (written_.contains(path)) return damaged(damage);
  return fail(RuntimeError::Kind::System,
              "cannot write " + options_.list_as.value_or("") + path + ": " + std::string(there) + " is already there");
}

Result<void> Writer::run() {
  sqfs_traverse walk{};
  if (sqfs_traverse_open(&walk, fs_, sqfs_inode_root(fs_)) != SQFS_OK) return damaged("its root folder cannot be read");
  sqfs_err err = SQFS_OK;
  Result<void> written;
  while (written && sqfs_traverse_next(&walk, &err)) {
    // A stop asked ends the extraction between files; the caller removes
    // what was written.
    written = unless_stopped();
    if (!written) break;
    if (walk.dir_end) {
      written = leave();
      continue;
    }
    const std::string_view name(walk.entry.name, walk.entry.name_size);
    sqfs_inode inode{};
    if (leaves_its_folder(name)) {
      written = damaged("it holds a file named " + shown(name) + ", which would leave its folder");
    } else if (sqfs_inode_get(fs_, &inode, walk.entry.inode) != SQFS_OK) {
      written = damaged("the inode of " + shown(path_of(name)) + " cannot be read");
    } else if (is_folder(inode)) {
      written = enter(name, inode);
    } else {
      written = write_entry(name, inode);
    }
  }
  sqfs_traverse_close(&walk);
  if (written && err != SQFS_OK) return damaged("its folders cannot be read");
  while (written && !levels_.empty()) written = leave();
  return written;
}

Result<void> Writer::enter(std::string_view name, const sqfs_inode& inode) {
  Level level;
  level.name = std::string(name);
  level.path = path_of(name);
  level.mode = kept_mode(inode);
  level.mtime = inode.base.mtime;
  level.matched = matches(level.path);
  levels_.push_back(std::move(level));
  // A folder that matches is written even when nothing in it is.
  if (levels_.back().matched) OV_TRY(open_parent());
  return {};
}

// The folder's own mode and time, once its content is in: a read-only
// folder would have refused it.
Result<void> Writer::leave() {
  Level& level = levels_.back();
  if (level.fd) {
    const timespec times[2] = {mtime_of(level.mtime), mtime_of(level.mtime)};
    if (::fchmod(level.fd.get(), level.mode) != 0) return fail_errno("cannot set the mode of " + level.path, errno);
    ::futimens(level.fd.get(), times);
  }
  levels_.pop_back();
  return {};
}

// The folder entries go into: the deepest level, made and opened (with
// every level above it) if it is not yet.
Result<int> Writer::open_parent() {
  int parent = into_;
  for (Level& level : levels_) {
    if (!level.fd) {
      if (::mkdirat(parent, level.name.c_str(), 0700) != 0 && errno != EEXIST)
        return fail_errno("cannot make " + level.path, errno);
      auto opened = open_at(parent, level.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      struct stat there {};
      if (!opened && ::fstatat(parent, level.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(there.st_mode))
        return in_the_way(level.path, "a link or a file is in the way of folder " + level.path, "a file or a link");
      if (!opened) return std::unexpected(std::move(opened).error());
      level.fd = std::move(*opened);
      written(level.path);
    }
    parent = level.fd.get();
  }
  return parent;
}

Result<void> Writer::write_entry(std::string_view name, const sqfs_inode& inode) {
  const std::string path = path_of(name);
  if (!matches(path)) return {};
  const int parent = OV_TRY(open_parent());
  const std::string file_name(name);
  switch (inode.base.inode_type) {
    case SQUASHFS_REG_TYPE:
    case SQUASHFS_LREG_TYPE:
      OV_TRY(write_file(parent, file_name.c_str(), path, inode));
      break;
    case SQUASHFS_SYMLINK_TYPE:
    case SQUASHFS_LSYMLINK_TYPE:
      OV_TRY(write_link(parent, file_name.c_str(), path, inode));
      break;
    default:
      // Devices, pipes and sockets: nothing an application's folder needs.
      return {};
  }
  written(path);
  return {};
}

// An entry already at the name is replaced, never written through; a
// folder is never emptied to make room.
Result<void> Writer::clear_place(int parent, const char* name, const std::string& path) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return {};
  if (errno == EISDIR) return in_the_way(path, "a folder is in the way of " + path, "a folder");
  return fail_errno("cannot replace " + options_.list_as.value_or("") + path, errno);
}

Result<void> Writer::write_file(int parent, const char* name, const std::string& path, sqfs_inode inode) {
  OV_TRY(clear_place(parent, name, path));
  Fd file = OV_TRY(open_at(parent, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  const auto size = static_cast<sqfs_off_t>(inode.xtra.reg.file_size);
  for (sqfs_off_t at = 0; at < size;) {
    // Within a large file too, so that a stop is never kept waiting on it.
    OV_TRY(unless_stopped());
    sqfs_off_t got = std::min<sqfs_off_t>(static_cast<sqfs_off_t>(piece_.size()), size - at);
    if (sqfs_read_range(fs_, &inode, at, &got, piece_.data()) != SQFS_OK || got <= 0)
      return damaged("the content of " + shown(path) + " cannot be read");
    if (auto wrote = write_all(file.get(), piece_.data(), static_cast<std::size_t>(got)); !wrote)
      return fail(RuntimeError::Kind::System, path + ": " + wrote.error().detail);
    at += got;
  }
  const timespec times[2] = {mtime_of(inode.base.mtime), mtime_of(inode.base.mtime)};
  if (::fchmod(file.get(), kept_mode(inode)) != 0) return fail_errno("cannot set the mode of " + path, errno);
  ::futimens(file.get(), times);
  return {};
}

Result<void> Writer::write_link(int parent, const char* name, const std::string& path, sqfs_inode inode) {
  std::vector<char> target(inode.xtra.symlink_size + 1, '\0');
  std::size_t size = target.size();
  if (sqfs_readlink(fs_, &inode, target.data(), &size) != SQFS_OK)
    return damaged("the link " + shown(path) + " cannot be read");
  OV_TRY(clear_place(parent, name, path));
  if (::symlinkat(target.data(), parent, name) != 0) return fail_errno("cannot make the link " + path, errno);
  const timespec times[2] = {mtime_of(inode.base.mtime), mtime_of(inode.base.mtime)};
  ::utimensat(parent, name, times, AT_SYMLINK_NOFOLLOW);
  return {};
}

}  // namespace

Result<void> extract(const Squashfs& files, int into, const ExtractOptions& options) {
  Writer writer(files.fs(), into, options);
  auto written = writer.run();
  std::fflush(stdout);
  return written;
}

}  // namespace ov::appimage
