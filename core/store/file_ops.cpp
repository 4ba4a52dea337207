#include "store/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "base/try.h"
#include "store/install_result.h"
#include "store/install_store.h"
#include "store/paths.h"
#include "store/store_internal.h"

namespace ov {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------

ov::expected<struct stat, int> lstat_path(const Path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return ov::unexpected(errno);
  return st;
}

ov::expected<struct stat, int> stat_path(const Path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return ov::unexpected(errno);
  return st;
}

bool exists_nofollow(const Path& p) { return lstat_path(p).has_value(); }

bool is_link_to_folder(const Path& p) {
  auto st = lstat_path(p);
  if (!st || !S_ISLNK(st->st_mode)) return false;
  auto target = stat_path(p);
  return target && S_ISDIR(target->st_mode);
}

std::vector<std::string_view> split_path(std::string_view rel) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(rel.substr(start));
      return out;
    }
    out.push_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
}

std::optional<std::uint32_t> parse_canonical_u32(std::string_view text) {
  const auto v = parse_decimal(text, DecimalForm::Canonical);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// ---------------------------------------------------------------------------

namespace {

InstallResult fail(std::string op, const Path& p, int err) {
  return ov::unexpected(store_io_error(std::move(op), p, IoError::from_errno(err)));
}

}  // namespace

InstallResult write_file_synced(const Path& path, std::string_view bytes) {
  if (auto r = write_new_file(path, bytes, Flush::Yes); !r)
    return ov::unexpected(store_io_error("write", path, r.error()));
  return {};
}

InstallResult write_atomic(InstallStore& store, const Path& path, std::string_view bytes) {
  const Path tmp = tmp_sibling(path);
  if (auto r = write_file_synced(tmp, bytes); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  // A failure here leaves the complete temporary file: the next opening
  // removes it.
  if (auto r = report_step(store, "atomic.temp_written"); !r) return r;
  return move_into_place(tmp, path);
}

InstallResult write_atomic_synced(InstallStore& store, const Path& path, std::string_view bytes) {
  if (auto r = write_atomic(store, path, bytes); !r) return r;
  if (auto r = report_step(store, "atomic.renamed"); !r) return r;
  return sync_parent(path);
}

InstallResult flush_dir(const Path& path) {
  if (auto r = sync_dir(path); !r) return ov::unexpected(store_io_error("sync", path, r.error()));
  return {};
}

InstallResult sync_parent(const Path& path) {
  if (!path.has_relative_path() || path.parent_path().empty()) return {};
  return flush_dir(path.parent_path());
}

InstallResult create_parent_dir(const Path& path) {
  if (!path.has_relative_path()) return {};
  const Path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return ov::unexpected(store_io_error("create", parent, IoError::from(ec)));
  return {};
}

InstallResult remove_path(const Path& path) {
  auto st = lstat_path(path);
  if (!st) {
    if (st.error() == ENOENT) return {};
    return fail("remove", path, st.error());
  }
  if (S_ISDIR(st->st_mode)) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec && ec.value() != ENOENT) return ov::unexpected(store_io_error("remove", path, IoError::from(ec)));
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail("remove", path, errno);
  return {};
}

InstallResult move_into_place(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail("move into place", to, errno);
  return {};
}

namespace {

// A disk that keeps no modes may refuse every change of one (FAT through
// fusefat says ENOSYS): what the game needs there is the bytes, so such a
// refusal is no failure. Any other error of the change still is.
ov::expected<void, IoError> unless_modes_unsupported(int result) {
  if (result == 0 || errno == ENOSYS || errno == EOPNOTSUPP) return {};
  return ov::unexpected(IoError::last());
}

// The bytes and permission bits of a regular file into a new file, flushed.
ov::expected<void, IoError> copy_file_synced(const Path& from, const Path& to) {
  UniqueFd in = OV_TRY(open_regular_for_reading(from, FinalLink::Refuse));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return ov::unexpected(IoError::last());
  UniqueFd out = OV_TRY(create_new_file(to));
  OV_TRY(copy_rest(in.get(), out.get()));
  OV_TRY(unless_modes_unsupported(::fchmod(out.get(), st.st_mode & 07777)));
  if (::fsync(out.get()) != 0) return ov::unexpected(IoError::last());
  return out.close();
}

// A whole folder, every file and folder in it flushed; links stay links.
ov::expected<void, IoError> copy_tree_synced(const Path& from, const Path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return ov::unexpected(IoError::last());
  const mode_t mode = st.st_mode & 07777;
  // Filled first and given its own mode last, so that a folder without write
  // permission for its owner is copied too.
  if (::mkdir(to.c_str(), 0700) != 0) return ov::unexpected(IoError::last());
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const Path src = it->path();
    const Path dst = to / src.filename();
    if (::lstat(src.c_str(), &st) != 0) return ov::unexpected(IoError::last());
    if (S_ISDIR(st.st_mode)) {
      OV_TRY(copy_tree_synced(src, dst));
    } else if (S_ISLNK(st.st_mode)) {
      fs::copy_symlink(src, dst, ec);
      if (ec) break;
    } else {
      OV_TRY(copy_file_synced(src, dst));
    }
  }
  if (ec) return ov::unexpected(IoError::from(ec));
  OV_TRY(unless_modes_unsupported(::chmod(to.c_str(), mode)));
  return sync_dir(to);
}

}  // namespace

