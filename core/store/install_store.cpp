/*
 * Carries changes of the open install to disk and into the store object together. A save builds a
 * complete next state, encodes it, renames it into place and only then replaces the state in
 * memory, so a failure before the rename leaves both as they were. The sequence file is written
 * separately and compared with the state's number. The checks of the root and of the fields are
 * not part of a save: callers run them first.
 */
#include "store/install_store.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "store/file_ops.h"
#include "store/install_result.h"
#include "store/paths.h"
#include "store/state_file.h"
#include "store/step_hook.h"
#include "store/store_internal.h"

namespace ov {

std::string InstallRecovery::text() const {
  switch (kind) {
    case Kind::StateRebuilt:
      return "StateRebuilt";
    case Kind::BuildMissing:
      return fmt::format("BuildMissing {{ build: {} }}", build);
    case Kind::AssetsIncomplete:
      return "AssetsIncomplete";
  }
  return {};
}

// A null hook becomes a NoFaultHook here, but set_hook can still store a null one later, so
// report_step tests for it.
InstallStore::InstallStore(StateFile state, Path root, std::optional<InstallRecovery> recovery,
                           std::optional<std::uint64_t> sequence_written, std::shared_ptr<StepHook> hook)
    : state_(std::move(state)),
      root_(std::move(root)),
      recovery_(std::move(recovery)),
      sequence_written_(sequence_written),
      hook_(hook ? std::move(hook) : std::make_shared<NoFaultHook>()) {}

InstallResult report_step(InstallStore& store, std::string_view name) {
  // A store without a hook behaves as the shipped one: every step passes.
  if (!store.hook()) return {};
  auto r = store.hook()->step(name);
  if (!r) return ov::unexpected(store_io_error(std::string(name), store.root(), r.error()));
  return {};
}

InstallResult check_root(const InstallStore& store) {
  auto st = stat_path(store.root());
  if (!st || !S_ISDIR(st->st_mode)) return ov::unexpected(InstallError::folder_gone(store.root()));
  return {};
}

InstallResult save_state(InstallStore& store, const StateFields& fields, std::vector<std::string> pending_files,
                         std::vector<std::string> pending_removals) {
  const StateFile& current = store.state();
  StateFile next;
  static_cast<StateFields&>(next) = fields;
  next.launcher_settings = normalized_json(fields.launcher_settings);
  next.schema = current.schema;
  next.pending_files = std::move(pending_files);
  next.pending_removals = std::move(pending_removals);
  next.extra = current.extra;

  const Path path = state_path(store.root());
  auto text = serialize_state(next);
  if (!text) return ov::unexpected(store_io_error("encode", path, IoError::other(text.error())));
  text->push_back('\n');

  // Not write_atomic_synced: its "atomic.renamed" step could fail after the rename and return
  // before the state in memory is replaced.
  if (auto r = write_atomic(store, path, *text); !r) return r;
  StoreAccess::state(store) = std::move(next);
  StoreAccess::count_save(store);
  // From here the new state stands on disk and in memory, whatever fails.
  if (auto r = report_step(store, "atomic.renamed"); !r) return r;
  return sync_parent(path);
}

InstallResult write_sequence_floor(InstallStore& store) {
  const std::uint64_t a = store.state().last_sequence;
  const std::uint64_t b = store.sequence_written().value_or(0);
  // A missing number counts as 0, so a new install at sequence 0 gets no file. With 7 in the state
  // and 5 in the file, "7" is written; the remembered number changes only after that succeeds, so
  // a failed write is tried again by the next call.
  if (a == b) return {};
  if (auto r = write_atomic_synced(store, sequence_path(store.root()), fmt::format("{}\n", a)); !r) return r;
  StoreAccess::set_sequence_written(store, a);
  return {};
}

PendingLists clone_pending(const InstallStore& store) {
  return {store.state().pending_files, store.state().pending_removals};
}

InstallResult mark_assets_incomplete(InstallStore& store) {
  StateFields f = store.state().fields();
  f.asset_version.reset();
  if (auto r = save_state(store, f, {}, {}); !r) return r;
  // Replaces any recovery the opening recorded before, such as BuildMissing.
  store.set_recovery(InstallRecovery{InstallRecovery::Kind::AssetsIncomplete, 0});
  return {};
}

InstallResult check_save_invariants(const InstallStore& store, const StateFields& fields) {
  const StateFile& s = store.state();
  if (fields.current_build != s.current_build || fields.previous_build != s.previous_build)
    return ov::unexpected(InstallError::invalid_update("the build only changes through a commit"));
  // An equal sequence passes: from 7, both 7 and 8 are accepted and 6 is refused.
  if (fields.last_sequence < s.last_sequence)
    return ov::unexpected(InstallError::invalid_update("the manifest sequence can only go up"));
  return {};
}

}  // namespace ov
