// The free space an update needs on the other disks that the game folders
// lie on, and the one free-space query of the update run.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/expected.h"
#include "errors/errors.h"
#include "store/commit.h"
#include "store/staging.h"
#include "update/update_plan.h"

namespace ov {

// What the file system holding a path can take: the bytes free for
// unprivileged users (saturating) and its fragment size.
struct DiskRoom {
  std::uint64_t free = 0;
  std::uint64_t fragment = 1;
};

// None, the room unknown and so not checked, when the system does not offer
// the query (ENOSYS, EOPNOTSUPP) or reports no blocks at all; any other
// failure is Install (Io, "check free space on", the path).
expected<std::optional<DiskRoom>, UpdateError> disk_room(const std::filesystem::path& path);

// The commit copies the files it places into a game folder on another disk
// ("client", "packs", "music", "config" as a link to a folder there or as a
// mount point of one), so that disk must hold them besides the data
// folder's. Per such disk, what the plan places into its folders, each file
// rounded up to the disk's fragments and less what its path already holds,
// against the disk's free space: NoSpace with that disk's figures when it is
// short. No margin is added: downloads and staging stay on the data folder's
// disk. This is the early estimate, made before anything is downloaded: a
// new build counts at its archive's size, as only unpacking it tells more.
expected<void, UpdateError> check_linked_space(const std::filesystem::path& root, const UpdatePlan& plan);

// The same check made just before the commit places anything, from what is
// staged: per other disk, each staged file and each file of the staged build
// at its size rounded up to the disk's fragment, a fragment for each folder
// the placement makes, less what those paths hold now. An unpacked build
// takes a fragment per file and per folder, far more than its archive may
// have, and it is placed first: counted here, a disk that cannot take it all
// is refused while the build in use is still the current one.
expected<void, UpdateError> check_staged_space(const std::filesystem::path& root, const StagedBuild* build,
                                               const StagedFiles* files);

// Whether the named game folder lies on a disk other than the data folder's.
bool on_other_disk(const std::filesystem::path& root, std::string_view folder);

}  // namespace ov
