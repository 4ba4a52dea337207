// The open install: its state, root, sequence floor and what opening had to
// repair; the opening itself, the saves of the state and the checks a save
// makes.
//
// The store has no locks: one thread at a time owns an InstallStore and runs
// every operation on it, the step hook included.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "store/install_result.h"
#include "store/state_file.h"
#include "store/step_hook.h"

namespace ov {

struct InstallRecovery {
  enum class Kind { StateRebuilt, BuildMissing, AssetsIncomplete };
  Kind kind = Kind::StateRebuilt;
  std::uint32_t build = 0;  // BuildMissing
  // The variant name, with its field for BuildMissing ("BuildMissing { build: 7 }").
  std::string text() const;
  bool operator==(const InstallRecovery&) const = default;
};

class InstallStore {
 public:
  InstallStore(StateFile state, Path root, std::optional<InstallRecovery> recovery,
               std::optional<std::uint64_t> sequence_written, std::shared_ptr<StepHook> hook);

  // Always equal to the last state saved or loaded.
  const StateFile& state() const { return state_; }
  const Path& root() const { return root_; }
  const std::optional<InstallRecovery>& recovery() const { return recovery_; }
  // What the sequence file is known to hold (none counts as 0).
  std::optional<std::uint64_t> sequence_written() const { return sequence_written_; }
  const std::shared_ptr<StepHook>& hook() const { return hook_; }
  // Counts the state saves that reached their rename, so a caller can tell
  // whether a failed operation still changed the state that stands.
  std::uint64_t saves() const { return saves_; }

  // Tests observe or fail named steps through their own hook.
  void set_hook(std::shared_ptr<StepHook> hook) { hook_ = std::move(hook); }
  void set_recovery(std::optional<InstallRecovery> r) { recovery_ = std::move(r); }

 private:
  friend struct StoreAccess;
  StateFile state_;
  Path root_;
  std::optional<InstallRecovery> recovery_;
  std::optional<std::uint64_t> sequence_written_;
  std::shared_ptr<StepHook> hook_;
  std::uint64_t saves_ = 0;
};

// Opens (creating when needed) the install in the data folder and repairs
// whatever an interrupted run left behind. `hook` replaces the shipped
// NoFaultHook; tests pass their own to observe or fail the opening's steps.
ov::expected<InstallStore, InstallError> open_install(const Path& root, std::shared_ptr<StepHook> hook = nullptr);

// The one way a step reaches the hook: its error becomes store_io_error with
// the step name as op and the root as path.
InstallResult report_step(InstallStore& store, std::string_view name);

// Saves the new fields and pending lists, keeping schema and unknown keys.
InstallResult save_state(InstallStore& store, const StateFields& fields, std::vector<std::string> pending_files,
                         std::vector<std::string> pending_removals);
// Brings the sequence file up to "last_sequence" when it differs.
InstallResult write_sequence_floor(InstallStore& store);
struct PendingLists {
  std::vector<std::string> files;
  std::vector<std::string> removals;
};
PendingLists clone_pending(const InstallStore& store);

// Saves the state with its asset version cleared and no pending entries and
// records AssetsIncomplete.
InstallResult mark_assets_incomplete(InstallStore& store);

// The root must still be a folder (links followed): else FolderGone.
InstallResult check_root(const InstallStore& store);
// Refuses a save that changes a build field or lowers the sequence.
InstallResult check_save_invariants(const InstallStore& store, const StateFields& fields);

}  // namespace ov
