// The commit of a staged build and staged files through the named steps, its
// finish, and the builds kept in "client".
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/path.h"
#include "store/install_result.h"
#include "store/install_store.h"
#include "store/staging.h"
#include "store/state_file.h"

namespace ov {

// A complete client build unpacked in "staging", consumed by the commit.
// Dropped unconsumed, its folder is removed.
class StagedBuild {
 public:
  StagedBuild(Path dir, std::uint32_t build) : dir_(std::move(dir)), build_(build) {}
  StagedBuild(StagedBuild&& o) noexcept;
  StagedBuild& operator=(StagedBuild&& o) noexcept;
  StagedBuild(const StagedBuild&) = delete;
  StagedBuild& operator=(const StagedBuild&) = delete;
  ~StagedBuild();

  const Path& dir() const { return dir_; }
  std::uint32_t build() const { return build_; }

 private:
  Path dir_;
  std::uint32_t build_ = 0;
  bool owns_ = true;
};

// The caller's change to a copy of the current fields.
using StateChange = std::function<void(StateFields&)>;

// Commits an optional staged build and staged files with the change, through
// the named steps, then finishes. Both staged arguments are consumed.
// `reached_switch`, when given, tells whether the state save that switches to
// the new build and files went through: after a failure from there on, the
// new install stands and only finish_commit is left to do.
InstallResult commit(InstallStore& store, std::optional<StagedBuild> build, std::optional<StagedFiles> files,
                     const StateChange& change, bool* reached_switch = nullptr);
// The last stage of a commit: sequence file, pending files, stale builds.
InstallResult finish_commit(InstallStore& store);
// Moves the pending files into place, removes the pending removals and saves
// the state with empty lists.
InstallResult place_pending_files(InstallStore& store);
// Flushes every regular file and folder of a tree.
InstallResult sync_tree(const Path& folder);
InstallResult place_build(InstallStore& store, StagedBuild build);
InstallResult retire_build(InstallStore& store, std::uint32_t build);
void retire_stale_builds(InstallStore& store);
// The canonical build numbers in "client", ascending.
ov::expected<std::vector<std::uint32_t>, InstallError> list_builds(const Path& root);

}  // namespace ov
