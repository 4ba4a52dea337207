// The message box shown when the launcher cannot show its own window: one of
// the desktop's ordinary tools (zenity, kdialog, xmessage), tried in that
// order. Blocks until the box is closed or given up on; reports nothing.
//
// Each tool runs with the cleaned child environment (so a tool started from
// inside the AppImage does not load the image's libraries) and with its
// standard streams on the null device. At most one child runs at a time and
// every child is waited for before the call returns.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "launch/process.h"

namespace ov {

struct DialogTimings {
  std::chrono::milliseconds poll{50};
  // A tool that fails sooner than this could not show the box: the next one
  // is tried. A later failure is the player closing it.
  std::chrono::seconds early_failure{2};
  // A box still open this long is killed.
  std::chrono::seconds give_up{120};
};

// The program and arguments of each tool, in the order they are tried.
struct DialogTool {
  std::string program;
  std::vector<std::string> args;
};
std::vector<DialogTool> dialog_tools(std::string_view message);

// With the launcher's own environment.
void show_fallback_error(std::string_view message);

// With a given environment: DISPLAY, WAYLAND_DISPLAY and PATH come from it,
// and each tool gets its cleaned form.
void show_fallback_error_in(std::string_view message, const EnvPairs& env, const DialogTimings& timings = {});

}  // namespace ov
