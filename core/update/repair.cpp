/*
 * Chooses what a repair does with the client build, from full replacement down to no change, and
 * turns hashed bytes into progress reports; plan_repair compares files through an observer whose
 * byte counts arrive in add_repair_progress.
 */
#include "update/repair.h"

#include <algorithm>
#include <limits>

#include "formats/client_list.h"
#include "store/install_store.h"
#include "store/paths.h"

namespace ov {

void add_repair_progress(RepairProgress& p, std::uint64_t bytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Stops at the maximum instead of wrapping: with done at kMax - 5, adding 10 gives kMax.
  p.done = bytes > kMax - p.done ? kMax : p.done + bytes;
  auto elapsed = std::chrono::steady_clock::now() - p.started;
  // At least 1 ms, because the rate below divides by it.
  auto ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 1));
  std::uint64_t scaled = p.done > kMax / 1000 ? kMax : p.done * 1000;
  if (p.sink) p.sink->report(std::min(p.done, p.total), p.total, scaled / ms);
}

void progress_callback(RepairProgress& p, std::uint64_t bytes) { add_repair_progress(p, bytes); }

ClientAction plan_repair(std::uint32_t target_build, const FileRef& archive, const InstallStore& store,
                         RepairProgress& progress, std::uint64_t& examined_files) {
  const auto& current = store.state().current_build;
  // Mending works only on the target build itself; with none or another installed, the archive is
  // unpacked anew.
  if (!current || *current != target_build) return ClientAction::new_build(archive);
  const Path dir = build_dir(store.root(), *current);
  auto list = read_client_list(dir);
  // A build unpacked from another archive is compared as a whole.
  if (!list || list->archive_sha256 != archive.sha256) return ClientAction::mend_all(archive);
  examined_files += list->files.size();
  auto differing = find_differing_files(dir, *list, repair_observer(progress));
  if (differing.empty()) return ClientAction::unchanged();
  return ClientAction::mend_files(std::move(differing), archive);
}

}  // namespace ov
