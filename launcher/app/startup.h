// The normal run of the program: the build settings, the data folder, the
// single instance (or telling the running launcher to come forward), the log,
// self-update recovery, the install, the saved settings, the window's first
// model, the skin, the worker threads, the window, and a shutdown bounded in
// time. Runs on the main thread; returns nothing or one failure, whose text
// `main` prints as "launcher: {text}" with exit status 1.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/cli.h"
#include "base/expected.h"
#include "base/flag.h"
#include "engine/commands.h"
#include "launch/instance.h"
#include "store/install_store.h"
#include "window/shell.h"

namespace ov {

// Where the lookup of environment variables comes from; tests give their own.
using EnvGetter = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// XDG_DATA_HOME when absolute, else HOME/.local/share when HOME is absolute,
// with "ovclient" appended; none when neither holds.
std::optional<Path> data_root_from_env(const EnvGetter& env);

// The activation token the desktop started this launcher with
// (XDG_ACTIVATION_TOKEN; nothing when unset or empty), taken out of the
// process's environment so that no child inherits it: not the game, not
// the opener, not a self-update's new launcher. The token is the one thing
// that lets a window on Wayland raise itself, and it is good for one
// activation only. Call once, on the main thread, before any thread
// starts: changing the environment races every other thread's reads of it.
std::optional<std::string> take_activation_token();

// Body of the relay thread: each come-forward request, logged (its token
// never), becomes the window's ComeForward event with the request's token.
// Ends when the listener has gone.
void relay_come_forward(EventLoopProxy proxy, ComeForwardReceiver receiver);

// How long the shutdown waits; tests shorten them.
struct ShutdownTiming {
  std::chrono::milliseconds worker = std::chrono::milliseconds(100);
  std::chrono::milliseconds engine = std::chrono::seconds(2);
  std::chrono::milliseconds engine_uninstalling = std::chrono::seconds(120);
};

// What start-up keeps of the threads it started, for the shutdown.
struct RunningWorkers {
  DoneChannel::Receiver worker_done;
  DoneChannel::Receiver engine_done;
  EngineChannel::Sender engine;
  SharedFlag closing;
  SharedFlag uninstalling;
};

// The shutdown once the window has closed: waits up to `timing.worker` for
// the command worker's done message, sets closing, sends Close to the
// engine, then waits for the engine's done message, up to
// `timing.engine_uninstalling` when the uninstalling flag is set and
// `timing.engine` otherwise. False, after the warning "stopped with work
// still running", when that message did not come; nothing waits longer.
bool shut_down_workers(RunningWorkers& workers, const ShutdownTiming& timing);

// Why the run failed. `line_written`: the run wrote its "launcher: {text}"
// line itself, so `main` does not write it again (a trial run writes it
// before a fatal dialog, which may stay up longer than the trial may run).
struct RunFailure {
  std::string text;
  bool line_written = false;
};

ov::expected<void, RunFailure> run_launcher(const CliOptions& options, const std::optional<TrialHandOff>& trial,
                                            const ShutdownTiming& timing = ShutdownTiming{});

}  // namespace ov
