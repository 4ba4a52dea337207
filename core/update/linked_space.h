// The free space an update needs on the disks that the game folders are
// linked to, and the one free-space query of the update run.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/expected.h"
#include "errors/errors.h"
#include "update/update_plan.h"

namespace ov {

// What the file system holding a path can take: the bytes free for
// unprivileged users (saturating) and its fragment size.
struct DiskRoom {
  std::uint64_t free = 0;
  std::uint64_t fragment = 1;
};

// None when the system does not offer the query (ENOSYS, EOPNOTSUPP); any
// other failure is Install (Io, "check free space on", the path).
expected<std::optional<DiskRoom>, UpdateError> disk_room(const std::filesystem::path& path);

// The commit copies the files it places into a game folder that is a link to
// a folder on another disk ("client", "packs", "music", "config"), so that
// disk must hold them besides the data folder's. Per such disk, what the plan
// places into its folders, each file rounded up to the disk's fragments and
// less what its path already holds, against the disk's free space: NoSpace
// with that disk's figures when it is short. No margin is added: downloads
// and staging stay on the data folder's disk.
expected<void, UpdateError> check_linked_space(const std::filesystem::path& root, const UpdatePlan& plan);

}  // namespace ov
