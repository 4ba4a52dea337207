#include "formats/installed_indexes.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/posix_io.h"
#include "base/text.h"
#include "store/file_ops.h"
#include "store/paths.h"
#include "store/staging.h"

namespace ov {

namespace {

PackError read_error(const Path& folder, int err) { return PackError::from(store_io_error("read", folder, err)); }

// The pack file must be a regular file (not through a link) of exactly the
// listed size that starts with the pack header. Its digest is not computed.
// The reason goes nowhere but a test: an unusable index is only named.
std::optional<std::string> pack_file_unfit(const Path& folder, const PackRecord& record) {
  const Path path = join_path(folder, record.name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return fmt::format("{} is missing", record.name);
    return fmt::format("{}: {}", record.name, os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != record.size) {
    return fmt::format("{} has the wrong size", record.name);
  }
  auto fd = open_fd(path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (!fd) return fmt::format("{}: {}", record.name, fd.error().text());
  std::uint8_t header[kPackHeaderSize];
  auto got = read_full(fd->get(), header);
  if (!got) return fmt::format("{}: {}", record.name, got.error().text());
  const auto expected = pack_header();
  if (*got != sizeof header || !std::equal(expected.begin(), expected.end(), header)) {
    return fmt::format("{} has a bad header", record.name);
  }
  return std::nullopt;
}

}  // namespace

ov::expected<std::vector<std::string>, PackError> list_folder(const Path& folder) {
  std::vector<std::string> names;
  auto fd = open_fd(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (!fd) {
    if (fd.error().code == ENOENT) return names;
    return ov::unexpected(read_error(folder, fd.error().code));
  }
  DIR* dir = ::fdopendir(fd->get());
  if (!dir) return ov::unexpected(read_error(folder, errno));
  // The folder stream owns the descriptor from here.
  (void)fd->release();
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return ov::unexpected(read_error(folder, err));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_folder = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    // A name the store's safe-path rule refuses (a backslash or a colon) is
    // one no release gives a pack or an index and whose removal the store
    // could not stage: the file is the player's own, as one whose name is not
    // UTF-8 is, never an index, a pack or a removal. Other names no release
    // uses are listed, so a stray file in "packs" goes as before.
    if (is_folder || !is_valid_utf8(name) || !check_safe_path(name)) continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool is_patch_index_name(std::string_view name) {
  return name.size() >= 6 && name.starts_with("patch-") && name.ends_with(".idx");
}

void apply_index_changes(const PackIndex& index, std::map<std::string, IndexEntry>& entries) {
  for (const auto& p : index.paths) {
    if (!p.blob) {
      entries.erase(p.path);
      continue;
    }
    const BlobRecord& b = index.blobs[*p.blob];
    entries.insert_or_assign(
        p.path, IndexEntry{index.packs[b.pack].name, b.offset, b.stored_size, b.raw_size, b.codec, b.sha256});
  }
}

ov::expected<void, PackError> load_index_file(CombinedIndex& combined, std::string_view name) {
  const Path path = join_path(combined.folder, name);
  auto bytes = read_whole_file(path);
  if (!bytes) return ov::unexpected(PackError::from(store_io_error("read", path, bytes.error())));
  auto index =
      parse_index(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!index) return ov::unexpected(index.error());
  for (const auto& pack : index->packs) {
    if (auto known = combined.packs.find(pack.name); known != combined.packs.end()) {
      if (known->second != pack) {
        return ov::unexpected(PackError::invalid(fmt::format("{} disagrees about {}", std::string(name), pack.name)));
      }
    } else if (auto unfit = pack_file_unfit(combined.folder, pack)) {
      return ov::unexpected(PackError::invalid(std::move(*unfit)));
    }
  }
  for (const auto& pack : index->packs) combined.packs.insert_or_assign(pack.name, pack);
  apply_index_changes(*index, combined.entries);
  return {};
}

ov::expected<InstalledIndex, PackError> load_pack_indexes(const Path& packs_folder) {
  auto names = list_folder(packs_folder);
  if (!names) return ov::unexpected(names.error());
  InstalledIndex out;
  std::vector<std::pair<std::uint32_t, std::string>> patches;
  bool something = false;
  for (const auto& name : *names) {
    if (is_patch_index_name(name)) {
      something = true;
      if (auto n = parse_patch_index_name(name))
        patches.emplace_back(*n, name);
      else
        out.unusable.push_back(name);
    } else if (name == "index.bin") {
      something = true;
    }
  }
  std::sort(patches.begin(), patches.end());
  if (!patches.empty()) out.last_patch = patches.back().first;
  if (!something) return out;

  CombinedIndex combined;
  combined.folder = packs_folder;
  if (!load_index_file(combined, "index.bin")) {
    // Patches only make sense on top of their base.
    out.unusable.insert(out.unusable.begin(), "index.bin");
    for (const auto& p : patches) out.unusable.push_back(p.second);
    return out;
  }
  for (const auto& [name, record] : combined.packs) combined.base_packs.insert(name);
  combined.base_entries = combined.entries;
  for (const auto& [number, name] : patches) {
    if (load_index_file(combined, name))
      combined.patches.push_back(number);
    else
      out.unusable.push_back(name);
  }
  out.combined = std::move(combined);
  return out;
}

}  // namespace ov
