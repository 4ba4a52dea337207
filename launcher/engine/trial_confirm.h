// The engine side of a self-update trial run: wait for the window's first
// presented frame, release the trial watchdog, then make the new launcher
// the real one and keep the previous file as ".old". Runs on the engine
// thread before its first check; a normal run has no trial and skips it.
//
// Files beside the target, each the target's path with a suffix: the
// self-update record ".update-state", the ready marker ".trial-ready", the
// new file ".new", the backup ".old" and its temporary ".old.tmp".
#pragma once
#include "base/expected.h"
#include "engine/engine.h"
#include "errors/errors.h"

namespace ov {

// The wait and the confirmation. Before the first frame only Setting is
// applied; Close or a closed channel ends the engine (End) without touching
// a file. After the confirmation, whatever its outcome, the run goes on
// from the target as an ordinary launcher run (Continue).
Next confirm_trial_run(Engine& engine, TrialContext trial);

// The confirmation's file work alone, from the watchdog's release to the
// cleared record; the first failing step's error.
ov::expected<void, SelfUpdateError> confirm_new_launcher(TrialContext& trial);

}  // namespace ov
