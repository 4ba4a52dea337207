// The install store: the state file and its atomic writes, the named steps
// every change passes through, the commit of staged builds and single files,
// the opening (and crash repair) of an install, and the staged single files.
//
// The store has no locks: one thread at a time owns an InstallStore and runs
// every operation on it, the step hook included.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/files.h"
#include "base/io_error.h"
#include "base/json.h"
#include "errors/errors.h"

namespace ov {

// Nothing, or the store's error.
using InstallResult = ov::expected<void, InstallError>;

// ---------------------------------------------------------------------------
// The state file

// The five middle fields of the state: what a save takes apart from the
// pending lists.
struct StateFields {
  std::optional<std::uint32_t> current_build;
  std::optional<std::uint32_t> previous_build;
  std::optional<std::uint64_t> asset_version;
  std::uint64_t last_sequence = 0;
  // The launcher's preferences. Objects anywhere inside are kept with their
  // keys in ascending byte order, each key once (see normalized_json).
  json::Value launcher_settings = json::Value{json::Object{}};
  bool operator==(const StateFields&) const;
};

// The "state.json" record.
struct StateFile : StateFields {
  std::uint32_t schema = 1;
  std::vector<std::string> pending_files;
  std::vector<std::string> pending_removals;
  // Keys this launcher does not know, written back unchanged.
  std::map<std::string, json::Value> extra;

  const StateFields& fields() const { return *this; }
  bool operator==(const StateFile&) const;
};

// A JSON value with every object's keys sorted by byte value, duplicates
// resolved to their last value: the form the state file holds values in.
json::Value normalized_json(json::Value v);

// Launcher settings access: the settings value is an object in practice;
// these treat anything else as an empty object.
const json::Value* setting(const json::Value& settings, std::string_view key);
void set_setting(json::Value& settings, std::string_view key, json::Value value);
void remove_setting(json::Value& settings, std::string_view key);

// The written form of the state, without the final line feed.
ov::expected<std::string, std::string> serialize_state(const StateFile& state);

// The outcome of reading "state.json".
struct StateLoad {
  enum class Kind { Missing, Unusable, Loaded };
  Kind kind = Kind::Missing;
  StateFile state;  // Loaded
};

// Reads the whole file; only input/output failures (not a missing file)
// are errors.
ov::expected<StateLoad, InstallError> load_state(const Path& path);
// Parses state file content; nullopt when unusable.
std::optional<StateFile> parse_state(std::string_view bytes);

// A path recorded in "pending_files" or "pending_removals": a data path, or
// "client/<canonical build number>/" followed by a safe path.
bool pending_path_ok(std::string_view text);

// ---------------------------------------------------------------------------
// Step hook

// Observes every named step; an error fails the operation at that point.
class StepHook {
 public:
  virtual ~StepHook() = default;
  virtual ov::expected<void, IoError> step(std::string_view name) = 0;
};

ov::expected<void, IoError> no_fault_step(std::string_view name);

// The shipped hook: every step passes.
class NoFaultHook final : public StepHook {
 public:
  ov::expected<void, IoError> step(std::string_view name) override { return no_fault_step(name); }
};

// ---------------------------------------------------------------------------
// The open install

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

// ---------------------------------------------------------------------------
// Paths and file helpers

Path join_path(const Path& base, std::string_view name);
Path build_dir(const Path& root, std::uint32_t build);
// The path with ".tmp" appended to its last component.
Path tmp_sibling(const Path& path);
Path state_path(const Path& root);     // root/state.json
Path sequence_path(const Path& root);  // root/sequence
Path endpoints_conf_path(const Path& root);
Path staging_files_dir(const Path& root);  // root/staging/files

// The one way a step reaches the hook: its error becomes store_io_error with
// the step name as op and the root as path.
InstallResult report_step(InstallStore& store, std::string_view name);

// write_new_file with its flush (a link at the path is replaced, never written through). Op "write".
InstallResult write_file_synced(const Path& path, std::string_view bytes);
// Temporary sibling, "atomic.temp_written", rename over the target.
InstallResult write_atomic(InstallStore& store, const Path& path, std::string_view bytes);
// write_atomic, "atomic.renamed", then the parent folder is flushed.
InstallResult write_atomic_synced(InstallStore& store, const Path& path, std::string_view bytes);

InstallResult flush_dir(const Path& path);          // op "sync"
InstallResult sync_parent(const Path& path);        // flush_dir of the parent
InstallResult create_parent_dir(const Path& path);  // op "create" with the parent
// Missing is fine; a folder goes with its content; anything else is unlinked.
InstallResult remove_path(const Path& path);
InstallResult move_into_place(const Path& from, const Path& to);  // op "move into place"

// ---------------------------------------------------------------------------
// Saving the state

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

// ---------------------------------------------------------------------------
// Install checks

bool build_complete(const Path& root, std::uint32_t build);
// Creates and removes ".write-probe" in the folder. Op "write to".
InstallResult probe_writable(const Path& folder);
// The root must still be a folder (links followed): else FolderGone.
InstallResult check_root(const InstallStore& store);
// Refuses a save that changes a build field or lowers the sequence.
InstallResult check_save_invariants(const InstallStore& store, const StateFields& fields);
// Every existing prefix of the target must be a folder and the target
// itself a regular file: else InTheWay.
InstallResult check_target_path(const Path& root, std::string_view rel);

// ---------------------------------------------------------------------------
// Staged builds and files, and the commit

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

// ---------------------------------------------------------------------------
// Staged single files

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
