/*
 * Compares the music folder with a release's list, in two steps that share no state. Planning
 * gathers what to fetch and what to remove and leaves the deleting to its caller, while sweeping
 * deletes at once whatever blocks a listed path. Removed paths carry the "music/" prefix in both;
 * planned downloads keep the list's own entries.
 */
#include "update/music.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "store/file_ops.h"

namespace ov {

namespace fs = std::filesystem;

expected<MusicPlan, UpdateError> plan_music(std::span<const MusicRef> music, const fs::path& root,
                                            const ByteProgress& progress) {
  MusicPlan plan;
  const fs::path dir = root / "music";
  for (const auto& m : music)
    if (!file_matches(dir / m.path, m.file, progress)) plan.downloads.push_back(m);

  std::unordered_set<std::string> listed_in_release;
  for (const auto& m : music) listed_in_release.insert(m.path);
  std::vector<std::string> present;
  if (auto r = list_files_recursive(dir, "", present); !r) return unexpected(r.error());
  std::sort(present.begin(), present.end());
  for (const auto& p : present)
    if (!listed_in_release.contains(p)) plan.removals.push_back("music/" + p);
  return plan;
}

expected<std::vector<std::string>, UpdateError> sweep_music(const fs::path& root, std::span<const MusicRef> music) {
  std::vector<std::string> removed;
  const fs::path dir = root / "music";
  struct stat st {};
  // The folder itself may be a link to a folder, which the opening keeps;
  // what lies inside is swept all the same.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return removed;
  if (auto r = remove_special_entries(dir, "music/", removed); !r) return unexpected(r.error());

  for (const auto& m : music) {
    std::vector<std::string> parts;
    // "a/b.ogg" splits into "a" and "b.ogg"; a path without a slash gives one part, which is then
    // the last.
    for (std::size_t start = 0;;) {
      std::size_t slash = m.path.find('/', start);
      parts.push_back(m.path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    fs::path at = dir;
    std::string rel;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      at /= parts[i];
      rel += (i ? "/" : "") + parts[i];
      struct stat ps {};
      // Nothing can block the path below a part that cannot be examined, such as a missing one.
      if (::lstat(at.c_str(), &ps) != 0) break;
      bool last = i + 1 == parts.size();
      // For "a/b.ogg", a regular file at "a" or a folder at "b.ogg" is in the way; a regular file
      // at "b.ogg" stays, whatever its content.
      bool obstacle = (!last && S_ISREG(ps.st_mode)) || (last && S_ISDIR(ps.st_mode));
      if (!obstacle) continue;
      if (auto r = remove_path(at); !r) return unexpected(UpdateError::from(r.error()));
      removed.push_back("music/" + rel);
      // A later entry under the same removed part stops at lstat, so the path is reported once.
      break;
    }
  }
  return removed;
}

void music_paths(std::vector<std::string>& out, std::span<const MusicRef> music) {
  for (const auto& m : music) out.push_back("music/" + m.path);
}

}  // namespace ov
