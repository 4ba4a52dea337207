// The normal run of the program: the build settings, the data folder, the
// single instance (or telling the running launcher to come forward), the log,
// self-update recovery, the install, the saved settings, the window's first
// model, the skin, the worker threads, the window, and a shutdown bounded in
// time. Runs on the main thread; returns nothing or one error text, which
// `main` prints as "launcher: {text}" with exit status 1.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/cli.h"
#include "base/expected.h"
#include "store/install_store.h"

namespace ov {

// Where the lookup of environment variables comes from; tests give their own.
using EnvGetter = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// XDG_DATA_HOME when absolute, else HOME/.local/share when HOME is absolute,
// with "ovclient" appended; none when neither holds.
std::optional<Path> data_root_from_env(const EnvGetter& env);

// How long the shutdown waits; tests shorten them.
struct ShutdownTiming {
  std::chrono::milliseconds worker = std::chrono::milliseconds(100);
  std::chrono::milliseconds engine = std::chrono::seconds(2);
  std::chrono::milliseconds engine_uninstalling = std::chrono::seconds(120);
};

ov::expected<void, std::string> run_launcher(const CliOptions& options, const std::optional<TrialHandOff>& trial);

}  // namespace ov
