/*
 * Waits for the trial's first presented frame, then swaps the new launcher into the target's place
 * and lets the engine go on from there. confirm_trial_run reads the commands and passes the trial
 * to confirm_new_launcher, which checks the record's token and both file hashes before
 * replace_target makes the backup and renames. after_confirmation then settles the engine's own
 * state for either outcome. The order decides what an interruption leaves behind: the record is
 * marked proven before the swap and cleared only after it.
 */
#include "engine/trial_confirm.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "desktop/menu_entry.h"
#include "launch/launch.h"
#include "launch/selfupdate.h"
#include "store/file_ops.h"
#include "store/step_hook.h"

namespace ov {

namespace {

using Confirmed = ov::expected<void, SelfUpdateError>;

// Must take the result of a call made just before it, while errno still belongs to that call.
ov::expected<void, IoError> errno_result(int rc) {
  if (rc != 0) return ov::unexpected(IoError::last());
  return {};
}

// The previous launcher as ".old": a hard link when the file system has
// them, else a flushed copy renamed into place.
ov::expected<void, IoError> keep_backup(const Path& target) {
  const Path old = with_suffix(target, ".old");
  // link() fails when the new name already exists, so the backup of an earlier update has to go
  // first.
  if (auto r = remove_file_if_present(old); !r) return r;
  if (::link(target.c_str(), old.c_str()) != 0) {
    const Path tmp = with_suffix(target, ".old.tmp");
    std::error_code ec;
    std::filesystem::copy_file(target, tmp, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return ov::unexpected(IoError::from(ec));
    // Flushed before the rename, so ".old" does not come to name a copy whose contents have yet to
    // reach the disk.
    if (auto r = sync_file(tmp); !r) return r;
    if (auto r = errno_result(::rename(tmp.c_str(), old.c_str())); !r) return r;
  }
  return sync_parent_dir(target);
}

// A named point where a hook can stop the sequence; without a hook, no_fault_step gives the
// result. An error from either is wrapped as SelfUpdateError::failed.
Confirmed step(const TrialContext& trial, std::string_view name) {
  if (auto r = trial.hook ? trial.hook->step(name) : no_fault_step(name); !r)
    return ov::unexpected(SelfUpdateError::failed(r.error()));
  return {};
}

// A file that cannot be hashed counts as a mismatch, so a missing ".new" ends as
// ChangedAfterVerify.
bool hash_is(const Path& file, const std::string& want) {
  auto got = hash_file_hex(file);
  return got && *got == want;
}

// From the backup on: the new file replaces the target. Any failure before
// the rename discards the new file (the record held in memory is empty, so
// discarding also removes the record).
Confirmed replace_target(const TrialContext& trial) {
  const Path& target = trial.target;
  const selfupdate::State cleared;
  auto discard_with = [&](SelfUpdateError error) -> Confirmed {
    discard_new_launcher(target, cleared);
    return ov::unexpected(std::move(error));
  };
  if (auto kept = keep_backup(target); !kept) return discard_with(folder_not_writable_error(target, kept.error()));
  if (auto s = step(trial, "selfupdate.old_kept"); !s) return discard_with(s.error());
  const Path fresh = with_suffix(target, ".new");
  // rename() replaces the directory entry in one step, so the target path names either the old
  // file or the new one, with no gap between.
  if (::rename(fresh.c_str(), target.c_str()) != 0)
    return discard_with(folder_not_writable_error(target, IoError::last()));
  (void)sync_parent_dir(target);
  // The new file is the target by now, so a failure from here on returns without discarding
  // anything.
  if (auto s = step(trial, "selfupdate.renamed"); !s) return s;
  (void)write_update_state(cleared, target);
  return step(trial, "selfupdate.cleared");
}

// Only the launcher-path file depends on success. The menu entry and e.self name the target either
// way, because the path is the same whichever file sits there.
void after_confirmation(Engine& e, const Path& target, const Confirmed& confirmed) {
  if (confirmed) {
    log_info("new launcher confirmed at {}", target.string());
    if (e.store) {
      if (auto written = write_launcher_path(*e.store, target); !written)
        log_warn("launcher-path not written: {}", written.error().text());
    }
  } else {
    log_warn("the new launcher was not installed: {}", confirmed.error().text());
  }
  write_menu_entry(e.data_root, target);
  e.self = SelfLocation{SelfLocation::Kind::AppImage, target};
  e.self_update_offered = true;
}

}  // namespace

Confirmed confirm_new_launcher(TrialContext& trial) {
  const Path& target = trial.target;
  trial.watchdog.release();  // before any file work, so slow disks cannot trip it
  selfupdate::State state = read_update_state(target);
  std::optional<selfupdate::TrialRecord> record = std::exchange(state.trial, std::nullopt);
  // A record with another token belongs to another trial; returning before the first write leaves
  // its files as they are.
  if (!record || record->token != trial.token)
    return ov::unexpected(SelfUpdateError::of(SelfUpdateError::Kind::NothingWaiting));
  record->proven = true;
  state.trial = *record;
  // The result is looked at only after the target's hash, so a moved target is reported as moved
  // even when this write failed.
  const auto proven_written = write_update_state(state, target);
  (void)remove_file_if_present(with_suffix(target, ".trial-ready"));
  if (auto s = step(trial, "selfupdate.confirming"); !s) return s;
  const selfupdate::State cleared;
  if (!hash_is(target, record->old_sha256)) {
    discard_new_launcher(target, cleared);
    return ov::unexpected(SelfUpdateError::launcher_moved(target));
  }
  if (!proven_written) return ov::unexpected(folder_not_writable_error(target, proven_written.error()));
  if (!hash_is(with_suffix(target, ".new"), record->new_sha256)) {
    discard_new_launcher(target, cleared);
    return ov::unexpected(SelfUpdateError::of(SelfUpdateError::Kind::ChangedAfterVerify));
  }
  return replace_target(trial);
}

// The trial is held by value, so returning End destroys it and drops its watchdog release as well.
Next confirm_trial_run(Engine& e, TrialContext trial) {
  for (;;) {
    std::optional<EngineCommand> command = recv_engine_command(e.commands);
    if (!command || command->kind == EngineCommand::Kind::Close) return Next::End;
    if (command->kind == EngineCommand::Kind::Setting) save_setting(e, command->key, command->value);
    if (command->kind == EngineCommand::Kind::FirstFrame) break;
  }
  const Confirmed confirmed = confirm_new_launcher(trial);
  after_confirmation(e, trial.target, confirmed);
  return Next::Continue;
}

}  // namespace ov
