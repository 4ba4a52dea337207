// Keeping the "music" folder equal to the release's music list. A file whose
// name no release path can take (the safe-path rule refuses it) is the
// player's own and stays.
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
