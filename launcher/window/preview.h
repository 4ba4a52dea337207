// The preview window: the real window showing a fixed demo state instead of
// a running engine. Nothing is installed, fetched, locked or logged to a
// file; the window's actions are printed to standard error, one line each,
// "launcher: command " and the command's debug form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/expected.h"
#include "common/language.h"
#include "engine/commands.h"
#include "window/shell.h"

namespace ov {

// What the preview takes from the command line.
struct PreviewOptions {
  std::optional<std::string> state;            // "--state"; "ready" when absent
  std::optional<std::uint64_t> exit_after_ms;  // "--exit-after"
  bool fail_surface = false;                   // "--fail-surface"
  // For the window tests only: faults put into the window shell, and a
  // stand-in for an engine that publishes download progress this often.
  ShellFaults faults;
  std::optional<std::uint64_t> progress_every_ms;
};

// Runs the preview until its window closes. The error is the text for
// "launcher: {}" (status 1); a window that failed was also shown in the
// fallback dialog.
ov::expected<void, std::string> run_preview(const PreviewOptions& options, Language language);

// "Start", "Uninstall { keep_user_files: true }", "SetCloseAfterStart(false)",
// "SetLanguage(PtBr)", "OpenLink(Discord)", …
std::string command_debug_form(const ui::Command& command);

// The printer's body: one line per command until the channel closes.
void print_commands(CommandChannel::Receiver receiver);

}  // namespace ov