InstallResult clear_store_folder(const Path& path) {
  auto st = lstat_path(path);
  if (!st) return st.error() == ENOENT ? InstallResult{} : fail("check", path, st.error());
  // Only a real folder is the store's own leftover; a file or a link of that
  // name is someone else's and keeps its bytes.
  if (!S_ISDIR(st->st_mode)) return ov::unexpected(InstallError::in_the_way(path));
  return remove_path(path);
}

bool lists_entry(const Path& folder, std::string_view name) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename().native() == name) return true;
  return false;
}

InstallResult check_renames_keep_content(const Path& folder) {
  const Path probe = folder / ".rename-probe";
  const Path moved = folder / ".rename-probe-moved";
  OV_TRY(clear_store_folder(probe));
  OV_TRY(clear_store_folder(moved));
  if (::mkdir(probe.c_str(), 0700) != 0) return fail("create", probe, errno);
  const Path file = probe / "probe";
  auto fd = create_new_file(file);
  auto written = fd ? fd->close() : ov::expected<void, IoError>(ov::unexpected(fd.error()));
  if (!written) {
    (void)remove_path(probe);
    return ov::unexpected(store_io_error("write", file, written.error()));
  }
  if (::rename(probe.c_str(), moved.c_str()) != 0) {
    const int err = errno;
    (void)remove_path(probe);
    return fail("move into place", moved, err);
  }
  const bool kept = lists_entry(moved, "probe");
  (void)remove_path(moved);
  if (!kept) return ov::unexpected(InstallError::loses_renamed_folders(folder));
  return {};
}

InstallResult move_into_game_folder(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV) return fail("move into place", to, errno);
  auto st = lstat_path(from);
  if (!st) return fail("move into place", to, st.error());
  if (S_ISDIR(st->st_mode)) {
    // A build folder: copied beside its place under a name no build number
    // takes, then renamed, so that "client" never lists half a build.
    const Path tmp = tmp_sibling(to);
    OV_TRY(clear_store_folder(tmp));
    if (auto copied = copy_tree_synced(from, tmp); !copied) {
      (void)remove_path(tmp);
      return ov::unexpected(store_io_error("move into place", to, copied.error()));
    }
    if (::rename(tmp.c_str(), to.c_str()) != 0) {
      const int err = errno;
      (void)remove_path(tmp);
      return fail("move into place", to, err);
    }
  } else if (auto copied = copy_file_synced(from, to); !copied) {
    // Written under its final name: the game folder may be on a disk that
    // refuses any name a temporary could take that no game or player file
    // can. Half a file here is still pending with its source staged, and
    // placing it again writes it whole.
    (void)remove_file_if_present(to);
    return ov::unexpected(store_io_error("move into place", to, copied.error()));
  }
  OV_TRY(sync_parent(to));
  // Only once the copy is on the disk: until then the staged source is what
  // a later placement writes from. A failure here changes nothing, as it
  // lies in a scratch folder that is emptied anyway.
  (void)remove_path(from);
  return {};
}

// ---------------------------------------------------------------------------

bool build_complete(const Path& root, std::uint32_t build) {
  const Path dir = build_dir(root, build);
  auto st = lstat_path(dir);
  if (!st || !S_ISDIR(st->st_mode)) return false;
  return ov::is_regular_file(dir / ".complete");
}

InstallResult probe_writable(const Path& folder) {
  const Path probe = folder / ".write-probe";
  auto fd = create_new_file(probe);
  if (!fd) return ov::unexpected(store_io_error("write to", folder, fd.error()));
  fd->reset();
  if (auto r = remove_file_if_present(probe); !r) return ov::unexpected(store_io_error("write to", folder, r.error()));
  return {};
}

InstallResult check_target_path(const Path& root, std::string_view rel, TopFolder top) {
  const auto parts = split_path(rel);
  Path prefix = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    prefix /= Path(std::string(parts[i]));
    auto st = lstat_path(prefix);
    if (!st) {
      if (st.error() == ENOENT) return {};
      if (st.error() == ENOTDIR) return ov::unexpected(InstallError::in_the_way(prefix));
      return fail("check", prefix, st.error());
    }
    const bool last = i + 1 == parts.size();
    if (i == 0 && !last && top == TopFolder::LinkFollowed && is_link_to_folder(prefix)) continue;
    if (!last && !S_ISDIR(st->st_mode)) return ov::unexpected(InstallError::in_the_way(prefix));
    if (last && !S_ISREG(st->st_mode)) return ov::unexpected(InstallError::in_the_way(prefix));
  }
  return {};
}

}  // namespace ov
