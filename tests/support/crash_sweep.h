// What a crash sweep checks after each interruption, for any operation on an
// install: reopening succeeds, the game files and state are exactly the
// expected set, nothing temporary or staged is left, the sequence file
// agrees with the state, and a second opening writes nothing.
#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fault_hook.h"
#include "store/state_file.h"
#include "store/step_hook.h"

namespace ov::test {

// What the game and the launcher see of an install.
struct InstallSnapshot {
  std::map<std::string, std::string> files;  // game_files
  StateFields fields;
  bool operator==(const InstallSnapshot&) const = default;
};
InstallSnapshot take_snapshot(const Path& root);
std::string describe(const InstallSnapshot& s);

// The state file as loaded, when it loads.
std::optional<StateFile> read_state(const Path& root);

// Reopens the install and checks it (gtest failures). With `want` none,
// the content is not compared (for the repair that gives up content).
void expect_reopens_cleanly(const Path& root, const std::optional<InstallSnapshot>& want);

// Runs `op` in a forked child (see run_in_child) with a hook that ends the
// process at step k; true when the child ended there (and not before or
// after, nor past its limit).
bool crash_at_step(std::size_t k, const std::function<void(std::shared_ptr<StepHook>)>& op);

}  // namespace ov::test
