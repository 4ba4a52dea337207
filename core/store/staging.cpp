/*
 * Gathers single files under a staging folder and records which paths a later commit should place
 * or remove. prepare_staging must come first: it settles unfinished work and yields the
 * StagedFiles that the other calls fill. Data files and mended build files pass different path
 * rules, then meet in stage_at, which checks the target, makes its parent folder and records the
 * path. The two recorded sets stay disjoint, with a staged file winning over a removal of the same
 * path.
 */
#include "store/staging.h"

#include <fcntl.h>

#include <cerrno>

#include "base/posix_io.h"
#include "base/try.h"
#include "store/commit.h"
#include "store/file_ops.h"
#include "store/install_result.h"
#include "store/install_store.h"
#include "store/paths.h"
#include "store/store_internal.h"

namespace ov {

namespace fs = std::filesystem;

InstallResult check_safe_path(std::string_view path) {
  for (std::string_view part : split_path(path)) {
    if (part.empty() || part == "." || part == "..")
      return ov::unexpected(InstallError::unsafe_path(std::string(path)));
  }
  // The explicit length 3 keeps the NUL in the set; without it the view would end before that
  // byte.
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
    return ov::unexpected(InstallError::unsafe_path(std::string(path)));
  return {};
}

InstallResult check_data_path(std::string_view path) {
  if (auto r = check_safe_path(path); !r) return r;
  const auto slash = path.find('/');
  // Without a slash the first component stays empty, so a bare "config" is refused while
  // "config/a.conf" passes.
  const std::string_view first = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  if (first != "packs" && first != "music" && first != "config")
    return ov::unexpected(InstallError::unsafe_path(std::string(path)));
  return {};
}

InstallResult create_empty_folder(const Path& path) {
  if (auto r = remove_path(path); !r) return r;
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return ov::unexpected(store_io_error("create", path, IoError::from(ec)));
  return {};
}

ov::expected<StagedFiles, InstallError> prepare_staging(InstallStore& store) {
  OV_TRY(check_root(store));
  // Pending files must be placed before the folder is emptied below, or files still waiting there
  // would be deleted.
  OV_TRY(place_pending_files(store));
  const Path dir = staging_files_dir(store.root());
  OV_TRY(create_empty_folder(dir));
  return StagedFiles(dir, store.state().current_build);
}

namespace {

ov::expected<Path, InstallError> stage_at(StagedFiles& staged, const std::string& rel) {
  OV_TRY(check_target_path(staged.dir(), rel));
  Path p = join_path(staged.dir(), rel);
  OV_TRY(create_parent_dir(p));
  StoreAccess::staged(staged).insert(rel);
  // A file staged after its removal was staged is a new version, not a
  // removal: placing it and then removing it would lose it.
  StoreAccess::removals(staged).erase(rel);
  return p;
}

}  // namespace

ov::expected<Path, InstallError> resolve_game_path(StagedFiles& staged, std::string_view rel) {
  OV_TRY(check_data_path(rel));
  return stage_at(staged, std::string(rel));
}

InstallResult write_game_file(StagedFiles& staged, std::string_view rel, std::string_view bytes) {
  const Path p = OV_TRY(resolve_game_path(staged, rel));
  std::size_t pos = 0;
  return write_file_from(p, [&](char* buf, std::size_t cap) -> ov::expected<std::size_t, IoError> {
    // 20000 bytes go out as 8192, 8192 and 3616; the next call yields 0, which ends the copy.
    const std::size_t n = std::min(cap, bytes.size() - pos);
    std::copy_n(bytes.data() + pos, n, buf);
    pos += n;
    return n;
  });
}

ov::expected<Path, InstallError> open_for_mending(StagedFiles& staged, std::uint32_t build, std::string_view name) {
  // With no current build the optional equals no number, so mending is refused then too.
  if (staged.current_build() != build)
    return ov::unexpected(InstallError::invalid_update("only the build in use is mended file by file"));
  OV_TRY(check_safe_path(name));
  if (name == ".complete") return ov::unexpected(InstallError::unsafe_path(".complete"));
  return stage_at(staged, "client/" + std::to_string(build) + "/" + std::string(name));
}

InstallResult stage_removal(StagedFiles& staged, std::string_view rel) {
  if (auto r = check_data_path(rel); !r) return r;
  const std::string key(rel);
  if (staged.staged().contains(key)) return {};
  StoreAccess::removals(staged).insert(key);
  return {};
}

InstallResult write_file_from(const Path& path, const ByteReader& reader) {
  if (auto r = create_parent_dir(path); !r) return r;
  auto fail = [&](IoError e) -> InstallResult { return ov::unexpected(store_io_error("write", path, std::move(e))); };
  auto fd = open_fd(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return fail(fd.error());
  char buf[8192];
  while (true) {
    auto n = reader(buf, sizeof buf);
    if (!n) {
      // An interrupted read is retried with the same buffer; nothing from it was written.
      if (n.error().code == EINTR) continue;
      return fail(n.error());
    }
    if (*n == 0) break;
    if (auto w = write_all(fd->get(), std::string_view(buf, *n)); !w) return fail(w.error());
  }
  // Some write errors surface only on closing, so success waits for it.
  if (auto c = fd->close(); !c) return fail(c.error());
  return {};
}

}  // namespace ov
