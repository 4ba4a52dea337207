// The command worker: the thread between the window and the engine. It
// turns the player's install actions into engine commands, stores the two
// flags the engine must see before it acts, and itself opens the logs folder
// and the panel's links with the desktop's opener, "xdg-open".
#pragma once
#include <memory>
#include <optional>
#include <string_view>

#include "base/expected.h"
#include "base/flag.h"
#include "base/io_error.h"
#include "engine/commands.h"
#include "errors/errors.h"
#include "launch/process.h"

namespace ov {

// Moved into the worker thread by start-up.
struct CommandWorker {
  EngineChannel::Sender engine;
  Path data_root;
  SharedFlag closing;  // also the cancel flag of the engine's downloads
  std::shared_ptr<PanelLinks> links;
  SharedFlag uninstalling;
  CommandChannel::Receiver commands;
  DoneChannel::Sender done;
  // Where the opener's PATH and its child environment come from; none: the
  // launcher's own environment at each open.
  std::optional<EnvPairs> environment;
};

// The worker thread's body. Handles commands strictly in order and returns
// once every window-side sender is gone; Close does not end it. On the way
// out it sets closing, sends Close, drops its engine sender and sends its
// one done message.
void run_command_worker(CommandWorker worker);

// The opener found on the environment's PATH: the first absolute folder
// holding an executable file of that name. Empty and relative entries are
// skipped: they would resolve against wherever the launcher was started.
std::optional<Path> find_on_path(std::string_view program, const EnvPairs& environment);

// Starts "xdg-open" with the target as its one argument, the cleaned child
// environment and null standard streams, and returns without waiting; a
// thread of its own reaps it. The error is that of finding or starting it.
ov::expected<void, IoError> open_with_xdg_open(std::string_view target, const EnvPairs& environment);
// The same from the launcher's own environment.
ov::expected<void, IoError> open_with_xdg_open(std::string_view target);

// The reaper thread's body: waits for the child by its own pid and drops
// the outcome.
void reap_child(ChildProcess child);

}  // namespace ov
