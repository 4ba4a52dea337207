// Keeping the "music" folder equal to the release's music list: a file the
// list does not name is removed. One whose name the store's safe-path rule
// refuses (a backslash or a colon, which the music rule refuses too) is left
// out of the listing and stays, as the store could not stage its removal;
// names only the music rule refuses (`*?"<>|`, a trailing dot or space, a
// device name) are listed and removed like any other.
#pragma once
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/expected.h"
#include "errors/errors.h"
#include "manifest/manifest.h"
#include "update/file_helpers.h"

namespace ov {

struct MusicPlan {
  std::vector<MusicRef> downloads;    // manifest order
  std::vector<std::string> removals;  // "music/…", sorted by path bytes
};

expected<MusicPlan, UpdateError> plan_music(std::span<const MusicRef> music, const std::filesystem::path& root,
                                            const ByteProgress& progress = {});
// Before a repair: deletes special entries and whatever stands where a
// listed file or one of its folders must be; returns the removed paths.
expected<std::vector<std::string>, UpdateError> sweep_music(const std::filesystem::path& root,
                                                            std::span<const MusicRef> music);
void music_paths(std::vector<std::string>& out, std::span<const MusicRef> music);

}  // namespace ov
