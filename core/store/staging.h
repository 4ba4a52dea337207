// Single files staged below root/staging/files before a commit places them,
// the path rules they follow, and the byte copy that writes them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/io_error.h"
#include "base/path.h"
#include "store/install_result.h"
#include "store/install_store.h"

namespace ov {

// Single files staged below root/staging/files at their paths relative to
// the root, and the paths to remove. Dropped while armed, its folder is
// removed with everything in it.
class StagedFiles {
 public:
  StagedFiles(Path dir, std::optional<std::uint32_t> current_build)
      : dir_(std::move(dir)), current_build_(current_build) {}
  StagedFiles(StagedFiles&& o) noexcept;
  StagedFiles& operator=(StagedFiles&& o) noexcept;
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  ~StagedFiles();

  const Path& dir() const { return dir_; }
  std::optional<std::uint32_t> current_build() const { return current_build_; }
  const std::set<std::string>& staged() const { return staged_; }
  const std::set<std::string>& removals() const { return removals_; }
  bool armed() const { return armed_; }

 private:
  friend struct StoreAccess;
  Path dir_;
  std::optional<std::uint32_t> current_build_;
  std::set<std::string> staged_;
  std::set<std::string> removals_;
  bool armed_ = true;
};

// Refuses empty, "." and ".." components and any backslash, colon or NUL.
InstallResult check_safe_path(std::string_view path);
// The safe-path rule, and the first component is "packs", "music" or "config".
InstallResult check_data_path(std::string_view path);

// Finishes a pending commit, then starts an empty root/staging/files.
ov::expected<StagedFiles, InstallError> prepare_staging(InstallStore& store);
// Where the caller writes the new version of a data file (recorded as staged).
ov::expected<Path, InstallError> resolve_game_path(StagedFiles& staged, std::string_view rel);
InstallResult write_game_file(StagedFiles& staged, std::string_view rel, std::string_view bytes);
// Where the caller writes a mended file of the build in use.
ov::expected<Path, InstallError> open_for_mending(StagedFiles& staged, std::uint32_t build, std::string_view name);
InstallResult stage_removal(StagedFiles& staged, std::string_view rel);
// Removes whatever is at the path, then creates the folder and its ancestors.
InstallResult create_empty_folder(const Path& path);

// A byte source for write_file_from: fills up to cap bytes, 0 at the end.
using ByteReader = std::function<ov::expected<std::size_t, IoError>(char* buf, std::size_t cap)>;
// Copies the reader into a new file in 8 KiB pieces (no fsync). Op "write".
InstallResult write_file_from(const Path& path, const ByteReader& reader);

}  // namespace ov
