// The Uninstall command on the engine thread: the art download stopped, the
// menu entry and the picture folders named from the desktop's environment
// and its user-dirs file, the uninstall itself, and its outcome logged and
// published. A refusal puts the commands that waited behind it back.
#pragma once
#include <optional>
#include <vector>

#include "engine/engine.h"

namespace ov {

// End after a successful uninstall (the engine publishes "uninstalled" and
// stops); Continue after a refusal. The uninstalling flag is raised while
// this runs, and a refusal lowers it only when no other Uninstall waits.
Next run_uninstall(Engine& engine, bool keep_user_files);

// Where the uninstall looks for the player's pictures, from the environment
// and the user-dirs file: $XDG_PICTURES_DIR, the user-dirs value, then
// $HOME/Pictures, each joined with "Orvalis", duplicates left out.
std::vector<Path> picture_folders(const EnvLookup& env);
// "ovclient.desktop" in the applications folder of the data home, or none
// without a usable $XDG_DATA_HOME or $HOME.
std::optional<Path> menu_entry_file_path(const EnvLookup& env);

}  // namespace ov
